// Many dictations in a row, as a person dictating all day: each one held, spoken, released
// and pasted, in order; the program's open files, threads and memory stay where they were
// after the first few; its log holds no error.
//
// QUILNEX_SOAK_ROUNDS sets the number of dictations (a few in the normal run; 300 by
// hand). QUILNEX_SOAK_FIGURES names a file that receives the measured figures as
// "name value" lines (tests/e2e/measure reads it); QUILNEX_SOAK_PROGRAM runs another build
// of the program (the release one) in place of this build's.
#include "e2e/e2e.h"
#include "support/temp_dir.h"
#include "util/json.h"

// Xlib last: its macros (Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include "support/test_paths.h"

namespace quilnex::testing::e2e {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int rounds_wanted() {
  const char* v = std::getenv("QUILNEX_SOAK_ROUNDS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 12;
}

// What the servers and the keyboard saw of one dictation, on this process's steady clock.
struct RoundTimes {
  std::optional<Clock::time_point> press;          // the trigger key's press was sent
  std::optional<Clock::time_point> island;         // the island's window was first seen on the screen after it
  std::optional<Clock::time_point> release;        // the trigger key's release reached the X server
  std::optional<Clock::time_point> first_chunk;    // the first audio_chunk message arrived
  std::optional<Clock::time_point> last_chunk;     // the last one
  std::optional<Clock::time_point> audio_end;      // the "stop" message arrived
  std::optional<Clock::time_point> recognised;     // the recognition's "done" was sent
  std::optional<Clock::time_point> rewrite_asked;  // the rewrite request arrived
  std::optional<Clock::time_point> rewrite_done;   // the rewrite's last line ("done") is written
  std::optional<Clock::time_point> chord;          // the paste chord's Control press reached the X server
  std::vector<Clock::time_point> clipboard_taken;  // each change of the CLIPBOARD selection's owner
  std::optional<Clock::time_point> processed;      // the program's log line of the text's end of processing
  std::optional<Clock::time_point> paste_began;    // its log line of the paste's first look at the target
  int recognitions = 0;                            // recognition sessions opened
};

// The rounds' times, marked from the server threads, the key watcher and the test.
class Timeline {
 public:
  void begin(int round) {
    std::lock_guard lock(mutex_);
    current_ = round;
    rounds_[round];
  }
  int current() const {
    std::lock_guard lock(mutex_);
    return current_;
  }
  // The text every recognition of the current round answers.
  static std::string sentence(int round) { return "连续听写第" + std::to_string(round) + "句"; }
  void mark(std::optional<Clock::time_point> RoundTimes::*field, bool first_only = false) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    auto& slot = rounds_[current_].*field;
    if (!first_only || !slot) slot = now;
  }
  void mark_clipboard() {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    rounds_[current_].clipboard_taken.push_back(now);
  }
  void set(std::optional<Clock::time_point> RoundTimes::*field, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    rounds_[current_].*field = at;
  }
  void count_recognition() {
    std::lock_guard lock(mutex_);
    ++rounds_[current_].recognitions;
  }
  std::map<int, RoundTimes> rounds() const {
    std::lock_guard lock(mutex_);
    return rounds_;
  }

