// The whole program's start, idle cost and memory, measured on a private desktop.
//
// Starts the real `quilnex` (the release build when given one: --quilnex=PATH) on the
// private desktop of tests/desktop (Xvfb, openbox, D-Bus with AT-SPI, PulseAudio), with its
// data folder in a temporary directory, its services pointed at the local speech, backend
// and analytics servers, and a tray host of our own (a StatusNotifierWatcher on the
// session bus). Then it reports, each against its target and as a ratio:
//   - start → tray icon registered with the tray host, tray → hotkeys listening (the
//     keyboard hook's "hook installed" log line), and start → dashboard page loaded (the
//     program's "The dashboard page loaded" log line), over several starts (the first with
//     an empty data folder), with the time of each start-up log line;
//   - idle CPU and wakes over --windows=N (5) windows of --idle=SECONDS (20) each, after
//     --settle=SECONDS (5), of the program's own process and summed over its process tree
//     (the program and its WebKit helpers, found by walking parent ids from its pid), and,
//     apart, the X server's CPU over the same time. The program's own CPU is held to the
//     floor's own in each window (both measured in that window alike), each window is
//     printed and the median counts: the floor's idle CPU alone varies several times over
//     between windows on a shared machine; beside it the X server's and the sound server's
//     CPU (the sound server hands its clients audio over its socket, or with
//     --shared-memory through shared memory, as desktop sound servers do by default);
//   - the same idle figures over as long again beside a second client that keeps the
//     microphone at 20 ms (as a call or a browser tab does), with how often the idle capture
//     paused meanwhile;
//   - RSS and PSS summed over the same tree, with both web views created;
//   - a long polish: the CPU of the program and of its web process per rewrite piece, from
//     dictations whose rewrite sends 2,000 pieces beside ones that send 2, and beside ones
//     that spread 2 over as long (ShellBench.LongPolishCostsLittlePerPiece);
//   - the same start, idle and memory figures of the floor program (bench/floor_app.cpp:
//     GTK 3 + WebKitGTK 4.1, two views in one web process, a static page), built with this
//     benchmark and measured in the same run, which the dashboard's start and the memory
//     are held to.
//
// Run by hand: bench/shell_bench.sh (builds the release program and this benchmark).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <cstdlib>
#include <time.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "desktop/pulse_server.h"
#include "desktop/tray_watcher.h"
#include "e2e/e2e.h"
#include "goal.h"
#include "util/json.h"

namespace quilnex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

struct Options {
  std::string quilnex;
  int idle_seconds = 20;
  int windows = 5;
  int settle_seconds = 5;
  int starts = 5;
  bool shared_memory = false;
  int polish_rounds = 3;
  int delta_ms = 2;
};
Options options;

constexpr double kTrayTargetMs = 400;
// The hotkeys listen at most this long after the tray icon registered.
constexpr double kHotkeysAfterTrayTargetMs = 100;
constexpr std::string_view kHookInstalled = "hook installed";
// The capture's log line when its idle stream pauses beside another program.
constexpr std::string_view kCapturePaused = "The capture stream pauses while idle";

// How often `what` stands in `text`.
std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
// The dashboard is loaded within 1.1 times the floor's first page, in the same run.
constexpr double kDashboardOverFloor = 1.1;
constexpr double kIdleTargetPercent = 0.5;         // the program with its web processes
constexpr double kProgramIdleTargetPercent = 0.2;  // the program's own process
constexpr double kProgramWakesTarget = 1.5;        // per second, the program's own process, idle alone
constexpr double kProgramWakesBesideTarget = 1;    // the same beside a call (another program recording)
constexpr double kIdleOverFloorPercent = 0.03;     // idle alone: at most the floor's CPU and this much of a core
constexpr double kBesideOverFloor = 1.5;           // beside a call: at most this times the floor's CPU
constexpr double kPssOverFloorMb = 30;             // program + web + network beside the floor's
constexpr double kProgramRunsTarget = 3;           // per second, the program's own process, idle
// A long polish: the CPU each rewrite piece beyond a short polish's costs.
constexpr int kLongPolishDeltas = 2000;
constexpr int kShortPolishDeltas = 2;
constexpr double kProgramPerDeltaTargetMs = 0.1;  // the program's own process
constexpr double kWebPerDeltaTargetMs = 0.2;      // its web process

struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string name;
  unsigned long long cpu_ticks = 0;  // user + system, all threads
};

// /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat: the name and the fields after it.
struct Stat {
  std::string name;
  std::vector<std::string> fields;  // fields[0] is the state, fields[1] the parent id
  unsigned long long cpu_ticks() const { return std::stoull(fields[11]) + std::stoull(fields[12]); }
};

