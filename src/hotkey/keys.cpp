/*
 * Translates between Windows virtual keys, named keys and the configurable trigger keys, and gives
 * keys and actions their printed names. A name list and a virtual-key table, both built at compile
 * time, carry the lookups. The trigger functions for key codes and for virtual keys read the same
 * entry, so what the state machine compares and what the hook and poller watch stay in step.
 * Nothing here changes after start-up, so any thread may call these functions without a lock.
 */
#include "hotkey/keys.h"

#include <algorithm>
#include <array>

namespace quilnex::hotkey {

namespace {

// Expanded from the same list as the `Key` enum, so a key's numeric value is also its index here.
constexpr std::array kKeyNames = {
#define QUILNEX_HOTKEY_NAME(name) std::string_view(#name),
    QUILNEX_HOTKEY_KEYS(QUILNEX_HOTKEY_NAME)
#undef QUILNEX_HOTKEY_NAME
};
// These checks catch a key added to or dropped from the list; two keys swapped in its middle would
// still pass.
static_assert(kKeyNames.size() == 127);
static_assert(static_cast<std::uint32_t>(Key::Escape) == 9);
static_assert(static_cast<std::uint32_t>(Key::Unknown) == 126);

// Virtual key -> key, for virtual keys 0..226; Unknown where there is no entry.
constexpr std::array<Key, 227> make_vk_table() {
  std::array<Key, 227> t{};
  // Needed because zero is `Key::Alt`: without this fill, every unmapped virtual key would read as
  // Alt.
  for (auto& k : t) k = Key::Unknown;
  t[8] = Key::Backspace;
  t[9] = Key::Tab;
  t[13] = Key::Return;
  // The table yields no KpReturn: Windows gives the keypad's Enter the same virtual key, 13, so it
  // reads as Return too.
  t[19] = Key::Pause;
  t[20] = Key::CapsLock;
  t[27] = Key::Escape;
  constexpr std::array<Key, 9> nav = {Key::Space,     Key::PageUp,  Key::PageDown,
                                      Key::End,       Key::Home,    Key::LeftArrow,
                                      Key::UpArrow,   Key::RightArrow, Key::DownArrow};
  for (std::size_t i = 0; i < nav.size(); ++i) t[32 + i] = nav[i];
  t[44] = Key::PrintScreen;
  t[45] = Key::Insert;
  t[46] = Key::Delete;
  constexpr std::array<Key, 10> digits = {Key::Num0, Key::Num1, Key::Num2, Key::Num3, Key::Num4,
                                          Key::Num5, Key::Num6, Key::Num7, Key::Num8, Key::Num9};
  for (std::size_t i = 0; i < digits.size(); ++i) t[48 + i] = digits[i];
  // Spelled out because `Key` lists letters in keyboard order (Q, W, E...), so adding an offset to
  // KeyA would give wrong keys.
  constexpr std::array<Key, 26> letters = {
      Key::KeyA, Key::KeyB, Key::KeyC, Key::KeyD, Key::KeyE, Key::KeyF, Key::KeyG,
      Key::KeyH, Key::KeyI, Key::KeyJ, Key::KeyK, Key::KeyL, Key::KeyM, Key::KeyN,
      Key::KeyO, Key::KeyP, Key::KeyQ, Key::KeyR, Key::KeyS, Key::KeyT, Key::KeyU,
      Key::KeyV, Key::KeyW, Key::KeyX, Key::KeyY, Key::KeyZ};
  for (std::size_t i = 0; i < letters.size(); ++i) t[65 + i] = letters[i];
  t[91] = Key::MetaLeft;
  constexpr std::array<Key, 10> pad = {Key::Kp0, Key::Kp1, Key::Kp2, Key::Kp3, Key::Kp4,
                                       Key::Kp5, Key::Kp6, Key::Kp7, Key::Kp8, Key::Kp9};
  for (std::size_t i = 0; i < pad.size(); ++i) t[96 + i] = pad[i];
  t[106] = Key::KpMultiply;
  t[107] = Key::KpPlus;
  t[109] = Key::KpMinus;
  t[110] = Key::KpDelete;
  t[111] = Key::KpDivide;
  constexpr std::array<Key, 12> fkeys = {Key::F1, Key::F2, Key::F3, Key::F4,  Key::F5,  Key::F6,
                                         Key::F7, Key::F8, Key::F9, Key::F10, Key::F11, Key::F12};
  // `Key` puts F10 to F24 between F1 and F2, so this order too must come from an array: i = 1
  // gives 113, F2.
  for (std::size_t i = 0; i < fkeys.size(); ++i) t[112 + i] = fkeys[i];
  t[144] = Key::NumLock;
  t[145] = Key::ScrollLock;
  constexpr std::array<Key, 6> mods = {Key::ShiftLeft,   Key::ShiftRight, Key::ControlLeft,
                                       Key::ControlRight, Key::Alt,       Key::AltGr};
  for (std::size_t i = 0; i < mods.size(); ++i) t[160 + i] = mods[i];
  constexpr std::array<Key, 7> oem = {Key::SemiColon, Key::Equal, Key::Comma,    Key::Minus,
                                      Key::Dot,       Key::Slash, Key::BackQuote};
  for (std::size_t i = 0; i < oem.size(); ++i) t[186 + i] = oem[i];
  t[219] = Key::LeftBracket;
  t[220] = Key::BackSlash;
  t[221] = Key::RightBracket;
  t[222] = Key::Quote;
  t[226] = Key::IntlBackslash;
  return t;
}

constexpr std::array<Key, 227> kVkTable = make_vk_table();

// Only the first `count` slots count. With one key the second slot is zero-filled, which reads as
// `Key::Alt` and virtual key 0, so readers must stop at `count`.
struct TriggerEntry {
  std::array<Key, 2> codes;
  std::array<std::uint32_t, 2> vks;
  std::size_t count;
};

TriggerEntry trigger_entry(settings::TriggerKey key) {
  using settings::TriggerKey;
  switch (key) {
    case TriggerKey::AltLeft: return {{Key::Alt}, {164}, 1};
    case TriggerKey::AltRight: return {{Key::AltGr}, {165}, 1};
    case TriggerKey::ControlLeft: return {{Key::ControlLeft}, {162}, 1};
    case TriggerKey::ControlRight: return {{Key::ControlRight}, {163}, 1};
    case TriggerKey::ShiftLeft: return {{Key::ShiftLeft}, {160}, 1};
    case TriggerKey::ShiftRight: return {{Key::ShiftRight}, {161}, 1};
    case TriggerKey::CapsLock: return {{Key::CapsLock}, {20}, 1};
    case TriggerKey::Space: return {{Key::Space}, {32}, 1};
    case TriggerKey::Backquote: return {{Key::BackQuote}, {192}, 1};
    case TriggerKey::AltAny: return {{Key::Alt, Key::AltGr}, {164, 165}, 2};
    case TriggerKey::MetaLeft: return {{Key::MetaLeft}, {91}, 1};
    // Whatever has no case above is taken for a function key, so a new non-function TriggerKey
    // needs its own case.
    default: break;
  }
  // F1 .. F12 follow each other in TriggerKey and in the virtual keys.
  auto n = static_cast<std::uint32_t>(key) - static_cast<std::uint32_t>(TriggerKey::F1);
  // F3 gives n = 2, hence virtual key 114 and the table's F3.
  return {{kVkTable[112 + n]}, {112 + n}, 1};
}

}  // namespace

// The index isn't checked: `k` must be one of the enumerators.
std::string_view key_name(Key k) { return kKeyNames[static_cast<std::size_t>(k)]; }

std::string to_string(KeyCode k) {
  if (k.value == Key::Unknown) return "Unknown(" + std::to_string(k.raw) + ")";
  return std::string(key_name(k.value));
}

KeyCode key_code_from_vk(std::uint32_t vk) {
  // The size test comes before the lookup: 226 is the last entry, and 227 or above gives Unknown.
  // `raw` is kept for named keys too, though comparison ignores it there.
  Key k = vk < kVkTable.size() ? kVkTable[vk] : Key::Unknown;
  return {k, vk};
}

bool contains(const std::vector<KeyCode>& list, KeyCode k) {
  return std::find(list.begin(), list.end(), k) != list.end();
}

// Never empty, and the order matters: the poller reports the first code, so AltAny is reported as
// Alt whichever of the two keys is down.
std::vector<KeyCode> trigger_key_codes(settings::TriggerKey key) {
  TriggerEntry e = trigger_entry(key);
  std::vector<KeyCode> out;
  for (std::size_t i = 0; i < e.count; ++i) out.push_back({e.codes[i], e.vks[i]});
  return out;
}

std::string_view to_string(HotkeyAction a) {
  // Must follow the numeric values of `HotkeyAction`, since the value is the index; 9 or more
  // prints as "Unknown".
  constexpr std::array<std::string_view, 9> kNames = {
      "StartRecording",        "StopRecording",        "CancelRecording",
      "LongRecordStarted",     "StartCommandRecording", "StopCommandRecording",
      "CancelCommandRecording", "RecordingConfirmed",  "EscapeCancel"};
  auto i = static_cast<std::size_t>(a);
  return i < kNames.size() ? kNames[i] : "Unknown";
}

namespace win_hook {

std::vector<std::uint32_t> trigger_key_vks(settings::TriggerKey key) {
  TriggerEntry e = trigger_entry(key);
  return {e.vks.begin(), e.vks.begin() + static_cast<std::ptrdiff_t>(e.count)};
}

}  // namespace win_hook

}  // namespace quilnex::hotkey
