// The recognition and polish stage between the stop and the paste.
#include "auth/auth_manager.h"
#include "context/context.h"
#include "logging/logging.h"
#include "quilnex/version.h"
#include "pipeline/internal.h"
#include "pipeline/pipeline.h"

namespace quilnex::pipeline {

// Turns a finished recording into polished text. The settings are copied once, a stream session is
// taken from the shared state or bootstrapped, the transcript comes from the realtime result or
// from a batch transcription, and a rewrite call then polishes it. The config built here gives
// both server calls the same scene hint, "general" when there is no context. When either call
// fails, the shared session is cleared, so that the next run bootstraps a new one.
api::quilnex::StreamConfig build_stream_config(const context::AppContext* ctx,
                                               const std::vector<settings::Hotword>& hotwords) {
  api::quilnex::StreamConfig c;
  c.locale = std::string(kLocale);
  c.scene_hint = std::string(ctx ? context::scene_name(ctx->category) : std::string_view("general"));
  if (ctx) {
    c.host_app_package = ctx->window_info.process_name;
    c.host_app_name = ctx->window_info.window_title;
  }
  // Looked up from the scene hint, so this must come after the hint is set.
  c.boosting_table_id = boosting_table_for_scene(c.scene_hint);
  c.hotwords = collect_asr_hotwords(hotwords);
  return c;
}

util::Result<StageOutput, StageFailure> transcribe_and_polish(const std::vector<std::uint8_t>& wav,
                                                             const std::optional<std::string>& realtime_transcript,
                                                             const std::shared_ptr<const context::AppContext>& ctx,
                                                             const AppHandle& app, const SharedState& state) {
  // A copy, so the whole run sees one set of settings and the lock is not held across the network
  // calls.
  const settings::Settings s = *state->settings.lock();
  const std::string label = ctx ? std::string(context::scene_name(ctx->category)) : std::string();
  // Builds the failures whose second field is false; the failed batch transcription below sets it
  // to true and builds its own.
  auto fail = [&](std::string message, std::optional<std::string> raw = std::nullopt,
                  std::optional<api::quilnex::StreamSession> used = std::nullopt) {
    return util::unexpected(StageFailure{std::move(message), false, std::move(raw), label, std::move(used)});
  };
  if (ctx) emit(app, "context-detected", context::to_json(*ctx));

  const std::string base_url = settings::speech_server_url(s);
  if (base_url.empty()) return fail("Quilnex 服务端地址未配置（QUILNEX_SERVER_URL）");
  const std::string user_id = state->current_user_id();
  const std::uint64_t timeout = s.api_timeout_secs;

  // Also a copy: resetting the shared session later leaves this one intact.
  std::optional<api::quilnex::StreamSession> session = *state->stream_session.lock();
  if (!session) {
    auto fresh = api::quilnex::bootstrap(base_url, generated::kAppVersion, s.device_id.value_or(""), kLocale, user_id,
                                         timeout);
    if (!fresh) return fail("Quilnex bootstrap 失败: " + fresh.error());
    *state->stream_session.lock() = *fresh;
    // Moved only after the shared state has its copy, since the move empties the source.
    session = std::move(*fresh);
  }

  const api::quilnex::StreamConfig config = build_stream_config(ctx.get(), s.user_hotwords);
  std::string transcript;
  // Tests presence, not content: an empty realtime transcript still skips the batch call.
  if (realtime_transcript) {
    logging::info(kPipelineTarget, "[Pipeline] Using realtime transcript, skipping batch STT");
    transcript = *realtime_transcript;
  } else {
    auto stt = api::quilnex::transcribe(emitter(app), wav, session->ws_url, user_id, config, timeout);
    if (!stt) {
      state->stream_session.lock()->reset();
      return util::unexpected(StageFailure{"STT 失败: " + stt.error(), true, std::nullopt, label, std::nullopt});
    }
    transcript = std::move(stt->text);
  }

  emit(app, "transcription-done", util::json::Value(transcript));
  // The length is in bytes: three Chinese characters in UTF-8 count as 9.
  state->capture("stt_completed", props({{"stt_engine", "quilnex_ws"}, {"text_length", transcript.size()}}));

  auto polished = api::quilnex::rewrite(base_url, session->session_token, transcript, config.scene_hint, kLocale, {},
                                        user_id, timeout, emitter(app));
  if (!polished) {
    state->stream_session.lock()->reset();
    // Hands back the raw transcript and the session used, so the recognised text survives a failed
    // polish.
    return fail("润色失败: " + polished.error(), transcript, session);
  }
  return StageOutput{std::move(transcript), std::move(*polished), label};
}

}  // namespace quilnex::pipeline