std::optional<Stat> read_stat(const fs::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The name is in parentheses and may itself hold spaces and parentheses.
  auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) return std::nullopt;
  Stat s;
  s.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  s.fields.assign(std::istream_iterator<std::string>(rest), {});
  if (s.fields.size() < 13) return std::nullopt;
  return s;
}

std::map<pid_t, Proc> all_processes() {
  std::map<pid_t, Proc> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    auto stat = read_stat(entry.path() / "stat");
    if (!stat) continue;
    Proc p;
    p.pid = std::stoi(name);
    p.name = stat->name;
    p.ppid = std::stoi(stat->fields[1]);
    p.cpu_ticks = stat->cpu_ticks();
    out[p.pid] = p;
  }
  return out;
}

// `root` and every process below it.
std::vector<Proc> tree(pid_t root) {
  std::map<pid_t, Proc> procs = all_processes();
  std::vector<Proc> out;
  if (!procs.count(root)) return out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    out.push_back(procs[p]);
    for (const auto& [pid, proc] : procs) {
      if (proc.ppid == p) todo.push_back(pid);
    }
  }
  return out;
}

struct Thread {
  pid_t tid = 0;
  std::string name;
  unsigned long long cpu_ticks = 0;
  unsigned long long switches = 0;  // voluntary + involuntary: how often it ran again
};

// The threads of one process.
std::map<pid_t, Thread> threads_of(pid_t pid) {
  std::map<pid_t, Thread> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    Thread t;
    t.tid = std::stoi(entry.path().filename().string());
    auto stat = read_stat(entry.path() / "stat");
    if (!stat) continue;
    t.name = stat->name;
    t.cpu_ticks = stat->cpu_ticks();
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      unsigned long long n = 0;
      if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %llu", &n) == 1 ||
          std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %llu", &n) == 1) {
        t.switches += n;
      }
    }
    out[t.tid] = t;
  }
  return out;
}

// One thread's scheduler figures (/proc/<pid>/task/<tid>/schedstat and comm): CPU time in
// nanoseconds and how many times it was put on a CPU.
struct Sched {
  std::string name;
  unsigned long long cpu_ns = 0;
  unsigned long long runs = 0;
};

std::map<pid_t, Sched> sched_of(pid_t pid) {
  std::map<pid_t, Sched> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    Sched s;
    unsigned long long wait_ns = 0;
    std::ifstream stat(entry.path() / "schedstat");
    if (!(stat >> s.cpu_ns >> wait_ns >> s.runs)) continue;
    std::ifstream comm(entry.path() / "comm");
    std::getline(comm, s.name);
    out[std::stoi(entry.path().filename().string())] = s;
  }
  return out;
}

// The read and write calls (read, write and their vector forms; not recvmsg, poll or
// getpid) that `pid`'s threads named `name` made, by the kernel's per-thread I/O counters:
// for the capture's loop thread, its own wake-ups and libpulse's signals to the sound
// server's shared ring.
unsigned long long read_write_calls(pid_t pid, const std::string& name) {
  unsigned long long total = 0;
  for (const auto& [tid, s] : sched_of(pid)) {
    if (s.name != name) continue;
    std::ifstream io("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/io");
    for (std::string line; std::getline(io, line);) {
      unsigned long long n = 0;
      if (std::sscanf(line.c_str(), "syscr: %llu", &n) == 1 || std::sscanf(line.c_str(), "syscw: %llu", &n) == 1) {
        total += n;
      }
    }
  }
  return total;
}
constexpr const char* kCaptureLoopThread = "quilnex-pulse";

struct Memory {
  long rss_kb = 0;
  long pss_kb = 0;
};

Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    long value = 0;
    if (std::sscanf(line.c_str(), "Rss: %ld kB", &value) == 1) m.rss_kb = value;
    if (std::sscanf(line.c_str(), "Pss: %ld kB", &value) == 1) m.pss_kb = value;
  }
  return m;
}

// A log line's time: "[YYYY-mm-dd HH:MM:SS.mmm …" in local time, which is UTC here.
std::optional<Clock::time_point> line_time(const std::string& line) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Idle {
  double wall = 0;
  double cpu_seconds = 0;       // the whole tree
  double root_cpu_seconds = 0;  // the root process alone
  double wakes = 0;             // the whole tree, per second
  double root_wakes = 0;        // the root process alone, per second
  double root_cpu_ns = 0;       // the root process alone, from its threads' schedstat
  double root_runs = 0;         // the root process alone, per second, from schedstat
  Memory memory;                // the whole tree, at the end
};

// What a process tree stood at when an idle window began.
struct IdleStart {
  pid_t pid = 0;
  std::map<pid_t, Proc> procs;
  std::map<pid_t, std::map<pid_t, Thread>> threads;
  std::map<pid_t, Sched> sched;  // the root process's threads
  std::chrono::steady_clock::time_point at;
};

