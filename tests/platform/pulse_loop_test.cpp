// The capture's main loop on a descriptor of the test's own (a pipe standing for the sound
// server's socket): what a call before sleeping asks of the gate holds for the sleep that
// follows it.
#include "platform/linux/pulse_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace quilnex::platform::pulse {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { (void)!::pipe2(fds, O_NONBLOCK | O_CLOEXEC); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// When the loop read the pipe.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<SteadyClock::time_point> read_at;
  int sleeps = 0;  // calls before the loop sleeps
};

void on_input(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* ud) {
  char buf[16];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  auto* seen = static_cast<Seen*>(ud);
  {
    std::lock_guard l(seen->mu);
    seen->read_at = SteadyClock::now();
  }
  seen->cv.notify_all();
}

// The gate holds the pipe back for 10 s. Data comes, and a call before the loop sleeps next
// lifts the gate (as a stream that pauses does) or waits for an answer without a waiter (as a
// stream that asks the server something does): the loop reads the pipe in that same sleep,
// not a gate period later.
TEST(PulseLoop, WhatACallBeforeSleepingAsksOfTheGateHoldsForThatSleep) {
  enum class Ask { LiftTheGate, HoldItOpen };
  for (Ask ask : {Ask::LiftTheGate, Ask::HoldItOpen}) {
    SCOPED_TRACE(ask == Ask::LiftTheGate ? "the gate lifted" : "held open");
    Pipe pipe;
    ASSERT_GE(pipe.fds[0], 0);
    Seen seen;
    Loop loop;
    ASSERT_TRUE(loop.ok());
    const int who = 0;
    bool ask_now = false;
    pa_io_event* io = nullptr;
    {
      MainloopLock lock(loop);
      io = loop.api()->io_new(loop.api(), pipe.fds[0], PA_IO_EVENT_INPUT, &on_input, &seen);
      loop.set_gate(&who, 10s);
      loop.before_sleep(&who, [&] {
        {
          std::lock_guard l(seen.mu);
          seen.sleeps += 1;
        }
        seen.cv.notify_all();
        if (!ask_now) return;
        ask_now = false;
        if (ask == Ask::LiftTheGate) {
          loop.set_gate(&who, 0us);
        } else {
          loop.hold_open(1);
        }
      });
    }
    ASSERT_TRUE(loop.start());
    // The loop goes to sleep with its gate closed (the lock is the test's once the loop
    // sleeps); the data, and the ask for the next call before it sleeps, come together, and
    // the unlock wakes it.
    {
      std::unique_lock l(seen.mu);
      ASSERT_TRUE(seen.cv.wait_for(l, 5s, [&] { return seen.sleeps > 0; }));
    }
    {
      MainloopLock lock(loop);
      ask_now = true;
      ASSERT_EQ(::write(pipe.fds[1], "x", 1), 1);
    }
    {
      std::unique_lock l(seen.mu);
      EXPECT_TRUE(seen.cv.wait_for(l, 5s, [&] { return seen.read_at.has_value(); }))
          << "the pipe was not read within 5 s of a 10 s gate";
    }
    {
      MainloopLock lock(loop);
      if (ask == Ask::HoldItOpen) loop.hold_open(-1);
      loop.api()->io_free(io);
      loop.forget(&who);
    }
    loop.stop();
  }
}

}  // namespace
}  // namespace quilnex::platform::pulse
