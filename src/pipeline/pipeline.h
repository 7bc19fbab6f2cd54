// The dictation pipeline's operations: starting a recording, the stop that recognises,
// polishes, stores and pastes it (or runs the spoken command), cancelling, and the page
// commands around a session. The hotkey dispatcher and the command table call these.
//
// Every operation that needs the network or a paste blocks its calling thread, with
// explicit bounds; callers that must not block run them on a thread of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.h"
#include "settings/hotword.h"
#include "util/json.h"
#include "util/result.h"

namespace quilnex::context { struct AppContext; }

namespace quilnex::pipeline {

// ---- recording start ----

// The page command: refuses while the previous recording is still processed, saves the
// paste target and starts a visible recording.
util::Result<void> start_recording(const AppHandle& app, const SharedState& state);
// Starts a recording for the focused application: streaming with live recognition when a
// speech session is cached, batch otherwise. With `show_ui` the island is shown and
// "recording-started" sent now; the hotkey dispatcher passes false when it shows them
// itself later.
util::Result<void> do_start_recording(const AppHandle& app, const SharedState& state, bool show_ui);

// The recognition hints of the enabled hotwords, in list order.
std::vector<settings::AsrHotword> collect_asr_hotwords(const std::vector<settings::Hotword>& hotwords);
// The boosting table of "email", "chat", "code" or "document"; the default one otherwise.
std::string boosting_table_for_scene(std::string_view scene);

// ---- stop and process ----

// What recognition and polishing made of a recording.
struct StageOutput {
  std::string raw;
  std::string polished;
  // The scene name of the recording's context, or empty without one.
  std::string label;
};

// A failed stage: its text, and the transcript when recognition had succeeded before the
// rewrite failed (so the user's words can still be kept).
struct StageFailure {
  std::string message;
  // The recognition itself failed (only such a failure can mean that nobody spoke).
  bool recognition = false;
  std::optional<std::string> raw;
  std::string label;
  // With `raw`: the speech session the recognition used (the cache is emptied by then).
  std::optional<api::quilnex::StreamSession> session;
};

// Recognises the recording (or takes the live transcript), bootstrapping a speech session
// when none is cached, and polishes it with the scene of `context`, the focus context of the
// recording (none: the general scene).
util::Result<StageOutput, StageFailure> transcribe_and_polish(const std::vector<std::uint8_t>& wav,
                                                             const std::optional<std::string>& realtime_transcript,
                                                             const std::shared_ptr<const context::AppContext>& context,
                                                             const AppHandle& app, const SharedState& state);

// Ends the running recording and processes it: dictation pastes the polished text, command
// mode runs the spoken command. Answers the polished text, or the failure's text.
util::Result<std::string, std::string> do_process_pipeline(const AppHandle& app, const SharedState& state);
// The page command (run it off the main thread).
util::Result<std::string, std::string> stop_recording(const AppHandle& app, const SharedState& state);
// Thread bodies of the hotkey stops: run the pipeline and log its outcome.
void hotkey_stop_thread(AppHandle app, SharedState state);
void command_stop_thread(AppHandle app, SharedState state);

// ---- command mode ----

// Enters command mode for a new command recording: counts the entry, which makes every
// earlier command's end leave the shared command state alone, and sets `is_command_mode`.
void enter_command_mode(AppState& state);

// The payload of "command-mode-started".
struct CommandTargetState {
  bool has_target_text = false;
  std::optional<std::string> target_text_preview;
  std::string target_source;
};
// The state announced for a captured target text (none: nothing was captured).
CommandTargetState command_target_state(const std::optional<std::string>& target_text);
util::json::Value to_json(const CommandTargetState& s);

// ---- session commands ----

// The page's Esc: cancels a recording and leaves command mode; always hides the island.
void cancel_all(const AppHandle& app, AppState& state);
// Drops the pending command result and leaves command mode.
void command_discard(const AppHandle& app, AppState& state);
// Pastes the pending command result (run it off the main thread). Errors: "No pending
// command result", or the description of a failed paste worker.
util::Result<void, std::string> command_accept(const AppHandle& app, AppState& state);
// {has_pending_result, has_target_text, is_command_mode, target_source}.
util::json::Value command_get_state(AppState& state);
// The stored focus context, or null.
util::json::Value get_app_context(AppState& state);
bool get_recording_status(AppState& state);

}  // namespace quilnex::pipeline
