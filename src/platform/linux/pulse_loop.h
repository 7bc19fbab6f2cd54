// The capture's main loop: libpulse's main-loop interface (descriptors, timers, deferred
// calls) served on a thread of its own, with a lock, wait and signal like the threaded main
// loop's, and the gate of pulse_gate.h on the sound server's socket.
#pragma once

#include <poll.h>
#include <pulse/mainloop-api.h>
#include <pulse/rtclock.h>
#include <pulse/timeval.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/pulse_gate.h"
#include "util/fd.h"

namespace quilnex::platform::pulse {

using SteadyClock = std::chrono::steady_clock;

// The name of the loop's thread, as the system shows it.
inline constexpr const char* kLoopThreadName = "quilnex-pulse";

// A main loop of our own for libpulse (its main-loop interface: descriptors, timers and
// deferred calls) on a thread of its own, with a lock, wait and signal like the threaded
// main loop's, and a poll that can hold the server's socket back (the gate):
//   - closed: the loop sleeps on libpulse's timers and on a wake-up of ours alone;
//   - open (once a gate period): the loop takes what its descriptors have without waiting,
//     and the gate closes again as soon as they have nothing.
// The gate stays open while someone waits for an answer of the server and while an answer
// is awaited without a waiter (held open). A hang-up or error of the socket is seen through
// a closed gate.
// libpulse's own main loop writes to a pipe for every event it enables, also on its own
// thread, and reads the pipe on every round: with a source that hands its audio over every
// millisecond or two that is two system calls for every piece. Here only another thread
// wakes the loop (an eventfd), and only when it gave the loop work.
class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool ok() const { return static_cast<bool>(wake_fd_); }
  pa_mainloop_api* api() { return &api_; }

  bool start();

  // Ends the thread; idempotent.
  void stop();

  void lock() { mu_.lock(); }
  // Another thread may have given the loop work: it looks again.
  void unlock() {
    if (t_current != this) wake();
    mu_.unlock();
  }
  // With the lock held, on another thread: waits for signal(); meanwhile the gate is open,
  // since what is waited for is an answer of the server.
  void wait();
  void signal() { cv_.notify_all(); }

  // With the lock held. `who`'s gate period (0: none); the loop holds the socket back by
  // the shortest of all, and not at all when one has none.
  void set_gate(const void* who, std::chrono::microseconds period);
  // With the lock held: `who` is gone (its gate and its call before sleeping).
  void forget(const void* who);
  // With the lock held: an answer is on its way that nobody waits for (+1), or came (-1).
  void hold_open(int delta) {
    held_open_ += delta;
    if (t_current != this) wake();
  }
  // With the lock held: `call` runs on the loop's thread, with the lock held, each time
  // before the loop sleeps.
  void before_sleep(const void* who, std::function<void()> call) { before_sleep_.emplace_back(who, std::move(call)); }

 private:
  struct Gate {
    const void* who;
    std::chrono::microseconds period{0};
  };
  struct Io {
    int fd;
    pa_io_event_flags_t events;
    pa_io_event_cb_t cb;
    void* userdata;
    pa_io_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
  };
  struct Timer {
    bool enabled = false;
    pa_usec_t at = 0;  // on pa_rtclock_now()'s clock
    struct timeval tv {};
    pa_time_event_cb_t cb;
    void* userdata;
    pa_time_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
    // libpulse gives the time by the wall clock (or, flagged, by its own clock).
    void set(const struct timeval* when) {
      enabled = when != nullptr;
      if (!when) return;
      tv = *when;
      struct timeval plain = *when;
      const bool monotonic = (plain.tv_usec & kRtClockFlag) != 0;
      plain.tv_usec &= ~kRtClockFlag;
      const pa_usec_t t = pa_timeval_load(&plain);
      if (monotonic) {
        at = t;
      } else {
        struct timeval wall;
        pa_gettimeofday(&wall);
        const pa_usec_t wall_now = pa_timeval_load(&wall), now = pa_rtclock_now();
        at = t >= wall_now ? now + (t - wall_now) : now - std::min(now, wall_now - t);
      }
    }
  };
  struct Defer {
    bool enabled = true;
    pa_defer_event_cb_t cb;
    void* userdata;
    pa_defer_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
  };
  // libpulse's mark of a time on its own clock.
  static constexpr decltype(timeval::tv_usec) kRtClockFlag = 1 << 30;

  static Io* io_of(pa_io_event* e) { return reinterpret_cast<Io*>(e); }
  static Timer* timer_of(pa_time_event* e) { return reinterpret_cast<Timer*>(e); }
  static Defer* defer_of(pa_defer_event* e) { return reinterpret_cast<Defer*>(e); }

  static pa_io_event* io_new(pa_mainloop_api* a, int fd, pa_io_event_flags_t events, pa_io_event_cb_t cb, void* ud);
  static pa_time_event* time_new(pa_mainloop_api* a, const struct timeval* tv, pa_time_event_cb_t cb, void* ud);
  static pa_defer_event* defer_new(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* ud);

  // Frees the events libpulse has let go (all of them with `all`), telling it first.
  void sweep(bool all);

  // The gate period now in force.
  void refresh_gate();

  void wake() {
    const std::uint64_t one = 1;
    if (wake_fd_) (void)!::write(wake_fd_.get(), &one, sizeof one);
  }

  void run();

  // One round, with the lock held: deferred calls when there are any (libpulse's own loop
  // runs them alone), else a look at the descriptors and the timers.
  void iterate();

  // Polls fds_ (libpulse's descriptors) and the wake-up, with the gate; sleeps without the
  // lock. The number of libpulse's descriptors with events, or -1.
  int poll(int timeout);

  static thread_local Loop* t_current;

  pa_mainloop_api api_{};
  util::UniqueFd wake_fd_;
  std::thread thread_;
  std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  // Changed and read with the lock held.
  std::vector<std::unique_ptr<Io>> ios_;
  std::vector<std::unique_ptr<Timer>> timers_;
  std::vector<std::unique_ptr<Defer>> defers_;
  bool quit_ = false;
  std::vector<std::pair<const void*, std::function<void()>>> before_sleep_;
  std::vector<Gate> gates_;
  GateState gate_;
  int waiters_ = 0;
  int held_open_ = 0;
  std::vector<pollfd> fds_;
  std::vector<Io*> polled_;
};

class MainloopLock {
 public:
  explicit MainloopLock(Loop& m) : m_(m) { m_.lock(); }
  ~MainloopLock() { m_.unlock(); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  Loop& m_;
};

}  // namespace quilnex::platform::pulse
