// A private desktop for the tests: what a user's session has, started for this process
// alone and torn down at its end.
//
// How to use it in a test:
//   - Name the test suite "OnDesktop…" (TEST(OnDesktopPaste, …)): CTest gives those tests the
//     label "desktop", and scripts/test runs them with the rest (`ctest -L desktop` runs
//     them alone).
//   - Call `const DesktopSession& s = DesktopSession::get();` and skip or fail when
//     `!s.ok()` (s.error() says why). The first call starts, in this order: a private
//     XDG_RUNTIME_DIR and HOME (so the accessibility bus socket and every per-user file are
//     this process's own), Xvfb on a free display (-displayfd), a D-Bus session bus (the
//     AT-SPI bus is activated from it on first use), and openbox as the EWMH window
//     manager. DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, HOME and
//     GTK_A11Y/NO_AT_BRIDGE are set in this process's environment, so programs it starts
//     (the GTK test application, tests/apps/) join the same desktop.
//   - `s.start_pulseaudio()` adds a PulseAudio server with a null sink and a capture
//     source on its monitor (PULSE_SERVER is set); `s.start_sound_server({.kind =
//     SoundServerKind::PipeWire, .paced = true})` PipeWire's instead, or either with the
//     microphone paced like a device (desktop/pulse_server.h).
//   - `s.screenshot("name")` saves the whole screen to
//     build/<preset>/test-artifacts/<test>-name.png; `s.artifact_dir()` is the folder for
//     other logs.
// One session serves every test of the process (CTest runs one test per process).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/sound_server_kind.h"

namespace quilnex::testing {

// How long one of the desktop's programs (Xvfb, D-Bus, openbox, PulseAudio, the test
// editor, a screenshot) may take to come up on a loaded machine. A bound, not a wait: a
// program that is ready ends it at once.
inline constexpr std::chrono::milliseconds kStartBound{60000};
inline constexpr int kStartBoundMs = static_cast<int>(kStartBound.count());

// A program started with its output going to a log file; stopped (TERM, then KILL) when
// dropped.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::filesystem::path& log);
  // The same with `env` ("NAME=value" each) set in the program's environment besides this
  // process's own.
  Child(const std::vector<std::string>& argv, const std::filesystem::path& log, const std::vector<std::string>& env);
  ~Child();
  Child(Child&& o) noexcept : pid_(o.pid_), log_(std::move(o.log_)) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  // Takes over a program started elsewhere.
  static Child adopt(pid_t pid, const std::filesystem::path& log) {
    Child c;
    c.pid_ = pid;
    c.log_ = log;
    return c;
  }
  pid_t pid() const { return pid_; }
  bool running();
  // Waits at most `ms` for the program to end; its exit status, or -1.
  int wait(int ms);
  void stop();
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

class DesktopSession {
 public:
  // The process's session, started on first use.
  static DesktopSession& get();
  // Stops the session's programs when get() has started it; nothing otherwise. For the
  // test program's end, which skips static destructors.
  static void stop_started();
  ~DesktopSession();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // ":N".
  const std::string& display() const { return display_; }
  const std::filesystem::path& runtime_dir() const { return runtime_; }
  // build/<preset>/test-artifacts.
  static std::filesystem::path artifact_dir();

  // Starts the sound server (once): PulseAudio's own, or PipeWire with its PulseAudio
  // service (PulseServer); a running one of other options is stopped first. False with
  // error() set when it does not come up.
  bool start_sound_server(const SoundServerOptions& options);
  // PulseAudio's own, unpaced. Without `shared_memory` its clients get their audio over the
  // socket; with it, through shared memory, as desktop sound servers run by default.
  bool start_pulseaudio(bool shared_memory = false) {
    return start_sound_server(SoundServerOptions{.shared_memory = shared_memory});
  }
  // Kills the sound server at once (SIGKILL, as a crash would end it); the next start
  // starts a fresh one on the same socket.
  void kill_sound_server();
  void kill_pulseaudio() { kill_sound_server(); }
  // Gives the window manager its stock Alt+Space binding (the window menu) or takes it away
  // again, as the session starts it; false with error() set when openbox did not take its
  // configuration again.
  bool window_manager_binds_alt_space(bool on);
  // Saves the screen as <artifact dir>/<current test>-<name>.png; the path, or empty.
  std::filesystem::path screenshot(const std::string& name) const;
  // Stops the desktop's programs now, for a process that ends with _exit (no destructors).
  void stop();

 private:
  DesktopSession();
  bool start_x();
  bool start_dbus();
  bool start_window_manager();

  std::string error_;
  std::filesystem::path root_, runtime_;
  std::string display_;
  Child xvfb_, dbus_, wm_;
  std::unique_ptr<class PulseServer> pulse_;
  SoundServerOptions pulse_options_;
};

}  // namespace quilnex::testing
