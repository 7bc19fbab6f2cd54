// What becomes of the presses the X11 keyboard hook's grab took from the focused window,
// once the hook's procedure has answered for them: each is withheld, typed again or
// dropped, by what the hook knows of it alone (no X call), so the rules are one function.
//
// A press is typed again only while it is fresh on the X server's clock, the focus is still
// where it was when it came, no key typed after it has reached the application already, and
// the hook still knows what its procedure answered for it. A hold (the grabbed key's press
// and every press taken until that key is let go) is typed whole or not at all: once a
// press of it is dropped, the rest of it is dropped too, as they can no longer come in the
// order they were typed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quilnex::platform::x11 {

// What a key does in the keymap, for a key the hook keeps from the focused window.
enum class KeyRole : std::uint8_t {
  Other,
  // Sets modifiers that make shortcuts (Shift, Ctrl, Alt, Super): let go for the server
  // while withheld, so keys typed meanwhile come without it.
  Modifier,
  // Locks modifiers (Caps Lock, Num Lock): the server toggles the lock at the press, before
  // any grab takes it.
  Lock,
};
struct KeyAction {
  KeyRole role = KeyRole::Other;
  unsigned mods = 0;  // the real modifiers it sets or locks
};

// Server times are milliseconds that wrap around: whether `a` is after `b`.
constexpr bool later(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) > 0;
}

// What the hook knows of one press its grab took.
struct TakenPress {
  unsigned keycode = 0;
  std::uint32_t time = 0;  // on the server's clock
  // One of the keys the hook grabs to withhold; any other key the grab took is typed again
  // whatever the procedure answered, as it would have reached the application a moment later.
  bool grabbed = false;
  // The hook still knows its raw press and the procedure's answer (false: it came long ago,
  // past what the hook remembers, or it has no raw press at all: the server's auto-repeat).
  bool delivered = false;
  bool withheld = false;  // the procedure's answer, when delivered
  // The time of the key's last press delivered, when the procedure withheld it: a press
  // without a raw event of its own, after it and before the key's release, is the server's
  // auto-repeat of it.
  std::optional<std::uint32_t> withheld_press;
  bool same_focus = true;  // the focus is still where the press came
  bool overtaken = false;  // a key typed after it has reached the application already
  bool down = false;       // the key is still held
  KeyAction action;
  unsigned state = 0;  // the modifiers and locks in effect before it
};

// The hold the hook is in, carried from one batch of taken presses to the next.
struct HoldState {
  bool on = false;
  unsigned keycode = 0;     // the grabbed key whose press began it
  std::uint32_t since = 0;  // that press's time
  bool broken = false;      // a press of it was dropped
};

// The last release of each key the hook delivered (X keycodes), on the server's clock.
using ReleaseTimes = std::array<std::optional<std::uint32_t>, 256>;

enum class PassOn : std::uint8_t {
  Withhold,  // kept from the application, as the procedure answered
  Type,      // typed again
  Drop,      // kept from the application: too late to type it
};
// What the hook types for a press it does not type again.
enum class Release : std::uint8_t {
  Stays,  // nothing is typed
  // The key is let go for the server: a withheld or dropped Alt, Ctrl, Shift or Super would
  // otherwise stay down, so every key typed after it would carry it.
  LetGo,
};
// Locked modifiers to set once the key is up (and at once too when `now`).
struct LockChange {
  unsigned mods = 0;
  unsigned locked = 0;
  bool now = false;
};
struct PressDecision {
  PassOn what = PassOn::Drop;
  // Among the keys typed while the program was not answering that were dropped (a withheld
  // key's auto-repeat is not).
  bool counted = false;
  Release release = Release::Stays;
  std::optional<LockChange> lock;
};

struct PassOnClock {
  std::uint32_t server_now = 0;  // the server's time when the hook answers
  std::chrono::milliseconds fresh_for{400};
};

// The verdicts on `presses` (in the order the grab took them); `hold` is carried over to
// the next batch.
std::vector<PressDecision> decide_pass_on(std::span<const TakenPress> presses, const PassOnClock& clock,
                                          const ReleaseTimes& released, HoldState& hold);

// Whether a device change (XInput2 hierarchy flags) takes the device away from the
// keyboard: removed, disabled, or detached from its master keyboard, so the releases of its
// keys held down never come.
bool counts_as_gone(int hierarchy_flags);

}  // namespace quilnex::platform::x11
