// The fake input simulator: the keys and the pointer the code under test presses, the
// keys the user holds meanwhile, and failures a test scripts. It plays the user's
// applications too: a Control+V (Control+Shift+V into a window marked as a terminal,
// Shift+Insert into one that pastes the primary selection) pastes into the foreground
// window, and a Control+C copies that window's selection onto the clipboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fake/desktop_scene.h"
#include "platform/input_simulator.h"

namespace quilnex::platform::fake {

class FakeInputSimulator : public InputSimulator, public virtual DesktopScene {
 public:
  // ---- scripting --------------------------------------------------------------------
  // The key event with this number (0 the first from now on) and every later one fail
  // with `error`.
  void fail_key_events_from(int index, std::string error);
  void fail_pointer_events(std::optional<std::string> error);
  // The user holds `virtual_key` (a key passed on while held reads so too) until let_go.
  void hold_key(std::uint16_t virtual_key);
  void let_go(std::uint16_t virtual_key);
  // The user lets go of `virtual_key` while the next chord is typed.
  void let_go_during_chord(std::uint16_t virtual_key);
  // The user presses `virtual_key` (and holds it) once the next chord's first key is down.
  void press_during_chord(std::uint16_t virtual_key);

  // ---- InputSimulator --------------------------------------------------------------
  util::Result<void, std::string> key(std::uint16_t virtual_key, bool down) override;
  // Notes the press, the hold as a wait and the release.
  util::Result<void, std::string> tap(std::uint16_t virtual_key, std::chrono::milliseconds hold) override;
  util::Result<void, std::string> move_pointer(Point to) override;
  util::Result<void, std::string> left_button(bool down) override;
  bool is_key_down(std::uint16_t virtual_key) override;
  void release_held_modifiers(ReleasedModifiers& released, std::span<const std::uint16_t> keep) override;
  std::vector<std::uint16_t> press_again_still_held(ReleasedModifiers released) override;

 private:
  void on_chord(std::uint16_t key);
};

}  // namespace quilnex::platform::fake
