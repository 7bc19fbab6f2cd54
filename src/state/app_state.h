// The one shared state of the running application. Start-up builds it once and every
// command, worker and thread reaches it through a shared handle. Each field has its own
// lock (a util::Guarded) or is atomic, so users of different fields never wait for each
// other; where locks nest the order is `is_recording`, then `audio_manager`, then
// `settings` or `last_context`; `command_generation` comes after `is_recording` and before
// the command target and result.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/quilnex/client.h"
#include "audio/manager.h"
#include "history/history.h"
#include "settings/settings.h"
#include "state/ui.h"
#include "util/guarded.h"
#include "util/json.h"

namespace quilnex {

namespace auth { class AuthManager; }
namespace context { struct AppContext; }
namespace hotkey { struct HotkeyConfig; }
struct RealtimeBridge;

// What the pipeline calls that tests replace: analytics, the delayed hide's sleep and the
// bounded waits.
struct PipelineHooks {
  // Queues a usage event; analytics::capture unless replaced.
  std::function<void(std::string_view event, util::json::Value properties)> capture;
  // The pause of a delayed island hide; a real sleep unless replaced.
  std::function<void(std::chrono::milliseconds)> sleep;
  // How long the stop waits for a streaming recording's live recognition to end.
  std::chrono::milliseconds bridge_wait{5000};
  // Options of the audio managers that recording starts and settings saves create.
  audio::capture::AudioManagerOptions audio_options;
};

struct AppState {
  // The parts start-up has made; `auth_manager` null means nobody can be signed in.
  AppState(settings::Settings initial, std::shared_ptr<auth::AuthManager> auth,
           std::unique_ptr<history::HistoryDb> history,
           std::optional<audio::capture::AudioManager> audio, PipelineHooks hooks = {});
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  std::shared_ptr<hotkey::HotkeyConfig> hotkey_config;
  // How many times the island was shown; a delayed hide acts only when it is unchanged.
  std::shared_ptr<std::atomic<std::uint64_t>> island_hide_generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<auth::AuthManager> auth_manager;
  // The live recognition of the current streaming recording (none for a batch recording).
  // Each streaming start makes a new one, so a bridge that outlives its recording can only
  // write into its own object.
  util::Guarded<std::shared_ptr<RealtimeBridge>> realtime_bridge{"realtime_bridge"};
  util::Guarded<std::optional<audio::capture::AudioManager>> audio_manager{"audio_manager"};
  util::Guarded<settings::Settings> settings{"settings"};
  util::Guarded<std::shared_ptr<const context::AppContext>> last_context{"last_context"};
  std::unique_ptr<history::HistoryDb> history_db;
  util::Guarded<std::optional<api::quilnex::StreamSession>> stream_session{"stream_session"};
  util::Guarded<std::optional<std::string>> pending_command_result{"pending_command_result"};
  util::Guarded<std::optional<std::string>> command_target_text{"command_target_text"};
  util::Guarded<std::string> command_target_source{"command_target_source"};
  util::Guarded<std::string> onboarding_command_instruction{"onboarding_command_instruction"};
  util::Guarded<std::string> last_injected_text{"last_injected_text"};
  util::Guarded<bool> is_recording{"is_recording", false};
  util::Guarded<bool> is_processing{"is_processing", false};
  std::atomic<bool> is_command_mode{false};
  // Counts the entries into command mode. A command recording's stop keeps the count it
  // found, and its end changes the shared command state (the mode, the target, the pending
  // result) only while the count is unchanged: a command entered meanwhile keeps its own.
  // Entering command mode sets `is_command_mode` under this lock.
  util::Guarded<std::uint64_t> command_generation{"command_generation", 0};
  std::atomic<bool> onboarding_active{false};
  std::atomic<bool> hotkey_suppressed{false};

  PipelineHooks hooks;

  // Discards a running recording: its audio, its live recognition and its context; hides
  // the island and tells the pages "recording-cancelled". Does nothing while idle.
  void cancel_recording(const AppHandle& app);

  // The signed-in user's id, or the empty text.
  std::string current_user_id() const;
  // Queues a usage event through the hooks.
  void capture(std::string_view event, util::json::Value properties) const;
};

using SharedState = std::shared_ptr<AppState>;

// Counts the showing (which cancels every delayed hide that is waiting) and shows the
// island at its place without taking the focus.
void show_island(const AppHandle& app, AppState& state);

// Hides the island after `delay_ms` on a thread of its own, unless the island is shown
// again meanwhile.
void hide_island_delayed(const AppHandle& app, AppState& state, std::uint64_t delay_ms);

}  // namespace quilnex
