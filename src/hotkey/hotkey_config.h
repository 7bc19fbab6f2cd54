// The live hotkey configuration: the copy of the five hotkey settings that the key
// handling reads at every key event. Saving settings writes it field by field; no lock
// covers the whole record, so a reader may see the fields change one at a time.
#pragma once

#include <atomic>
#include <memory>

#include "settings/settings.h"
#include "util/guarded.h"

namespace quilnex::hotkey {

struct HotkeyConfig {
  util::Guarded<settings::TriggerKey> hotkey_trigger{"hotkey_trigger", settings::TriggerKey::AltRight};
  util::Guarded<settings::TriggerKey> long_record_key{"long_record_key", settings::TriggerKey::Space};
  util::Guarded<settings::TriggerKey> command_key{"command_key", settings::TriggerKey::MetaLeft};
  std::atomic<bool> command_mode_enabled{true};
  util::Guarded<settings::CommandActivationMode> command_activation{"command_activation",
                                                                   settings::CommandActivationMode::DoubleTap};

  // The configuration of these settings.
  static std::shared_ptr<HotkeyConfig> from_settings(const settings::Settings& s) {
    auto c = std::make_shared<HotkeyConfig>();
    *c->hotkey_trigger.lock() = s.hotkey_trigger;
    *c->long_record_key.lock() = s.long_record_key;
    *c->command_key.lock() = s.command_key;
    c->command_mode_enabled.store(s.command_mode_enabled);
    *c->command_activation.lock() = s.command_activation;
    return c;
  }
};

}  // namespace quilnex::hotkey
