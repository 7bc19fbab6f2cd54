// The page commands around a session: cancel, command accept and discard, and the state
// queries.
#include "context/context.h"
#include "injection/injection.h"
#include "logging/logging.h"
#include "pipeline/internal.h"
#include "pipeline/pipeline.h"

namespace quilnex::pipeline {

void cancel_all(const AppHandle& app, AppState& state) {
  logging::info(kLibTarget, "cancel_all: ESC pressed, cancelling all active states");
  // The two states are read separately because a command being processed has already cleared
  // `is_recording` but can still be in command mode; Esc must then still drop its result.
  const bool recording = *state.is_recording.lock();
  const bool command_mode = state.is_command_mode.load();
  if (recording) state.cancel_recording(app);
  if (command_mode) {
    leave_command_mode(state, true);
    emit(app, "command-mode-cancelled");
  }
  app->hide_island();
}

// Clears the same four values as leave_command_mode with `drop_pending` set. It runs whether or
// not a result is pending, and the event is sent either way.
void command_discard(const AppHandle& app, AppState& state) {
  state.pending_command_result.lock()->reset();
  state.command_target_text.lock()->reset();
  state.command_target_source.lock()->clear();
  state.is_command_mode.store(false);
  emit(app, "command-discarded");
  app->hide_island();
}

util::Result<void, std::string> command_accept(const AppHandle& app, AppState& state) {
  std::optional<std::string> text;
  // The swap takes the result out under its lock, so of two accepts at once only one pastes and
  // the other gets the error.
  std::swap(text, *state.pending_command_result.lock());
  if (!text) return util::unexpected(std::string("No pending command result"));

  // The target is the one saved at the time of accepting, whereas a dictation pastes to the target
  // fixed when its stop began.
  PasteOutcome pasted = paste_through_island(app, state, *text, injection::saved_paste_target());
  switch (pasted.kind) {
    case PasteOutcome::Kind::Pasted:
      emit(app, "command-accepted");
      emit(app, "injection-done", injection::to_json(injection::InjectionResult{true, std::nullopt}));
      // The length is in bytes: a UTF-8 result of two Chinese characters counts as 6.
      state.capture("command_accepted", props({{"text_length", text->size()}}));
      hide_island_delayed(app, state, kHideAfterPaste);
      return {};
    // The result stays consumed, and the call still returns success; the page learns of the
    // failure from "injection-done".
    case PasteOutcome::Kind::Failed:
      logging::error(kLibTarget, "Command inject failed: {}", pasted.error);
      break;
    case PasteOutcome::Kind::WorkerFailed: {
      // The result is still the user's to accept or discard; the island says what happened.
      auto pending = state.pending_command_result.lock();
      // Put back only into an empty place, since a newer command may have stored its own result
      // during the paste.
      if (!*pending) *pending = *text;
      break;
    }
  }
  emit(app, "injection-done",
       injection::to_json(injection::InjectionResult{false, std::string("命令结果已生成，但未能插入当前输入框")}));
  hide_island_delayed(app, state, kHideAfterFailedPaste);
  if (pasted.kind == PasteOutcome::Kind::WorkerFailed) return util::unexpected(std::move(pasted.error));
  return {};
}

// Each lock is released at the end of its statement, so no two are held together.
util::json::Value command_get_state(AppState& state) {
  const bool command_mode = state.is_command_mode.load();
  const bool pending = state.pending_command_result.lock()->has_value();
  const bool target = state.command_target_text.lock()->has_value();
  const std::string source = *state.command_target_source.lock();
  return props({{"has_pending_result", pending},
                {"has_target_text", target},
                {"is_command_mode", command_mode},
                {"target_source", source}});
}

// The stop swaps the stored context into its snapshot, so this answers null from then until
// another recording starts.
util::json::Value get_app_context(AppState& state) {
  auto ctx = state.last_context.lock();
  return *ctx ? context::to_json(**ctx) : util::json::Value();
}

bool get_recording_status(AppState& state) { return *state.is_recording.lock(); }

}  // namespace quilnex::pipeline
