/*
 * Signals completion through a mutex-guarded flag; wait_done rechecks it on each wake-up and
 * returns false if the limit passes first.
 */
#include "state/realtime_slot.h"

namespace quilnex {

void RealtimeSlot::set_done() {
  {
    std::lock_guard lock(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

bool RealtimeSlot::is_done() {
  std::lock_guard lock(done_mu_);
  return done_;
}

bool RealtimeSlot::wait_done(std::chrono::milliseconds limit) {
  std::unique_lock lock(done_mu_);
  return done_cv_.wait_for(lock, limit, [&] { return done_; });
}

}  // namespace quilnex
