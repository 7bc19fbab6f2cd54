/*
 * Copies the hotkey settings between the shared, separately locked fields and plain values.
 * snapshot and apply take one lock at a time, so values from a concurrent change can be mixed,
 * whereas ConfigEventLock keeps its three key locks until it is destroyed.
 */
#include "hotkey/config.h"

namespace quilnex::hotkey {

HotkeyConfigSnapshot snapshot(HotkeyConfig& c) {
  HotkeyConfigSnapshot v;
  v.hotkey_trigger = *c.hotkey_trigger.lock();
  v.long_record_key = *c.long_record_key.lock();
  v.command_key = *c.command_key.lock();
  v.command_mode_enabled = c.command_mode_enabled.load();
  v.command_activation = *c.command_activation.lock();
  return v;
}

void apply(HotkeyConfig& c, const HotkeyConfigSnapshot& v) {
  *c.hotkey_trigger.lock() = v.hotkey_trigger;
  *c.long_record_key.lock() = v.long_record_key;
  *c.command_key.lock() = v.command_key;
  c.command_mode_enabled.store(v.command_mode_enabled);
  *c.command_activation.lock() = v.command_activation;
  // Comes last, so whoever reacts to it finds all five values written.
  c.notify_changed();
}

ConfigEventLock::ConfigEventLock(HotkeyConfig& c)
    : trigger_(c.hotkey_trigger.lock()),
      long_record_(c.long_record_key.lock()),
      command_(c.command_key.lock()) {
  values_.hotkey_trigger = *trigger_;
  values_.long_record_key = *long_record_;
  values_.command_key = *command_;
  values_.command_mode_enabled = c.command_mode_enabled.load();
  values_.command_activation = *c.command_activation.lock();
}

}  // namespace quilnex::hotkey
