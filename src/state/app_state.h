// The one shared state of the running application. Start-up builds it once and every
// command, worker and thread reaches it through a shared handle. Each field has its own
// lock (a util::Guarded) or is atomic, so users of different fields never wait for each
// other; where locks nest the order is `is_recording`, then `audio_manager`, then
// `settings` or `last_context`; `command_generation` comes after `is_recording` and before
// the command target and result.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
struct RealtimeSlot;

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
  // How long a user of the history database or the microphone waits for start-up to have
  // opened it.
  std::chrono::milliseconds startup_wait{10000};
};

// A start-up step that runs beside the rest of start-up. Whoever needs what it makes
// waits for its end, at most a bound; a step never begun has ended.
class StartupStep {
 public:
  // Marks the step as running; called before any other thread can see it.
  void begin();
  // The step has ended, whatever its outcome: every waiter goes on.
  void end();
  // Waits until the step has ended, at most `bound`; whether it has.
  bool wait(std::chrono::milliseconds bound);
  // How many callers wait for the step now.
  int waiters();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  int waiters_ = 0;
};

// Which recording the island belongs to: only the newest one drives it. A stop that finds
// a newer recording started leaves the island alone, and no delayed hide fires while the
// newest recording runs or is being processed.
struct IslandOwner {
  // Counts the recordings started: the newest one's number (0 before the first).
  std::atomic<std::uint64_t> newest{0};
  // The newest recording whose end has come: its stop has finished or it was cancelled.
  std::atomic<std::uint64_t> ended{0};

  // The newest recording runs or is being processed.
  bool busy() const { return newest.load() != ended.load(); }
  bool is_newest(std::uint64_t recording) const { return newest.load() == recording; }
  // A recording has just started; answers its number.
  std::uint64_t start() { return newest.fetch_add(1) + 1; }
  // The recording's end has come; only the newest one's end counts.
  void end(std::uint64_t recording) {
    if (is_newest(recording)) ended.store(recording);
  }
};

inline constexpr std::string_view kHistoryNotOpen = "the history database is not open";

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
  std::shared_ptr<IslandOwner> island_owner = std::make_shared<IslandOwner>();
  std::shared_ptr<auth::AuthManager> auth_manager;
  // The live recognition of the current streaming recording (none for a batch recording).
  // Each streaming start makes a new one, so a bridge that outlives its recording can only
  // write into its own object.
  util::Guarded<std::shared_ptr<RealtimeSlot>> realtime_slot{"realtime_slot"};
  // Reached through lock_audio_manager, which waits for the start-up's prewarm.
  util::Guarded<std::optional<audio::capture::AudioManager>> audio_manager{"audio_manager"};
  util::Guarded<settings::Settings> settings{"settings"};
  util::Guarded<std::shared_ptr<const context::AppContext>> last_context{"last_context"};
  // Set by start-up's opening (history_opening); reached through with_history.
  std::unique_ptr<history::HistoryDb> history_db;
  // Start-up's steps beside the toolkit's start: the history database's opening and the
  // microphone's prewarm.
  StartupStep history_opening;
  StartupStep audio_prewarm;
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

  // The audio manager's slot, once the start-up's prewarm has ended (or the wait for it,
  // hooks.startup_wait, lapsed).
  util::Guarded<std::optional<audio::capture::AudioManager>>::Lock lock_audio_manager();

  // Runs `use` on the history connection once start-up has opened it, waiting for the
  // opening at most hooks.startup_wait; kHistoryNotOpen (Unavailable) when it is not open.
  template <class F>
  auto with_history(F&& use) -> decltype(use(std::declval<history::HistoryDb&>())) {
    if (!history_opening.wait(hooks.startup_wait) || !history_db) {
      return util::unexpected(util::Error(util::ErrorKind::Unavailable, std::string(kHistoryNotOpen)));
    }
    return use(*history_db);
  }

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
// again meanwhile or, when the delay ends, the newest recording runs or is being processed
// (its own end hides the island then).
void hide_island_delayed(const AppHandle& app, AppState& state, std::uint64_t delay_ms);

}  // namespace quilnex
