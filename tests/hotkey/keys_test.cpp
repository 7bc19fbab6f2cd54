/*
 * Pins the translations between Windows virtual-key codes, key codes and the trigger keys offered
 * in the settings. The first two tests go from a virtual key to a key code and check its printed
 * name and its equality rule. The last goes from a trigger key to its two parallel lists, key
 * codes and virtual keys, and closes the circle by mapping each virtual key back.
 */
#include "hotkey/keys.h"

#include <gtest/gtest.h>

namespace quilnex::hotkey {
namespace {

using settings::TriggerKey;

TEST(KeyVocabulary, VirtualKeysMapToTheirKeyCodes) {
  struct Case {
    std::uint32_t vk;
    const char* printed;
  };
  // The cases sit at the edges of the ranges: 112 and 123 are F1 and F12, while 124 is already
  // unknown. The side-neutral codes 16 to 18 for Shift, Ctrl and Alt stay unknown, unlike 160, 164
  // and 165, which name one side.
  const Case cases[] = {
      {8, "Backspace"},   {27, "Escape"},      {32, "Space"},       {40, "DownArrow"},
      {48, "Num0"},       {57, "Num9"},        {65, "KeyA"},        {90, "KeyZ"},
      {91, "MetaLeft"},   {92, "Unknown(92)"}, {96, "Kp0"},         {110, "KpDelete"},
      {112, "F1"},        {123, "F12"},        {124, "Unknown(124)"}, {160, "ShiftLeft"},
      {164, "Alt"},       {165, "AltGr"},      {16, "Unknown(16)"}, {17, "Unknown(17)"},
      {18, "Unknown(18)"}, {192, "BackQuote"}, {219, "LeftBracket"}, {222, "Quote"},
      {226, "IntlBackslash"}, {93, "Unknown(93)"}, {500, "Unknown(500)"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(key_code_from_vk(c.vk)), c.printed) << c.vk;
}

TEST(KeyVocabulary, UnknownKeysAreEqualOnlyWithTheSameRawCode) {
  EXPECT_EQ(key_code_from_vk(92), key_code_from_vk(92));
  EXPECT_NE(key_code_from_vk(92), key_code_from_vk(93));
  // A named key ignores its raw code.
  EXPECT_EQ((KeyCode{Key::KeyA, 1}), (KeyCode{Key::KeyA, 65}));
  // Adding or removing an enumerator ahead of either of these shifts its number and fails here.
  EXPECT_EQ(static_cast<int>(Key::Escape), 9);
  EXPECT_EQ(static_cast<int>(Key::Unknown), 126);
}

TEST(KeyVocabulary, TriggerKeysListTheirCodesAndVirtualKeys) {
  EXPECT_EQ(trigger_key_codes(TriggerKey::AltAny),
            (std::vector<KeyCode>{{Key::Alt}, {Key::AltGr}}));
  // Order matters: 164 (left) comes before 165 (right), matching Alt before AltGr in the key
  // codes.
  EXPECT_EQ(win_hook::trigger_key_vks(TriggerKey::AltAny), (std::vector<std::uint32_t>{164, 165}));
  EXPECT_EQ(win_hook::trigger_key_vks(TriggerKey::AltRight), (std::vector<std::uint32_t>{165}));
  EXPECT_EQ(win_hook::trigger_key_vks(TriggerKey::Backquote), (std::vector<std::uint32_t>{192}));
  EXPECT_EQ(win_hook::trigger_key_vks(TriggerKey::MetaLeft), (std::vector<std::uint32_t>{91}));
  // Every key maps its virtual keys back to its own codes.
  for (int k = 0; k <= static_cast<int>(TriggerKey::MetaLeft); ++k) {
    // The cast relies on the enumerators being contiguous from 0; one placed after MetaLeft would
    // not be visited.
    auto key = static_cast<TriggerKey>(k);
    auto codes = trigger_key_codes(key);
    auto vks = win_hook::trigger_key_vks(key);
    // Stops the test on a mismatch, because the loop below indexes codes by the length of vks.
    ASSERT_EQ(codes.size(), vks.size());
    for (std::size_t i = 0; i < vks.size(); ++i) EXPECT_EQ(key_code_from_vk(vks[i]), codes[i]);
  }
  EXPECT_EQ(win_hook::trigger_key_vks(TriggerKey::F12), (std::vector<std::uint32_t>{123}));
  EXPECT_EQ(settings::label(TriggerKey::Backquote), "`");
  EXPECT_EQ(settings::label(TriggerKey::AltAny), "Alt");
  EXPECT_EQ(settings::label(TriggerKey::MetaLeft), "Win");
}

}  // namespace
}  // namespace quilnex::hotkey
