#include "util/wakeup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <memory>
#include <thread>
#include <vector>

namespace quilnex::util {
namespace {

using namespace std::chrono_literals;

// A thread asleep on `w` until its count moves past what it was; `woken` is ready then.
struct Sleeper {
  std::promise<void> woke;
  std::future<void> woken = woke.get_future();
  Wakeup& w;
  std::thread t;
  explicit Sleeper(Wakeup& wake) : w(wake) {
    const std::uint64_t seen = w.count();
    t = std::thread([this, seen] {
      w.wait(seen);
      woke.set_value();
    });
    // Bounded: the thread is counted as waiting just before it sleeps.
    for (int i = 0; i < 5000 && !w.has_waiters(); ++i) std::this_thread::sleep_for(1ms);
  }
  bool ended() { return woken.wait_for(10s) == std::future_status::ready; }
  // One left asleep by a lost notice is let go here, so that a failure ends.
  ~Sleeper() {
    if (woken.wait_for(0s) != std::future_status::ready) w.notify();
    t.join();
  }
};

// Runs `body` on a thread that defers its wake-ups, as the keyboard hook's does.
template <class F>
void on_deferring_thread(F&& body) {
  std::thread([&] {
    defer_wakes_on_this_thread();
    body();
  }).join();
}

TEST(Wakeup, ADeferredNoticeMovesTheCountAtOnceAndWakesTheSleeperWhenRun) {
  Wakeup w;
  Sleeper s(w);
  ASSERT_TRUE(w.has_waiters());
  on_deferring_thread([&] {
    w.notify();
    // Whoever looks now sees the news without being woken.
    EXPECT_EQ(w.count(), 1u);
    EXPECT_TRUE(w.wait_for(0, 0ns));
    run_deferred_wakes();
  });
  EXPECT_TRUE(s.ended());
  // A count already past `seen` is no wait at all; one at it is a timeout of zero.
  EXPECT_TRUE(w.wait_for(0, 1h));
  EXPECT_FALSE(w.wait_for(w.count(), 0ns));
}

TEST(Wakeup, SleepersBeyondWhatADeferringThreadKeepsAreWokenAtOnce) {
  constexpr int kWakeups = 12;
  std::array<Wakeup, kWakeups> wakes;
  std::vector<std::unique_ptr<Sleeper>> sleepers;
  for (Wakeup& w : wakes) sleepers.push_back(std::make_unique<Sleeper>(w));
  std::promise<void> notified, run;
  std::thread hook([&] {
    defer_wakes_on_this_thread();
    for (Wakeup& w : wakes) w.notify();
    notified.set_value();
    run.get_future().wait();
    run_deferred_wakes();
  });
  notified.get_future().wait();
  // The last one found the thread's list full: nothing of it is left for later.
  EXPECT_TRUE(sleepers.back()->ended()) << "a notice beyond the deferred ones was lost";
  run.set_value();
  hook.join();
  for (auto& s : sleepers) EXPECT_TRUE(s->ended());
}

// The scheduling policy of each thread of this process (SCHED_OTHER 0, SCHED_BATCH 3), from
// the 41st field of its /proc stat.
std::vector<int> thread_policies() {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // Field 3 (the state) is the first after the name; the policy is field 41.
    for (int i = 3; i <= 41 && rest >> field; ++i) {
      if (i == 41) out.push_back(std::stoi(field));
    }
  }
  return out;
}

// A woken thread of the normal kind takes the processor from the thread that wakes it
// (when it slept long, as the threads the keyboard hook has news for do), and on a loaded
// machine the hook then waits behind every other runnable thread before its next key: the
// deferred wake-ups of all sleepers go to one relay, a batch thread, which the scheduler
// never lets do that.
TEST(Wakeup, ADeferringThreadHandsItsWakeUpsToOneBatchThreadThatWakesEverySleeper) {
  std::array<Wakeup, 3> wakes;
  std::vector<std::unique_ptr<Sleeper>> sleepers;
  for (Wakeup& w : wakes) sleepers.push_back(std::make_unique<Sleeper>(w));
  on_deferring_thread([&] {
    for (Wakeup& w : wakes) w.notify();
    finish_deferred_wakes();
  });
  for (auto& s : sleepers) EXPECT_TRUE(s->ended());
  const std::vector<int> policies = thread_policies();
  EXPECT_EQ(std::count(policies.begin(), policies.end(), 3), 1)
      << "the deferred wake-ups are not made by one batch thread";
}

}  // namespace
}  // namespace quilnex::util
