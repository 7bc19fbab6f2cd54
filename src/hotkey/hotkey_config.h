// The live hotkey configuration: the copy of the five hotkey settings that the key
// handling reads at every key event. Saving settings writes it field by field; no lock
// covers the whole record, so a reader may see the fields change one at a time. Whoever
// sleeps while nothing changes watches it: a writer tells the watchers once it has written.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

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

  // Runs every watcher; called by a writer after its last value.
  void notify_changed() {
    std::lock_guard l(watch_mu_);
    for (auto& fn : watchers_) fn();
  }
  // Runs `fn` (on the writer's thread, which holds no value's lock then; it must be quick)
  // after each change until the returned handle is dropped; the configuration must outlive
  // the handle.
  [[nodiscard]] std::shared_ptr<void> watch(std::function<void()> fn) {
    std::lock_guard l(watch_mu_);
    auto it = watchers_.insert(watchers_.end(), std::move(fn));
    return std::shared_ptr<void>(nullptr, [this, it](void*) {
      std::lock_guard l(watch_mu_);
      watchers_.erase(it);
    });
  }

 private:
  std::mutex watch_mu_;
  std::list<std::function<void()>> watchers_;
};

}  // namespace quilnex::hotkey
