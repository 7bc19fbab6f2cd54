// The keyboard hook and key state on an X11 desktop.
//
// Every key of the desktop is observed through XInput2 raw key events on a private
// connection; the keys the core may withhold (the trigger and command keys) are grabbed
// in advance with asynchronous passive grabs, which never freeze the keyboard: a grabbed
// press comes to the hook instead of the focused application, and one the core passes on
// is typed again through XTest, only while it is fresh and the focus is where it was. X
// keycodes translate to Windows virtual keys by one fixed table of US key positions, so the
// keyboard layout does not matter; keys simulated through XTEST get scan code 0. The key
// state reads the keys the hook has delivered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/keyboard_hook.h"

namespace quilnex::platform::x11 {

// How old (on the X server's clock) a key our grab took from the focused window may be
// when the hook answers for it and still be typed again: an older one was typed while the
// program was not answering, and is dropped.
inline constexpr std::chrono::milliseconds kTakenKeyFreshFor{400};

struct KeyboardOptions {
  KeyboardOptions() = default;
  explicit(false) KeyboardOptions(std::string display_name) : display(std::move(display_name)) {}

  // The X display; empty: $DISPLAY.
  std::string display;
  std::chrono::milliseconds fresh_for = kTakenKeyFreshFor;
  // Called on the hook's thread right before it types keys again; tests let a key of the
  // user's land there.
  std::function<void()> before_typing_again;
};

std::shared_ptr<KeyboardBackend> make_keyboard_backend(KeyboardOptions options = {});

struct VkScan {
  std::uint32_t vk = 0;
  std::uint32_t scan = 0;  // the evdev code (X keycode - 8)
};

// X keycode to virtual key and scan code; none for keys the table does not know.
std::optional<VkScan> from_x_keycode(unsigned keycode);
// The virtual key the hook reports for an X keycode: the table's, or for a key it does not
// know (media keys, F13 to F24) 256 + the keycode, which no Windows key has, so that two
// such keys are never taken for one.
std::uint32_t vk_for_x_keycode(unsigned keycode);
// Virtual key to the X keycode of its key; none when no key has it.
std::optional<unsigned> x_keycode_for_vk(std::uint32_t vk);

}  // namespace quilnex::platform::x11
