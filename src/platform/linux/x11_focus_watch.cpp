/*
 * Keeps a running count of keyboard focus moves between top-level windows. Events and explicit
 * queries both end in moved(), which raises the count and has follow() find the current top-level
 * window and shift the focus-event selection to it. start() has to run first, because the other
 * steps use the display and the atom it stores.
 */
#include "platform/linux/x11_focus_watch.h"

#include "logging/logging.h"
#include "platform/linux/handles.h"

namespace quilnex::platform::x11 {

namespace {
constexpr std::string_view kTarget = logging::targets::kKeyboardHook;
}  // namespace

void FocusWatch::start(Display* d) {
  d_ = d;
  active_ = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  follow();
}

void FocusWatch::take_event(const XEvent& ev) {
  if (ev.type == PropertyNotify) {
    if (ev.xproperty.atom == active_) moved("active window");
  } else if (ev.type == FocusOut) {
    // Grab and ungrab modes are passed over, so a key grab does not count as a move.
    // NotifyInferior means the focus went to a child of the same window, and details above
    // NotifyNonlinearVirtual concern the pointer or no focus window.
    if (ev.xfocus.window == watched_ && (ev.xfocus.mode == NotifyNormal || ev.xfocus.mode == NotifyWhileGrabbed) &&
        ev.xfocus.detail <= NotifyNonlinearVirtual && ev.xfocus.detail != NotifyInferior) {
      moved("focus out");
    }
  }
}

void FocusWatch::check() {
  if (top() != watched_) moved("query");
}

Window FocusWatch::top() {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d_, &focus, &revert);
  // An unchanged focus window reuses the stored answer and saves the walk up the tree, which costs
  // a round trip per level.
  if (focus == last_) return last_top_;
  const Window root = DefaultRootWindow(d_);
  Window w = focus;
  for (int depth = 0; depth < 64 && w != None && w != PointerRoot && w != root; ++depth) {
    Window r = None, parent = None;
    XFreed<Window> children;
    unsigned n = 0;
    if (XQueryTree(d_, w, &r, &parent, children.out(), &n) == 0) break;  // gone meanwhile
    if (parent == root || parent == None) break;
    w = parent;
  }
  last_ = focus;
  last_top_ = w;
  return w;
}

void FocusWatch::follow() {
  const Window focus = top();
  if (focus == watched_) return;
  const Window root = DefaultRootWindow(d_);
  // XSelectInput replaces this connection's whole mask on a window, so the root must keep
  // PropertyChangeMask or active-window changes would stop arriving.
  auto mask_of = [&](Window w, bool watched) {
    return (w == root ? PropertyChangeMask : NoEventMask) | (watched ? FocusChangeMask : NoEventMask);
  };
  // A window that is gone answers with an error, which the connection keeps to itself.
  if (watched_ != None && watched_ != PointerRoot) XSelectInput(d_, watched_, mask_of(watched_, false));
  watched_ = focus;
  if (focus != None && focus != PointerRoot) XSelectInput(d_, focus, mask_of(focus, true));
}

void FocusWatch::moved(const char* how) {
  // Counted even when follow() then finds the same window.
  ++epoch_;
  const Window before = watched_;
  follow();
  logging::debug(kTarget, "Focus moved ({}): window 0x{:x} -> 0x{:x}", how, before, watched_);
}

}  // namespace quilnex::platform::x11
