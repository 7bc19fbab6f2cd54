#include "support/x_server.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <thread>

namespace quilnex::testing {

namespace {
Display* dpy(void* p) { return static_cast<Display*>(p); }
int ignore_errors(Display*, XErrorEvent*) { return 0; }
}  // namespace

XServer::XServer(const std::string& screen) {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // The server ends with the test process, also one that ends by _exit or a crash.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::close(fds[0]);
    // The server outlives no test, but must not hold the test's output open either.
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[1]);
  // Xvfb writes the display number once it accepts clients.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0) {
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

XServer::~XServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}


XKeys::XKeys(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XKeys::~XKeys() {
  if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

void XKeys::send(unsigned keycode, bool press) {
  if (display_ == nullptr) return;
  XTestFakeKeyEvent(dpy(display_), keycode, press ? True : False, CurrentTime);
  XSync(dpy(display_), False);
}

XApp::XApp(const std::string& display) {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    // A window that is not viewable yet or goes away mid-call must not end the test.
    XSetErrorHandler(ignore_errors);
  });
  display_ = XOpenDisplay(display.c_str());
  xtest_ = XOpenDisplay(display.c_str());
  other_ = XOpenDisplay(display.c_str());
  Display* d = dpy(display_);
  window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0xffffff);
  XSelectInput(d, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapWindow(d, window_);
  // A window manager maps the window itself, later: focus it once it is viewable.
  pump_until([&] { return mapped_; });
  XSetInputFocus(d, window_, RevertToParent, CurrentTime);
  XSync(d, False);
}

XApp::~XApp() {
  if (other_ != nullptr) XCloseDisplay(dpy(other_));
  if (xtest_ != nullptr) XCloseDisplay(dpy(xtest_));
  if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

bool XApp::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  Display* d = dpy(display_);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == KeyPress || ev.type == KeyRelease) {
        keys.push_back({ev.type == KeyPress, ev.xkey.keycode});
      } else if (ev.type == MapNotify && ev.xmap.window == window_) {
        mapped_ = true;
      }
    }
    if (done()) return true;
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 20);
  }
}

bool XApp::received(bool press, unsigned keycode) const {
  for (const ReceivedKey& k : keys) {
    if (k.press == press && k.keycode == keycode) return true;
  }
  return false;
}

void XApp::send(unsigned keycode, bool press) {
  XTestFakeKeyEvent(dpy(xtest_), keycode, press ? True : False, CurrentTime);
  XSync(dpy(xtest_), False);
}

bool XApp::grab_elsewhere(unsigned keycode, unsigned modifiers) {
  Display* d = dpy(other_);
  bool failed = false;
  static thread_local bool* flag = nullptr;
  flag = &failed;
  auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess && flag != nullptr) *flag = true;
    return 0;
  });
  XGrabKey(d, static_cast<int>(keycode), modifiers, DefaultRootWindow(d), False, GrabModeAsync,
           GrabModeAsync);
  XSync(d, False);
  XSetErrorHandler(previous != nullptr ? previous : ignore_errors);
  flag = nullptr;
  return !failed;
}

}  // namespace quilnex::testing
