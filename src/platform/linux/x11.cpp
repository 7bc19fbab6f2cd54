#include "platform/linux/x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/render.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logging.h"
#include "platform/linux/handles.h"

// Last, for XESetWireToError: Xlib's internal header defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace quilnex::platform::x11 {

namespace {

constexpr std::string_view kTarget = logging::targets::kX11;

struct State {
  bool broken = false;
  // (serial, error code) of recent errors.
  std::vector<std::pair<unsigned long, int>> errors;
};

std::mutex g_mu;
std::map<Display*, State>& displays() {
  static auto* m = new std::map<Display*, State>();
  return *m;
}
std::atomic<XErrorHandler> g_previous_error{nullptr};
std::atomic<XIOErrorHandler> g_previous_io{nullptr};

void record_error(Display* d, unsigned long serial, int code) {
  std::lock_guard lock(g_mu);
  auto it = displays().find(d);
  if (it == displays().end()) return;
  // The latest errors are the ones a trap asks about.
  auto& errors = it->second.errors;
  if (errors.size() >= 64) errors.erase(errors.begin());
  errors.emplace_back(serial, code);
}

// Every error of a connection of ours comes here first, whatever process-wide handler is
// in place (GTK installs its own at its start, which ignores connections it did not open,
// and swaps it for a moment around each of its own error traps): it is recorded for the
// trap that waits for it and goes no further. Called with the connection locked: no Xlib
// call on it here.
Bool on_connection_error(Display* d, XErrorEvent* e, xError*) {
  record_error(d, e->serial, e->error_code);
  return False;
}

// The process-wide handler until GTK replaces it: an error of ours that still comes here
// (an extension that set its own conversion for some code on our connection) is recorded
// as well; others go to the handler installed before.
int on_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(g_mu);
    if (displays().count(d) == 0) {
      if (XErrorHandler previous = g_previous_error.load()) return previous(d, e);
      return 0;
    }
  }
  record_error(d, e->serial, e->error_code);
  return 0;
}

// Xlib calls the process-wide I/O error handler and then the connection's exit handler;
// for a connection of ours both only mark it lost, and Xlib's later calls on it return at
// once, so the loss ends only the code that used it. Any other connection (GTK's own) goes
// to the handler installed before ours.
int on_io_error(Display* d) {
  {
    std::lock_guard lock(g_mu);
    auto it = displays().find(d);
    if (it != displays().end()) {
      it->second.broken = true;
      return 0;
    }
  }
  // The toolkit's connection, which the toolkit cannot open again: it ends the process.
  // Whether the X server itself went away or only this connection was closed (another
  // program killed it) is told by a new connection to the same server.
  const char* name = DisplayString(d);
  Display* probe = XOpenDisplay(name);
  if (probe != nullptr) XCloseDisplay(probe);
  logging::warn(kTarget, "The connection to the X server {} broke ({}): Quilnex ends", logging::escape_control(name),
                probe != nullptr ? "the connection was closed while the X server still runs" : "the X server went away");
  logging::flush();
  if (XIOErrorHandler previous = g_previous_io.load()) return previous(d);
  return 0;
}

// Returning from the exit handler leaves the connection dead instead of ending the process.
void on_io_exit(Display* d, void*) {
  std::lock_guard lock(g_mu);
  auto it = displays().find(d);
  if (it != displays().end()) it->second.broken = true;
}

using WireToError = Bool (*)(Display*, XErrorEvent*, xError*);

// The toolkit's windows that another program may destroy (tolerate_outside_destroy), and
// the conversions that were in place for the two error codes before ours.
struct Tolerated {
  std::set<std::pair<Display*, XID>> windows;
  std::set<std::pair<Display*, XID>> reported;
  std::map<std::pair<Display*, int>, WireToError> previous;
};
Tolerated& tolerated() {
  static auto* t = new Tolerated();
  return *t;
}

