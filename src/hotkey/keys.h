// The key vocabulary of the global hotkeys: key codes, the virtual-key table, the events
// handed to the key state machine and the actions it sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"

namespace quilnex::hotkey {

#define QUILNEX_HOTKEY_KEYS(X)                                                                 \
  X(Alt) X(AltGr) X(Backspace) X(CapsLock) X(ControlLeft) X(ControlRight) X(Delete)            \
  X(DownArrow) X(End) X(Escape) X(F1) X(F10) X(F11) X(F12) X(F13) X(F14) X(F15) X(F16) X(F17)  \
  X(F18) X(F19) X(F20) X(F21) X(F22) X(F23) X(F24) X(F2) X(F3) X(F4) X(F5) X(F6) X(F7) X(F8)   \
  X(F9) X(Home) X(LeftArrow) X(MetaLeft) X(MetaRight) X(PageDown) X(PageUp) X(Return)          \
  X(RightArrow) X(ShiftLeft) X(ShiftRight) X(Space) X(Tab) X(UpArrow) X(PrintScreen)           \
  X(ScrollLock) X(Pause) X(NumLock) X(BackQuote) X(Num1) X(Num2) X(Num3) X(Num4) X(Num5)       \
  X(Num6) X(Num7) X(Num8) X(Num9) X(Num0) X(Minus) X(Equal) X(KeyQ) X(KeyW) X(KeyE) X(KeyR)    \
  X(KeyT) X(KeyY) X(KeyU) X(KeyI) X(KeyO) X(KeyP) X(LeftBracket) X(RightBracket) X(KeyA)       \
  X(KeyS) X(KeyD) X(KeyF) X(KeyG) X(KeyH) X(KeyJ) X(KeyK) X(KeyL) X(SemiColon) X(Quote)        \
  X(BackSlash) X(IntlBackslash) X(KeyZ) X(KeyX) X(KeyC) X(KeyV) X(KeyB) X(KeyN) X(KeyM)        \
  X(Comma) X(Dot) X(Slash) X(Insert) X(KpReturn) X(KpMinus) X(KpPlus) X(KpMultiply)            \
  X(KpDivide) X(Kp0) X(Kp1) X(Kp2) X(Kp3) X(Kp4) X(Kp5) X(Kp6) X(Kp7) X(Kp8) X(Kp9)            \
  X(KpDelete) X(Function) X(VolumeUp) X(VolumeDown) X(VolumeMute) X(BrightnessUp)              \
  X(BrightnessDown) X(PreviousTrack) X(PlayPause) X(PlayCd) X(NextTrack) X(Unknown)

enum class Key : std::uint32_t {
#define QUILNEX_HOTKEY_ENUM(name) name,
  QUILNEX_HOTKEY_KEYS(QUILNEX_HOTKEY_ENUM)
#undef QUILNEX_HOTKEY_ENUM
};

// A key as the state machine compares it. `raw` is used only by Key::Unknown, where it
// holds the virtual-key code of a key without a name.
struct KeyCode {
  Key value = Key::Unknown;
  std::uint32_t raw = 0;

  friend bool operator==(const KeyCode& a, const KeyCode& b) {
    return a.value == b.value && (a.value != Key::Unknown || a.raw == b.raw);
  }
};

// The key's name; Unknown prints as "Unknown(<raw>)".
std::string to_string(KeyCode k);
std::string_view key_name(Key k);

// Virtual key (Windows numbering) to key code; unmapped keys are Unknown(vk).
KeyCode key_code_from_vk(std::uint32_t vk);

bool contains(const std::vector<KeyCode>& list, KeyCode k);

// The key codes a configurable key matches (two for AltAny: Alt, AltGr).
std::vector<KeyCode> trigger_key_codes(settings::TriggerKey key);

enum class KeyEventKind : std::uint8_t { Press = 0, Release = 1, Tick = 4 };

struct KeyEvent {
  KeyEventKind kind = KeyEventKind::Tick;
  KeyCode key;
};

enum class HotkeyAction : std::uint8_t {
  StartRecording = 0,
  StopRecording = 1,
  CancelRecording = 2,
  LongRecordStarted = 3,
  StartCommandRecording = 4,
  StopCommandRecording = 5,
  CancelCommandRecording = 6,
  RecordingConfirmed = 7,
  EscapeCancel = 8,
};

std::string_view to_string(HotkeyAction a);

enum class HotkeyMode : std::uint8_t { Idle = 0, PressToTalk = 1, LongRecord = 2 };

namespace win_hook {

// Virtual keys that the keyboard hook and the key poller use.
inline constexpr std::uint32_t kVkControlLeft = 162;
inline constexpr std::uint32_t kVkControlRight = 163;

// The virtual keys of a configurable key (two for AltAny: 164, 165).
std::vector<std::uint32_t> trigger_key_vks(settings::TriggerKey key);

}  // namespace win_hook

}  // namespace quilnex::hotkey
