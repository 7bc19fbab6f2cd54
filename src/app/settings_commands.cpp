/*
 * Hands out a copy of the settings and carries a saved set through the running program.
 * save_settings first notes what differs from the current settings, then updates the hotkey
 * configuration, swaps the settings in and stores them, and last brings analytics, the island
 * window and the audio manager into line. The comparison has to come before the swap, as the old
 * values are gone afterwards.
 */
#include "app/settings_commands.h"

#include "analytics/analytics.h"
#include "hotkey/hotkey_config.h"
#include "logging/logging.h"

namespace quilnex {

namespace {

constexpr std::string_view kTarget = logging::targets::kProgram;

bool same_layout(const settings::IslandLayout& a, const settings::IslandLayout& b) {
  if (!(a.dock_offset == b.dock_offset && a.mode == b.mode && a.dock_edge == b.dock_edge &&
        a.snap_enabled == b.snap_enabled)) {
    return false;
  }
  // The position counts even in modes that do not use it, so a change there still makes the
  // layouts differ.
  if (a.freeform_position.has_value() != b.freeform_position.has_value()) return false;
  return !a.freeform_position ||
         (a.freeform_position->x == b.freeform_position->x && a.freeform_position->y == b.freeform_position->y);
}

// The debug form of an optional name: None, or Some("…") with quotes, backslashes and
// control characters escaped.
std::string debug_form(const std::optional<std::string>& name) {
  if (!name) return "None";
  std::string out = "Some(\"";
  // Read as unsigned, UTF-8 bytes from 0x80 up stay clear of the 0x20 test and pass through
  // unchanged; as negative signed values they would be escaped.
  for (unsigned char c : *name) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\")";
}

std::string_view activation_log_name(settings::CommandActivationMode m) {
  return m == settings::CommandActivationMode::DoubleTap ? "DoubleTap" : "DedicatedKey";
}

}  // namespace

settings::Settings get_settings(AppState& state) { return *state.settings.lock(); }

util::Result<void, std::string> save_settings(const AppHandle& app, AppState& state, settings::Settings next) {
  bool mic_changed = false;
  bool layout_changed = false;
  {
    auto current = state.settings.lock();
    mic_changed = current->selected_microphone != next.selected_microphone;
    layout_changed = !same_layout(current->island_layout, next.island_layout);
  }

  hotkey::HotkeyConfig& hk = *state.hotkey_config;
  {
    auto k = hk.hotkey_trigger.lock();
    *k = next.hotkey_trigger;
    logging::info(kTarget, "Trigger key updated to: {}", settings::label(*k));
  }
  {
    auto k = hk.long_record_key.lock();
    *k = next.long_record_key;
    logging::info(kTarget, "Long record key updated to: {}", settings::label(*k));
  }
  {
    auto k = hk.command_key.lock();
    *k = next.command_key;
    logging::info(kTarget, "Command key updated to: {}", settings::label(*k));
  }
  hk.command_mode_enabled.store(next.command_mode_enabled);
  {
    auto m = hk.command_activation.lock();
    *m = next.command_activation;
    logging::info(kTarget, "Command activation mode updated to: {}", activation_log_name(*m));
  }
  // Sent after the five values are in place, so a reader that reacts to it finds the new set.
  hk.notify_changed();

  // A failed store or placing does not stop the later steps; the first error is kept and returned
  // at the end.
  std::optional<std::string> first_error;
  settings::Settings applied;
  {
    auto current = state.settings.lock();
    // Changed elsewhere since the page read them: a hotword sync, an onboarding finished,
    // the device id made at start-up.
    next.user_hotwords = std::move(current->user_hotwords);
    next.device_id = std::move(current->device_id);
    next.onboarding_completed_users = std::move(current->onboarding_completed_users);
    *current = std::move(next);
    if (auto stored = settings::store_settings(*current); !stored) first_error = stored.error().to_string();
    // next has been moved from, so the steps below use this copy, which also lets them run without
    // the settings lock.
    applied = *current;
  }

  analytics::set_enabled(applied.analytics_enabled);

  if (layout_changed && app->has_window(kIslandLabel)) {
    if (auto placed = app->apply_island_layout(applied); !placed && !first_error) first_error = placed.error();
  }

  if (mic_changed) {
    logging::info(kTarget, "Microphone changed to: {}, recreating AudioManager...", debug_form(applied.selected_microphone));
    auto audio = state.lock_audio_manager();
    // The old manager is destroyed before the new one is created, under one hold of the audio
    // lock. If creation fails the slot stays empty, and the failure is logged but not returned to
    // the caller.
    audio->reset();
    auto made = audio::capture::AudioManager::create(applied.selected_microphone, state.hooks.audio_options);
    if (made) {
      logging::info(kTarget, "AudioManager recreated with new microphone");
      audio->emplace(std::move(*made));
    } else {
      logging::warn(kTarget, "Failed to create AudioManager with new mic (will retry on recording): {}",
                    made.error().to_string());
    }
  }

  if (first_error) return util::unexpected(std::move(*first_error));
  return {};
}

}  // namespace quilnex