 private:
  mutable std::mutex mutex_;
  int current_ = 0;
  std::map<int, RoundTimes> rounds_;
};

std::string message_type(std::string_view message) {
  auto v = util::json::parse(message);
  if (!v || !v->is_object()) return {};
  const util::json::Value* t = v->find("type");
  return t && t->is_string() ? t->as_string() : std::string();
}

// The recognition conversation seen through: each message the client sends and each the
// server answers is timed before it is passed on.
class TimedPeer : public WsPeer {
 public:
  TimedPeer(WsPeer& inner, Timeline& times) : inner_(inner), times_(times) {}
  std::optional<std::string> read(std::chrono::milliseconds timeout) override {
    auto message = inner_.read(timeout);
    if (message) {
      const std::string type = message_type(*message);
      if (type == "audio_chunk") {
        times_.mark(&RoundTimes::first_chunk, true);
        times_.mark(&RoundTimes::last_chunk);
      } else if (type == "stop") {
        times_.mark(&RoundTimes::audio_end);
      }
    }
    return message;
  }
  bool last_was_binary() const override { return inner_.last_was_binary(); }
  void send_text(std::string_view text) override {
    inner_.send_text(text);
    if (message_type(text) == "done") times_.mark(&RoundTimes::recognised);
  }
  void send_binary(std::string_view bytes) override { inner_.send_binary(bytes); }
  void close() override { inner_.close(); }
  void drop() override { inner_.drop(); }
  void hold() override { inner_.hold(); }
  void send_raw(std::string_view bytes) override { inner_.send_raw(bytes); }

 private:
  WsPeer& inner_;
  Timeline& times_;
};

// A speech server that recognises every recording of round n as Timeline::sentence(n),
// polishes as the default one does, and times both conversations.
SpeechServer::Script timed_script(Timeline& times) {
  SpeechServer::Script script;
  script.on_recognition([&times](const RecordedRequest&, WsPeer& peer) {
    times.count_recognition();
    const std::string sentence = Timeline::sentence(times.current());
    TimedPeer timed(peer, times);
    SpeechServer::recognise(timed, sentence);
  });
  script.on_rewrite([&times](const RecordedRequest& r) {
    times.mark(&RoundTimes::rewrite_asked);
    std::string text;
    if (auto body = util::json::parse(r.body); body && body->is_object()) {
      if (const util::json::Value* t = body->find("text"); t && t->is_string()) text = t->as_string();
    }
    Reply reply = SpeechServer::sse({SpeechServer::polish(text)});
    reply.pieces.back().before = [&times] { times.mark(&RoundTimes::rewrite_done); };
    return reply;
  });
  return script;
}

// Watches the X server's raw key presses (XInput 2) from a connection of its own and calls
// `on_control` when left Control goes down: the start of a paste chord; and calls
// `on_clipboard` at each change of the CLIPBOARD selection's owner (XFixes).
class ChordWatcher {
 public:
  ChordWatcher(std::function<void()> on_control, std::function<void()> on_clipboard)
      : on_control_(std::move(on_control)), on_clipboard_(std::move(on_clipboard)) {
    if (pipe(wake_) != 0) return;
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    ok_ = started.get();
  }
  ~ChordWatcher() {
    if (thread_.joinable()) {
      (void)!write(wake_[1], "x", 1);
      thread_.join();
    }
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }
  bool ok() const { return ok_; }

 private:
  static constexpr int kLeftControl = 37;  // the X keycode of Control_L on Xvfb's layout

  void run(std::promise<bool>& ready) {
    Display* d = XOpenDisplay(nullptr);
    int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
    if (!d || !XQueryExtension(d, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(d, &major, &minor) != Success) {
      if (d) XCloseDisplay(d);
      ready.set_value(false);
      return;
    }
    int fixes_event = 0, fixes_error = 0;
    if (!XFixesQueryExtension(d, &fixes_event, &fixes_error)) {
      XCloseDisplay(d);
      ready.set_value(false);
      return;
    }
    XFixesSelectSelectionInput(d, DefaultRootWindow(d), XInternAtom(d, "CLIPBOARD", False),
                               XFixesSetSelectionOwnerNotifyMask);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    XSync(d, False);
    ready.set_value(true);
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == fixes_event + XFixesSelectionNotify) on_clipboard_();
        if (e.xcookie.type == GenericEvent && e.xcookie.extension == opcode && XGetEventData(d, &e.xcookie)) {
          const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
          if (e.xcookie.evtype == XI_RawKeyPress && raw->detail == kLeftControl) on_control_();
          XFreeEventData(d, &e.xcookie);
        }
      }
      if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
    }
    XCloseDisplay(d);
  }

  std::function<void()> on_control_;
  std::function<void()> on_clipboard_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  bool ok_ = false;
};

