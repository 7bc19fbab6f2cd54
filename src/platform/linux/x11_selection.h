// What the X11 clipboard's owner thread, its serving of requests and its fetches from other
// owners share: the two selections by index, the forms (targets) of a selection's content,
// atoms, and the wait for an event on the owner's connection that serves every other event
// meanwhile. Only the clipboard's own units include this (it brings in Xlib).
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/clipboard.h"

namespace quilnex::platform::x11 {

using SelectionClock = std::chrono::steady_clock;

// The two selections we place content in, by their index.
inline constexpr std::size_t kClipboardIndex = 0;
inline constexpr std::size_t kPrimaryIndex = 1;
constexpr std::size_t index_of(Selection which) {
  return which == Selection::Primary ? kPrimaryIndex : kClipboardIndex;
}

// Targets that describe the selection rather than hold its content.
bool meta_target(const std::string& name);
// The text forms of a selection: fetched before every other form.
bool text_form(const std::string& name);
// A text in the forms programs ask for.
ClipboardContents text_contents(std::string_view text);

Atom intern(Display* d, const char* name);
std::string atom_name(Display* d, Atom a);

// The owner thread's wait on its connection.
class EventWaiter {
 public:
  // Waits until `deadline` for an event that `match` accepts (into `out`), serving every
  // other event meanwhile; whether one came.
  virtual bool wait_event(Display* d, SelectionClock::time_point deadline,
                          const std::function<bool(const XEvent&)>& match, XEvent& out) = 0;

 protected:
  ~EventWaiter() = default;
};

}  // namespace quilnex::platform::x11
