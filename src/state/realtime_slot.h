// The slot through which a streaming recording's live recognition hands its outcome to the
// stop: one object per recording (its flag, transcript slot and completion signal), so a
// recognition that outlives its recording can only write into its own object.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "util/guarded.h"

namespace quilnex {

struct RealtimeSlot {
  // The live recognition of this recording still runs; cleared by the bridge when it ends,
  // by a cancel and by a too-short stop.
  std::atomic<bool> active{true};
  // The final transcript once the session succeeded; empty before and after a failure.
  util::Guarded<std::string> transcript{"realtime_transcript"};

  // Marks the session ended and wakes every waiter.
  void set_done();
  bool is_done();
  // Returns once the session has ended (true) or after `limit` (false), whichever comes
  // first; a spurious wake-up does not end the wait.
  bool wait_done(std::chrono::milliseconds limit);

 private:
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

}  // namespace quilnex