// The program's use of the system: from /proc, and from the allocator (the heap probe
// preloaded into it).
struct Usage {
  long fds = 0;
  long threads = 0;
  // The threads by name, as "name ×count" in name order.
  std::string thread_names;
  long rss_kib = 0;
  // The resident part of the allocator's arenas (the main heap and each thread arena's
  // mapping), and the rest of the resident size.
  long arenas_kib = 0;
  long outside_arenas_kib = 0;
  // The blocks the program holds from the allocator, counted as they are handed out and
  // given back: those under 128 KiB and the larger ones; and the allocator's own account
  // of its arenas, in use and free.
  long heap_small_kib = 0;
  long heap_large_kib = 0;
  long heap_in_use_kib = 0;
  long heap_free_kib = 0;
};

// The resident kiB of the allocator's arenas and of the rest, from /proc/PID/smaps. The
// arenas are the main arena's "[heap]" and glibc's thread arenas: anonymous read-write
// mappings aligned to their 64 MiB reservation.
struct Resident {
  long arenas_kib = 0;
  long outside_kib = 0;
};
std::optional<Resident> resident_of(pid_t pid) {
  constexpr unsigned long kThreadArenaAlign = 64ul << 20;
  std::ifstream smaps(fs::path("/proc") / std::to_string(pid) / "smaps");
  if (!smaps) return std::nullopt;
  std::string line;
  bool arena = false;
  Resident r;
  while (std::getline(smaps, line)) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    int name_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &lo, &hi, perms, &name_at) == 3 && name_at > 0) {
      const std::string name = line.substr(static_cast<std::size_t>(name_at));
      arena = name == "[heap]" || (name.empty() && perms[0] == 'r' && perms[1] == 'w' && lo % kThreadArenaAlign == 0);
    } else if (line.rfind("Rss:", 0) == 0) {
      (arena ? r.arenas_kib : r.outside_kib) += std::atol(line.c_str() + 4);
    }
  }
  if (r.arenas_kib + r.outside_kib == 0) return std::nullopt;
  return r;
}

// Asks the heap probe in the program (tests/apps/heap_probe.cpp) on its socket; sets the
// heap fields of `u`. The probe closes the connection once it has answered, so its socket
// is gone from the program's open files when this returns.
bool read_heap(const fs::path& socket_path, Usage& u) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    while (poll(&p, 1, 5000) > 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  long long small = 0, large = 0;
  unsigned long long in_use = 0, free = 0;
  if (std::sscanf(answer.c_str(), "small %lld large %lld in_use %llu free %llu", &small, &large, &in_use, &free) != 4) {
    return false;
  }
  u.heap_small_kib = static_cast<long>(small / 1024);
  u.heap_large_kib = static_cast<long>(large / 1024);
  u.heap_in_use_kib = static_cast<long>(in_use / 1024);
  u.heap_free_kib = static_cast<long>(free / 1024);
  return true;
}

std::optional<Usage> usage_of(pid_t pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  Usage u;
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++u.fds;
  if (ec) return std::nullopt;
  std::ifstream status(proc / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atol(line.c_str() + 8);
  }
  if (u.rss_kib == 0 || u.threads == 0) return std::nullopt;
  std::map<std::string, int> names;
  for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name)) ++names[name];
  }
  for (const auto& [name, count] : names) {
    if (!u.thread_names.empty()) u.thread_names += ", ";
    u.thread_names += name + " ×" + std::to_string(count);
  }
  const std::optional<Resident> r = resident_of(pid);
  if (!r) return std::nullopt;
  u.arenas_kib = r->arenas_kib;
  u.outside_arenas_kib = r->outside_kib;
  return u;
}

