// The recording start: context, microphone, streaming or batch capture, and the island.
#include "auth/auth_manager.h"
#include "context/context.h"
#include "injection/injection.h"
#include "logging/logging.h"
#include "pipeline/internal.h"
#include "pipeline/pipeline.h"
#include "pipeline/realtime_bridge.h"
#include "platform/window_system.h"
#include "quilnex/deployment.h"

namespace quilnex::pipeline {

std::vector<settings::AsrHotword> collect_asr_hotwords(const std::vector<settings::Hotword>& hotwords) {
  std::vector<settings::AsrHotword> out;
  for (const settings::Hotword& h : hotwords) {
    if (h.enabled) out.push_back(settings::to_asr_hotword(h));
  }
  return out;
}

// The match is exact and case-sensitive: "Email" or an empty scene gets the default table.
std::string boosting_table_for_scene(std::string_view scene) {
  if (scene == "email") return deployment::kBoostingTableEmail;
  if (scene == "chat") return deployment::kBoostingTableChat;
  if (scene == "code") return deployment::kBoostingTableCode;
  if (scene == "document") return deployment::kBoostingTableDocument;
  return deployment::kBoostingTableDefault;
}

util::Result<void> start_recording(const AppHandle& app, const SharedState& state) {
  logging::info(kPipelineTarget, "start_recording command called (from UI)");
  // Only this page command refuses while processing; do_start_recording has no such check, so a
  // start through it can overlap the previous recording's processing.
  if (*state->is_processing.lock()) {
    show_island(app, *state);
    emit(app, "still-processing");
    return util::unexpected(util::Error(util::ErrorKind::Busy, "Still processing previous recording"));
  }
  // Both windows are noted before the start, which detects the context and then shows the island.
  injection::save_foreground_window();
  context::CONTEXT_TARGET_WINDOW.store(platform::windows()->foreground_window());
  return do_start_recording(app, state, true);
}

util::Result<void> do_start_recording(const AppHandle& app, const SharedState& state, bool show_ui) {
  logging::info(kPipelineTarget, "[do_start_recording] show_ui={}, is_command_mode={}", show_ui,
                state->is_command_mode.load());
  // Detected before the recording lock is taken, so the lock is not held meanwhile. A refused or
  // failed start drops this context and leaves `last_context` as it was.
  auto ctx = std::make_shared<const context::AppContext>(context::detect_context());

  // The check and the set of the recording flag are one critical section: of two starts
  // at the same moment exactly one records.
  auto recording = state->is_recording.lock();
  if (*recording) {
    logging::warn(kPipelineTarget, "Already recording");
    return util::unexpected(util::Error(util::ErrorKind::Busy, "Already recording"));
  }

  // The recording flag is locked before the audio manager, in the same order as in the stop;
  // reversing it in one of them could deadlock the two. Both locks are held until the return.
  auto audio = state->lock_audio_manager();
  if (!*audio) {
    // The manager is kept between recordings, so the selected microphone is read here only when
    // none exists: on first use, or after a failed start has reset it.
    std::optional<std::string> mic = state->settings.lock()->selected_microphone;
    logging::info(kPipelineTarget, "AudioManager not ready, creating (mic: {})...", mic.value_or("none"));
    auto made = audio::capture::AudioManager::create(mic, state->hooks.audio_options);
    if (!made) {
      logging::error(kPipelineTarget, "Failed to create AudioManager: {}", made.error().to_string());
      return util::unexpected(util::Error(util::ErrorKind::Io, made.error().to_string()).context("无法初始化麦克风"));
    }
    audio->emplace(std::move(*made));
  }

  std::optional<std::string> ws_url;
  // The URL is copied, so the session's lock is not held during the start. Its presence alone
  // decides between streaming and batch.
  if (auto session = *state->stream_session.lock()) ws_url = session->ws_url;
  const std::string user_id = state->current_user_id();
  api::quilnex::StreamConfig config;
  std::uint64_t timeout = 0;
  {
    // Hotwords and timeout are read under one lock, so both come from the same settings.
    auto s = state->settings.lock();
    config = build_stream_config(ctx.get(), s->user_hotwords);
    timeout = s->api_timeout_secs;
  }

  if (!ws_url) {
    logging::info(kPipelineTarget, "[Stream] 无缓存 session，使用批量模式");
    if (auto started = (*audio)->start(); !started) {
      logging::error(kPipelineTarget, "Failed to start recording: {}", started.error().to_string());
      // The manager is dropped so that the next start creates a new one instead of retrying this
      // one.
      audio->reset();
      return util::unexpected(util::Error(util::ErrorKind::Io, started.error().to_string()));
    }
    // A batch recording has no live recognition; an older bridge stays with its recording.
    state->realtime_slot.lock()->reset();
    // Claimed only once capture runs, so a failed start does not take the island from an earlier
    // recording still being processed.
    state->island_owner->start();
  } else {
    auto frames = std::make_shared<api::quilnex::FrameChannel>();
    if (auto started = (*audio)->start_streaming(frames); !started) {
      logging::error(kPipelineTarget, "Failed to start streaming recording: {}", started.error().to_string());
      audio->reset();
      return util::unexpected(util::Error(util::ErrorKind::Io, started.error().to_string()));
    }
    logging::info(kPipelineTarget, "[Stream] 流式录音已启动");
    // Its live transcript drives the island only while it is the newest recording.
    auto recording_app = std::make_shared<RecordingUi>(app, state->island_owner, state->island_owner->start());
    // Each streaming recording gets a new slot. A stop still waiting on the previous one holds its
    // own pointer and cannot read this recording's words.
    auto bridge = std::make_shared<RealtimeSlot>();
    *state->realtime_slot.lock() = bridge;
    // `bridge` is moved away here, so the shared slot must have received its copy first.
    start_realtime_bridge_thread(BridgeInputs{frames, emitter(recording_app), *ws_url, user_id, std::move(config),
                                              std::move(bridge), timeout});
  }

  *recording = true;
  *state->last_context.lock() = ctx;
  if (show_ui) {
    show_island(app, *state);
    emit(app, "recording-started");
  }
  // The recording lock is still held, so a stop arriving now cannot take its snapshot or emit
  // "recording-stopped" before this start's events are out.
  emit(app, "context-detected", context::to_json(*ctx));
  state->capture("voice_input_started",
                 props({{"trigger_method", "hotkey"}, {"app_category", std::string(context::scene_name(ctx->category))}}));
  logging::info(kPipelineTarget, "Recording started successfully");
  return {};
}

}  // namespace quilnex::pipeline
