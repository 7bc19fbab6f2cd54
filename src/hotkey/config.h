// Reading the live hotkey configuration: one moment's values, and the locks the state
// machine holds for one key event.
#pragma once

#include "hotkey/hotkey_config.h"

namespace quilnex::hotkey {

struct HotkeyConfigSnapshot {
  settings::TriggerKey hotkey_trigger = settings::TriggerKey::AltRight;
  settings::TriggerKey long_record_key = settings::TriggerKey::Space;
  settings::TriggerKey command_key = settings::TriggerKey::MetaLeft;
  bool command_mode_enabled = true;
  settings::CommandActivationMode command_activation = settings::CommandActivationMode::DoubleTap;

  bool dedicated_key_active() const {
    return command_mode_enabled &&
           command_activation == settings::CommandActivationMode::DedicatedKey;
  }
  bool double_tap_active() const {
    return command_mode_enabled && command_activation == settings::CommandActivationMode::DoubleTap;
  }
};

// Each value read under its own lock, one at a time.
HotkeyConfigSnapshot snapshot(HotkeyConfig& c);
// Writes the five values in the order saving settings does, each under its own lock.
void apply(HotkeyConfig& c, const HotkeyConfigSnapshot& v);

// Held by the state machine for one event: the trigger, long-record and command-key
// locks in this order, with the activation mode read under its lock in between.
class ConfigEventLock {
 public:
  explicit ConfigEventLock(HotkeyConfig& c);
  const HotkeyConfigSnapshot& values() const { return values_; }

 private:
  util::Guarded<settings::TriggerKey>::Lock trigger_, long_record_, command_;
  HotkeyConfigSnapshot values_;
};

}  // namespace quilnex::hotkey