IdleStart begin_idle(pid_t pid) {
  IdleStart start;
  start.pid = pid;
  for (const Proc& p : tree(pid)) {
    start.procs[p.pid] = p;
    start.threads[p.pid] = threads_of(p.pid);
  }
  start.sched = sched_of(pid);
  start.at = std::chrono::steady_clock::now();
  return start;
}

// Reports what the process tree used since `start`, per process and per thread that woke,
// and its own process's threads by their scheduler figures (nanoseconds).
Idle end_idle(const IdleStart& start, const char* name) {
  const pid_t pid = start.pid;
  const auto& before = start.procs;
  const auto& threads_before = start.threads;
  Idle idle;
  idle.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start.at).count();
  const std::map<pid_t, Sched> sched_after = sched_of(pid);
  const std::vector<Proc> after = tree(pid);
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));

  std::printf("\n%s: process tree of %d during %.0f s idle:\n", name, pid, idle.wall);
  for (const Proc& p : after) {
    auto b = before.find(p.pid);
    double used = (p.cpu_ticks - (b == before.end() ? 0 : b->second.cpu_ticks)) / tick;
    Memory m = memory_of(p.pid);
    idle.cpu_seconds += used;
    if (p.pid == pid) idle.root_cpu_seconds = used;
    idle.memory.rss_kb += m.rss_kb;
    idle.memory.pss_kb += m.pss_kb;
    std::printf("  %7d %-16s cpu %7.3f s  rss %7.1f MB  pss %7.1f MB%s\n", p.pid, p.name.c_str(), used,
                m.rss_kb / 1024.0, m.pss_kb / 1024.0, b == before.end() ? "  (new)" : "");
  }
  // Which threads woke, and how often: a figure that does not depend on the machine's speed.
  std::printf("%s: threads that woke during the window (wakes/s, CPU):\n", name);
  for (const Proc& p : after) {
    static const std::map<pid_t, Thread> kNone;
    auto known = threads_before.find(p.pid);
    const auto& old_threads = known == threads_before.end() ? kNone : known->second;
    for (const auto& [tid, t] : threads_of(p.pid)) {
      auto b = old_threads.find(tid);
      unsigned long long sw = t.switches - (b == old_threads.end() ? 0 : b->second.switches);
      unsigned long long ticks = t.cpu_ticks - (b == old_threads.end() ? 0 : b->second.cpu_ticks);
      idle.wakes += sw / idle.wall;
      if (p.pid == pid) idle.root_wakes += sw / idle.wall;
      if (sw / idle.wall >= 1.0 || ticks > 0) {
        std::printf("  %-16s %7d/%-7d %8.1f wakes/s  cpu %6.3f s\n", p.name.c_str(), p.pid, tid, sw / idle.wall,
                    ticks / tick);
      }
    }
  }
  std::printf("  all threads of the tree: %.1f wakes/s; of process %d alone: %.1f wakes/s\n", idle.wakes, pid,
              idle.root_wakes);
  std::printf("%s: the threads of process %d by their scheduler figures (CPU, times run):\n", name, pid);
  for (const auto& [tid, t] : sched_after) {
    auto b = start.sched.find(tid);
    const double ns = static_cast<double>(t.cpu_ns - (b == start.sched.end() ? 0 : b->second.cpu_ns));
    const double runs = static_cast<double>(t.runs - (b == start.sched.end() ? 0 : b->second.runs));
    idle.root_cpu_ns += ns;
    idle.root_runs += runs / idle.wall;
    if (ns > 0) {
      std::printf("  %-16s %7d %10.3f ms  %7.4f %% of a core  %6.2f runs/s\n", t.name.c_str(), tid, ns / 1e6,
                  100.0 * ns / 1e9 / idle.wall, runs / idle.wall);
    }
  }
  std::printf("  process %d: %.4f %% of a core, %.2f runs/s\n", pid, 100.0 * idle.root_cpu_ns / 1e9 / idle.wall,
              idle.root_runs);
  for (const auto& [p, proc] : before) {
    if (std::none_of(after.begin(), after.end(), [p = p](const Proc& a) { return a.pid == p; })) {
      std::printf("  %7d %-16s ended during the window\n", p, proc.name.c_str());
    }
  }
  return idle;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The figures are whole processes' (their CPU beside the floor's in the same window), so a
// goal line carries no thread's cost of its own.
void report(const char* what, double value, const char* unit, double target) {
  bench::goal_line(what, value, unit, target, nullptr);
}

class ShellBench : public testing::e2e::EndToEnd {
 protected:
  void SetUp() override {
    // The fixture starts the sound server with these options; one started here beforehand
    // would be replaced by a server of the fixture's default options (over the socket).
    sound_server_.shared_memory = options.shared_memory;
    EndToEnd::SetUp();
    if (!options.quilnex.empty()) executable_ = options.quilnex;
  }
};

