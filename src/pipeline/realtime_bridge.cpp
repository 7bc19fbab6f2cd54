/*
 * Carries a streaming recording's recognition from a detached worker to the stop. The worker
 * writes the transcript, clears `active`, then signals done; the stop waits with a bound and then
 * reads the text. A failed stream leaves the transcript untouched, so the stop finds it empty and
 * hands the recorded audio on without a live transcript.
 */
#include "pipeline/realtime_bridge.h"

#include <system_error>
#include <thread>

#include "logging/logging.h"
#include "util/utf.h"

namespace quilnex::pipeline {

namespace {
constexpr std::string_view kTarget = logging::targets::kPipeline;
}

void realtime_asr_bridge(BridgeInputs in) {
  auto result = api::quilnex::stream_transcribe(in.frames, in.emit, in.config, in.ws_url, in.user_id,
                                                in.timeout_secs);
  if (result) {
    logging::info(kTarget, "[Stream] 流式 STT 完成: {} 字", util::utf8_char_count(result->text));
    *in.slot->transcript.lock() = std::move(result->text);
  } else {
    logging::error(kTarget, "[Stream] 流式 STT 失败: {}", result.error());
  }
  // The flag goes first, so whoever the signal wakes sees the session ended.
  in.slot->active.store(false);
  in.slot->set_done();
}

void start_realtime_bridge_thread(BridgeInputs in) {
  try {
    // The closure owns the inputs, its share of the slot included, so a worker outlasting the
    // stop's wait still writes to a living object.
    std::thread([in = std::move(in)]() mutable { realtime_asr_bridge(std::move(in)); }).detach();
  } catch (const std::system_error& e) {
    util::fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

void wait_bridge_done(RealtimeSlot& bridge, std::chrono::milliseconds limit) {
  const bool done = bridge.wait_done(limit);
  if (!done) logging::warn(kTarget, "[RealtimeASR] Condvar wait timed out (5s)");
  logging::info(kTarget, "[RealtimeASR] Done flag: {}", done);
}

}  // namespace quilnex::pipeline
