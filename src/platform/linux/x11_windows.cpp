// The foreground window on X11 through EWMH: _NET_ACTIVE_WINDOW, titles, the owning
// process, window types; activation requests and the pointer position.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "logging/logging.h"
#include "platform/linux/handles.h"
#include "platform/linux/x11.h"
#include "platform/window_system.h"

namespace quilnex::platform {

namespace {

constexpr std::string_view kTarget = logging::targets::kX11;

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// The raw bytes of a property; empty when missing or on an error.
std::vector<unsigned char> property(Display* d, Window w, Atom prop, Atom type, int* format = nullptr,
                                    unsigned long* count = nullptr) {
  Atom actual = None;
  int fmt = 0;
  unsigned long n = 0, after = 0;
  XFreed<unsigned char> data;
  std::vector<unsigned char> out;
  if (XGetWindowProperty(d, w, prop, 0, 1 << 20, False, type, &actual, &fmt, &n, &after, data.out()) == Success &&
      data && actual != None) {
    std::size_t unit = fmt == 32 ? sizeof(long) : static_cast<std::size_t>(fmt / 8);
    out.assign(data.get(), data.get() + n * unit);
    if (format) *format = fmt;
    if (count) *count = n;
  }
  return out;
}

std::optional<unsigned long> cardinal(Display* d, Window w, Atom prop, Atom type) {
  unsigned long n = 0;
  int fmt = 0;
  auto bytes = property(d, w, prop, type, &fmt, &n);
  if (fmt != 32 || n < 1) return std::nullopt;
  return *reinterpret_cast<const unsigned long*>(bytes.data());
}

std::string title_of(Display* d, Window w) {
  auto utf8 = property(d, w, atom(d, "_NET_WM_NAME"), atom(d, "UTF8_STRING"));
  if (!utf8.empty()) return std::string(utf8.begin(), utf8.end());
  XTextProperty tp{};
  std::string out;
  if (XGetWMName(d, w, &tp) && tp.value) {
    const XFreed<unsigned char> value(tp.value);
    Owned<char*, FreeWith<XFreeStringList>> list;
    int n = 0;
    if (Xutf8TextPropertyToTextList(d, &tp, list.out(), &n) >= Success && n > 0 && list) out = list.get()[0];
  }
  return out;
}

std::uint32_t pid_of(Display* d, Window w) {
  Atom pid = atom(d, "_NET_WM_PID");
  if (auto p = cardinal(d, w, pid, XA_CARDINAL)) return static_cast<std::uint32_t>(*p);
  // Helper windows (such as a selection owner) name their client leader.
  if (auto leader = cardinal(d, w, atom(d, "WM_CLIENT_LEADER"), XA_WINDOW); leader && *leader != w) {
    if (auto p = cardinal(d, static_cast<Window>(*leader), pid, XA_CARDINAL)) return static_cast<std::uint32_t>(*p);
  }
  return 0;
}

WindowClass class_of(Display* d, Window w) {
  WindowClass out;
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint)) {
    const XFreed<char> name(hint.res_name), klass(hint.res_class);
    if (name) out.instance = name.get();
    if (klass) out.name = klass.get();
  }
  return out;
}

