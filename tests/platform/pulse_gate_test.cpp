// When the capture loop holds the sound server's socket back and when it looks, by the
// gate's state, its waiters and the time, on a clock the test sets.
#include "platform/linux/pulse_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilnex::platform::pulse {
namespace {

using namespace std::chrono_literals;
using us = std::chrono::microseconds;

// Well past the clock's epoch, so that earlier times such as kT0 - 5s stay apart from the zero
// time_point used in the row without a gate.
const GateClock::time_point kT0 = GateClock::time_point{} + 100s;

TEST(PulseGate, ThePeriodInForceIsTheShortestAndNoneWhenOneAsksForNone) {
  // A period of zero stands for no gate and outranks any length: 2 s, 0 and 1 s give 0, and so
  // does an empty list.
  struct Case {
    std::string what;
    std::vector<us> asked;
    us period;
  } cases[] = {
      {"nobody asks", {}, us{0}},
      {"one long fragment", {2s}, 2s},
      {"the shortest of two", {2s, 1s}, 1s},
      {"one without a gate lifts it", {2s, 0us, 1s}, us{0}},
      {"a stream behind looks more often", {2s, 25ms}, 25ms},
  };
  for (const Case& c : cases) EXPECT_EQ(gate_period(c.asked), c.period) << c.what;
}

TEST(PulseGate, AChangedPeriodStartsClosedOrBringsTheLookForward) {
  // While the gate is closed, the look falls at the earlier of its old time and now plus the new
  // period: 1500 ms becomes 25 ms, but 10 ms stays under a period of 2 s. A gate that had no
  // period before starts afresh instead, dropping its old time and its open state.
  struct Case {
    std::string what;
    GateState before;
    us period;
    GateState after;
  } cases[] = {
      {"a new gate starts closed, a period away", {us{0}, true, kT0 - 5s}, 2s, {2s, false, kT0 + 2s}},
      {"a shorter period brings the look forward", {2s, false, kT0 + 1500ms}, 25ms, {25ms, false, kT0 + 25ms}},
      {"a longer period keeps the look due", {25ms, false, kT0 + 10ms}, 2s, {2s, false, kT0 + 10ms}},
      {"an open gate stays open", {2s, true, kT0 - 1s}, 1s, {1s, true, kT0 - 1s}},
      {"no gate any more", {2s, false, kT0 + 1s}, us{0}, {us{0}, false, kT0 + 1s}},
      {"the same period changes nothing", {2s, false, kT0 + 1s}, 2s, {2s, false, kT0 + 1s}},
  };
  for (const Case& c : cases) {
    const GateState got = gate_changed(c.before, c.period, kT0);
    EXPECT_EQ(got.period, c.after.period) << c.what;
    EXPECT_EQ(got.open, c.after.open) << c.what;
    EXPECT_EQ(got.next_open, c.after.next_open) << c.what;
  }
}

TEST(PulseGate, ARoundHoldsTheSocketBackUntilTheLookIsDueAndAnEmptyLookClosesIt) {
  // Timeouts follow poll: -1 waits without end and 0 returns at once. A closed gate sleeps until
  // the look or the next timer, whichever comes first. With 1500 us to go the timeout is 2 ms,
  // since 1 ms would wake the loop before the look is due.
  struct Case {
    std::string what;
    GateState state;
    int waiters, held_open, timers_ms;
    // The round:
    bool gated, hold_back;
    int timeout_ms;
    // The state after gate_round but before the poll: the round itself opens the gate when the
    // look is due.
    bool open;
    // After a poll that found `ready` descriptors 5 ms later:
    int ready;
    bool open_after;
    GateClock::time_point next_after;
  } cases[] = {
      {"no gate: the timers alone", {us{0}, false, {}}, 0, 0, 300, false, false, 300, false, 0, false, {}},
      {"closed: sleeps until the look", {2s, false, kT0 + 1200ms}, 0, 0, -1, true, true, 1200, false, 0, false,
       kT0 + 1200ms},
      {"closed: a timer before the look wakes it first", {2s, false, kT0 + 1200ms}, 0, 0, 40, true, true, 40, false, 0,
       false, kT0 + 1200ms},
      {"closed: the time to the look is rounded up", {2s, false, kT0 + 1500us}, 0, 0, -1, true, true, 2, false, 0,
       false, kT0 + 1500us},
      {"the look is due: open, without waiting", {2s, false, kT0}, 0, 0, -1, true, false, 0, true, 1, true, kT0},
      {"open: what came is taken, the gate stays open", {2s, true, kT0 - 1ms}, 0, 0, 300, true, false, 0, true, 3, true,
       kT0 - 1ms},
      {"open: nothing came, closed for a period", {2s, true, kT0 - 1ms}, 0, 0, 300, true, false, 0, true, 0, false,
       kT0 + 5ms + 2s},
      {"someone waits for an answer: no gate", {2s, false, kT0 + 1s}, 1, 0, -1, false, false, -1, false, 0, false,
       kT0 + 1s},
      {"an answer awaited without a waiter: no gate", {2s, false, kT0 + 1s}, 0, 1, 80, false, false, 80, false, 0,
       false, kT0 + 1s},
  };
  for (const Case& c : cases) {
    const GateRound round = gate_round(c.state, c.waiters, c.held_open, kT0, c.timers_ms);
    EXPECT_EQ(round.gated, c.gated) << c.what;
    EXPECT_EQ(round.hold_back, c.hold_back) << c.what;
    EXPECT_EQ(round.timeout_ms, c.timeout_ms) << c.what;
    EXPECT_EQ(round.state.open, c.open) << c.what;
    // The round goes in rather than c.state, because gate_round may have opened the gate. The time
    // is the one after the poll, so an empty look puts the next at kT0 + 5 ms + 2 s, while a gate
    // that was closed keeps the look it had.
    const GateState after = gate_after_poll(round, c.ready, kT0 + 5ms);
    EXPECT_EQ(after.open, c.open_after) << c.what;
    EXPECT_EQ(after.next_open, c.next_after) << c.what;
  }
}

}  // namespace
}  // namespace quilnex::platform::pulse