// The log file read as it grows: what was written since the last mark.
class LogFollower {
 public:
  explicit LogFollower(fs::path path) : path_(std::move(path)) {}
  void mark() {
    read_more();
    since_.clear();
  }
  bool wait_for(const std::string& part, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
          read_more();
          return since_.find(part) != std::string::npos;
        },
        limit);
  }
  const std::string& since() const { return since_; }

 private:
  void read_more() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += more.size();
    since_ += more;
  }
  fs::path path_;
  std::uintmax_t offset_ = 0;
  std::string since_;
};

// How far the program's small blocks may grow between the warmed-up samples and the last
// ones: a little for what settles, and this much per dictation between them.
constexpr double kSmallSettleKib = 32;
constexpr double kSmallPerDictationKib = 0.5;
// How far its large blocks, and its memory outside the allocator's arenas, may grow.
constexpr double kMemoryAllowanceKib = 4096;

// The paste's fixed wait between placing the text on the clipboard and the chord.
constexpr double kPasteWaitMs = 50;

// The time of the first log line holding `part`, as the system clock's time since the epoch.
std::optional<std::chrono::system_clock::duration> logged_at(const std::string& log, const std::string& part) {
  const std::size_t at = log.find(part);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t begin = log.rfind("\n[", at);
  const std::size_t from = begin == std::string::npos ? (log.starts_with("[") ? 1 : std::string::npos) : begin + 2;
  if (from == std::string::npos) return std::nullopt;
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(log.c_str() + from, "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);  // the log writes local time
  return std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t) +
                                                                         std::chrono::milliseconds(ms));
}

double ms_between(const std::optional<Clock::time_point>& from, const std::optional<Clock::time_point>& to) {
  return std::chrono::duration<double, std::milli>(*to - *from).count();
}

struct Spread {
  double median = 0, p90 = 0, max = 0;
  std::size_t n = 0;
};

Spread spread(std::vector<double> v) {
  Spread s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.p90 = v[std::min(v.size() - 1, static_cast<std::size_t>(0.9 * static_cast<double>(v.size())))];
  s.max = v.back();
  return s;
}

double median_of(std::vector<long> v) {
  std::vector<double> d(v.begin(), v.end());
  return spread(std::move(d)).median;
}

class EndToEndSoak : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (HasFatalFailure()) return;
    // The timed server replaces the harness's default one before anything reads its address.
    speech_->http().stop();
    speech_ = std::make_unique<SpeechServer>(timed_script(times_));
    if (const char* program = std::getenv("QUILNEX_SOAK_PROGRAM")) executable_ = program;
  }
  Timeline times_;
};

