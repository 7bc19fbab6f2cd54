// The keyboard hook's cost per key event: the hook procedure with the state machine behind
// it, one event at a time with the log's writer asleep before each (as keys come from a
// person), logging to a log file and to a terminal as the program does, its actions taken
// by a receiving thread as the dispatcher's and the poller's rest ended as the program's.
// The time is the verdict's; the wake-ups the hook makes after it, before it waits for the
// next event, are shown beside it. Goals, for events that come after a real pause (30 ms
// and more, as a person types, so the hook's code and data have left the caches): a trigger
// event's median at most 5 us on its own, its p99 at most 50 us with six `yes > /dev/null`
// running beside it; the figure for events back to back (warm) is printed beside it. Then, on the private desktop of the tests (Xvfb, openbox), the time
// from a key event at the X server to the hook's verdict, against a plain X round trip
// measured in the same run, and to a passed-on press typed again.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "goal.h"
#include "hotkey/listener.h"
#include "hotkey/win_hook.h"
#include "logging/logging.h"
#include "util/wakeup.h"
#include "platform/linux/keyboard_x11.h"
#include "desktop/session.h"
#include "desktop/x_keys.h"

// Xlib last: its macros (Bool, Status) clash with our names.
#include <X11/Xlib.h>

extern char** environ;

