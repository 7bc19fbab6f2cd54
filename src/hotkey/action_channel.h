// The actions of the key state machine on their way to the dispatcher.
//
// A sender (the keyboard hook, the key poller) never waits: an action goes into a
// preallocated ring without a lock, and a system call is made only to wake a receiver
// that sleeps, which the keyboard hook puts off until it has answered its key. The
// dispatcher takes the actions in the order they were sent.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "hotkey/keys.h"
#include "util/channel.h"
#include "util/mpsc_ring.h"
#include "util/result.h"
#include "util/wakeup.h"

namespace quilnex::hotkey {

class ActionChannel {
 public:
  // Actions waiting beyond this many (a dispatcher stuck that long) are dropped and logged.
  static constexpr std::size_t kCapacity = 1024;

  // False (and the action dropped) once the channel is closed or when it is full.
  bool send(HotkeyAction action);
  // Waits for the next action; none once the channel is closed and empty.
  std::optional<HotkeyAction> recv();
  // Waits at most `timeout` (zero or negative: does not wait at all).
  util::Result<HotkeyAction, util::RecvError> recv_for(std::chrono::steady_clock::duration timeout);
  util::Result<HotkeyAction, util::RecvError> try_recv();
  // No further sends are accepted; actions already sent can still be received.
  void close();

 private:
  std::optional<HotkeyAction> take();

  std::mutex recv_mu_;  // the receivers' alone: one takes at a time
  util::MpscRing<HotkeyAction, kCapacity> ring_;
  util::Wakeup news_;
  std::atomic<bool> closed_{false};
};

}  // namespace quilnex::hotkey
