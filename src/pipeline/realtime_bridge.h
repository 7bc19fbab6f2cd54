// The realtime recognition bridge: while a streaming recording runs, its live recognition
// runs on a thread of its own and hands the final transcript to the stop through the
// recording's own RealtimeSlot.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "api/quilnex/client.h"
#include "state/realtime_slot.h"

namespace quilnex::pipeline {

// What the recording start hands the bridge thread.
struct BridgeInputs {
  std::shared_ptr<api::quilnex::FrameChannel> frames;
  api::quilnex::Emit emit;
  std::string ws_url;
  std::string user_id;
  api::quilnex::StreamConfig config;
  std::shared_ptr<RealtimeSlot> slot;
  std::uint64_t timeout_secs = 30;
};

// Runs the live recognition to its end and publishes the outcome into its bridge.
void realtime_asr_bridge(BridgeInputs in);

// Runs realtime_asr_bridge on a fresh detached thread; a thread that cannot be started
// ends the process.
void start_realtime_bridge_thread(BridgeInputs in);

// Returns once the bridge has ended or after `limit`, whichever comes first; a spurious
// wake-up does not end the wait.
void wait_bridge_done(RealtimeSlot& bridge, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace quilnex::pipeline