// The floor program's start: from the exec to its first page loaded (the time it prints).
std::optional<double> floor_start(testing::Child& floor, Clock::time_point t0) {
  std::optional<double> loaded;
  testing::e2e::wait_until(
      [&] {
        std::istringstream lines(floor.log());
        for (std::string line; std::getline(lines, line);) {
          double at = 0;
          char label[32];
          if (std::sscanf(line.c_str(), "%lf %31s loaded", &at, label) == 2 && std::string(label) == "first") {
            auto when = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at)));
            loaded = ms_between(t0, when);
            return true;
          }
        }
        return false;
      },
      60s);
  return loaded;
}

TEST_F(ShellBench, StartIdleAndMemory) {
  testing::TrayWatcher watcher;
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  write_settings();
  std::printf("program: %s\nfloor: %s\n", executable_.c_str(), QUILNEX_FLOOR_APP);
  const fs::path floor_out = desktop_->artifact_dir() / "floor.out";
  auto start_floor = [&] { return testing::Child({QUILNEX_FLOOR_APP}, floor_out); };

  // Starts alternate between the floor and the program, so that a change of the machine's
  // load during the run weighs on both alike.
  std::vector<double> to_tray, to_dashboard, tray_to_hotkeys, floor_loaded;
  for (int run = 1; run <= options.starts; ++run) {
    {
      std::error_code ec;
      fs::remove(floor_out, ec);
      const Clock::time_point t0 = Clock::now();
      testing::Child floor = start_floor();
      auto loaded = floor_start(floor, t0);
      ASSERT_TRUE(loaded.has_value()) << "the floor program never loaded its page: " << floor.log();
      floor_loaded.push_back(*loaded);
      std::printf("floor start %d: first page loaded %+8.0f ms\n", run, *loaded);
    }
    const std::size_t log_before = log().size();
    const std::size_t items_before = watcher.items().size();
    const Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(start());
    ASSERT_TRUE(testing::e2e::wait_until(
        [&] { return log().find("The dashboard page loaded", log_before) != std::string::npos; }, 60s))
        << log().substr(log_before);
    ASSERT_TRUE(testing::e2e::wait_until([&] { return watcher.items().size() > items_before; }, 60s))
        << "the tray icon never registered";
    ASSERT_TRUE(testing::e2e::wait_until(
        [&] { return log().find(kHookInstalled, log_before) != std::string::npos; }, 60s))
        << "the hotkeys never listened";
    const Clock::time_point tray = watcher.items()[items_before].registered;
    std::string text = log().substr(log_before);
    std::printf("start %d%s:\n", run, run == 1 ? " (empty data folder)" : "");
    std::istringstream lines(text);
    std::optional<Clock::time_point> loaded, listening;
    for (std::string line; std::getline(lines, line);) {
      auto at = line_time(line);
      if (!at) continue;
      std::printf("  %+8.0f ms  %s\n", ms_between(t0, *at), line.substr(25, 110).c_str());
      if (!loaded && line.find("The dashboard page loaded") != std::string::npos) loaded = at;
      if (!listening && line.find(kHookInstalled) != std::string::npos) listening = at;
    }
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(listening.has_value());
    std::printf("  %+8.0f ms  (tray host: item registered)\n", ms_between(t0, tray));
    to_tray.push_back(ms_between(t0, tray));
    tray_to_hotkeys.push_back(ms_between(tray, *listening));
    to_dashboard.push_back(ms_between(t0, *loaded));
    if (run < options.starts) {
      ::kill(program_pid(), SIGTERM);
      ASSERT_TRUE(testing::e2e::wait_until([&] { return !running(); }, 10s));
    }
  }

  // The running program, left alone.
  std::this_thread::sleep_for(std::chrono::seconds(options.settle_seconds));
  auto ours_named = [](std::string_view name) {
    for (const Proc& p : tree(::getpid())) {
      if (p.name == name) return p;
    }
    return Proc{};
  };
  // The floor beside it, both left alone in the same window, so that the machine's load
  // weighs on both alike.
  std::error_code ec;
  fs::remove(floor_out, ec);
  testing::Child floor = start_floor();
  ASSERT_TRUE(floor_start(floor, Clock::now()).has_value());
  std::this_thread::sleep_for(std::chrono::seconds(options.settle_seconds));
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  const Proc x_before = ours_named("Xvfb");
  const IdleStart program_start = begin_idle(program_pid());
  const unsigned long long loop_calls_before = read_write_calls(program_pid(), kCaptureLoopThread);
  const IdleStart floor_start_idle = begin_idle(floor.pid());
  // The windows follow each other; in each, both processes' own CPU by their threads'
  // scheduler figures, read back to back at its start and at its end.
  struct Window {
    double program_own = 0, floor_own = 0;  // % of a core
    double allowance() const { return floor_own + kIdleOverFloorPercent; }
  };
  std::vector<Window> windows;
  auto own_ns = [](pid_t pid) {
    unsigned long long ns = 0;
    for (const auto& [tid, t] : sched_of(pid)) ns += t.cpu_ns;
    return static_cast<double>(ns);
  };
  // The sound server's own CPU is small beside the clock's ticks: read from its threads'
  // scheduler figures over all windows.
  const pid_t sound_pid = ours_named("pulseaudio").pid;
  const double sound_before_ns = sound_pid > 0 ? own_ns(sound_pid) : 0;
  // A window's CPU by thread, ended threads counted: each thread's figure is taken every
  // 200 ms, and a thread that ends keeps the last one it had (a sum over the threads alive
  // at each end would lose an ended thread's whole time and could even come out negative).
  struct ThreadTotals {
    std::map<pid_t, unsigned long long> start, last;
    explicit ThreadTotals(pid_t pid) {
      for (const auto& [tid, t] : sched_of(pid)) start[tid] = t.cpu_ns;
      last = start;
    }
    void sample(pid_t pid) {
      for (const auto& [tid, t] : sched_of(pid)) last[tid] = t.cpu_ns;
    }
    double ns() const {
      double sum = 0;
      for (const auto& [tid, ns] : last) {
        const auto from = start.find(tid);
        sum += static_cast<double>(ns - (from == start.end() ? 0 : from->second));
      }
      return sum;
    }
  };
  for (int w = 0; w < options.windows; ++w) {
    const auto t0 = std::chrono::steady_clock::now();
    ThreadTotals program_threads(program_pid()), floor_threads(floor.pid());
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(options.idle_seconds)) {
      std::this_thread::sleep_for(200ms);
      program_threads.sample(program_pid());
      floor_threads.sample(floor.pid());
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    windows.push_back(Window{100.0 * program_threads.ns() / 1e9 / wall, 100.0 * floor_threads.ns() / 1e9 / wall});
  }
  const Idle program = end_idle(program_start, "program");
  const double loop_calls = (read_write_calls(program_pid(), kCaptureLoopThread) - loop_calls_before) / program.wall;
  // Through shared memory the server signals the capture's loop over a shared ring (reads
  // and writes of an event descriptor); over the socket the loop only receives and sends
  // messages, so a run without those calls did not measure what it says.
  if (options.shared_memory) {
    EXPECT_GT(loop_calls, 0.0) << "the capture took its audio over the socket, not through shared memory";
  }
  const Idle floor_idle = end_idle(floor_start_idle, "floor");
  const Proc x_after = ours_named("Xvfb");
  const double sound_seconds = sound_pid > 0 ? (own_ns(sound_pid) - sound_before_ns) / 1e9 : 0;
  const double x_seconds = (x_after.cpu_ticks - x_before.cpu_ticks) / tick;
  std::printf("  (X server: %.3f s of CPU in the same window, %.2f %% of one core; load average %.2f at its start)\n",
              x_seconds, 100.0 * x_seconds / program.wall, load[0]);
  std::printf("  (sound server, audio to its clients %s: %.3f s of CPU in the same window, %.2f %% of one core)\n",
              options.shared_memory ? "through shared memory" : "over the socket", sound_seconds,
              100.0 * sound_seconds / program.wall);
  // The same beside another program that keeps the microphone at a short latency (a call
  // or a browser tab does; here silence played into the sink at 20 ms), measured alike
  // beside the floor.
  Idle beside;
  double beside_own = 0, beside_floor_own = 0, beside_loop_calls = 0;
  std::size_t beside_pauses = 0;
  {
    const std::size_t log_before = log().size();
    testing::Child second({"pacat", "--device=" + std::string(testing::PulseServer::kSink), "--latency-msec=20",
                           "/dev/zero"},
                          desktop_->artifact_dir() / "pacat-second-client.log");
    std::this_thread::sleep_for(std::chrono::seconds(options.settle_seconds));
    const IdleStart program_beside = begin_idle(program_pid());
    const unsigned long long beside_calls_before = read_write_calls(program_pid(), kCaptureLoopThread);
    const IdleStart floor_beside_start = begin_idle(floor.pid());
    std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds * options.windows));
    beside = end_idle(program_beside, "program beside a second client");
    beside_loop_calls = (read_write_calls(program_pid(), kCaptureLoopThread) - beside_calls_before) / beside.wall;
    const Idle floor_beside = end_idle(floor_beside_start, "floor beside a second client");
    beside_own = 100.0 * beside.root_cpu_ns / 1e9 / beside.wall;
    beside_floor_own = 100.0 * floor_beside.root_cpu_ns / 1e9 / floor_beside.wall;
    beside_pauses = count_of(log().substr(std::min(log_before, log().size())), kCapturePaused);
    second.stop();
  }
  floor.stop();
  stop_program();

  const double floor_ms = median(floor_loaded);
  std::printf("\nfloor (GTK 3 + WebKitGTK 4.1, two views in one web process, static page), same run:\n");
  std::printf("  first page loaded: median %.0f ms over %zu starts\n", floor_ms, floor_loaded.size());
  std::printf("  idle: %.3f %% of one core (its own process %.3f %%), %.1f wakes/s (its own process %.1f)\n",
              100.0 * floor_idle.cpu_seconds / floor_idle.wall, 100.0 * floor_idle.root_cpu_seconds / floor_idle.wall,
              floor_idle.wakes, floor_idle.root_wakes);
  std::printf("  RSS %.1f MB, PSS %.1f MB (with its web and network processes)\n\n", floor_idle.memory.rss_kb / 1024.0,
              floor_idle.memory.pss_kb / 1024.0);

  report("start -> tray icon registered (first start)", to_tray.front(), "ms", kTrayTargetMs);
  report("tray -> hotkeys listening (first start)", tray_to_hotkeys.front(), "ms", kHotkeysAfterTrayTargetMs);
  report("start -> dashboard loaded (first start)", to_dashboard.front(), "ms", kDashboardOverFloor * floor_ms);
  if (to_tray.size() > 1) {
    std::vector<double> warm_tray(to_tray.begin() + 1, to_tray.end());
    std::vector<double> warm_dash(to_dashboard.begin() + 1, to_dashboard.end());
    report("start -> tray icon registered (median, later)", median(warm_tray), "ms", kTrayTargetMs);
    report("tray -> hotkeys listening (median, later)",
           median(std::vector<double>(tray_to_hotkeys.begin() + 1, tray_to_hotkeys.end())), "ms",
           kHotkeysAfterTrayTargetMs);
    report("start -> dashboard loaded (median, later)", median(warm_dash), "ms", kDashboardOverFloor * floor_ms);
  }
  report("idle CPU, the program's own process", 100.0 * program.root_cpu_seconds / program.wall, "%",
         kProgramIdleTargetPercent);
  report("idle wakes, the program's own process", program.root_wakes, "/s", kProgramWakesTarget);
  // By the scheduler's own figures, beside the floor's own process in the same window: at
  // most its CPU and 0.03 % of a core (beside a call, 1.5 times its CPU).
  const double own = 100.0 * program.root_cpu_ns / 1e9 / program.wall;
  const double floor_own = 100.0 * floor_idle.root_cpu_ns / 1e9 / floor_idle.wall;
  std::printf("  over all %d windows: the program's own %.4f %% of a core, the floor's own %.4f %% (allowance %.4f %%, "
              "ratio %.2f)\n",
              options.windows, own, floor_own, floor_own + kIdleOverFloorPercent,
              own / (floor_own + kIdleOverFloorPercent));
  std::vector<double> ratios, program_own, floors;
  for (std::size_t w = 0; w < windows.size(); ++w) {
    const Window& win = windows[w];
    std::printf("  window %zu (%d s): the program's own %.4f %% of a core, the floor's own %.4f %%, allowance %.4f %%, "
                "ratio %.2f\n",
                w + 1, options.idle_seconds, win.program_own, win.floor_own, win.allowance(),
                win.program_own / win.allowance());
    ratios.push_back(win.program_own / win.allowance());
    program_own.push_back(win.program_own);
    floors.push_back(win.floor_own);
  }
  std::printf("  (medians of the windows: the program's own %.4f %%, the floor's own %.4f %%; load average %.2f at the "
              "start)\n",
              median(program_own), median(floors), load[0]);
  report("idle CPU (schedstat), own, median window", median(ratios), "x", 1.0);
  report("idle runs (schedstat), the program's own", program.root_runs, "/s", kProgramRunsTarget);
  std::printf("  (the capture loop's thread: %.1f read and write calls a second)\n", loop_calls);
  std::printf("  (the floor's own process: %.4f %% of a core, %.2f runs/s)\n", floor_own, floor_idle.root_runs);
  std::printf("\nidle beside a second client keeping the microphone at 20 ms, over %d s:\n",
              options.idle_seconds * options.windows);
  report("idle runs (schedstat), own, beside a second client", beside.root_runs, "/s", kProgramRunsTarget);
  report("idle wakes, own process, beside a second client", beside.root_wakes, "/s", kProgramWakesBesideTarget);
  const double beside_allowance = kBesideOverFloor * beside_floor_own;
  std::printf("  the program's own %.4f %% of a core, the floor's own %.4f %% (allowance %.4f %%)\n", beside_own,
              beside_floor_own, beside_allowance);
  report("idle CPU (schedstat), own, beside a second client", beside_own / beside_allowance, "x", 1.0);
  std::printf("  (the capture loop's thread: %.1f read and write calls a second; the idle capture paused %zu times)\n",
              beside_loop_calls, beside_pauses);
  report("idle CPU, program and its web processes", 100.0 * program.cpu_seconds / program.wall, "%",
         kIdleTargetPercent);
  report("RSS, program + web + network (vs floor)", program.memory.rss_kb / 1024.0, "MB",
         floor_idle.memory.rss_kb / 1024.0);
  report("PSS, program + web + network (vs floor + 30 MB)", program.memory.pss_kb / 1024.0, "MB",
         floor_idle.memory.pss_kb / 1024.0 + kPssOverFloorMb);
}

