// Reading an application's accessibility tree through AT-SPI within a deadline: the walk
// that never asks an element for children it makes on demand, the searches built on it, and
// the reads every step makes. libatspi is not thread-safe: only the probe process's one
// thread uses these.
#pragma once

#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/linux/handles.h"

namespace quilnex::platform::atspi {

using Clock = std::chrono::steady_clock;

// Each D-Bus call waits at most this long, a new application's first call included (the
// library's default start-up allowance is about 15 s).
inline constexpr int kCallTimeoutMs = 200;

using Accessible = GRef<AtspiAccessible>;

// A walk of a tree reads at most this many elements, and at most this many children of one
// element: an element with more is a table or a list that makes its children on demand.
inline constexpr int kWalkLimit = 2000;
inline constexpr int kChildLimit = 256;

// Whether `a` offers its text.
bool offers_text(AtspiAccessible* a);
bool has_state(AtspiAccessible* a, AtspiStateType state);
// The role of `a`, whatever an error says (ATSPI_ROLE_INVALID when it cannot be read).
AtspiRole role_of(AtspiAccessible* a);

// A call that failed after this long ran out of its time: the application did not answer.
inline constexpr auto kTimedOut = std::chrono::milliseconds(kCallTimeoutMs * 9 / 10);

// How a walk ended: stopped by its visitor, through the whole tree, or cut short (out of
// time: the deadline passed or the application stopped answering; or at the limit).
enum class WalkEnd : std::uint8_t { Stopped, Done, OutOfTime, AtLimit };

// Reads the tree below `root` element by element, depth first in tree order, handing each
// element (root excluded) to `visit`, which answers true to stop. The children of an element
// in the MANAGES_DESCENDANTS state are never read: such an element (LibreOffice Calc's sheet
// of 2^20 x 2^14 cells, a long list) makes each child when asked for it, and asking for them
// all makes the application run away. The application's windows are read the active one
// first, and menu bars, tool bars and status bars after their siblings. No collection query is sent, for the same reason: the application answers one by
// walking its whole tree, tables included. Ends at `deadline` or after kWalkLimit elements.
template <class Visit>
WalkEnd walk(AtspiAccessible* root, Visit visit, Clock::time_point deadline) {
  std::vector<Accessible> stack;
  stack.push_back(Accessible::ref(root));
  WalkEnd end = WalkEnd::Done;
  bool slow = false;
  for (int seen = 0; !stack.empty(); ++seen) {
    if (Clock::now() >= deadline) {
      end = WalkEnd::OutOfTime;
      break;
    }
    if (seen >= kWalkLimit) {
      end = WalkEnd::AtLimit;
      break;
    }
    const Accessible a = std::move(stack.back());
    stack.pop_back();
    const auto step_began = Clock::now();
    if (a.get() != root && visit(a.get())) {
      end = WalkEnd::Stopped;
      break;
    }
    if (a.get() == root || !has_state(a.get(), ATSPI_STATE_MANAGES_DESCENDANTS)) {
      GErrorHolder err;
      auto began = Clock::now();
      const gint n = std::min<gint>(atspi_accessible_get_child_count(a.get(), err.out()), kChildLimit);
      bool late = err && Clock::now() - began >= kTimedOut;
      std::vector<Accessible> children;
      for (gint i = 0; i < n && !late; ++i) {
        began = Clock::now();
        if (Accessible child(atspi_accessible_get_child_at_index(a.get(), i, err.out())); child) {
          children.push_back(std::move(child));
        }
        if (err) late = Clock::now() - began >= kTimedOut;
      }
      if (a.get() == root) {
        // The active window first.
        std::stable_partition(children.begin(), children.end(),
                              [](const Accessible& c) { return has_state(c.get(), ATSPI_STATE_ACTIVE); });
      } else {
        // Menu bars, tool bars and status bars last: they hold many elements and seldom
        // what is looked for (LibreOffice's hold hundreds).
        std::stable_partition(children.begin(), children.end(), [](const Accessible& c) {
          const AtspiRole role = role_of(c.get());
          return role != ATSPI_ROLE_MENU_BAR && role != ATSPI_ROLE_TOOL_BAR && role != ATSPI_ROLE_STATUS_BAR;
        });
      }
      // Pushed last first, so that the first child is visited first.
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
      if (late) {
        end = WalkEnd::OutOfTime;
        break;
      }
    }
    // A read that answers no error (a state set) still waits out its time when the
    // application does not answer: a walk that went through such a step and found nothing
    // ran out of time rather than through the tree.
    if (Clock::now() - step_began >= kTimedOut) slow = true;
  }
  if (end == WalkEnd::Done && slow) end = WalkEnd::OutOfTime;
  return end;
}

// The first element below `root` that `wanted` accepts (null when none), and how the
// search ended.
struct Found {
  Accessible element;
  WalkEnd end = WalkEnd::Done;
};
template <class Wanted>
Found find_below(AtspiAccessible* root, Wanted wanted, Clock::time_point deadline) {
  Found out;
  out.end = walk(
      root,
      [&](AtspiAccessible* a) {
        if (!wanted(a)) return false;
        out.element = Accessible::ref(a);
        return true;
      },
      deadline);
  return out;
}

// The focused element below `app`. Qt marks the containers of the focused element focused
// too (KWrite's fillers above its text view, Konsole's split pane above its terminal), and
// LibreOffice its window's panel besides the paragraph being edited: below the first
// focused element that offers no text, the first focused one that does is taken.
Found find_focused(AtspiAccessible* app, Clock::time_point deadline);

}  // namespace quilnex::platform::atspi