TEST_F(EndToEndSoak, DictationsInARowArePastedInOrderWithFlatFilesThreadsAndMemory) {
  const int rounds = rounds_wanted();
  // The first rounds fill caches, pools and the speech session; the flat part starts after.
  const int warm_up = std::max(3, rounds / 10);
  ASSERT_GT(rounds, warm_up) << "QUILNEX_SOAK_ROUNDS must exceed the " << warm_up << " warm-up rounds";

  write_settings();
  ASSERT_TRUE(open_editor());
  ASSERT_TRUE(editor().set("entry", ""));
  // The program runs with the heap probe preloaded, listening in a folder of this test.
  const TempDir probe_dir;
  const fs::path heap_socket = probe_dir.path() / "heap";
  {
    const char* preload = std::getenv("LD_PRELOAD");
    const std::string before = preload ? preload : "";
    setenv("LD_PRELOAD", (before.empty() ? std::string() : before + ":").append(quilnex::testing::paths::heap_probe()).c_str(), 1);
    setenv("QUILNEX_HEAP_PROBE", heap_socket.c_str(), 1);
    const bool started = start();
    unsetenv("QUILNEX_HEAP_PROBE");
    if (preload) setenv("LD_PRELOAD", before.c_str(), 1);
    else unsetenv("LD_PRELOAD");
    ASSERT_TRUE(started);
  }
  ASSERT_TRUE(wait_for_log("Hotkey listener started")) << log();
  // The windows are up before the editor takes the focus: a dashboard shown later would
  // take it, and a press with the program's own window in front records nothing.
  ASSERT_TRUE(wait_for_pages()) << "the program's pages did not load";
  ASSERT_TRUE(focus_editor());
  const fs::path wav = make_speech("Quilnex types what you say");
  ASSERT_FALSE(wav.empty());
  ChordWatcher chords([this] { times_.mark(&RoundTimes::chord, true); }, [this] { times_.mark_clipboard(); });
  // The log's times (the system clock, to the millisecond) on this process's steady clock.
  const auto system_minus_steady = std::chrono::system_clock::now().time_since_epoch() -
                                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       Clock::now().time_since_epoch());
  ASSERT_TRUE(chords.ok());

  LogFollower follow(log_path());
  std::vector<std::string> pasted;
  std::vector<Usage> usage;
  const bool figures_wanted = std::getenv("QUILNEX_SOAK_FIGURES") != nullptr;
  const auto soak_start = Clock::now();
  for (int n = 1; n <= rounds; ++n) {
    SCOPED_TRACE("dictation " + std::to_string(n));
    times_.begin(n);
    follow.mark();
    // For the figures, each press comes once the last dictation's island has hidden (2 s
    // after its paste), so that the island is seen coming; the normal run does not wait.
    const bool island_hidden = !figures_wanted || wait_until([&] { return !island_shown(); }, 5s);
    times_.mark(&RoundTimes::press);
    keys_->press(keycode::kRightAlt);
    if (figures_wanted && island_hidden) {
      // The island as the X server has it, looked at every 2 ms (each look a few round trips).
      const auto island_by = Clock::now() + 5s;
      while (!island_shown() && Clock::now() < island_by) std::this_thread::sleep_for(2ms);
      if (island_shown()) times_.mark(&RoundTimes::island);
    }
    ASSERT_TRUE(follow.wait_for("Capture started", 10s)) << follow.since();
    ASSERT_TRUE(play_speech(wav));
    keys_->release(keycode::kRightAlt);
    times_.mark(&RoundTimes::release);

    const std::string expected = SpeechServer::polish(Timeline::sentence(n));
    std::optional<std::string> entry;
    ASSERT_TRUE(wait_until(
        [&] {
          entry = editor().get("entry");
          return entry && !entry->empty();
        },
        20s))
        << follow.since();
    // The paste is one whole text: wait a moment in case it is still arriving, then compare.
    ASSERT_TRUE(follow.wait_for("Hotkey stop: processed successfully", 10s)) << follow.since();
    entry = editor().get("entry");
    ASSERT_EQ(entry, expected) << follow.since();
    pasted.push_back(*entry);
    const auto steady = [&](std::chrono::system_clock::duration at) {
      return Clock::time_point(std::chrono::duration_cast<Clock::duration>(at - system_minus_steady));
    };
    if (auto at = logged_at(follow.since(), "处理完成 → 注入文本到目标窗口")) times_.set(&RoundTimes::processed, steady(*at));
    // The paste's first line: the target in front already, brought back, or none saved.
    for (const char* first : {"Target window is already foreground", "Restoring foreground window",
                              "No saved foreground window to restore"}) {
      if (auto at = logged_at(follow.since(), first)) times_.set(&RoundTimes::paste_began, steady(*at));
    }

    auto u = usage_of(program_pid());
    ASSERT_TRUE(u) << "the program is gone: " << follow.since();
    ASSERT_TRUE(read_heap(heap_socket, *u)) << "the heap probe in the program did not answer";
    usage.push_back(*u);
    ASSERT_TRUE(editor().set("entry", ""));
  }
  const double soak_s = std::chrono::duration<double>(Clock::now() - soak_start).count();
  EXPECT_TRUE(running());

  // Every dictation is in the history, in the order spoken, as far as the history keeps
  // them: its newest 100 rows.
  constexpr std::size_t kHistoryRows = 100;
  const std::vector<std::string> kept(pasted.end() - static_cast<long>(std::min(pasted.size(), kHistoryRows)),
                                      pasted.end());
  EXPECT_EQ(history(), kept);

  // No error in the whole log; warnings are reported with the figures.
  const std::string whole = log();
  std::vector<std::string> errors;
  long warnings = 0;
  {
    std::istringstream lines(whole);
    std::string line;
    static const std::regex level(R"(^\[\S+ \S+ (ERROR|WARN) )");
    std::smatch m;
    while (std::getline(lines, line)) {
      if (!std::regex_search(line, m, level)) continue;
      if (m[1] == "ERROR") errors.push_back(line);
      else ++warnings;
    }
  }
  EXPECT_TRUE(errors.empty()) << errors.size() << " error lines, the first: " << errors.front();

  // Flat after the warm-up: the median of the last third of the samples against the median
  // of the first third. Files and threads may not grow at all beyond a transient one or two
  // (a connection or a timer thread alive at the sample); memory may settle by a little.
  const std::vector<Usage> after(usage.begin() + warm_up, usage.end());
  const std::size_t third = std::max<std::size_t>(1, after.size() / 3);
  auto first_last = [&](long Usage::*field) {
    std::vector<long> head, tail;
    for (std::size_t i = 0; i < third; ++i) head.push_back(after[i].*field);
    for (std::size_t i = after.size() - third; i < after.size(); ++i) tail.push_back(after[i].*field);
    return std::pair{median_of(head), median_of(tail)};
  };
  auto [fds0, fds1] = first_last(&Usage::fds);
  // Threads are compared by the fewest of each third: a sample that falls on a busy
  // moment (a dictation's own threads still ending) counts several more, while a leak
  // raises the fewest too.
  auto fewest = [&](std::size_t from, std::size_t to) {
    return *std::min_element(after.begin() + static_cast<long>(from), after.begin() + static_cast<long>(to),
                             [](const Usage& a, const Usage& b) { return a.threads < b.threads; });
  };
  const Usage& thr_head = fewest(0, third);
  const Usage& thr_tail = fewest(after.size() - third, after.size());
  const long thr0 = thr_head.threads, thr1 = thr_tail.threads;
  EXPECT_LE(fds1 - fds0, 1) << "open files grew from " << fds0 << " to " << fds1;
  EXPECT_LE(thr1 - thr0, 1) << "threads grew from " << thr0 << " (" << thr_head.thread_names << ") to " << thr1 << " ("
                            << thr_tail.thread_names << ")";
  // Memory. The resident size of the allocator's arenas is no measure of a leak: each
  // thread that allocates is given an arena, each dictation's work runs on threads started
  // for it, and an arena keeps the pages that work touched in it. The arenas fill so, one
  // after another, up to a bound (sooner where a loaded machine makes more of those threads
  // overlap), and then stay. What the program holds from the allocator is compared
  // instead, in two parts:
  // - blocks under 128 KiB, by their growth per dictation (the median of the slopes between
  //   every two samples, which a single release or jump of a cache barely moves) times the
  //   dictations between the two thirds: they are flat within a few KiB, after settling by
  //   up to a few KiB a dictation over the first dozen, so over 60 dictations a leak of 3 KiB
  //   a dictation fails, and over the normal run's dozen one of about 6 KiB;
  // - the larger blocks, the recordings' buffers: their size follows the recording in hand
  //   and the longest one so far (a loaded machine makes some recordings longer), so they
  //   may grow by a recording's worth or two.
  // The rest of the resident size (stacks, mapped blocks, libraries' pages) may settle by a
  // little too.
  std::vector<double> slopes;
  for (std::size_t i = 0; i < after.size(); ++i) {
    for (std::size_t j = i + 1; j < after.size(); ++j) {
      slopes.push_back(static_cast<double>(after[j].heap_small_kib - after[i].heap_small_kib) /
                       static_cast<double>(j - i));
    }
  }
  const double small_per_dictation = spread(slopes).median;
  auto [large0, large1] = first_last(&Usage::heap_large_kib);
  auto [out0, out1] = first_last(&Usage::outside_arenas_kib);
  const double dictations_between = static_cast<double>(after.size() - third);
  EXPECT_LE(small_per_dictation * dictations_between, kSmallSettleKib + kSmallPerDictationKib * dictations_between)
      << "the program's small blocks grew by " << small_per_dictation << " KiB a dictation over "
      << after.size() << " dictations";
  EXPECT_LE(large1 - large0, kMemoryAllowanceKib)
      << "the program's large blocks grew from " << large0 << " KiB to " << large1 << " KiB";
  EXPECT_LE(out1 - out0, kMemoryAllowanceKib)
      << "memory outside the allocator's arenas grew from " << out0 << " KiB to " << out1 << " KiB";

  // The timings of the streamed dictations (the first records in one shot: no speech session
  // is cached before it). Nothing is asserted on them: tests/e2e/measure compares them with
  // their targets.
  std::vector<double> to_last_chunk, to_audio_end, stop_to_rewrite, rewrite_to_chord, server, whole_path, overhead;
  // The step from the rewrite's end to the chord, split: to the end of processing (the
  // program's log, to the millisecond), to our text on the clipboard, to the chord (which
  // includes the fixed wait before it). The second part split again at the paste's first
  // log line: before it the island and the target's checks, after it the target's program and
  // the clipboard's backup and write.
  std::vector<double> rewrite_to_processed, processed_to_clipboard, clipboard_to_chord;
  std::vector<double> processed_to_paste_began, paste_began_to_clipboard;
  // Every dictation's press to its island on the screen (the first one's too: a person
  // meets it).
  std::vector<double> press_to_island;
  for (const auto& [n, t] : times_.rounds()) {
    if (t.press && t.island) press_to_island.push_back(ms_between(t.press, t.island));
  }
  int streamed = 0;
  for (const auto& [n, t] : times_.rounds()) {
    if (!t.release || !t.first_chunk || !t.audio_end || !t.recognised || !t.rewrite_asked || !t.rewrite_done ||
        !t.chord || *t.first_chunk > *t.release || t.recognitions != 1) {
      continue;
    }
    ++streamed;
    std::cout << "dictation " << n << ": release→audio end " << ms_between(t.release, t.audio_end)
              << " ms, recognised→rewrite asked " << ms_between(t.recognised, t.rewrite_asked)
              << " ms, rewrite done→chord " << ms_between(t.rewrite_done, t.chord) << " ms\n";
    to_last_chunk.push_back(ms_between(t.release, t.last_chunk));
    to_audio_end.push_back(ms_between(t.release, t.audio_end));
    stop_to_rewrite.push_back(ms_between(t.recognised, t.rewrite_asked));
    rewrite_to_chord.push_back(ms_between(t.rewrite_done, t.chord));
    const double own = ms_between(t.audio_end, t.recognised) + ms_between(t.rewrite_asked, t.rewrite_done);
    server.push_back(own);
    whole_path.push_back(ms_between(t.release, t.chord));
    std::optional<Clock::time_point> placed;
    for (Clock::time_point c : t.clipboard_taken) {
      if (c >= *t.rewrite_done && c <= *t.chord) placed = c;
    }
    if (t.processed && placed) {
      rewrite_to_processed.push_back(ms_between(t.rewrite_done, t.processed));
      processed_to_clipboard.push_back(ms_between(t.processed, placed));
      clipboard_to_chord.push_back(ms_between(placed, t.chord));
      if (t.paste_began) {
        processed_to_paste_began.push_back(ms_between(t.processed, t.paste_began));
        paste_began_to_clipboard.push_back(ms_between(t.paste_began, placed));
      }
    }
    overhead.push_back(whole_path.back() - own - kPasteWaitMs);
  }
  EXPECT_GE(streamed, rounds - warm_up) << "dictations that streamed their audio";

  std::ostringstream figures;
  auto line = [&](const char* name, double v) { figures << name << " " << v << "\n"; };
  auto spread_lines = [&](const std::string& name, const std::vector<double>& v) {
    Spread s = spread(v);
    line((name + "_median_ms").c_str(), s.median);
    line((name + "_p90_ms").c_str(), s.p90);
    line((name + "_max_ms").c_str(), s.max);
  };
  line("rounds", rounds);
  line("warm_up_rounds", warm_up);
  line("streamed_rounds", streamed);
  line("soak_seconds", soak_s);
  spread_lines("release_to_last_chunk", to_last_chunk);
  spread_lines("release_to_audio_end", to_audio_end);
  spread_lines("recognised_to_rewrite_request", stop_to_rewrite);
  spread_lines("rewrite_done_to_chord", rewrite_to_chord);
  spread_lines("rewrite_done_to_processed", rewrite_to_processed);
  spread_lines("processed_to_clipboard", processed_to_clipboard);
  spread_lines("clipboard_to_chord", clipboard_to_chord);
  spread_lines("processed_to_paste_began", processed_to_paste_began);
  spread_lines("paste_began_to_clipboard", paste_began_to_clipboard);
  spread_lines("servers", server);
  spread_lines("release_to_chord", whole_path);
  if (!press_to_island.empty()) spread_lines("press_to_island", press_to_island);
  spread_lines("client_overhead", overhead);
  // A use of the system at the first dictation, after the warm-up and at the end.
  auto usage_lines = [&](const std::string& name, long Usage::*field, const std::string& unit = "") {
    auto [after_warm_up, end] = first_last(field);
    line((name + "_first" + unit).c_str(), static_cast<double>(usage.front().*field));
    line((name + "_after_warm_up" + unit).c_str(), after_warm_up);
    line((name + "_end" + unit).c_str(), end);
  };
  usage_lines("fds", &Usage::fds);
  usage_lines("threads", &Usage::threads);
  usage_lines("rss", &Usage::rss_kib, "_kib");
  usage_lines("arenas", &Usage::arenas_kib, "_kib");
  usage_lines("outside_arenas", &Usage::outside_arenas_kib, "_kib");
  usage_lines("heap_small", &Usage::heap_small_kib, "_kib");
  usage_lines("heap_large", &Usage::heap_large_kib, "_kib");
  usage_lines("heap_in_use", &Usage::heap_in_use_kib, "_kib");
  usage_lines("heap_free", &Usage::heap_free_kib, "_kib");
  line("heap_small_per_dictation_kib", small_per_dictation);
  line("log_warnings", warnings);
  line("log_errors", static_cast<double>(errors.size()));
  std::cout << "soak figures:\n" << figures.str();
  std::cout << "per dictation (fds threads rss_kib arenas_kib small_kib large_kib heap_in_use_kib):";
  for (const Usage& u : usage) {
    std::cout << " " << u.fds << "/" << u.threads << "/" << u.rss_kib << "/" << u.arenas_kib << "/"
              << u.heap_small_kib << "/" << u.heap_large_kib << "/" << u.heap_in_use_kib;
  }
  std::cout << "\n";
  if (const char* out = std::getenv("QUILNEX_SOAK_FIGURES")) {
    std::ofstream(out) << figures.str();
    // The program's own account of the same runs, beside the figures.
    std::ofstream(std::string(out) + ".log") << whole;
  }
}

}  // namespace
}  // namespace quilnex::testing::e2e
