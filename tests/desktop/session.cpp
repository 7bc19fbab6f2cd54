#include "desktop/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "desktop/pulse_server.h"
#include "platform/linux/x11.h"
#include "support/files.h"
#include "support/test_paths.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

extern char** environ;

namespace quilnex::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads one line from `fd` within `ms`.
std::string read_line(int fd, int ms) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char c;
    if (::read(fd, &c, 1) != 1) return {};
    if (c == '\n') return line;
    line += c;
  }
}

// Starts `argv` with its standard output on a pipe (the read end is returned in `out_fd`)
// and its errors in `log`.
pid_t spawn_with_pipe(const std::vector<std::string>& argv, const fs::path& log, int& out_fd, int child_fd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The read end goes first: it may sit on the number the child's end must take.
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_adddup2(&fa, fds[1], child_fd);
  if (child_fd != 1) posix_spawn_file_actions_adddup2(&fa, 2, 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  out_fd = fds[0];
  return pid;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const fs::path& log) : Child(argv, log, {}) {}

Child::Child(const std::vector<std::string>& argv, const fs::path& log, const std::vector<std::string>& env)
    : log_(log) {
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& o : env) replaced = replaced || std::string_view(o).starts_with(name);
    if (!replaced) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Child::~Child() { stop(); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    log_ = std::move(o.log_);
    o.pid_ = -1;
  }
  return *this;
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int Child::wait(int ms) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

void Child::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  if (wait(3000) < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    (void)wait(3000);
  }
  pid_ = -1;
}

std::string Child::log() const { return read_text(log_); }

namespace {
std::atomic<DesktopSession*> g_started{nullptr};
}  // namespace

DesktopSession& DesktopSession::get() {
  // Kept until the process ends: the desktop's programs are stopped by the destructor at
  // exit, or by stop_started() in a process that ends without static destructors.
  static DesktopSession session;
  g_started.store(&session);
  return session;
}

void DesktopSession::stop_started() {
  if (DesktopSession* s = g_started.load()) s->stop();
}

