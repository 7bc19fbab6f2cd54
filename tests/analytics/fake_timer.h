// A flush timer driven by a FakeClock: the flush loop waits until the test moves the
// clock past the deadline it asked for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "analytics/client.h"
#include "util/clock.h"

namespace quilnex::analytics {

class FakeTimer final : public FlushTimer {
 public:
  explicit FakeTimer(util::FakeClock& clock) : clock_(clock) {}

  // One wait the loop asked for: when (on the fake steady clock) and for how long.
  struct Wait {
    std::chrono::steady_clock::time_point at;
    std::chrono::steady_clock::duration length;
  };

  bool wait(std::chrono::steady_clock::duration d) override {
    std::unique_lock lock(mu_);
    const auto at = clock_.steady_now();
    waits_.push_back(Wait{at, d});
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopped_ || clock_.steady_now() - at >= d; });
    return !stopped_;
  }

  void stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

  // Moves the clock on and wakes the loop when its wait is over.
  void advance(std::chrono::nanoseconds d) {
    {
      std::lock_guard lock(mu_);
      clock_.advance(d);
    }
    cv_.notify_all();
  }

  // Waits until the loop has begun `count` waits in all (so the turn before has ended).
  bool wait_for_waits(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return waits_.size() >= count; });
  }

  std::vector<Wait> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  util::FakeClock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Wait> waits_;
  bool stopped_ = false;
};

}  // namespace quilnex::analytics
