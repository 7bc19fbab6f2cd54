// What a thread with nothing to do blocks on: a count that moves at each notice, and a
// wait for it to move past a value read earlier, so a notice that comes between reading
// the count and waiting is never lost.
//
// A notice takes no lock and makes a system call only while somebody waits. A thread that
// must not be held up by the threads it wakes (the keyboard hook) can put its wake-ups off
// to a moment of its choosing: the count moves at once (a waiter that looks finds the
// news), only the wake-up of a thread already asleep waits for `run_deferred_wakes`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace quilnex::util {

class Wakeup {
 public:
  std::uint64_t count() const { return count_.load(); }
  // From any thread; never blocks.
  void notify();
  // The same, never put off: wakes a sleeping waiter at once also on a thread that defers
  // its wake-ups (one that is about to wait for that waiter itself).
  void notify_now();
  // Blocks until the count differs from `seen`.
  void wait(std::uint64_t seen) { (void)wait_for(seen, std::nullopt); }
  // At most `timeout` (none: without bound); false when it passed with the count at `seen`.
  bool wait_for(std::uint64_t seen, std::optional<std::chrono::nanoseconds> timeout);
  // Whether a thread waits now (or is about to).
  bool has_waiters() const { return waiters_.load() != 0; }

 private:
  friend void run_deferred_wakes();
  void wake_waiters();

  std::atomic<std::uint32_t> count_{0};  // the futex word: 32 bits, compared modulo 2^32
  std::atomic<std::uint32_t> waiters_{0};
};

// From now on the calling thread's notices wake a sleeping waiter only at its next
// `run_deferred_wakes` (or at once, should it have more sleeping waiters pending than it
// keeps). Every Wakeup it notifies must outlive that call.
void defer_wakes_on_this_thread();
// Whether the calling thread puts its wake-ups off.
bool wakes_deferred_on_this_thread();
// Wakes the waiters of every notice the calling thread put off; nothing when there are none.
void run_deferred_wakes();

}  // namespace quilnex::util