// Called with the connection locked: no Xlib call here.
Bool on_toolkit_window_error(Display* d, XErrorEvent* e, xError* wire) {
  WireToError previous = nullptr;
  bool ours = false;
  bool first = false;
  {
    std::lock_guard lock(g_mu);
    Tolerated& t = tolerated();
    const std::pair<Display*, XID> key{d, e->resourceid};
    // Every window the toolkit made on its connection carries the connection's resource
    // base (the client leader, a hidden window, the tray's): none is destroyed by us while
    // we still name it.
    ours = t.windows.count(key) != 0 || (e->resourceid & ~d->resource_mask) == d->resource_base;
    if (ours) {
      first = t.reported.insert(key).second;
    } else if (auto it = t.previous.find({d, e->error_code}); it != t.previous.end()) {
      previous = it->second;
    }
  }
  if (ours) {
    if (first && (e->error_code == BadWindow || e->error_code == BadDrawable)) {
      logging::warn(kTarget, "A request about the window 0x{:x}, which another program destroyed, failed (X error {}): ignored",
                    e->resourceid, e->error_code);
    } else if (first) {
      logging::warn(kTarget,
                    "A request about the picture 0x{:x} of a window another program destroyed failed (X error {}): ignored",
                    e->resourceid, e->error_code);
    }
    return False;
  }
  return previous ? previous(d, e, wire) : True;
}

// The connection opened ahead (adopt_ready_display) and the preparations it gets.
struct Ahead {
  std::mutex mu;
  Display* ready = nullptr;
  bool opening = false;
  std::vector<void (*)(Display*)> preparations;
};
Ahead& ahead() {
  static auto* a = new Ahead();
  return *a;
}

// Opens the next connection ahead on a thread of its own, unless one is there or opening.
void open_ahead() {
  Ahead& a = ahead();
  {
    std::lock_guard lock(a.mu);
    if (a.ready || a.opening) return;
    a.opening = true;
  }
  std::thread([] {
    Ahead& a = ahead();
    Display* d = open_display();
    std::vector<void (*)(Display*)> preparations;
    {
      std::lock_guard lock(a.mu);
      preparations = a.preparations;
    }
    if (d) {
      for (auto prepare : preparations) prepare(d);
    }
    std::lock_guard lock(a.mu);
    a.ready = d;
    a.opening = false;
  }).detach();
}

// A thread's own connection. A thread that asked for one made ready ahead has the next
// one opened when it ends: a dictation's stop ends once its text is pasted, so the next
// connection is not set up while this one's rewrite and paste compete for the machine.
struct ThreadConnection {
  Display* d = nullptr;
  bool ready_ahead = false;  // taken from adopt_ready_display
  bool wants_next = false;   // adopt_ready_display was called
  ~ThreadConnection() {
    if (d) close_display(d);
    if (wants_next) open_ahead();
  }
};

thread_local ThreadConnection t_conn;

}  // namespace

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    g_previous_error.store(XSetErrorHandler(on_error));
    g_previous_io.store(XSetIOErrorHandler(on_io_error));
  });
}

void reclaim_io_error_handler() {
  init();
  // Xlib's I/O error handler is one for the whole process; GTK's ends the process for any
  // connection. Ours goes in front again, handing GTK's connection on to GTK's.
  const XIOErrorHandler before = XSetIOErrorHandler(on_io_error);
  if (before != on_io_error) g_previous_io.store(before);
}

void tolerate_outside_destroy(_XDisplay* d, unsigned long window) {
  if (d == nullptr || window == 0) return;
  bool hooked = false;
  {
    std::lock_guard lock(g_mu);
    Tolerated& t = tolerated();
    hooked = t.previous.count({d, BadWindow}) != 0;
    t.windows.insert({d, window});
  }
  if (hooked) return;
  std::vector<int> codes = {BadWindow, BadDrawable};
  // The X server frees a window's RENDER pictures with the window: the toolkit's next
  // request about one (drawing the window, or freeing the picture after it drew) fails with
  // the extension's BadPicture.
  int opcode = 0, first_event = 0, first_error = 0;
  if (XQueryExtension(d, "RENDER", &opcode, &first_event, &first_error)) codes.push_back(first_error + BadPicture);
  // XESetWireToError takes the connection's lock itself.
  for (int code : codes) {
    const WireToError before = XESetWireToError(d, code, on_toolkit_window_error);
    std::lock_guard lock(g_mu);
    tolerated().previous[{d, code}] = before;
  }
}

