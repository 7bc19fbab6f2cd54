// The wake-up sleeps and wakes on a futex, the one system call here: it is a primitive of the
// same rank as a mutex or a condition variable (which the C library builds on futexes too),
// shared by every subsystem down to the logger, so it stays in util rather than behind
// src/platform/, which holds the services of the desktop and the operating system.
#include "util/wakeup.h"

#include <errno.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <system_error>
#include <thread>
#include <vector>

#include "util/mpsc_ring.h"

namespace quilnex::util {

namespace {

constexpr std::size_t kKept = 8;

// The notices a deferring thread has put off: the Wakeups with a sleeping waiter, each once.
struct Deferred {
  bool on = false;
  std::uint8_t size = 0;
  std::array<Wakeup*, kKept> pending{};
  // One past the relay's place of this thread's last batch (0: none handed over).
  std::uint64_t handed_over = 0;
  // Work put off until the thread's next run_deferred_wakes, in order.
  std::vector<std::function<void()>> tasks;
};
thread_local Deferred deferred;

}  // namespace

// The one thread that wakes, for every deferring thread, the waiters of the notices it put
// off. A deferring thread then makes one wake-up at most, the relay's, whatever it had news
// for, and the relay runs as a batch thread: the scheduler never lets a batch thread it
// wakes take the processor from the thread that woke it (a woken thread of the normal kind
// that slept long does, and on a loaded machine the waker then waits its turn behind every
// other runnable thread). The keyboard hook so goes back to its wait for the next key at
// once, and the relay wakes the rest as soon as a processor is free, which is at the
// latest when the hook sleeps.
class Relay {
 public:
  struct Batch {
    std::uint8_t size = 0;
    std::array<Wakeup*, kKept> wakes{};
  };

  static Relay* get() {
    static Relay* relay = start();
    return relay;
  }

  // False when the relay could not take them (its ring full): the caller wakes them itself.
  bool hand_over(const std::array<Wakeup*, kKept>& wakes, std::uint8_t size, std::uint64_t& position) {
    const bool in = ring_.push(
        [&](Batch& b) {
          b.size = size;
          b.wakes = wakes;
        },
        &position);
    if (in) news_.notify_now();
    return in;
  }

  // Until every batch before `end` (a place in the relay's order) is handled, within a bound.
  void wait_handled(std::uint64_t end) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(5);
    for (;;) {
      const std::uint64_t seen = handled_wake_.count();
      if (handled_.load() >= end || clock::now() >= deadline) return;
      handled_wake_.wait_for(seen, std::chrono::milliseconds(100));
    }
  }

 private:
  static Relay* start() {
    // Lives as long as the process: a deferring thread may hand over until its very end.
    auto* relay = new Relay;
    try {
      std::thread([relay] { relay->run(); }).detach();
    } catch (const std::system_error&) {
      delete relay;
      return nullptr;
    }
    return relay;
  }

  void run() {
    sched_param none{};
    // Best effort: without it the wake-ups still happen, only the hook can lose the
    // processor to this thread as it did to the threads woken directly.
    (void)::sched_setscheduler(0, SCHED_BATCH, &none);
    for (;;) {
      const std::uint64_t seen = news_.count();
      bool any = false;
      while (const Batch* b = ring_.front()) {
        for (std::uint8_t i = 0; i < b->size; ++i) b->wakes[i]->wake_waiters();
        ring_.pop();
        handled_.fetch_add(1);
        any = true;
      }
      if (any) handled_wake_.notify_now();
      news_.wait(seen);
    }
  }

  MpscRing<Batch, 64> ring_;
  Wakeup news_;
  std::atomic<std::uint64_t> handled_{0};
  Wakeup handled_wake_;
};

namespace {

// True when `pending` holds `w` from now on.
bool defer(Wakeup* w) {
  for (std::uint8_t i = 0; i < deferred.size; ++i) {
    if (deferred.pending[i] == w) return true;
  }
  if (deferred.size == deferred.pending.size()) return false;
  deferred.pending[deferred.size++] = w;
  return true;
}

}  // namespace

void Wakeup::notify() {
  // Both sequentially consistent, as the waiter's steps in the other order: either the
  // waiter sees the new count or this sees the waiter.
  count_.fetch_add(1);
  if (waiters_.load() == 0) return;
  if (deferred.on && defer(this)) return;
  wake_waiters();
}

void Wakeup::notify_now() {
  count_.fetch_add(1);
  if (waiters_.load() != 0) wake_waiters();
}

void Wakeup::wake_waiters() {
  ::syscall(SYS_futex, &count_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool Wakeup::wait_for(std::uint64_t seen, std::optional<std::chrono::nanoseconds> timeout) {
  const auto word = static_cast<std::uint32_t>(seen);
  if (count_.load() != word) return true;
  if (timeout && timeout->count() <= 0) return false;
  using clock = std::chrono::steady_clock;
  // A deadline past the clock's range would overflow: a year is without bound enough.
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365);
  const bool bounded = timeout.has_value();
  const clock::time_point deadline = bounded ? clock::now() + std::min(*timeout, kLongest) : clock::time_point::max();
  waiters_.fetch_add(1);
  bool moved = true;
  while (count_.load() == word) {
    timespec rel{};
    if (bounded) {
      const auto left = deadline - clock::now();
      if (left <= clock::duration::zero()) {
        moved = false;
        break;
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      rel.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      rel.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    // Sleeps only while the count is still `word`; a notice after the check ends it.
    ::syscall(SYS_futex, &count_, FUTEX_WAIT_PRIVATE, word, bounded ? &rel : nullptr, nullptr, 0);
  }
  waiters_.fetch_sub(1);
  return moved;
}

void defer_wakes_on_this_thread() {
  deferred.on = true;
  (void)Relay::get();  // started now, not at the first key
}

bool wakes_deferred_on_this_thread() { return deferred.on; }

void defer_on_this_thread(std::function<void()> task) {
  if (!deferred.on) return task();
  deferred.tasks.push_back(std::move(task));
}

void run_deferred_wakes() {
  if (!deferred.tasks.empty()) {
    std::vector<std::function<void()>> tasks;
    tasks.swap(deferred.tasks);
    for (auto& task : tasks) task();
  }
  const std::uint8_t n = deferred.size;
  if (n == 0) return;
  deferred.size = 0;
  Relay* relay = Relay::get();
  std::uint64_t position = 0;
  if (relay != nullptr && relay->hand_over(deferred.pending, n, position)) {
    deferred.handed_over = position + 1;
    return;
  }
  for (std::uint8_t i = 0; i < n; ++i) deferred.pending[i]->wake_waiters();
}

void finish_deferred_wakes() {
  run_deferred_wakes();
  if (deferred.handed_over == 0) return;
  if (Relay* relay = Relay::get()) relay->wait_handled(deferred.handed_over);
  deferred.handed_over = 0;
}

}  // namespace quilnex::util