// The file name of the process's executable; empty when it cannot be read.
std::string executable_name(std::uint32_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return {};
  std::string name = target.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

WindowKind kind_of(Display* d, Window w) {
  unsigned long n = 0;
  int fmt = 0;
  auto bytes = property(d, w, atom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM, &fmt, &n);
  if (fmt != 32) return WindowKind::Normal;
  const auto* types = reinterpret_cast<const unsigned long*>(bytes.data());
  Atom desktop = atom(d, "_NET_WM_WINDOW_TYPE_DESKTOP"), dock = atom(d, "_NET_WM_WINDOW_TYPE_DOCK");
  for (unsigned long i = 0; i < n; ++i) {
    if (types[i] == desktop) return WindowKind::Desktop;
    if (types[i] == dock) return WindowKind::Dock;
  }
  return WindowKind::Normal;
}

// The top-level window holding `w`: the nearest ancestor (or `w` itself) that the window
// manager manages (it carries WM_STATE), else the ancestor just below the root. Toolkits
// give the input focus to helper windows inside their top-levels (GTK's focus window is a
// 1x1 child of the client window), which carry no title or process.
Window top_level_of(Display* d, Window w) {
  Atom wm_state = atom(d, "WM_STATE");
  const Window root = DefaultRootWindow(d);
  Window below_root = w;
  for (int depth = 0; depth < 32 && w != 0 && w != root; ++depth) {
    if (!property(d, w, wm_state, wm_state).empty()) return w;
    Window r = 0, parent = 0;
    XFreed<Window> children;
    unsigned n = 0;
    if (!XQueryTree(d, w, &r, &parent, children.out(), &n)) break;
    below_root = w;
    w = parent;
  }
  return below_root;
}

// The server's current time, read by touching a property of a window of ours.
Time server_time(Display* d) {
  thread_local Window helper = 0;
  thread_local Display* helper_display = nullptr;
  if (helper == 0 || helper_display != d) {
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    helper = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask,
                           &attrs);
    helper_display = d;
  }
  Atom prop = atom(d, "_QUILNEX_TIMESTAMP");
  XChangeProperty(d, helper, prop, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XFlush(d);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < deadline) {
    XEvent ev;
    if (XCheckTypedWindowEvent(d, helper, PropertyNotify, &ev)) return ev.xproperty.time;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 10);
  }
  return CurrentTime;
}

// The names the queries use, in one round trip: Xlib keeps them for the connection, and
// asks the server only for those it does not know yet.
void intern_names(Display* d) {
  static const char* const kNames[] = {"_NET_ACTIVE_WINDOW", "_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING",
                                       "WM_STATE", "WM_CLIENT_LEADER", "_NET_WM_WINDOW_TYPE",
                                       "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_CLIENT_LIST"};
  constexpr int kCount = static_cast<int>(std::size(kNames));
  Atom atoms[kCount];
  XInternAtoms(d, const_cast<char**>(kNames), kCount, False, atoms);
}

// Runs `call` on the calling thread's connection. A connection found lost under it (the
// X server restarted, another program killed it) is opened again and the call runs once
// more on the new one: the loss costs no answer.
template <class F>
auto again_if_lost(F call) {
  Display* before = x11::thread_display();
  auto r = call();
  if (before != nullptr && x11::broken(before)) r = call();
  return r;
}

class X11Windows final : public WindowSystem {
 public:
  void warm_up() override {
    x11::add_display_preparation(&intern_names);
    (void)x11::adopt_ready_display();
    // Nothing to ask the server when the connection was prepared ahead.
    if (Display* d = x11::thread_display()) intern_names(d);
  }

  WindowId foreground_window() override {
    return again_if_lost([&] { return foreground_window_once(); });
  }
  WindowDetails window_details(WindowId window) override {
    return again_if_lost([&] { return window_details_once(window); });
  }
  WindowClass window_class(WindowId window) override {
    return again_if_lost([&] { return window_class_once(window); });
  }
  WindowProgram window_program(WindowId window) override {
    return again_if_lost([&] { return window_program_once(window); });
  }
  std::uint32_t window_pid(WindowId window) override {
    return again_if_lost([&] { return window_pid_once(window); });
  }
  bool window_exists(WindowId window) override {
    return again_if_lost([&] { return window_exists_once(window); });
  }
  WindowId top_level_of(WindowId window) override {
    return again_if_lost([&] { return top_level_of_once(window); });
  }
  std::vector<WindowId> top_level_windows() override {
    return again_if_lost([&] { return top_level_windows_once(); });
  }
  void bring_to_top(WindowId window) override {
    again_if_lost([&] {
      bring_to_top_once(window);
      return true;
    });
  }
  bool set_foreground(WindowId window) override {
    return again_if_lost([&] { return set_foreground_once(window); });
  }
  std::optional<Point> cursor_pos() override {
    return again_if_lost([&] { return cursor_pos_once(); });
  }

