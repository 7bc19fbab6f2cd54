// The top-level window that holds the keyboard focus, followed on the keyboard hook's grab
// connection so that a change of focus comes in order with the presses its grab takes: the
// window manager's active window (a property of the root window) and the focus leaving the
// window followed. Each change is counted, so a press taken knows whether the focus is still
// where it came.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

namespace quilnex::platform::x11 {

class FocusWatch {
 public:
  // Follows the focus on `d`, on whose root window the caller has asked for property changes.
  void start(Display* d);
  // Takes in an event of that connection: a change of the active window, or the focus
  // leaving the window followed (not for a grab of the keyboard), counts as a move.
  void take_event(const XEvent& ev);
  // Asks the server where the focus is (a round trip): a move when it is elsewhere than the
  // window followed.
  void check();
  // How many moves were seen so far.
  std::uint64_t epoch() const { return epoch_; }

 private:
  // The top-level window (the root's child: the window manager's frame) that holds the
  // focus now: an application moving the focus among its own windows keeps it.
  Window top();
  // Follows the top-level window that has the focus now with focus events.
  void follow();
  void moved(const char* how);

  Display* d_ = nullptr;
  Atom active_ = None;
  Window watched_ = None;
  Window last_ = None, last_top_ = None;  // the focus last asked for, and its top level
  std::uint64_t epoch_ = 0;
};

}  // namespace quilnex::platform::x11
