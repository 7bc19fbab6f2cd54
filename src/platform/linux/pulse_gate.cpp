/*
 * Computes when the capture loop may look at the server's socket, with the time passed in and the
 * state returned by value. A round of the loop goes through gate_round before its poll and
 * gate_after_poll after it, and the state returned by the second is the one to carry into the next
 * round.
 */
#include "platform/linux/pulse_gate.h"

#include <algorithm>

namespace quilnex::platform::pulse {

std::chrono::microseconds gate_period(std::span<const std::chrono::microseconds> asked) {
  std::chrono::microseconds period{0};
  for (std::chrono::microseconds p : asked) {
    if (p.count() == 0) return p;
    period = period.count() == 0 ? p : std::min(period, p);
  }
  return period;
}

GateState gate_changed(GateState state, std::chrono::microseconds period, GateClock::time_point now) {
  if (period == state.period) return state;
  if (state.period.count() == 0) {
    state.open = false;
    state.next_open = now + period;
  } else if (period.count() > 0) {
    // With the next look 80 ms away, a new period of 20 ms brings it to 20 ms from now, while one
    // of 200 ms leaves it at 80.
    state.next_open = std::min(state.next_open, now + period);
  }
  state.period = period;
  return state;
}

namespace {

// The poll time-out `timeout` (ms, -1: none) cut to `left`, rounded up.
int cap(int timeout, GateClock::duration left) {
  // 2.3 ms left become 3: rounded down, the poll would end before the look is due and the last
  // fraction would be spent in polls of 0 ms.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(left, GateClock::duration::zero()));
  const int m = static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms.count(), 1 << 30));
  return timeout < 0 ? m : std::min(timeout, m);
}

}  // namespace

GateRound gate_round(const GateState& state, int waiters, int held_open, GateClock::time_point now, int timeout_ms) {
  GateRound round;
  round.state = state;
  round.timeout_ms = timeout_ms;
  round.gated = state.period.count() > 0 && waiters == 0 && held_open == 0;
  if (!round.gated) return round;
  if (!round.state.open && now >= round.state.next_open) round.state.open = true;
  if (round.state.open) {
    round.timeout_ms = 0;
  } else {
    round.hold_back = true;
    round.timeout_ms = cap(timeout_ms, round.state.next_open - now);
  }
  return round;
}

GateState gate_after_poll(const GateRound& round, int ready, GateClock::time_point now) {
  GateState state = round.state;
  if (round.gated && state.open && ready == 0) {
    state.open = false;
    state.next_open = now + state.period;
  }
  return state;
}

}  // namespace quilnex::platform::pulse
