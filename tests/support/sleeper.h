// Test stand-ins for time: the pause of delayed island hides, and bounded waits for what
// another thread does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "support/poll.h"


namespace quilnex::testing {

// Stands in for the pause of delayed hides: each sleep records its delay and waits until
// the test lets it go (at most 10 s). Its state outlives the object, so a hide thread that
// wakes after the test is safe.
class ManualSleeper {
 public:
  std::function<void(std::chrono::milliseconds)> fn() {
    return [s = state_](std::chrono::milliseconds d) { s->sleep(d); };
  }
  // Waits (at most 10 s) until `n` sleeps have begun.
  bool wait_sleeping(int n) {
    std::unique_lock l(state_->mu);
    return state_->cv.wait_for(l, std::chrono::seconds(10),
                               [&] { return static_cast<int>(state_->delays.size()) >= n; });
  }
  // Lets every sleep begun so far end.
  void release_all() {
    std::lock_guard l(state_->mu);
    state_->released = static_cast<int>(state_->delays.size());
    state_->cv.notify_all();
  }
  ~ManualSleeper() {
    std::lock_guard l(state_->mu);
    state_->released = 1 << 30;
    state_->cv.notify_all();
  }
  std::vector<long long> delays() const {
    std::lock_guard l(state_->mu);
    return state_->delays;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<long long> delays;
    int released = 0;
    void sleep(std::chrono::milliseconds d) {
      std::unique_lock l(mu);
      delays.push_back(d.count());
      cv.notify_all();
      const int ticket = static_cast<int>(delays.size());
      cv.wait_for(l, std::chrono::seconds(10), [&] { return released >= ticket; });
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Checks `done` every few milliseconds until it holds, for at most 10 s: for what another
// thread does in its own time.
inline bool eventually(const std::function<bool()>& done) {
  return poll_until(done, std::chrono::seconds(10), std::chrono::milliseconds(2));
}

}  // namespace quilnex::testing
