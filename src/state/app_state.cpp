/*
 * Holds the application's shared state together: it builds the state from the parts start-up made,
 * lets threads wait for start-up steps, cancels recordings and shows or hides the island. Two
 * counters settle whether a delayed hide may act: the generation, raised by each show_island, and
 * the island owner's record of the newest recording. Cancelling keeps the recording flag locked
 * throughout, then takes the audio manager and the last context in the order the header sets.
 */
#include "state/app_state.h"

#include <system_error>
#include <thread>

#include "analytics/analytics.h"
#include "auth/auth_manager.h"
#include "hotkey/hotkey_config.h"
#include "logging/logging.h"
#include "state/realtime_slot.h"

namespace quilnex {

namespace {
constexpr std::string_view kTarget = logging::targets::kProgram;
}

AppState::AppState(settings::Settings initial, std::shared_ptr<auth::AuthManager> auth,
                   std::unique_ptr<history::HistoryDb> history, std::optional<audio::capture::AudioManager> audio,
                   PipelineHooks h)
    : hotkey_config(hotkey::HotkeyConfig::from_settings(initial)),
      auth_manager(std::move(auth)),
      history_db(std::move(history)),
      hooks(std::move(h)) {
  *settings.lock() = std::move(initial);
  *audio_manager.lock() = std::move(audio);
  // Empty hooks are filled in here so that later calls need no check; calling an empty
  // std::function would throw.
  if (!hooks.capture) hooks.capture = [](std::string_view e, util::json::Value p) { analytics::capture(e, std::move(p)); };
  if (!hooks.sleep) hooks.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

AppState::~AppState() = default;

void StartupStep::begin() {
  std::lock_guard l(mu_);
  running_ = true;
}

void StartupStep::end() {
  {
    std::lock_guard l(mu_);
    running_ = false;
  }
  cv_.notify_all();
}

bool StartupStep::wait(std::chrono::milliseconds bound) {
  std::unique_lock l(mu_);
  // A step that is not running returns at once and is not counted as a waiter. Otherwise wait_for
  // releases the mutex while blocked and retakes it before the count goes down.
  if (!running_) return true;
  ++waiters_;
  const bool ended = cv_.wait_for(l, bound, [this] { return !running_; });
  --waiters_;
  return ended;
}

int StartupStep::waiters() {
  std::lock_guard l(mu_);
  return waiters_;
}

util::Guarded<std::optional<audio::capture::AudioManager>>::Lock AppState::lock_audio_manager() {
  // A lapsed wait is only logged, so callers must still check whether the slot holds a manager.
  if (!audio_prewarm.wait(hooks.startup_wait)) {
    logging::warn(kTarget, "The microphone's prewarm has not ended after {} ms; going on without it",
                  hooks.startup_wait.count());
  }
  return audio_manager.lock();
}

std::string AppState::current_user_id() const { return auth_manager ? auth_manager->current_user_id() : std::string(); }

void AppState::capture(std::string_view event, util::json::Value properties) const {
  hooks.capture(event, std::move(properties));
}

void AppState::cancel_recording(const AppHandle& app) {
  auto recording = is_recording.lock();
  if (!*recording) return;
  *recording = false;
  // Marks the newest recording as ended, so busy() turns false and no longer holds back delayed
  // hides.
  island_owner->end(island_owner->newest.load());
  if (auto bridge = *realtime_slot.lock()) bridge->active.store(false);
  {
    auto audio = lock_audio_manager();
    // Stopping also ends a streaming recording's frames, so its bridge finishes on its own.
    if (*audio) (void)(*audio)->stop();
    last_context.lock()->reset();
    app->hide_island();
    app->emit_event("recording-cancelled", nullptr);
    util::json::Value props = util::json::Value::object();
    props.set("cancel_stage", "recording");
    capture("voice_input_cancelled", std::move(props));
    logging::info(kTarget, "Recording cancelled, audio data discarded");
  }
}

void show_island(const AppHandle& app, AppState& state) {
  state.island_hide_generation->fetch_add(1);
  // Copies the settings so their lock is released before the window is shown.
  settings::Settings current = *state.settings.lock();
  app->show_island_window(current);
}

void hide_island_delayed(const AppHandle& app, AppState& state, std::uint64_t delay_ms) {
  const std::uint64_t seen = state.island_hide_generation->load();
  // The detached thread takes shared handles instead of `state`, which it may outlive. If it saw
  // generation 4 and a show made it 5, it leaves the island visible.
  auto generation = state.island_hide_generation;
  auto owner = state.island_owner;
  auto sleep = state.hooks.sleep;
  try {
    std::thread([app, generation, owner, sleep, seen, delay_ms] {
      sleep(std::chrono::milliseconds(delay_ms));
      if (generation->load() != seen) {
        logging::debug(kTarget, "hide_island_delayed cancelled (generation changed)");
      } else if (owner->busy()) {
        logging::debug(kTarget, "hide_island_delayed cancelled (a recording runs or is being processed)");
      } else {
        app->hide_island();
      }
    }).detach();
  } catch (const std::system_error&) {
    util::fatal("failed to spawn thread");
  }
}

}  // namespace quilnex