 private:
  WindowId foreground_window_once() {
    Display* d = x11::thread_display();
    if (!d) return 0;
    x11::ErrorTrap trap(d);
    auto w = cardinal(d, DefaultRootWindow(d), atom(d, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
    if (w && *w != 0) return *w;
    // Without an EWMH window manager: the window with the input focus.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus <= PointerRoot) return 0;
    Window top = platform::top_level_of(d, focus);
    return trap.sync() == 0 ? top : 0;
  }

  WindowDetails window_details_once(WindowId window) {
    WindowDetails out;
    Display* d = x11::thread_display();
    if (!d || window == 0) return out;
    x11::ErrorTrap trap(d);
    Window w = static_cast<Window>(window);
    out.title = title_of(d, w);
    out.pid = pid_of(d, w);
    out.process_name = out.pid != 0 ? executable_name(out.pid) : class_of(d, w).instance;
    out.kind = kind_of(d, w);
    if (int err = trap.sync(); err != 0) {
      logging::debug(kTarget, "Window {:#x} could not be read (X error {})", window, err);
      return WindowDetails{};
    }
    return out;
  }

  WindowClass window_class_once(WindowId window) {
    Display* d = x11::thread_display();
    if (!d || window == 0) return {};
    x11::ErrorTrap trap(d);
    WindowClass out = class_of(d, static_cast<Window>(window));
    return trap.sync() == 0 ? out : WindowClass{};
  }

  WindowProgram window_program_once(WindowId window) {
    Display* d = x11::thread_display();
    if (!d || window == 0) return {};
    // Each read has its answer (or its error) back before it returns: no sync is needed
    // to learn that the window was gone.
    x11::ErrorTrap trap(d);
    const Window w = static_cast<Window>(window);
    WindowProgram out;
    out.window_class = class_of(d, w);
    const std::uint32_t pid = pid_of(d, w);
    out.process_name = pid != 0 ? executable_name(pid) : out.window_class.instance;
    return out;
  }

  std::uint32_t window_pid_once(WindowId window) {
    Display* d = x11::thread_display();
    if (!d || window == 0) return 0;
    x11::ErrorTrap trap(d);
    return pid_of(d, static_cast<Window>(window));
  }

  bool window_exists_once(WindowId window) {
    Display* d = x11::thread_display();
    if (!d || window == 0) return false;
    x11::ErrorTrap trap(d);
    XWindowAttributes attrs;
    // A window that is gone answers with an error in place of the attributes.
    return XGetWindowAttributes(d, static_cast<Window>(window), &attrs) != 0;
  }

  WindowId top_level_of_once(WindowId window) {
    Display* d = x11::thread_display();
    if (!d || window == 0) return window;
    x11::ErrorTrap trap(d);
    const Window top = platform::top_level_of(d, static_cast<Window>(window));
    return trap.sync() == 0 ? top : window;
  }

  std::vector<WindowId> top_level_windows_once() {
    Display* d = x11::thread_display();
    if (!d) return {};
    x11::ErrorTrap trap(d);
    unsigned long n = 0;
    int fmt = 0;
    auto bytes = property(d, DefaultRootWindow(d), atom(d, "_NET_CLIENT_LIST"), XA_WINDOW, &fmt, &n);
    if (fmt != 32) return {};
    const auto* ids = reinterpret_cast<const unsigned long*>(bytes.data());
    return std::vector<WindowId>(ids, ids + n);
  }

  void bring_to_top_once(WindowId window) {
    Display* d = x11::thread_display();
    if (!d || window == 0) return;
    x11::ErrorTrap trap(d);
    XRaiseWindow(d, static_cast<Window>(window));
    trap.sync();
  }

  bool set_foreground_once(WindowId window) {
    Display* d = x11::thread_display();
    if (!d || window == 0 || !window_exists(window)) return false;
    x11::ErrorTrap trap(d);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = static_cast<Window>(window);
    ev.xclient.message_type = atom(d, "_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // the request comes from a pager-like tool, on the user's behalf
    ev.xclient.data.l[1] = static_cast<long>(server_time(d));
    ev.xclient.data.l[2] = static_cast<long>(foreground_window());
    Status sent = XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    return sent != 0 && trap.sync() == 0;
  }

  std::optional<Point> cursor_pos_once() {
    Display* d = x11::thread_display();
    if (!d) return std::nullopt;
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask)) return std::nullopt;
    return Point{x, y};
  }
};

}  // namespace

std::shared_ptr<WindowSystem> x11_windows() { return std::make_shared<X11Windows>(); }

}  // namespace quilnex::platform
