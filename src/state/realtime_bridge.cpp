/*
 * Keeps a done flag under a mutex, so a wait that starts after set_done returns true at once
 * instead of missing the signal.
 */
#include "state/realtime_bridge.h"

namespace quilnex {

void RealtimeBridge::set_done() {
  {
    std::lock_guard lock(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

bool RealtimeBridge::is_done() {
  std::lock_guard lock(done_mu_);
  return done_;
}

bool RealtimeBridge::wait_done(std::chrono::milliseconds limit) {
  std::unique_lock lock(done_mu_);
  return done_cv_.wait_for(lock, limit, [&] { return done_; });
}

}  // namespace quilnex