_XDisplay* open_display(const char* name) {
  init();
  Display* d = XOpenDisplay(name);
  if (d == nullptr) return nullptr;
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  {
    std::lock_guard lock(g_mu);
    displays()[d] = State{};
  }
  // Error codes are one byte; 0 is no error.
  for (int code = 1; code < 256; ++code) XESetWireToError(d, code, on_connection_error);
  return d;
}

void close_display(_XDisplay* d) {
  bool dead = false;
  {
    std::lock_guard lock(g_mu);
    auto it = displays().find(d);
    if (it != displays().end()) {
      dead = it->second.broken;
      displays().erase(it);
    }
  }
  // A dead connection is left as it is: closing it would only fail again.
  if (!dead) XCloseDisplay(d);
}

bool broken(_XDisplay* d) {
  std::lock_guard lock(g_mu);
  auto it = displays().find(d);
  return it == displays().end() || it->second.broken;
}

_XDisplay* thread_display() {
  ThreadConnection& conn = t_conn;
  if (conn.d && broken(conn.d)) {
    logging::warn(kTarget, "X connection lost, reconnecting");
    close_display(conn.d);
    conn.d = nullptr;
    conn.ready_ahead = false;
  }
  if (!conn.d) conn.d = open_display();
  return conn.d;
}

void add_display_preparation(void (*prepare)(_XDisplay*)) {
  Ahead& a = ahead();
  std::lock_guard lock(a.mu);
  for (auto p : a.preparations) {
    if (p == prepare) return;
  }
  a.preparations.push_back(prepare);
}

bool adopt_ready_display() {
  ThreadConnection& conn = t_conn;
  if (!conn.d) {
    Ahead& a = ahead();
    {
      std::lock_guard lock(a.mu);
      conn.d = std::exchange(a.ready, nullptr);
    }
    conn.ready_ahead = conn.d != nullptr;
  }
  conn.wants_next = true;
  // A connection lost meanwhile is opened again, without the preparations.
  return thread_display() != nullptr && conn.ready_ahead;
}

ErrorTrap::ErrorTrap(_XDisplay* d) : d_(d), serial_(NextRequest(d)) {
  // Errors of earlier requests are no concern of this trap.
  std::lock_guard lock(g_mu);
  auto it = displays().find(d_);
  if (it != displays().end()) it->second.errors.clear();
}

ErrorTrap::~ErrorTrap() {
  std::lock_guard lock(g_mu);
  auto it = displays().find(d_);
  if (it != displays().end()) it->second.errors.clear();
}

int ErrorTrap::sync() {
  XSync(d_, False);
  std::lock_guard lock(g_mu);
  auto it = displays().find(d_);
  if (it == displays().end()) return 0;
  if (it->second.broken) return BadImplementation;
  for (auto [serial, code] : it->second.errors) {
    if (serial >= serial_) return code;
  }
  return 0;
}

util::Result<void, std::string> check_session() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((session && std::string_view(session) == "wayland") || (wayland && *wayland)) {
    logging::warn(kTarget,
                  "Wayland session: Quilnex sees and types into X11 (XWayland) windows only; native Wayland "
                  "windows are not detected");
  }
  init();
  const char* display = std::getenv("DISPLAY");
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    return util::unexpected("Cannot open the X display (DISPLAY=" + std::string(display ? display : "unset") +
                            "): Quilnex needs an X11 session");
  }
  XCloseDisplay(d);
  return {};
}

}  // namespace quilnex::platform::x11

namespace quilnex::platform {

// The Xlib half of handles.h.
void XFreeFn::operator()(void* p) const noexcept { XFree(p); }

}  // namespace quilnex::platform
