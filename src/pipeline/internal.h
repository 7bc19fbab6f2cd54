// What the pipeline's pieces share among themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/quilnex/client.h"
#include "injection/injection.h"
#include "logging/targets.h"
#include "state/app_state.h"
#include "settings/hotword.h"
#include "util/json.h"

namespace quilnex::context { struct AppContext; }

namespace quilnex::pipeline {

// The stop, the command branch and the session commands log as the library itself; the
// recording start, the bridge and the recognition stage as the pipeline module.
inline constexpr std::string_view kLibTarget = logging::targets::kProgram;
inline constexpr std::string_view kPipelineTarget = logging::targets::kPipeline;

// Island delays, in milliseconds.
inline constexpr std::uint64_t kHideAfterPaste = 2000;
inline constexpr std::uint64_t kHideAfterNoSpeech = 2000;
inline constexpr std::uint64_t kHideAfterError = 3000;
inline constexpr std::uint64_t kHideAfterFailedPaste = 3200;

inline constexpr std::string_view kLocale = "zh-CN";

inline void emit(const AppHandle& app, std::string_view event, const util::json::Value& payload = nullptr) {
  app->emit_event(event, payload);
}

inline api::quilnex::Emit emitter(const AppHandle& app) {
  return [app](std::string_view event, const util::json::Value& payload) { app->emit_event(event, payload); };
}

inline util::json::Value props(std::initializer_list<std::pair<std::string_view, util::json::Value>> members) {
  util::json::Value v = util::json::Value::object();
  for (const auto& [k, m] : members) v.set(k, m);
  return v;
}

// Runs a function when the scope ends, however it ends.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (f_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> f_;
};

// The windows as one recording sees them, from its live recognition to the end of its
// stop. While it is the newest recording its events reach every page and it may hide the
// island; once a newer one has started, its events reach the dashboard alone and it leaves
// the island to the newer one.
class RecordingUi final : public Ui {
 public:
  RecordingUi(AppHandle app, std::shared_ptr<const IslandOwner> owner, std::uint64_t recording)
      : app_(std::move(app)), owner_(std::move(owner)), recording_(recording) {}

  bool newest() const { return owner_->is_newest(recording_); }
  std::uint64_t recording() const { return recording_; }

  void emit_event(std::string_view event, const util::json::Value& payload) override {
    if (newest()) {
      app_->emit_event(event, payload);
    } else {
      app_->emit_event_to(kDashboardLabel, event, payload);
    }
  }
  void emit_event_to(std::string_view label, std::string_view event, const util::json::Value& payload) override {
    app_->emit_event_to(label, event, payload);
  }
  bool has_window(std::string_view label) override { return app_->has_window(label); }
  void show_island_window(const settings::Settings& settings) override { app_->show_island_window(settings); }
  void hide_island() override {
    if (newest()) app_->hide_island();
  }
  std::function<void()> set_click_through(std::string_view label, bool on) override {
    return app_->set_click_through(label, on);
  }
  util::Result<void, std::string> apply_island_layout(const settings::Settings& settings) override {
    return app_->apply_island_layout(settings);
  }

 private:
  AppHandle app_;
  std::shared_ptr<const IslandOwner> owner_;
  std::uint64_t recording_;
};

// Stores a history row without waiting for a database that another program holds locked
// (history::store_history); with `announce`, "history-added" is sent once the row exists.
// A row that cannot be stored is logged.
void keep_in_history(const AppHandle& app, AppState& state, const std::string& raw, const std::string& polished,
                     const std::string& label, bool announce);
// A dictation's row, announced, handed to the history's writer (history::store_history_behind)
// so that the paste does not wait for the write. The answer is ready once "history-added"
// has gone out, the failure is logged, or the row waits for another program's lock.
std::future<void> keep_in_history_behind(const AppHandle& app, AppState& state, const std::string& raw,
                                         const std::string& polished, const std::string& label);

// The end of a recording's stop on the island: while it is the newest recording, its end
// is noted and the island hides after `delay_ms`; otherwise the island is the newer
// recording's and nothing is scheduled.
void end_on_island(const AppHandle& app, AppState& state, std::uint64_t recording, std::uint64_t delay_ms);

// The recognition settings of a recording in `context` (none: the general scene, no host).
api::quilnex::StreamConfig build_stream_config(const context::AppContext* context,
                                               const std::vector<settings::Hotword>& hotwords);

// How a paste went.
struct PasteOutcome {
  enum class Kind { Pasted, Failed, WorkerFailed } kind = Kind::Pasted;
  // The injection's error text, or the description of the fault.
  std::string error;
};

// Pastes into `target` with the island click-through for exactly that time, and remembers
// the text as the last one pasted whatever the outcome. A fault inside the injection is
// caught and answered as WorkerFailed. `landed_late` runs when a paste answered Failed
// (not fetched) is fetched by its target after all (injection::inject_text).
PasteOutcome paste_through_island(const AppHandle& app, AppState& state, const std::string& text,
                                  const injection::PasteTarget& target, std::function<void()> landed_late = {});

// Leaves command mode and forgets the target; with `drop_pending` also the pending result.
void leave_command_mode(AppState& state, bool drop_pending);

// What a stop takes of its recording when it begins, under the recording lock, so that a
// recording started while this one is still processed cannot change it.
struct StopSnapshot {
  // The recording's number (IslandOwner).
  std::uint64_t recording = 0;
  bool command_mode = false;
  // The command-mode entry this recording belongs to (AppState::command_generation).
  std::uint64_t command_generation = 0;
  std::optional<std::string> target_text;
  std::string target_source;
  // The focus context detected at the recording's start; none when it had none.
  std::shared_ptr<const context::AppContext> context;
  injection::PasteTarget paste_target;
};

// Runs `change` under the command-generation lock when no command mode was entered since
// the snapshot's recording entered its own; answers whether it ran.
template <class F>
bool if_command_current(AppState& state, const StopSnapshot& snapshot, F&& change) {
  auto generation = state.command_generation.lock();
  if (*generation != snapshot.command_generation) return false;
  change();
  return true;
}
// Ends the snapshot's command: leaves command mode (and, with `drop_pending`, drops the
// pending result) only while that command is still the current one. Answers whether it was.
bool end_command(AppState& state, const StopSnapshot& snapshot, bool drop_pending);

// The command branch of the stop, after the recognition stage heard the instruction.
// `session`: the speech session to use instead of the cached one (a failed polish has
// emptied the cache).
void run_command_branch(const AppHandle& app, const SharedState& state, const StopSnapshot& snapshot,
                        const std::string& raw, const std::string& label,
                        const std::optional<api::quilnex::StreamSession>& session = std::nullopt);

}  // namespace quilnex::pipeline
