/*
 * Reads single facts about an element and finds the focused one, in at most two walks that share
 * one deadline.
 */
#include "platform/linux/atspi_walk.h"

namespace quilnex::platform::atspi {

bool offers_text(AtspiAccessible* a) { return static_cast<bool>(GRef<AtspiText>(atspi_accessible_get_text_iface(a))); }

bool has_state(AtspiAccessible* a, AtspiStateType state) {
  // A state set that comes back null counts as the state being absent.
  const GRef<AtspiStateSet> states(atspi_accessible_get_state_set(a));
  return states && atspi_state_set_contains(states.get(), state);
}

// The role of `a`, whatever an error says (ATSPI_ROLE_INVALID when it cannot be read).
AtspiRole role_of(AtspiAccessible* a) {
  GErrorHolder err;
  return atspi_accessible_get_role(a, err.out());
}

Found find_focused(AtspiAccessible* app, Clock::time_point deadline) {
  const auto focused = [](AtspiAccessible* a) { return has_state(a, ATSPI_STATE_FOCUSED); };
  Found first = find_below(app, focused, deadline);
  // An empty result is returned as well, its end telling why nothing was found.
  if (!first.element || offers_text(first.element.get())) return first;
  Found inner =
      find_below(first.element.get(), [&](AtspiAccessible* a) { return focused(a) && offers_text(a); }, deadline);
  // The focused container is the fallback, even when the second walk ran out of time.
  if (!inner.element) return first;
  return inner;
}

}  // namespace quilnex::platform::atspi
