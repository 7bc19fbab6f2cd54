// The wake-up sleeps and wakes on a futex, the one system call here: it is a primitive of the
// same rank as a mutex or a condition variable (which the C library builds on futexes too),
// shared by every subsystem down to the logger, so it stays in util rather than behind
// src/platform/, which holds the services of the desktop and the operating system.
#include "util/wakeup.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

namespace quilnex::util {

namespace {

// The notices a deferring thread has put off: the Wakeups with a sleeping waiter, each once.
struct Deferred {
  bool on = false;
  std::uint8_t size = 0;
  std::array<Wakeup*, 8> pending{};
};
thread_local Deferred deferred;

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

void defer_wakes_on_this_thread() { deferred.on = true; }

bool wakes_deferred_on_this_thread() { return deferred.on; }

void run_deferred_wakes() {
  const std::uint8_t n = deferred.size;
  deferred.size = 0;
  for (std::uint8_t i = 0; i < n; ++i) deferred.pending[i]->wake_waiters();
}

}  // namespace quilnex::util
