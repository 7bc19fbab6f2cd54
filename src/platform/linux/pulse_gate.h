// The capture loop's gate: when the loop holds the sound server's socket back and when it
// looks. Pure decisions on the loop's state, so that they can be checked without a server.
//   - A gate period of 0 (some stream has a short fragment, or none has a long one) means
//     no gate: the socket is read as it comes.
//   - With a period the gate is closed: the loop sleeps on its timers and its own wake-up
//     alone, until the next look is due; then it is open, and the loop takes what its
//     descriptors have without waiting; the first round that finds nothing closes it again
//     for a period.
//   - Someone waiting for an answer of the server, or an answer awaited without a waiter
//     (held open), lifts the gate while it lasts.
#pragma once

#include <chrono>
#include <span>

namespace quilnex::platform::pulse {

using GateClock = std::chrono::steady_clock;

// The gate period in force for the periods the streams ask for: the shortest, and none
// (0) when one asks for none or nobody asks.
std::chrono::microseconds gate_period(std::span<const std::chrono::microseconds> asked);

// The gate's own state between rounds.
struct GateState {
  std::chrono::microseconds period{0};  // in force; 0: no gate
  bool open = false;
  GateClock::time_point next_open{};  // the next look, while closed
};

// The period in force changes to `period` at `now`: a gate that was not there starts closed
// with its next look a period away (the socket was being read as it came); a shorter period
// brings the next look forward.
GateState gate_changed(GateState state, std::chrono::microseconds period, GateClock::time_point now);

// What one round of the loop does, decided before it polls.
struct GateRound {
  bool gated = false;     // the gate applies this round
  bool hold_back = false;  // the server's descriptors are not polled (the gate is closed)
  int timeout_ms = -1;     // the poll's time-out (-1: none)
  GateState state;         // the gate after the decision (a due look opens it)
};

// The round at `now`, whose timers alone would wait `timeout_ms` (-1: none); `waiters` wait
// for an answer and `held_open` answers are awaited without a waiter.
GateRound gate_round(const GateState& state, int waiters, int held_open, GateClock::time_point now, int timeout_ms);

// After the round's poll found `ready` descriptors with events, at `now`: an open gate that
// found nothing closes for a period.
GateState gate_after_poll(const GateRound& round, int ready, GateClock::time_point now);

}  // namespace quilnex::platform::pulse