fs::path DesktopSession::artifact_dir() {
  fs::path dir = quilnex::testing::paths::artifacts();
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

DesktopSession::DesktopSession() {
  char tmpl[] = "/tmp/quilnex-desktop-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    error_ = "cannot make a private folder";
    return;
  }
  root_ = tmpl;
  runtime_ = root_ / "runtime";
  fs::create_directories(runtime_);
  fs::create_directories(root_ / "home");
  chmod(runtime_.c_str(), 0700);
  // The private runtime folder first: the accessibility bus puts its socket there.
  setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  setenv("HOME", (root_ / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ / "home" / ".config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root_ / "home" / ".cache").c_str(), 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("GDK_BACKEND", "x11", 1);
  unsetenv("NO_AT_BRIDGE");
  unsetenv("WAYLAND_DISPLAY");
  setenv("XDG_SESSION_TYPE", "x11", 1);
  if (!start_x() || !start_dbus() || !start_window_manager()) return;
}

DesktopSession::~DesktopSession() { stop(); }

void DesktopSession::stop() {
  pulse_.reset();
  wm_.stop();
  dbus_.stop();
  xvfb_.stop();
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
  root_.clear();
}

bool DesktopSession::start_x() {
  int fd = -1;
  pid_t pid = spawn_with_pipe({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                               "-noreset", "+extension", "XTEST"},
                              root_ / "xvfb.log", fd, 3);
  if (pid <= 0) {
    error_ = "Xvfb could not be started";
    return false;
  }
  xvfb_ = Child::adopt(pid, root_ / "xvfb.log");
  // Xvfb writes the display number once it accepts clients.
  std::string number = read_line(fd, kStartBoundMs);
  ::close(fd);
  if (number.empty()) {
    error_ = "Xvfb did not report a display: " + xvfb_.log();
    return false;
  }
  display_ = ":" + number;
  setenv("DISPLAY", display_.c_str(), 1);
  return true;
}

bool DesktopSession::start_dbus() {
  int fd = -1;
  pid_t pid = spawn_with_pipe({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, root_ / "dbus.log", fd,
                              3);
  if (pid <= 0) {
    error_ = "dbus-daemon could not be started";
    return false;
  }
  dbus_ = Child::adopt(pid, root_ / "dbus.log");
  std::string address = read_line(fd, kStartBoundMs);
  ::close(fd);
  if (address.empty()) {
    error_ = "dbus-daemon did not report its address: " + dbus_.log();
    return false;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return true;
}

namespace {
// openbox's stock configuration, less its Alt+Space binding unless `alt_space`: that opens
// the window menu, which takes the keyboard, and right Alt+Space is the hands-free chord of
// the program under test.
std::string openbox_rc(bool alt_space) {
  std::string rc = read_text("/etc/xdg/openbox/rc.xml");
  const std::string binding = "<keybind key=\"A-space\">";
  if (std::size_t at = rc.find(binding); at != std::string::npos && !alt_space) {
    const std::string end = "</keybind>";
    if (std::size_t stop = rc.find(end, at); stop != std::string::npos) rc.erase(at, stop + end.size() - at);
  }
  return rc;
}

// Whether another client holds Alt+Space on the root window: our grab of it fails.
bool alt_space_taken(const std::string& display) {
  Display* d = platform::x11::open_display(display.c_str());
  if (d == nullptr) return false;
  constexpr int kSpace = 65;
  platform::x11::ErrorTrap trap(d);
  XGrabKey(d, kSpace, Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  const bool taken = trap.sync() == BadAccess;
  if (!taken) XUngrabKey(d, kSpace, Mod1Mask, DefaultRootWindow(d));
  platform::x11::close_display(d);
  return taken;
}
}  // namespace

bool DesktopSession::window_manager_binds_alt_space(bool on) {
  std::ofstream(root_ / "openbox-rc.xml") << openbox_rc(on);
  // openbox grabs its bindings anew at a reconfiguration and does not try again for one it
  // could not grab (the check's own grab of a moment, or a reconfiguration that came while
  // it was still starting): asked again until the binding is as wanted.
  for (int attempt = 0; attempt < 20; ++attempt) {
    Child reconfigure({"openbox", "--reconfigure"}, root_ / "openbox-reconfigure.log");
    if (reconfigure.wait(kStartBoundMs) != 0) {
      error_ = "openbox --reconfigure failed: " + reconfigure.log();
      return false;
    }
    std::this_thread::sleep_for(300ms);
    if (alt_space_taken(display_) == on) return true;
  }
  error_ = std::string("openbox did not ") + (on ? "bind" : "let go of") + " Alt+Space";
  return false;
}

bool DesktopSession::start_window_manager() {
  const std::string rc = openbox_rc(false);
  std::vector<std::string> argv{"openbox", "--sm-disable"};
  if (!rc.empty()) {
    std::ofstream(root_ / "openbox-rc.xml") << rc;
    argv.insert(argv.end(), {"--config-file", (root_ / "openbox-rc.xml").string()});
  }
  wm_ = Child(argv, root_ / "openbox.log");
  // The window manager is up once it has announced itself on the root window.
  auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!wm_.running()) break;
    Child probe({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, root_ / "xprop.log");
    if (probe.wait(kStartBoundMs) == 0 && read_text(root_ / "xprop.log").find("window id") != std::string::npos) return true;
    fs::remove(root_ / "xprop.log");
    std::this_thread::sleep_for(20ms);
  }
  error_ = "openbox did not start: " + wm_.log();
  return false;
}

bool DesktopSession::start_sound_server(const SoundServerOptions& options) {
  if (pulse_ && pulse_options_.kind == options.kind && pulse_options_.shared_memory == options.shared_memory &&
      pulse_options_.paced == options.paced) {
    return true;
  }
  pulse_.reset();
  pulse_options_ = options;
  // Each kind in a runtime folder of its own, beside the other's.
  const char* folder = options.kind == SoundServerKind::PipeWire ? "pipewire-server" : "pulse-server";
  pulse_ = std::make_unique<PulseServer>(runtime_ / folder, options);
  if (!pulse_->wait_ready(kStartBound)) {
    error_ = std::string(sound_server_name(options.kind)) + " did not start: " + pulse_->log();
    return false;
  }
  return true;
}

void DesktopSession::kill_sound_server() {
  if (pulse_) pulse_->kill_now();
  pulse_.reset();
}

fs::path DesktopSession::screenshot(const std::string& name) const {
  std::string test = "session";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    test = std::string(info->test_suite_name()) + "." + info->name();
  }
  fs::path out = artifact_dir() / (test + "-" + name + ".png");
  Child shot({"import", "-window", "root", out.string()}, artifact_dir() / (test + "-import.log"));
  if (shot.wait(kStartBoundMs) != 0) return {};
  return out;
}

}  // namespace quilnex::testing