// A long polish as a person meets it: dictations into the editor whose rewrite answers
// with --delta-ms (2) between one-character pieces, 2,000 of them or 2, alternating over
// --polish-rounds=N (3) rounds. The CPU of the program and of its web process over each
// dictation, from the press until the island has hidden again; the medians' difference
// over the 1,998 pieces more is what one piece costs. A third dictation of each round gets
// its 2,000 pieces at once: what they cost beyond the short polish is the pieces' own work,
// without the frames of the island that a stream spread over seconds draws. A fourth
// spreads 2 pieces over as long as the long polish took in that round: what the 2,000 cost
// beyond it is the pieces' own work with the growing text, without the frames that the
// island's turning spinner draws for as long as any polish lasts.
TEST_F(ShellBench, LongPolishCostsLittlePerPiece) {
  auto deltas = std::make_shared<std::atomic<int>>(kShortPolishDeltas);
  auto gap_ms = std::make_shared<std::atomic<int>>(options.delta_ms);
  speech_ = std::make_unique<testing::SpeechServer>(testing::SpeechServer::Script{}.on_rewrite(
      [deltas, gap_ms](const testing::RecordedRequest&) {
        const std::vector<std::string> pieces = {"今", "天", "好", "，", "a", "\""};
        const std::chrono::milliseconds gap(gap_ms->load());
        testing::Reply r = testing::Reply::streaming_head(200, "text/event-stream");
        for (int i = 0; i < deltas->load(); ++i) {
          util::json::Value line = util::json::Value::object();
          line.set("type", "delta");
          line.set("text", pieces[static_cast<std::size_t>(i) % pieces.size()]);
          r.then("data: " + util::json::write(line) + "\n\n", gap);
        }
        r.then("data: {\"type\":\"done\"}\n\n", gap);
        return r;
      }));
  write_settings();
  ASSERT_TRUE(open_editor());
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for_log("Hotkey listener started")) << log();
  ASSERT_TRUE(wait_for_pages()) << "the program's pages did not load";
  ASSERT_TRUE(focus_editor());
  const fs::path wav = make_speech("Quilnex types what you say");
  ASSERT_FALSE(wav.empty());
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  auto occurrences = [&](std::string_view what) { return count_of(log(), what); };
  // CPU seconds of the program's process and of its web processes.
  auto cpu = [&] {
    std::pair<double, double> out;
    for (const Proc& p : tree(program_pid())) {
      if (p.pid == program_pid()) out.first += p.cpu_ticks / tick;
      else if (p.name.rfind("WebKitWebProc", 0) == 0) out.second += p.cpu_ticks / tick;
    }
    return out;
  };
  // The CPU of the program and of its web process, and the dictation's wall time in ms.
  struct Used {
    double program = 0, web = 0, wall_ms = 0;
  };
  auto dictate = [&](int pieces, int gap = options.delta_ms) -> std::optional<Used> {
    deltas->store(pieces);
    gap_ms->store(gap);
    (void)editor().set("entry", "");
    const std::size_t started = occurrences("Recording started successfully");
    const std::size_t put_back = occurrences("Hotkey stop: processed successfully");
    const auto before = cpu();
    const auto began = std::chrono::steady_clock::now();
    keys_->press(testing::e2e::keycode::kRightAlt);
    if (!testing::e2e::wait_until([&] { return occurrences("Recording started successfully") > started; }, 10s)) {
      keys_->release(testing::e2e::keycode::kRightAlt);
      return std::nullopt;
    }
    const bool played = play_speech(wav);
    keys_->release(testing::e2e::keycode::kRightAlt);
    if (!played || !testing::e2e::wait_until([&] { return occurrences("Hotkey stop: processed successfully") > put_back; }, 60s)) {
      return std::nullopt;
    }
    // The island hides 2 s after the paste. Its window is watched, not its accessible tree,
    // whose reading the web process would spend CPU on.
    if (!testing::e2e::wait_until([&] { return !island_shown(); }, 10s)) return std::nullopt;
    const auto after = cpu();
    return Used{after.first - before.first, after.second - before.second,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count()};
  };
  // A first dictation caches the speech session and warms both pages.
  ASSERT_TRUE(dictate(kShortPolishDeltas)) << log();
  std::vector<double> short_program, short_web, long_program, long_web, once_program, once_web, spread_program,
      spread_web;
  for (int round = 1; round <= options.polish_rounds; ++round) {
    auto run = [&](int pieces, int gap, std::vector<double>& program, std::vector<double>& web) -> std::optional<Used> {
      auto used = dictate(pieces, gap);
      if (!used) return std::nullopt;
      program.push_back(used->program * 1000);
      web.push_back(used->web * 1000);
      std::printf("round %d, %4d pieces %4d ms apart: program %7.0f ms, web process %7.0f ms of CPU, %6.0f ms\n", round,
                  pieces, gap, used->program * 1000, used->web * 1000, used->wall_ms);
      return used;
    };
    auto short_polish = run(kShortPolishDeltas, options.delta_ms, short_program, short_web);
    ASSERT_TRUE(short_polish) << "the short dictation did not end: " << log();
    auto long_polish = run(kLongPolishDeltas, options.delta_ms, long_program, long_web);
    ASSERT_TRUE(long_polish) << "the long dictation did not end: " << log();
    ASSERT_TRUE(run(kLongPolishDeltas, 0, once_program, once_web)) << "the dictation at once did not end: " << log();
    // The 2 pieces and the end each wait a gap: together as long as the long polish took more.
    const int spread_gap =
        std::max(options.delta_ms, static_cast<int>((long_polish->wall_ms - short_polish->wall_ms) / (kShortPolishDeltas + 1)));
    ASSERT_TRUE(run(kShortPolishDeltas, spread_gap, spread_program, spread_web))
        << "the spread short dictation did not end: " << log();
  }
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  const double extra = kLongPolishDeltas - kShortPolishDeltas;
  std::printf("\nmedian CPU of one dictation, %d pieces: program %.0f ms, web process %.0f ms; %d pieces: program %.0f ms, "
              "web process %.0f ms (load average %.2f)\n",
              kShortPolishDeltas, median(short_program), median(short_web), kLongPolishDeltas, median(long_program),
              median(long_web), load[0]);
  report("program CPU per piece beyond the short polish", (median(long_program) - median(short_program)) / extra, "ms",
         kProgramPerDeltaTargetMs);
  report("web process CPU per piece beyond the short", (median(long_web) - median(short_web)) / extra, "ms",
         kWebPerDeltaTargetMs);
  report("program CPU per piece, all at once", (median(once_program) - median(short_program)) / extra, "ms",
         kProgramPerDeltaTargetMs);
  report("web process CPU per piece, all at once", (median(once_web) - median(short_web)) / extra, "ms",
         kWebPerDeltaTargetMs);
  std::printf("(beyond 2 pieces spread over as long: the frames the spinner draws while any polish lasts left out)\n");
  report("program CPU per piece beyond 2 as long", (median(long_program) - median(spread_program)) / extra, "ms",
         kProgramPerDeltaTargetMs);
  report("web process CPU per piece beyond 2 as long", (median(long_web) - median(spread_web)) / extra, "ms",
         kWebPerDeltaTargetMs);
  stop_program();
}

}  // namespace
}  // namespace quilnex

