/*
 * Translates between X keycodes and virtual keys through one table built at compile time and
 * indexed by evdev code, which is the X keycode less 8. The forward lookup is a plain index, the
 * reverse one a scan, and key_message() builds the hook's messages on the forward one. Only
 * key_name() consults the display's own keymap.
 */
#include "platform/linux/x11_keycodes.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <array>

namespace quilnex::platform::x11 {

namespace {

// evdev code -> Windows virtual key, by US key position; 0 where there is none.
constexpr std::array<std::uint8_t, 128> make_vk_table() {
  // Entries left at zero mark positions without a virtual key, and both lookups rely on that.
  std::array<std::uint8_t, 128> t{};
  t[1] = 27;  // Esc
  // Virtual keys for digits and letters equal their ASCII codes, capitals for letters, so the rows
  // are filled from characters: t[2] is '1' and t[10] is '9'.
  for (int i = 0; i < 9; ++i) t[2 + i] = static_cast<std::uint8_t>('1' + i);
  t[11] = '0';
  t[12] = 189;  // minus
  t[13] = 187;  // equal
  t[14] = 8;
  t[15] = 9;
  const char* row1 = "QWERTYUIOP";
  for (int i = 0; i < 10; ++i) t[16 + i] = static_cast<std::uint8_t>(row1[i]);
  t[26] = 219;
  t[27] = 221;
  t[28] = 13;
  t[29] = 162;  // left Ctrl
  const char* row2 = "ASDFGHJKL";
  for (int i = 0; i < 9; ++i) t[30 + i] = static_cast<std::uint8_t>(row2[i]);
  t[39] = 186;
  t[40] = 222;
  t[41] = 192;  // grave
  t[42] = 160;  // left Shift
  t[43] = 220;
  const char* row3 = "ZXCVBNM";
  for (int i = 0; i < 7; ++i) t[44 + i] = static_cast<std::uint8_t>(row3[i]);
  t[51] = 188;
  t[52] = 190;
  t[53] = 191;
  t[54] = 161;  // right Shift
  t[55] = 106;  // keypad *
  t[56] = 164;  // left Alt
  t[57] = 32;
  t[58] = 20;   // CapsLock
  for (int i = 0; i < 10; ++i) t[59 + i] = static_cast<std::uint8_t>(112 + i);  // F1..F10
  t[69] = 144;
  t[70] = 145;
  constexpr std::array<std::uint8_t, 13> pad = {103, 104, 105, 109, 100, 101, 102,
                                                107, 97,  98,  99,  96,  110};
  // Fills 71 to 83 in evdev order, row by row from keypad 7 (103) to the keypad's decimal point
  // (110).
  for (std::size_t i = 0; i < pad.size(); ++i) t[71 + i] = pad[i];
  t[86] = 226;  // the key beside left Shift
  t[87] = 122;  // F11
  t[88] = 123;  // F12
  t[96] = 13;   // keypad Enter
  t[97] = 163;  // right Ctrl
  t[98] = 111;  // keypad /
  t[99] = 44;   // Print Screen
  t[100] = 165;  // right Alt / AltGr
  t[102] = 36;
  t[103] = 38;
  t[104] = 33;
  t[105] = 37;
  t[106] = 39;
  t[107] = 35;
  t[108] = 40;
  t[109] = 34;
  t[110] = 45;
  t[111] = 46;
  t[119] = 19;   // Pause
  t[125] = 91;   // left Super
  t[126] = 92;   // right Super
  t[127] = 93;   // Menu
  return t;
}

constexpr std::array<std::uint8_t, 128> kVkByEvdev = make_vk_table();

}  // namespace

std::optional<VkScan> from_x_keycode(unsigned keycode) {
  // The test for less than 8 comes first, as the unsigned subtraction would wrap. Keycodes 8 to
  // 135 fall inside the table; 24 becomes evdev 16, which is 'Q' (81).
  if (keycode < 8 || keycode - 8 >= kVkByEvdev.size()) return std::nullopt;
  const unsigned evdev = keycode - 8;
  if (kVkByEvdev[evdev] == 0) return std::nullopt;
  return VkScan{kVkByEvdev[evdev], evdev};
}

std::uint32_t vk_for_x_keycode(unsigned keycode) {
  auto vs = from_x_keycode(keycode);
  // Keycode 200 becomes 456. x_keycode_for_vk() refuses values above 255, so such a key cannot be
  // looked up in reverse.
  return vs ? vs->vk : 256 + keycode;
}

std::optional<unsigned> x_keycode_for_vk(std::uint32_t vk) {
  if (vk == 0 || vk > 255) return std::nullopt;
  // The scan goes upward and the lowest code wins: 13 gives evdev 28, keycode 36, and not the
  // keypad's Enter at 96.
  for (unsigned evdev = 0; evdev < kVkByEvdev.size(); ++evdev) {
    if (kVkByEvdev[evdev] == vk) return evdev + 8;  // the main key where two share a vk
  }
  return std::nullopt;
}

KeyMessage key_message(unsigned keycode, bool press, bool synthetic, bool ours) {
  KeyMessage m;
  const unsigned evdev = keycode >= 8 ? keycode - 8 : 0;
  m.vk = vk_for_x_keycode(keycode);
  m.scan = synthetic ? 0 : evdev;
  // This looks at the key itself, not at whether Alt is held, so another key pressed along with
  // Alt gets the ordinary messages.
  const bool alt = m.vk == 164 || m.vk == 165;
  m.message = press ? (alt ? kWmSysKeyDown : kWmKeyDown) : (alt ? kWmSysKeyUp : kWmKeyUp);
  // A release typed by the hook itself carries 0x90, both flags together.
  m.flags = (synthetic || ours ? 0x10u : 0u) | (press ? 0u : 0x80u);
  return m;
}

std::string key_name(Display* d, unsigned keycode) {
  // Level 0 is the unshifted symbol, so a letter key is normally logged in lower case. A key
  // without a symbol, or a symbol without a name, falls back to the number.
  KeySym sym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(keycode), 0, 0);
  const char* s = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
  return s != nullptr ? std::string(s) : "keycode " + std::to_string(keycode);
}

}  // namespace quilnex::platform::x11
