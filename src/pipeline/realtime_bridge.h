// The realtime recognition bridge: while a streaming recording runs, its live recognition
// runs on a thread of its own and hands the final transcript to the stop through one
// RealtimeBridge object per recording (its flag, transcript slot and completion signal).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/quilnex/client.h"
#include "util/guarded.h"

namespace quilnex::pipeline {

struct RealtimeBridge {
  // The live recognition of this recording still runs; cleared by the bridge when it ends,
  // by a cancel and by a too-short stop.
  std::atomic<bool> active{true};
  // The final transcript once the session succeeded; empty before and after a failure.
  util::Guarded<std::string> transcript{"realtime_transcript"};

  // Marks the session ended and wakes every waiter.
  void set_done();
  bool is_done();

 private:
  friend void wait_bridge_done(RealtimeBridge& bridge, std::chrono::milliseconds limit);
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

// What the recording start hands the bridge thread.
struct BridgeInputs {
  std::shared_ptr<api::quilnex::FrameChannel> frames;
  api::quilnex::Emit emit;
  std::string ws_url;
  std::string user_id;
  api::quilnex::StreamConfig config;
  std::shared_ptr<RealtimeBridge> bridge;
  std::uint64_t timeout_secs = 30;
};

// Runs the live recognition to its end and publishes the outcome into its bridge.
void realtime_asr_bridge(BridgeInputs in);

// Runs realtime_asr_bridge on a fresh detached thread; a thread that cannot be started
// ends the process.
void start_realtime_bridge_thread(BridgeInputs in);

// Returns once the bridge has ended or after `limit`, whichever comes first; a spurious
// wake-up does not end the wait.
void wait_bridge_done(RealtimeBridge& bridge, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace quilnex::pipeline
