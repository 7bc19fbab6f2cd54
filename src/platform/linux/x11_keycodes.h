// X keycodes and Windows virtual keys. The core speaks virtual-key codes; X keycodes
// translate to them by one fixed table of US key positions (evdev codes), so the keyboard
// layout does not matter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/keyboard_hook.h"

struct _XDisplay;

namespace quilnex::platform::x11 {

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

// The core's message for a key event the hook read (its `own` left to the caller): the
// key's virtual key; its evdev code as the scan code, none for a key typed through XTest
// (`synthetic`); the system key messages for the Alt keys, as Windows sends them for Alt
// alone; the injected flag (0x10) for a key typed through XTest or by the hook itself
// (`ours`), and the up flag (0x80) for a release.
KeyMessage key_message(unsigned keycode, bool press, bool synthetic, bool ours);

// The key's name in the log: its symbol in the first group ("F5", "Alt_R"), or its keycode.
std::string key_name(_XDisplay* d, unsigned keycode);

}  // namespace quilnex::platform::x11