int main(int argc, char** argv) {
  // The program's log writes local time; both sides read it as UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* key) -> std::optional<std::string> {
      std::string k = std::string("--") + key + "=";
      if (a.rfind(k, 0) == 0) return a.substr(k.size());
      return std::nullopt;
    };
    if (auto v = value("quilnex")) {
      quilnex::options.quilnex = std::filesystem::absolute(*v).string();
    } else if (auto v = value("idle")) {
      quilnex::options.idle_seconds = std::max(1, std::stoi(*v));
    } else if (auto v = value("windows")) {
      quilnex::options.windows = std::max(1, std::stoi(*v));
    } else if (auto v = value("settle")) {
      quilnex::options.settle_seconds = std::max(0, std::stoi(*v));
    } else if (auto v = value("starts")) {
      quilnex::options.starts = std::max(1, std::stoi(*v));
    } else if (auto v = value("polish-rounds")) {
      quilnex::options.polish_rounds = std::max(1, std::stoi(*v));
    } else if (auto v = value("delta-ms")) {
      quilnex::options.delta_ms = std::max(0, std::stoi(*v));
    } else if (a == "--shared-memory") {
      quilnex::options.shared_memory = true;
    } else {
      std::fprintf(stderr, "usage: %s [--quilnex=PATH] [--idle=SECONDS] [--windows=N] [--settle=SECONDS] [--starts=N] [--shared-memory] [--polish-rounds=N] [--delta-ms=MS]\n", argv[0]);
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
