/*
 * Hands hotkey actions from senders to one receiver at a time, through a ring plus a counter that
 * wakes a sleeper. send fills the ring before it notifies, and recv_for notes the counter before
 * it looks, so an action can't slip in unnoticed between looking and sleeping. recv and try_recv
 * are recv_for with a very long and a zero timeout.
 */
#include "hotkey/action_channel.h"

#include "logging/logging.h"

namespace quilnex::hotkey {

namespace {
constexpr std::string_view kTarget = logging::targets::kHotkey;
}

bool ActionChannel::send(HotkeyAction action) {
  if (closed_.load()) return false;
  if (!ring_.push([action](HotkeyAction& slot) { slot = action; })) {
    logging::warn(kTarget, "Hotkey action {} dropped: {} actions are waiting for the dispatcher",
                  to_string(action), kCapacity);
    return false;
  }
  news_.notify();
  return true;
}

std::optional<HotkeyAction> ActionChannel::take() {
  const HotkeyAction* front = ring_.front();
  if (front == nullptr) return std::nullopt;
  // Copied before the pop, which gives the slot back to the senders.
  const HotkeyAction a = *front;
  ring_.pop();
  return a;
}

std::optional<HotkeyAction> ActionChannel::recv() {
  auto r = recv_for(std::chrono::hours(24 * 365));
  while (!r && r.error() == util::RecvError::Timeout) r = recv_for(std::chrono::hours(24 * 365));
  if (!r) return std::nullopt;
  return *r;
}

util::Result<HotkeyAction, util::RecvError> ActionChannel::recv_for(std::chrono::steady_clock::duration timeout) {
  std::lock_guard l(recv_mu_);
  // The cap keeps now + timeout from overflowing for a huge timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::min(timeout, std::chrono::steady_clock::duration(std::chrono::hours(24 * 365)));
  for (;;) {
    // Read before looking: an action sent after it ends the wait below at once.
    const std::uint64_t seen = news_.count();
    if (auto a = take()) return *a;
    if (closed_.load()) return util::unexpected(util::RecvError::Closed);
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() || !news_.wait_for(seen, left)) {
      // A last look, so that an action arriving as the time ran out wins over Timeout or Closed.
      if (auto a = take()) return *a;
      return util::unexpected(closed_.load() ? util::RecvError::Closed : util::RecvError::Timeout);
    }
  }
}

util::Result<HotkeyAction, util::RecvError> ActionChannel::try_recv() {
  return recv_for(std::chrono::steady_clock::duration::zero());
}

void ActionChannel::close() {
  // Set before the notify, so a woken receiver finds the flag.
  closed_.store(true);
  news_.notify();
}

}  // namespace quilnex::hotkey
