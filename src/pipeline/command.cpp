// Command mode: the spoken instruction applied by the speech server to the target text.
#include "history/history.h"
#include "injection/injection.h"
#include "logging/logging.h"
#include "pipeline/internal.h"
#include "pipeline/pipeline.h"
#include "util/utf.h"

namespace quilnex::pipeline {

// An engaged but blank text still counts as a target: "  hi \n" gives the preview "hi", and "   "
// gives has_target_text true with an empty preview.
CommandTargetState command_target_state(const std::optional<std::string>& target_text) {
  CommandTargetState s;
  if (target_text) {
    s.has_target_text = true;
    s.target_text_preview = std::string(util::trim_unicode_white_space(*target_text));
    s.target_source = "selected_text";
  }
  return s;
}

util::json::Value to_json(const CommandTargetState& s) {
  util::json::Value v = util::json::Value::object();
  v.set("has_target_text", s.has_target_text);
  // An absent preview is written as JSON null, so the key is present either way.
  v.set("target_text_preview", s.target_text_preview ? util::json::Value(*s.target_text_preview) : util::json::Value());
  v.set("target_source", s.target_source);
  return v;
}

namespace {

constexpr std::string_view kCommandPasteFailed = "命令结果已生成，但未能插入当前输入框";

// A command that ends without a result: the user sees why and command mode is left
// (unless a newer command has begun meanwhile).
void end_with_error(const AppHandle& app, AppState& state, const StopSnapshot& snap, const std::string& text) {
  emit(app, "recording-error", util::json::Value(text));
  end_on_island(app, state, snap.recording, kHideAfterError);
  // With false, a result already pending survives the failure of this command.
  end_command(state, snap, false);
}

}  // namespace

// The counter and the flag change under one lock, the one if_command_current compares under. If a
// command holds generation 4 and this call raises it to 5, the older command's later check fails
// and it can no longer clear the new command's flag.
void enter_command_mode(AppState& state) {
  auto generation = state.command_generation.lock();
  ++*generation;
  state.is_command_mode.store(true);
}

void run_command_branch(const AppHandle& app, const SharedState& state, const StopSnapshot& command,
                        const std::string& raw, const std::string& label,
                        const std::optional<api::quilnex::StreamSession>& session) {
  // A copy, so the settings lock is not held through the server call and the paste, and one run
  // sees the same settings throughout.
  const settings::Settings s = *state->settings.lock();
  std::string spoken = raw;
  // An empty instruction means there is none. Otherwise "A" and a spoken "B" become "A：B", and
  // that joined text is what the server, the events and the history receive.
  if (std::string instruction = *state->onboarding_command_instruction.lock(); !instruction.empty()) {
    logging::info(kLibTarget, "[onboarding] prepending command instruction: {}", instruction);
    spoken = instruction + "\xEF\xBC\x9A" + raw;  // a full-width colon
  }
  emit(app, "transcription-done", util::json::Value(spoken));

  const std::string base_url = settings::speech_server_url(s);
  std::string token;
  // The caller's session wins over the cached one; with neither, the token stays empty and the
  // command ends below, before "command-executing" is sent.
  if (session) {
    token = session->session_token;
  } else if (auto cached = *state->stream_session.lock()) {
    token = cached->session_token;
  }
  if (base_url.empty() || token.empty()) {
    logging::warn(kLibTarget, "Command mode requires Quilnex server config");
    end_with_error(app, *state, command, "命令模式需要配置 Quilnex 服务端地址");
    return;
  }

  emit(app, "command-executing");
  // Only the request gets the "general" fallback; the history row further down keeps the empty
  // label.
  const std::string scene = label.empty() ? std::string("general") : label;
  auto outcome = api::quilnex::execute_command(base_url, token, spoken, command.target_text, scene, kLocale, {},
                                               state->current_user_id(), s.api_timeout_secs);
  if (!outcome) {
    logging::error(kLibTarget, "Command execution failed: {}", outcome.error());
    end_with_error(app, *state, command, outcome.error());
    return;
  }

  const std::string intent = outcome->intent.value_or("command");
  const std::string target_type = command.target_source.empty() ? std::string("new_content") : command.target_source;
  // Refers into `outcome`, which must therefore outlive every use below.
  const std::string& result = outcome->result_text;
  // The result waits for the user's accept or discard only while no newer command has
  // begun; a newer one owns the pending slot.
  if_command_current(*state, command, [&] { *state->pending_command_result.lock() = result; });
  emit(app, "command-result", props({{"result_text", result},
                                     {"raw_command", spoken},
                                     {"intent", intent},
                                     {"target_type", target_type}}));

  if (state->onboarding_active.load()) {
    logging::info(kLibTarget, "[onboarding] command-result emitted, skipping injection");
    end_on_island(app, *state, command.recording, kHideAfterError);
  } else {
    // The target comes from the stop's snapshot, so a recording started during the server call
    // cannot redirect the paste.
    PasteOutcome pasted = paste_through_island(app, *state, result, command.paste_target);
    if (pasted.kind == PasteOutcome::Kind::Pasted) {
      emit(app, "command-accepted");
      emit(app, "injection-done", injection::to_json(injection::InjectionResult{true, std::nullopt}));
      end_on_island(app, *state, command.recording, kHideAfterPaste);
    } else {
      logging::error(kLibTarget, "Command auto-inject failed");
      emit(app, "injection-done", injection::to_json(injection::InjectionResult{false, std::string(kCommandPasteFailed)}));
      end_on_island(app, *state, command.recording, kHideAfterFailedPaste);
    }
  }

  // Reached after a failed or skipped paste too, so the result is still kept; false means no
  // "history-added" is announced.
  keep_in_history(app, *state, spoken, result, label, false);
  state->capture("command_executed",
                 props({{"intent", intent}, {"target_type", target_type}, {"result_length", result.size()}}));
  // Clears just the flag, and only if no newer command was entered during the request or the
  // paste; the pending result stays.
  if_command_current(*state, command, [&] { state->is_command_mode.store(false); });
}

}  // namespace quilnex::pipeline
