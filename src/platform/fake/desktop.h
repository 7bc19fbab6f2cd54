// A desktop that tests script: windows, the clipboard, the primary selection and the
// keyboard over one scene (fake/desktop_scene.h), with every action of the code under test
// written to one timeline.
//
// The fake plays the user's applications too: a Control+V (Control+Shift+V into a window
// marked as a terminal) pastes the clipboard's text into the foreground window, and a
// Control+C copies that window's selection onto the clipboard.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/fake/clipboard.h"
#include "platform/fake/input_simulator.h"
#include "platform/fake/window_system.h"
#include "util/sleeper.h"

namespace quilnex::platform::fake {

class FakeDesktop final : public FakeWindowSystem, public FakeClipboard, public FakeInputSimulator, public util::Sleeper {
 public:
  // ---- the timeline -----------------------------------------------------------------
  // Entries such as "raise 0x2a", "activate 0x2a", "move (10,20)", "button down",
  // "key down 0xA2", "key up 0x56", "wait 30ms", "clipboard read", "clipboard save",
  // "clipboard write 你好", "clipboard restore 2 targets", "wait fetched 800ms",
  // "primary read", "primary save", "primary write 你好", "primary restore 1 targets".
  std::vector<std::string> timeline() const;
  void clear_timeline();
  // As a sleeper (for injection::set_sleeper) it writes "wait {n}ms" instead of waiting.
  void sleep_for(std::chrono::nanoseconds d) override;

  // Back to an empty desktop with nothing scripted.
  void reset();
};

// Installs a FakeDesktop as the process-wide window system, clipboard and input simulator
// for the life of the object (a paste's test makes it the injection's sleeper too, with
// injection/testing.h).
class ScopedFakeDesktop {
 public:
  ScopedFakeDesktop();
  ~ScopedFakeDesktop();
  ScopedFakeDesktop(const ScopedFakeDesktop&) = delete;
  ScopedFakeDesktop& operator=(const ScopedFakeDesktop&) = delete;
  FakeDesktop& operator*() { return *fake_; }
  FakeDesktop* operator->() { return fake_.get(); }
  std::shared_ptr<FakeDesktop> get() { return fake_; }

 private:
  std::shared_ptr<FakeDesktop> fake_;
  std::shared_ptr<WindowSystem> prev_windows_;
  std::shared_ptr<Clipboard> prev_clipboard_;
  std::shared_ptr<InputSimulator> prev_input_;
};

}  // namespace quilnex::platform::fake
