// What the parts of the fake desktop share: the windows, the selections and the keys as a
// test scripted them and the code under test left them, under one lock, and the one
// timeline where every part writes what the code under test asked of it. The window system
// (fake/window_system.h), the clipboard (fake/clipboard.h) and the input simulator
// (fake/input_simulator.h) each take their face of it; FakeDesktop (fake/desktop.h) is all
// three over one scene, for tests in which the user's applications answer the keys.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clipboard.h"
#include "platform/window_system.h"

namespace quilnex::platform::fake {

struct FakeAppWindow {
  FakeAppWindow() = default;
  FakeAppWindow(WindowId i, WindowDetails d, bool shift = false) : id(i), details(std::move(d)), shift_chords(shift) {}

  WindowId id = 0;
  WindowDetails details;
  // What a paste typed into it.
  std::string typed;
  // What a copy keystroke takes from it; nullopt: nothing is selected.
  std::optional<std::string> selection;
  // Pastes with Control+Shift+V and copies with Control+Shift+C, like a terminal.
  bool shift_chords = false;
  // Pastes the primary selection on Shift+Insert and takes no Control chord, like xterm.
  bool pastes_primary = false;
  // Its WM_CLASS.
  WindowClass window_class;
  // Asks the clipboard's new owner what it holds and ignores its paste chord until it has
  // (GNOME Terminal does): it asks only once the code under test waits for that
  // (wait_asked), as late as a busy desktop lets it.
  bool asks_before_paste = false;
};

// How the window manager answers a request to activate a window.
enum class FocusAnswer : std::uint8_t {
  Activates,   // the window comes to the front
  NoEffect,    // the request is taken but nothing changes
  Refuses,     // the request fails
};

// The window that owns a selection we placed, as the primary selection names it (no
// window of the desktop's list).
inline constexpr WindowId kOwnSelectionWindow = 0x0fa11e;

// What the clipboard holds after a program placed `text` on it.
inline ClipboardContents text_contents(std::string_view text) {
  ClipboardContents c;
  c.targets.push_back({"UTF8_STRING", std::vector<std::uint8_t>(text.begin(), text.end())});
  return c;
}

class DesktopScene {
 protected:
  DesktopScene() = default;
  ~DesktopScene() = default;
  DesktopScene(const DesktopScene&) = delete;
  DesktopScene& operator=(const DesktopScene&) = delete;

  // With mu_ held: one entry of the timeline.
  void note(std::string entry);
  // With mu_ held: "wait {n}ms", a pause the code under test asked for.
  void note_wait(std::chrono::nanoseconds d);
  // The text the program with process `pid` gets from the selection.
  std::optional<std::string> seen_by(std::uint32_t pid, Selection which) const;
  // Whether a request from the program with process `pid` is the paste target's (or no
  // target has a view of its own).
  bool from_target(std::uint32_t pid, Selection which) const;

  mutable std::mutex mu_;
  std::vector<std::string> timeline_;
  std::map<WindowId, FakeAppWindow> windows_;
  WindowId foreground_ = 0;
  FocusAnswer focus_answer_ = FocusAnswer::Activates;
  std::optional<Point> cursor_;
  Point pointer_;
  ClipboardContents clip_;
  bool owned_ = false;
  // The clipboard's other owner took it after the paste (user_copies).
  bool taken_after_paste_ = false;
  // A paste target's process and the text it is served, for the clipboard and the primary
  // selection.
  std::array<std::optional<std::pair<std::uint32_t, std::string>>, 2> target_view_;
  bool fetched_ = false;
  // The target has asked what each selection holds since we last wrote it.
  std::array<bool, 2> asked_{false, false};
  std::uint64_t requests_ = 0;
  bool take_after_write_ = false;
  ClipboardHandOver manager_ = ClipboardHandOver::NoManager;
  bool paste_fetches_ = true;
  std::optional<std::string> write_error_;
  PrimarySelection primary_;
  bool primary_owned_ = false;
  int key_events_ = 0;
  std::optional<std::pair<int, std::string>> key_failure_;
  std::optional<std::string> pointer_error_;
  std::set<std::uint16_t> pressed_;
  // Held by the user; and of those, let go for the X server by the code under test.
  std::set<std::uint16_t> held_by_user_;
  std::set<std::uint16_t> let_go_for_server_;
  std::set<std::uint16_t> let_go_during_chord_;
  std::set<std::uint16_t> press_during_chord_;
};

}  // namespace quilnex::platform::fake
