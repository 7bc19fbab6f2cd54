// Simulated keyboard and mouse input, and which keys are held down now, in Windows
// virtual-key codes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/window_system.h"
#include "util/result.h"

namespace quilnex::platform {

// Virtual-key codes the platform layer sends or watches.
namespace vk {
inline constexpr std::uint16_t kShift = 0x10;
inline constexpr std::uint16_t kControl = 0x11;
inline constexpr std::uint16_t kMenu = 0x12;  // Alt
inline constexpr std::uint16_t kInsert = 0x2D;
inline constexpr std::uint16_t kC = 0x43;
inline constexpr std::uint16_t kV = 0x56;
inline constexpr std::uint16_t kLWin = 0x5B;
inline constexpr std::uint16_t kRWin = 0x5C;
inline constexpr std::uint16_t kLShift = 0xA0;
inline constexpr std::uint16_t kRShift = 0xA1;
inline constexpr std::uint16_t kLControl = 0xA2;
inline constexpr std::uint16_t kRControl = 0xA3;
inline constexpr std::uint16_t kLMenu = 0xA4;
inline constexpr std::uint16_t kRMenu = 0xA5;  // right Alt, AltGr
}  // namespace vk

// Modifier keys let go for the X server so that a chord is not combined with them.
struct ReleasedModifiers {
  // The keys let go, in the order they were.
  std::vector<std::uint16_t> keys;
  // What the simulator needs to tell afterwards whether the user still holds them.
  std::shared_ptr<void> watch;
};

class InputSimulator {
 public:
  virtual ~InputSimulator() = default;
  // Lets go, for the X server, every Shift, Control, Alt and Super key held down now (by
  // the user, or a key passed on while held), and every key the keyboard hook withholds
  // that is held down, but those in `keep` (the chord's own keys pressed so far) and those
  // `released` holds already, so that a chord typed next reaches the application as
  // itself; adds them to `released`. A withheld key's press hands the whole keyboard to the
  // hook until the hook answers or the key goes up: let go, the chord's keys reach the
  // application even while the hook is kept from running. Called again before a chord's
  // last key, it lets go of what went down meanwhile too.
  virtual void release_held_modifiers(ReleasedModifiers& released, std::span<const std::uint16_t> keep = {}) {
    (void)released;
    (void)keep;
  }
  // The key a chord types for `virtual_key`: the same, or its twin on the other side of the
  // keyboard (right Control for left Control) when the keyboard hook withholds that key, as
  // the hook's grab would take the chord's own key and every key typed after it.
  virtual std::uint16_t chord_key(std::uint16_t virtual_key) { return virtual_key; }
  // Presses again those of the modifiers let go that the user still holds (not let go
  // meanwhile); the keys pressed again. A withheld key that is no modifier stays up for the
  // X server: the hook types it again itself where it passes it on, and pressed again here
  // as well it would reach the application twice.
  virtual std::vector<std::uint16_t> press_again_still_held(ReleasedModifiers released) {
    (void)released;
    return {};
  }
  // Presses or releases a key. Error: why the event could not be sent.
  virtual util::Result<void, std::string> key(std::uint16_t virtual_key, bool down) = 0;
  // Presses a key and lets it go `hold` later. The X server repeats a key held past its
  // repeat delay (660 ms by default): a paste chord's V held that long, because this
  // process was not scheduled between the press and the release on a loaded machine,
  // pastes again. The real simulator hands both events to the X server at once and has
  // the server time the hold, so the key is down for `hold` however late this process
  // runs. Error: why an event could not be sent; a failed press sends no release.
  virtual util::Result<void, std::string> tap(std::uint16_t virtual_key, std::chrono::milliseconds hold) = 0;
  // Moves the pointer to an absolute position on the virtual desktop.
  virtual util::Result<void, std::string> move_pointer(Point to) = 0;
  // Presses or releases the left mouse button.
  virtual util::Result<void, std::string> left_button(bool down) = 0;
  // Whether the key is held down now (by the user or by us); false when it cannot be told.
  virtual bool is_key_down(std::uint16_t virtual_key) = 0;
  // Makes ready what the calling thread's simulated input needs, so that the first event
  // does not pay for it.
  virtual void warm_up() {}
  // For the program's end: lets go of every key this process pressed and has not let go
  // (a chord cut short), and refuses every press from now on, from any thread. A key left
  // down outlives the process: the X server keeps XTest's keys down after their client
  // has gone. Answers how many keys were let go.
  virtual std::size_t let_go_of_pressed_keys() { return 0; }
};

// The process-wide input simulator: the real one unless a test replaced it.
std::shared_ptr<InputSimulator> input();
void set_input(std::shared_ptr<InputSimulator> s);

// The real one: XTest on X11. Its events come from the XTEST device, which the keyboard
// hook reports with scan code 0.
std::shared_ptr<InputSimulator> xtest_input();

}  // namespace quilnex::platform
