// The keyboard hook and key state on an X11 desktop.
//
// Every key of the desktop is observed through XInput2 raw key events on a private
// connection; the keys the core may withhold (the trigger and command keys) are grabbed
// in advance with synchronous passive grabs, and each frozen press is answered at once:
// replayed to the focused application or withheld. X keycodes translate to Windows
// virtual keys by one fixed table of US key positions, so the keyboard layout does not
// matter; keys simulated through XTEST get scan code 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/keyboard_hook.h"

namespace quilnex::platform::x11 {

struct KeyboardOptions {
  // The X display; empty: $DISPLAY.
  std::string display;
  // A grab still frozen this long after its press is released (the press replayed), so
  // the desktop's keyboard never stays frozen.
  std::chrono::milliseconds freeze_guard{200};
};

std::shared_ptr<KeyboardBackend> make_keyboard_backend(KeyboardOptions options = {});

struct VkScan {
  std::uint32_t vk = 0;
  std::uint32_t scan = 0;  // the evdev code (X keycode - 8)
};

// X keycode to virtual key and scan code; none for keys the table does not know.
std::optional<VkScan> from_x_keycode(unsigned keycode);
// Virtual key to the X keycode of its key; none when no key has it.
std::optional<unsigned> x_keycode_for_vk(std::uint32_t vk);

}  // namespace quilnex::platform::x11