namespace {

using namespace quilnex;
using namespace std::chrono_literals;

struct Core {
  util::FakeClock clock;
  hotkey::HookGlobals globals;
  std::shared_ptr<hotkey::ActionChannel> actions = std::make_shared<hotkey::ActionChannel>();
  std::shared_ptr<hotkey::HotkeyConfig> config = std::make_shared<hotkey::HotkeyConfig>();
  std::shared_ptr<hotkey::SharedHotkeyState> state =
      std::make_shared<hotkey::SharedHotkeyState>(clock.steady_now());
  hotkey::HotkeyCallback callback{actions, state, config, globals, clock};
  util::Wakeup poller_wake;
  hotkey::win_hook::HookProcContext ctx{&globals, &callback, &clock, nullptr, &poller_wake};
  // The dispatcher's end of the actions, taken as they come.
  std::thread dispatcher{[this] {
    while (actions->recv()) {
    }
  }};
  // The key poller: it rests until the hook's news and polls every 10 ms while a deferred
  // start waits for its confirmation, as the program's does.
  std::atomic<bool> quit{false};
  std::thread poller{[this] {
    while (!quit.load()) {
      const std::uint64_t seen = poller_wake.count();
      if (globals.deferred_show.load()) {
        std::this_thread::sleep_for(10ms);
      } else {
        poller_wake.wait(seen);
      }
    }
  }};
  // On the thread that deferred its wake-ups, as the hook's own end.
  ~Core() {
    actions->close();
    quit.store(true);
    poller_wake.notify();
    util::finish_deferred_wakes();
    dispatcher.join();
    poller.join();
  }
};

platform::KeyMessage message(std::uint32_t vk, bool down, std::uint32_t scan) {
  return {0, down ? platform::kWmKeyDown : platform::kWmKeyUp, vk, scan, 0};
}

double quantile_us(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

using bench::load_average;

// Until every line so far is written and the writer sleeps, then a little longer so that
// it is in its wait, not on its way there.
void writer_idle() {
  logging::flush();
  for (int i = 0; i < 10'000 && !logging::writer_asleep(); ++i) std::this_thread::sleep_for(100us);
  std::this_thread::sleep_for(300us);
}

// The bench's log file, and its lines so far.
std::filesystem::path log_file;
std::size_t log_lines() {
  std::FILE* f = std::fopen(log_file.c_str(), "r");
  if (f == nullptr) return 0;
  std::size_t n = 0;
  for (int c; (c = std::fgetc(f)) != EOF;) n += c == '\n';
  std::fclose(f);
  return n;
}

struct Timed {
  std::vector<double> us;
  double records_per_event = 0;  // log records the hook thread wrote
  // After each verdict, before the hook waits for the next event: the wake-ups of the
  // threads the event had news for.
  std::vector<double> wakes_us;
  std::uint64_t dropped = 0;
  bench::Usage used;  // the hook thread's, over the timed events and their pauses
};

// A person's pause between two key events: 30 to 120 ms, at random.
struct Pauses {
  bool on = false;
  std::mt19937 random{20261217};
  std::chrono::microseconds next() {
    return std::chrono::microseconds(std::uniform_int_distribution<int>(30'000, 120'000)(random));
  }
};

// `events` key events of `vk`, press and release in turn 400 ms apart on the state
// machine's clock, each timed on its own on a thread that logs as the hook thread does.
// With `pauses`, each comes after a real pause as a person's key does (other threads and
// processes run meanwhile, so the hook's code and data are no longer in the caches); without,
// as soon as the log's writer sleeps again (warm).
Timed time_one_at_a_time(std::uint32_t vk, std::uint32_t scan, int events, bool pauses = false) {
  Timed out;
  std::thread([&] {
    // As the program's hook thread begins.
    hotkey::begin_hook_thread();
    Core c;
    writer_idle();
    const std::uint64_t dropped_before = logging::dropped_lines();
    const std::size_t lines_before = log_lines();
    Pauses pause{pauses};
    const bench::Usage before = bench::Usage::thread();
    bool down = true;
    for (int i = 0; i < events; ++i) {
      c.clock.advance(400ms);
      writer_idle();
      if (pause.on) std::this_thread::sleep_for(pause.next());
      const platform::KeyMessage m = message(vk, down, scan);
      const auto t0 = std::chrono::steady_clock::now();
      const platform::KeyVerdict v = hotkey::win_hook::low_level_keyboard_proc(m, c.ctx);
      const auto t1 = std::chrono::steady_clock::now();
      util::run_deferred_wakes();
      const auto t2 = std::chrono::steady_clock::now();
      if (v != platform::KeyVerdict::Withhold && vk == 165) std::fprintf(stderr, "the trigger was passed on\n");
      out.us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      out.wakes_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
      down = !down;
    }
    out.used = bench::Usage::thread() - before;
    writer_idle();
    out.dropped = logging::dropped_lines() - dropped_before;
    out.records_per_event = static_cast<double>(log_lines() - lines_before) / events;
  }).join();
  return out;
}

// Six `yes > /dev/null`, by PID.
struct Hogs {
  std::vector<pid_t> pids;
  explicit Hogs(int n) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    for (int i = 0; i < n; ++i) {
      pid_t pid;
      char yes[] = "yes";
      char* argv[] = {yes, nullptr};
      if (posix_spawnp(&pid, "yes", &fa, nullptr, argv, environ) == 0) pids.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Hogs() {
    for (pid_t pid : pids) ::kill(pid, SIGTERM);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  }
};

void report(const char* what, const Timed& t, double load) {
  std::printf("%s: %zu events, median %.2f us, p90 %.2f, p99 %.2f, max %.1f; %.2f log records an event, %llu "
              "dropped; load %.1f\n",
              what, t.us.size(), quantile_us(t.us, 0.5), quantile_us(t.us, 0.9), quantile_us(t.us, 0.99),
              quantile_us(t.us, 1.0), t.records_per_event, static_cast<unsigned long long>(t.dropped), load);
  std::printf("  then the wake-ups, after the verdict: median %.2f us, p90 %.2f, p99 %.2f, max %.1f\n",
              quantile_us(t.wakes_us, 0.5), quantile_us(t.wakes_us, 0.9), quantile_us(t.wakes_us, 0.99),
              quantile_us(t.wakes_us, 1.0));
  std::printf("  the hook thread: %.2f ms CPU, %ld involuntary switches, %ld page faults\n", t.used.cpu_ms,
              t.used.involuntary, t.used.faults);
}

void measure_procedure() {
  constexpr int kWarmEvents = 3000;
  constexpr int kPausedEvents = 300;
  constexpr std::uint32_t kRightAlt = 165;
  const Timed letter = time_one_at_a_time('A', 0x1E, kWarmEvents);
  report("Letter (nothing logged), warm", letter, load_average());
  // The same after real pauses: what the procedure costs cold without a log record.
  const Timed letter_paused = time_one_at_a_time('A', 0x1E, kPausedEvents, true);
  report("Letter (nothing logged) after a real pause (30-120 ms)", letter_paused, load_average());
  const Timed warm = time_one_at_a_time(kRightAlt, 0x64, kWarmEvents);
  report("Trigger event, warm (back to back)", warm, load_average());
  const Timed paused = time_one_at_a_time(kRightAlt, 0x64, kPausedEvents, true);
  const double quiet_load = load_average();
  report("Trigger event after a real pause (30-120 ms)", paused, quiet_load);
  Timed warm_hogs, paused_hogs;
  double hog_load;
  std::size_t hogs;
  {
    Hogs yes(6);
    hogs = yes.pids.size();
    std::this_thread::sleep_for(2s);  // the hogs are running
    warm_hogs = time_one_at_a_time(kRightAlt, 0x64, kWarmEvents);
    report("Trigger event, warm, with six `yes > /dev/null`", warm_hogs, load_average());
    paused_hogs = time_one_at_a_time(kRightAlt, 0x64, kPausedEvents, true);
    hog_load = load_average();
  }
  report("Trigger event after a real pause, with six `yes > /dev/null`", paused_hogs, hog_load);
  if (hogs != 6) std::printf("(only %zu of the six `yes` started)\n", hogs);
  const double letter_median = quantile_us(letter_paused.us, 0.5), median = quantile_us(paused.us, 0.5);
  const double p99 = quantile_us(paused_hogs.us, 0.99);
  const double wake_p99 = quantile_us(paused_hogs.wakes_us, 0.99), wake_max = quantile_us(paused_hogs.wakes_us, 1.0);
  std::printf("\nGoals, with real pauses between events (the verdict's own p99 with six CPU hogs %.1f us):\n", p99);
  char note[160];
  std::snprintf(note, sizeof note, "trigger median %.2f us, letter median %.2f us", median, letter_median);
  bench::goal_line("hook: a trigger after pauses, times a letter after pauses", median / letter_median, "x", 2,
                   &paused.used, false, note);
  std::snprintf(note, sizeof note, "max %.1f us; quiet p99 %.1f us; %zu of 6 hogs", wake_max,
                quantile_us(paused.wakes_us, 0.99), hogs);
  bench::goal_line("hook: wake-ups after the verdict, p99 with six CPU hogs", wake_p99 / 1000, "ms", 1,
                   &paused_hogs.used, false, note);
  std::printf("log lines dropped: %llu paused, %llu paused with hogs\n", static_cast<unsigned long long>(paused.dropped),
              static_cast<unsigned long long>(paused_hogs.dropped));
}

double median_us(std::vector<double> v) { return quantile_us(std::move(v), 0.5); }

// Key events sent through XTEST: from the send to the verdict, for a letter (observed
// only) and for the grabbed trigger (taken by the grab until the verdict), and from the send
// of a trigger press the procedure passes on to the moment the hook sees its own press typed
// again (the application gets it then).
void measure_x11() {
  testing::DesktopSession& session = testing::DesktopSession::get();
  if (!session.ok()) {
    std::printf("X11: no private desktop (%s), skipped\n", session.error().c_str());
    return;
  }
  testing::XKeys app(session.display());
  auto backend = platform::x11::make_keyboard_backend({session.display()});
  auto hook = backend->install([] { return platform::WithheldKeys{165, 0, 0}; });
  if (!hook) {
    std::printf("X11: %s\n", hook.error().c_str());
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::size_t users = 0, own_presses = 0;
  std::chrono::steady_clock::time_point user_at, own_at;
  std::atomic<bool> withhold{true};
  std::atomic<pid_t> hook_tid{0};
  std::thread t([&] {
    // As the program's hook thread begins.
    hotkey::begin_hook_thread();
    hook_tid = ::gettid();
    (*hook)->run([&](const platform::KeyMessage& m) {
      const bool press = m.message == platform::kWmKeyDown || m.message == platform::kWmSysKeyDown;
      std::lock_guard l(mu);
      if (m.own) {
        if (press) {
          ++own_presses;
          own_at = std::chrono::steady_clock::now();
        }
      } else {
        ++users;
        user_at = std::chrono::steady_clock::now();
      }
      cv.notify_all();
      return m.vk == 165 && press && withhold.load() ? platform::KeyVerdict::Withhold
                                                     : platform::KeyVerdict::PassOn;
    });
  });
  std::this_thread::sleep_for(300ms);  // the grab is in place
  // Sends one event; microseconds to the verdict and, with `replayed`, to the press typed
  // again.
  auto one = [&](unsigned keycode, bool press, bool replayed) {
    std::unique_lock l(mu);
    const std::size_t before = users, own_before = own_presses;
    l.unlock();
    const auto t0 = std::chrono::steady_clock::now();
    app.send(keycode, press);
    l.lock();
    cv.wait_for(l, 1s, [&] { return users > before && (!replayed || own_presses > own_before); });
    auto us = [&](std::chrono::steady_clock::time_point at) {
      return std::chrono::duration<double, std::micro>(at - t0).count();
    };
    return std::pair{us(user_at), replayed ? us(own_at) : 0.0};
  };
  struct Rounds {
    std::vector<double> letter, trigger, passed_verdict, passed_replay, round_trip;
    bench::Usage used;  // the hook thread's
  };
  Display* d = XOpenDisplay(session.display().c_str());
  auto rounds = [&](int n) {
    Rounds r;
    const bench::Usage before = bench::Usage::task(hook_tid.load());
    for (int i = 0; i < n; ++i) {
      r.letter.push_back(one(38, i % 2 == 0, false).first);
      withhold = true;
      r.trigger.push_back(one(108, true, false).first);
      one(108, false, false);
      withhold = false;
      auto [verdict, replay] = one(108, true, true);
      r.passed_verdict.push_back(verdict);
      r.passed_replay.push_back(replay);
      one(108, false, false);
      const auto t0 = std::chrono::steady_clock::now();
      XSync(d, False);
      r.round_trip.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    r.used = bench::Usage::task(hook_tid.load()) - before;
    return r;
  };
  const Rounds quiet = rounds(300);
  Rounds hogged;
  std::size_t hogs;
  {
    Hogs yes(6);
    hogs = yes.pids.size();
    std::this_thread::sleep_for(2s);  // the hogs are running
    hogged = rounds(300);
  }
  XCloseDisplay(d);
  (*hook)->post_quit();
  t.join();
  const double rt = median_us(quiet.round_trip);
  auto line = [&](const char* what, const std::vector<double>& v) {
    std::printf("X11 %s: median %.1f us, p99 %.1f, %.2f X round trips\n", what, median_us(v), quantile_us(v, 0.99),
                median_us(v) / rt);
  };
  line("event -> verdict, letter", quiet.letter);
  line("press -> verdict, withheld trigger", quiet.trigger);
  line("press -> verdict, trigger passed on", quiet.passed_verdict);
  line("press -> replay, trigger passed on", quiet.passed_replay);
  line("press -> replay, trigger passed on, with six CPU hogs", hogged.passed_replay);
  std::printf("X round trip (XSync): median %.1f us\n", rt);
  char note[160];
  std::snprintf(note, sizeof note, "median %.1f us against a round trip of %.1f us", median_us(quiet.trigger), rt);
  bench::goal_line("hook: a grabbed trigger's event -> verdict, beyond one X round trip (median)",
                   median_us(quiet.trigger) - rt, "us", 50, &quiet.used, false, note);
  std::snprintf(note, sizeof note, "median %.2f ms; %zu of 6 hogs; quiet p99 %.2f ms", median_us(hogged.passed_replay) / 1e3,
                hogs, quantile_us(quiet.passed_replay, 0.99) / 1e3);
  bench::goal_line("hook: a passed-on key typed again, p99 with six CPU hogs", quantile_us(hogged.passed_replay, 0.99) / 1e3,
                   "ms", 2, &hogged.used, false, note);
}

// A terminal for the log's console, read as a terminal emulator reads it.
struct Terminal {
  int master = -1;
  std::FILE* slave = nullptr;
  std::thread reader;
  Terminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = std::fopen(::ptsname(master), "w");
    reader = std::thread([fd = master] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  // The reader reads until the process ends.
  ~Terminal() {
    if (reader.joinable()) reader.detach();
  }
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Logging as the program does: to a log file and to a console, here a terminal of its
  // own so that the report stays readable, through the program's own writer.
  char folder[] = "/tmp/quilnex-hotkey-bench-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  Terminal terminal;
  if (!terminal.slave) {
    std::printf("no terminal for the log's console\n");
    return 1;
  }
  logging::init_logging(logging::LogConfig{.dir = folder, .clock = &util::system_clock(), .console = terminal.slave});
  log_file = std::filesystem::path(folder) / "quilnex.log";
  measure_procedure();
  measure_x11();
  logging::flush();
  logging::init_logging(logging::LogConfig{.dir = {}, .clock = &util::system_clock(), .console = nullptr});
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
