#include "platform/linux/pass_on.h"

#include <X11/extensions/XI2.h>

namespace quilnex::platform::x11 {

namespace {

// Whether a delivered press of a grabbed key begins a hold of its own: none is on, or the
// key that began the one on was let go before it (a grabbed key pressed while the trigger
// is held, the command key, stays in the trigger's hold).
bool begins_hold(const TakenPress& p, const HoldState& hold, const ReleaseTimes& released) {
  if (!hold.on) return true;
  if (!p.delivered || !p.grabbed) return false;
  const std::optional<std::uint32_t> up = hold.keycode < released.size() ? released[hold.keycode] : std::nullopt;
  return up && !later(hold.since, *up) && !later(*up, p.time);
}

// Whether `p` is the server's auto-repeat of a grabbed key held down by a withheld press.
bool repeats_withheld_press(const TakenPress& p, const ReleaseTimes& released) {
  if (p.delivered || !p.grabbed || !p.withheld_press || later(*p.withheld_press, p.time)) return false;
  const std::optional<std::uint32_t> up = p.keycode < released.size() ? released[p.keycode] : std::nullopt;
  // Let go since that press, and before this one: no repeat of it.
  return !(up && !later(*p.withheld_press, *up) && later(p.time, *up));
}

}  // namespace

std::vector<PressDecision> decide_pass_on(std::span<const TakenPress> presses, const PassOnClock& clock,
                                          const ReleaseTimes& released, HoldState& hold) {
  std::vector<PressDecision> out;
  out.reserve(presses.size());
  for (const TakenPress& p : presses) {
    if (begins_hold(p, hold, released)) hold = {true, p.keycode, p.time, false};
    PressDecision d;
    const bool lock = p.action.role == KeyRole::Lock;
    const bool modifier = p.action.role == KeyRole::Modifier;
    if (repeats_withheld_press(p, released)) {
      // The server's auto-repeat of a key held withheld: withheld as its press was, and let
      // go for the server already with it.
      d.what = PassOn::Withhold;
      out.push_back(d);
      continue;
    }
    const bool withheld = p.delivered && p.withheld && p.grabbed;
    const bool fresh = static_cast<std::int32_t>(clock.server_now - p.time) <=
                       static_cast<std::int32_t>(clock.fresh_for.count());
    const bool dropped = !withheld && (!p.delivered || !fresh || !p.same_focus || p.overtaken || hold.broken);
    if (withheld || dropped) {
      d.what = withheld ? PassOn::Withhold : PassOn::Drop;
      d.counted = dropped;
      if (dropped) hold.broken = true;
      // A lock key kept from the application leaves the lock as it was before it.
      if (lock) d.lock = LockChange{p.action.mods, p.state & p.action.mods, true};
      // AltGr and other level keys are no Modifier: they stay down, so AltGr+key still
      // types its character.
      if (p.down && modifier && (withheld || p.grabbed)) d.release = Release::LetGo;
      out.push_back(d);
      continue;
    }
    d.what = PassOn::Type;
    // A lock key typed again toggles the lock once more: once it is up, the lock is the
    // other way round from before its press, as one press makes it.
    if (lock) d.lock = LockChange{p.action.mods, (p.state & p.action.mods) ^ p.action.mods, false};
    out.push_back(d);
  }
  return out;
}

bool counts_as_gone(int flags) {
  const bool detached = (flags & XISlaveDetached) != 0 && (flags & XISlaveAttached) == 0;
  return (flags & (XIMasterRemoved | XISlaveRemoved | XIDeviceDisabled)) != 0 || detached;
}

}  // namespace quilnex::platform::x11
