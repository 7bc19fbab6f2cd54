// What a thread with nothing to do blocks on: a count that moves at each notice, and a
// wait for it to move past a value read earlier, so a notice that comes between reading
// the count and waiting is never lost.
//
// A notice takes no lock and makes a system call only while somebody waits. A thread that
// must not be held up by the threads it wakes (the keyboard hook) can put its wake-ups off
// to a moment of its choosing: the count moves at once (a waiter that looks finds the
// news), only the wake-up of a thread already asleep waits for `run_deferred_wakes`, which
// hands them to one relay thread that wakes them all and never takes the processor from
// the thread that handed them over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
  friend class Relay;
  void wake_waiters();

  std::atomic<std::uint32_t> count_{0};  // the futex word: 32 bits, compared modulo 2^32
  std::atomic<std::uint32_t> waiters_{0};
};

// From now on the calling thread's notices wake a sleeping waiter only at its next
// `run_deferred_wakes` (or at once, should it have more sleeping waiters pending than it
// keeps). Every Wakeup it notifies must outlive its next `finish_deferred_wakes`.
void defer_wakes_on_this_thread();
// Whether the calling thread puts its wake-ups off.
bool wakes_deferred_on_this_thread();
// On a thread that puts its wake-ups off, `task` runs at its next `run_deferred_wakes`,
// before the wake-ups are handed over: work that makes another thread runnable (a request
// to a server, a lock another thread sleeps on) waits so until the key is answered. On any
// other thread it runs at once.
void defer_on_this_thread(std::function<void()> task);
// Runs the tasks the calling thread put off, then has the waiters of every notice it put
// off woken, by the relay (one
// wake-up of a thread that does not take the processor from the caller) or, should the
// relay not take them, itself; nothing when there are none. They are woken a moment later.
void run_deferred_wakes();
// The same, and returns once every waiter the calling thread handed over is woken (bounded:
// at most 5 s for a relay that gets no processor), so that the Wakeups it notified may end.
void finish_deferred_wakes();

}  // namespace quilnex::util
