// The core's message for a key event the X11 hook read: the virtual key and scan code, the
// message (system messages for the Alt keys) and the flags that tell a typed key and a
// release, by the key event's facts alone.
#include "platform/linux/x11_keycodes.h"

#include <gtest/gtest.h>

namespace quilnex::platform::x11 {
namespace {

struct Case {
  const char* what;
  unsigned keycode;
  bool press, synthetic, ours;
  std::uint32_t vk, scan, message, flags;
};

TEST(X11KeyMessage, TheMessageTellsTheKeyTheAltKeysATypedKeyAndARelease) {
  constexpr unsigned kA = 38, kRightAlt = 108, kLeftAlt = 64, kLeftCtrl = 37, kF13 = 191;
  const Case cases[] = {
      {"a letter pressed on the keyboard", kA, true, false, false, 'A', 30, kWmKeyDown, 0x00},
      {"the letter let go", kA, false, false, false, 'A', 30, kWmKeyUp, 0x80},
      {"a letter typed through XTest", kA, true, true, false, 'A', 0, kWmKeyDown, 0x10},
      {"a letter the hook typed again", kA, true, false, true, 'A', 30, kWmKeyDown, 0x10},
      {"its release, typed again", kA, false, true, true, 'A', 0, kWmKeyUp, 0x90},
      {"right Alt pressed", kRightAlt, true, false, false, 165, 100, kWmSysKeyDown, 0x00},
      {"right Alt let go", kRightAlt, false, false, false, 165, 100, kWmSysKeyUp, 0x80},
      {"left Alt simulated", kLeftAlt, true, true, false, 164, 0, kWmSysKeyDown, 0x10},
      {"left Ctrl let go after a simulated press", kLeftCtrl, false, true, false, 162, 0, kWmKeyUp, 0x90},
      {"a key outside the table", kF13, true, false, false, 256 + kF13, kF13 - 8, kWmKeyDown, 0x00},
      {"a keycode below the evdev range", 3, true, false, false, 256 + 3, 0, kWmKeyDown, 0x00},
  };
  for (const Case& c : cases) {
    const KeyMessage m = key_message(c.keycode, c.press, c.synthetic, c.ours);
    EXPECT_EQ(m.vk, c.vk) << c.what;
    EXPECT_EQ(m.scan, c.scan) << c.what;
    EXPECT_EQ(m.message, c.message) << c.what;
    EXPECT_EQ(m.flags, c.flags) << c.what;
    EXPECT_FALSE(m.own) << c.what;
  }
}

}  // namespace
}  // namespace quilnex::platform::x11
