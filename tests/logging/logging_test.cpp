#include "support/files.h"
#include "logging/logging.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/atomic_file.h"
#include "util/guarded.h"
#include "util/wakeup.h"

namespace quilnex::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using testing::read_all;

// Runs init_logging against a folder with a memory console; restores a quiet logger after.
class LoggingInit : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path dir = tmp.path() / "quilnex" / "logs";
  util::FakeClock clock{sys_days(2025y / 1 / 31) + 14h + 5min + 9s + 42ms};
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* console = open_memstream(&buf, &size);

  void init() { init_logging(LogConfig{.dir = dir, .clock = &clock, .console = console}); }
  std::string console_text() {
    flush();
    return std::string(buf, size);
  }
  ~LoggingInit() override {
    init_logging(LogConfig{.dir = {}, .clock = &util::system_clock(), .console = nullptr});
    std::fclose(console);
    std::free(buf);
  }
};

TEST(LogLine, ExactFormat) {
  // The tests run with TZ=UTC, so local time is UTC here.
  auto when = sys_days(2025y / 1 / 31) + 14h + 5min + 9s + 42ms + 999us;
  EXPECT_EQ(format_log_line(when, Level::Info, "quilnex_lib::history", "Opening history database at /x"),
            "[2025-01-31 14:05:09.042 INFO quilnex_lib::history] Opening history database at /x");
  EXPECT_EQ(format_log_line(sys_days(2025y / 1 / 1), Level::Warn, "ureq", "m"),
            "[2025-01-01 00:00:00.000 WARN ureq] m");
}

TEST(LogLine, OutsideTextStaysOnOneLine) {
  std::string line = format_log_line(system_clock::time_point{}, Level::Error, "quilnex_lib",
                                     "title: a\r\nforged] INFO x\ty\x1b[0m\x7f 中文\u0085next");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("title: a\\r\\nforged] INFO x\\ty\\u{1b}[0m\\u{7f} 中文\\u{85}next"), std::string::npos);
}

TEST(LogFilter, OwnTargetsFromDebugOthersFromInfo) {
  struct Case {
    Level level;
    std::string_view target;
    bool written;
  };
  const Case cases[] = {
      {Level::Debug, "quilnex_lib::hotkey", true},
      {Level::Debug, "quilnex_lib", true},
      {Level::Debug, "quilnex_libx", false},
      {Level::Debug, "quilnex_lib:", false},
      {Level::Debug, "hyper::client", false},
      {Level::Info, "hyper::client", true},
      {Level::Error, "hyper::client", true},
      {Level::Trace, "quilnex_lib::audio", false},
      {Level::Trace, "other", false},
      {Level::Warn, "quilnex_lib::audio::capture", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enabled(c.level, c.target), c.written) << level_name(c.level) << " " << c.target;
  }
}

TEST_F(LoggingInit, WritesStartLinesToBothOutputs) {
  init();
  info("quilnex_lib::history", "n={}", 3);
  debug("quilnex_lib::hotkey", "seen");
  debug("tungstenite", "hidden");
  const std::string expected =
      "[2025-01-31 14:05:09.042 INFO quilnex_lib] ─── Quilnex started ───\n"
      "[2025-01-31 14:05:09.042 INFO quilnex_lib] Log file: " + (dir / "quilnex.log").string() + "\n"
      "[2025-01-31 14:05:09.042 INFO quilnex_lib::history] n=3\n"
      "[2025-01-31 14:05:09.042 DEBUG quilnex_lib::hotkey] seen\n";
  EXPECT_EQ(console_text(), expected);
  EXPECT_EQ(read_all(dir / "quilnex.log"), expected);
}

TEST_F(LoggingInit, RotatesOnlyAboveTheLimit) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  for (Case c : {Case{kRotateAboveBytes, false}, Case{kRotateAboveBytes + 1, true}}) {
    fs::create_directories(dir);
    ASSERT_TRUE(util::write_file_atomic(dir / "quilnex.log.old", "older").ok());
    ASSERT_TRUE(util::write_file_atomic(dir / "quilnex.log", std::string(c.size, 'x')).ok());
    init();
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(dir / "quilnex.log.old"), c.size);
      EXPECT_TRUE(read_all(dir / "quilnex.log").starts_with("[2025-01-31 14:05:09.042 INFO quilnex_lib] ─── Quilnex started ───\n"));
    } else {
      EXPECT_EQ(read_all(dir / "quilnex.log.old"), "older");
      EXPECT_GT(fs::file_size(dir / "quilnex.log"), c.size);
    }
  }
}

TEST_F(LoggingInit, UnusableFolderLeavesTheConsoleAlone) {
  // A folder that cannot be made: its parent is a regular file.
  ASSERT_TRUE(util::write_file_atomic(tmp.path() / "quilnex", "not a folder").ok());
  init();
  warn("quilnex_lib", "still here");
  std::string text = console_text();
  EXPECT_NE(text.find("─── Quilnex started ───"), std::string::npos);
  EXPECT_NE(text.find("WARN quilnex_lib] still here"), std::string::npos);
}

TEST_F(LoggingInit, ALogFileThatIsNoRegularFileIsNotWritten) {
  fs::create_directories(dir);
  testing::Fifo fifo(dir / "quilnex.log");  // opening it to write would wait for a reader
  init();
  warn("quilnex_lib", "still here");
  EXPECT_NE(console_text().find("WARN quilnex_lib] still here"), std::string::npos);
  EXPECT_TRUE(fs::is_fifo(dir / "quilnex.log"));
}

// The log's writer: callers only queue their records; one writer thread formats and writes
// them, in the order of the calls, and a console nobody reads never holds anyone up.
class LogWriter : public LoggingInit {
 protected:
  // Runs `body` on a thread of its own; false when it did not end within 20 s (it is
  // stuck in a write), after `unstick` has let it go.
  static bool ends_in_time(std::function<void()> body, std::function<void()> unstick) {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::thread t([&] {
      body();
      std::lock_guard l(mu);
      ended = true;
      cv.notify_all();
    });
    bool in_time;
    {
      std::unique_lock l(mu);
      in_time = cv.wait_for(l, 20s, [&] { return ended; });
    }
    // Let a stuck body go: `unstick` again and again until it has ended.
    for (bool ended_now = in_time; !ended_now;) {
      unstick();
      std::unique_lock l(mu);
      ended_now = cv.wait_for(l, 100ms, [&] { return ended; });
    }
    t.join();
    return in_time;
  }
};

TEST_F(LogWriter, AFullConsolePipeDropsLinesAndNeverBlocksTheCaller) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Filled to the last byte through a non-blocking description of its own; the logger
  // gets the pipe's usual blocking one, as standard output would be.
  std::string self = "/proc/self/fd/" + std::to_string(fds[1]);
  int filler = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  std::size_t filled = 0;
  while (::write(filler, "f", 1) == 1) ++filled;
  ::close(filler);
  std::FILE* pipe_out = ::fdopen(fds[1], "w");
  ASSERT_NE(pipe_out, nullptr);
  auto drain = [&] {
    std::string got;
    char buf[65536];
    int flags = ::fcntl(fds[0], F_GETFL);
    ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::fcntl(fds[0], F_SETFL, flags);
    return got;
  };
  // A long line too, which a pipe would take only in part.
  const std::string long_text(3 * 65536, 'L');
  bool in_time = ends_in_time(
      [&] {
        init_logging(LogConfig{.dir = dir, .clock = &clock, .console = pipe_out});
        for (int i = 0; i < 300; ++i) info("quilnex_lib::hotkey", "key {}", i);
        info("quilnex_lib", "{}", long_text);
        flush();
      },
      [&] { drain(); });
  EXPECT_TRUE(in_time) << "logging waited for a console nobody reads";

  // Nothing is lost in the file, and it keeps the order of the calls.
  unsetenv("QUILNEX_TEST_FATAL_LOG_DIR");
  std::string file = read_all(dir / "quilnex.log");
  std::size_t at = 0;
  for (int i = 0; i < 300; ++i) {
    at = file.find(fmt::format("INFO quilnex_lib::hotkey] key {}\n", i), at);
    ASSERT_NE(at, std::string::npos) << i;
  }
  EXPECT_NE(file.find(long_text), std::string::npos);

  // Once somebody reads again, lines reach the console again, whole.
  std::string console_bytes = drain();
  EXPECT_GE(console_bytes.size(), filled);
  info("quilnex_lib", "read again");
  flush();
  console_bytes += drain();
  std::string lines = console_bytes.substr(console_bytes.find_first_not_of('f'));
  EXPECT_TRUE(lines.ends_with("INFO quilnex_lib] read again\n")) << lines.substr(lines.size() > 200 ? lines.size() - 200 : 0);
  std::istringstream each(lines);
  for (std::string line; std::getline(each, line);) {
    EXPECT_TRUE(line.starts_with("[2025-01-31 14:05:09.042 ")) << line.substr(0, 80);
  }
  init_logging(LogConfig{.dir = {}, .clock = &util::system_clock(), .console = nullptr});
  std::fclose(pipe_out);
  ::close(fds[0]);
}

// A console stream that records which threads wrote to it.
struct WatchedConsole {
  std::mutex mu;
  std::set<std::thread::id> writers;
  std::string text;
  std::FILE* stream = nullptr;

  WatchedConsole() {
    cookie_io_functions_t io{};
    io.write = [](void* self, const char* data, size_t size) -> ssize_t {
      auto* w = static_cast<WatchedConsole*>(self);
      std::lock_guard l(w->mu);
      w->writers.insert(std::this_thread::get_id());
      w->text.append(data, size);
      return static_cast<ssize_t>(size);
    };
    stream = ::fopencookie(this, "w", io);
  }
  ~WatchedConsole() { std::fclose(stream); }
};

TEST_F(LogWriter, TheCallerOnlyQueuesAndTheLineKeepsTheTimeOfTheCall) {
  WatchedConsole console;
  init_logging(LogConfig{.dir = dir, .clock = &clock, .console = console.stream});
  info("quilnex_lib::hotkey", "first {}", 1);
  clock.advance(1500ms);
  warn("quilnex_lib::hotkey", "second\tline");
  clock.advance(1500ms);
  flush();
  {
    std::lock_guard l(console.mu);
    EXPECT_FALSE(console.writers.count(std::this_thread::get_id())) << "the caller wrote its own line";
    EXPECT_TRUE(console.text.ends_with("[2025-01-31 14:05:09.042 INFO quilnex_lib::hotkey] first 1\n"
                                       "[2025-01-31 14:05:10.542 WARN quilnex_lib::hotkey] second\\tline\n"))
        << console.text;
  }
  EXPECT_TRUE(read_all(dir / "quilnex.log").ends_with("[2025-01-31 14:05:10.542 WARN quilnex_lib::hotkey] second\\tline\n"));
  init_logging(LogConfig{.dir = {}, .clock = &util::system_clock(), .console = nullptr});
}

// A console whose writes wait, once stalled, until it is let go: the writer stays inside
// its batch meanwhile.
struct StalledConsole {
  std::mutex mu;
  std::condition_variable cv;
  bool stalled = false;
  bool inside = false;  // the writer waits in a write now
  std::string text;
  std::FILE* stream = nullptr;

  StalledConsole() {
    cookie_io_functions_t io{};
    io.write = [](void* self, const char* data, size_t size) -> ssize_t {
      auto* c = static_cast<StalledConsole*>(self);
      std::unique_lock l(c->mu);
      c->inside = c->stalled;
      c->cv.notify_all();
      c->cv.wait(l, [&] { return !c->stalled; });
      c->inside = false;
      c->text.append(data, size);
      return static_cast<ssize_t>(size);
    };
    stream = ::fopencookie(this, "w", io);
    std::setvbuf(stream, nullptr, _IONBF, 0);
  }
  ~StalledConsole() { std::fclose(stream); }

  // Stalls the writer on the line of `marker`: it returns once the writer waits in it.
  void stall_on(std::string_view marker) {
    {
      std::lock_guard l(mu);
      stalled = true;
    }
    info("quilnex_lib", "{}", marker);
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return inside; })) << "the writer never wrote";
  }
  void let_go() {
    std::lock_guard l(mu);
    stalled = false;
    cv.notify_all();
  }
};

// Runs `body` on a thread that logs as the keyboard hook's does.
void on_time_critical_thread(const std::function<void()>& body) {
  std::thread([&] {
    set_time_critical_thread();
    body();
  }).join();
}

TEST_F(LogWriter, ATimeCriticalThreadNeverTakesTheQueueLock) {
  init();
  bool in_time;
  {
    // Another thread holds the queue's lock (preempted while it queues a line, say).
    std::unique_lock<std::mutex> held = detail::hold_queue_lock();
    in_time = ends_in_time(
        [] {
          on_time_critical_thread([] {
            for (int i = 0; i < 10; ++i) debug("quilnex_lib::hotkey::win_hook", "LL_RAW: vk={} DOWN", 165 + i);
            write(Level::Info, "quilnex_lib::hotkey", "Right Alt pressed: starting recording (press-to-talk)");
          });
        },
        [&] {
          if (held.owns_lock()) held.unlock();
        });
  }
  EXPECT_TRUE(in_time) << "the time-critical thread waited for the queue's lock";
  std::string text = console_text();
  std::size_t at = 0;
  for (int i = 0; i < 10; ++i) {
    at = text.find(fmt::format("DEBUG quilnex_lib::hotkey::win_hook] LL_RAW: vk={} DOWN\n", 165 + i), at);
    ASSERT_NE(at, std::string::npos) << i << "\n" << text;
  }
  EXPECT_NE(text.find("INFO quilnex_lib::hotkey] Right Alt pressed: starting recording (press-to-talk)\n", at),
            std::string::npos);
}

TEST_F(LogWriter, AFlushWritesTheLineOfAThreadThatStillDefersTheWriterWakeUp) {
  init();
  flush();
  // Bounded: the writer has written the start lines and sleeps.
  for (int i = 0; i < 5000 && !writer_asleep(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(writer_asleep());
  // The hook's thread logs, and ends (or stalls) before it runs its deferred wake-ups.
  std::thread([] {
    set_time_critical_thread();
    util::defer_wakes_on_this_thread();
    info("quilnex_lib::hotkey", "Right Alt pressed: starting recording (press-to-talk)");
  }).join();
  EXPECT_NE(console_text().find("INFO quilnex_lib::hotkey] Right Alt pressed: starting recording (press-to-talk)\n"),
            std::string::npos);
}

// The hook's thread itself flushes (an uncaught exception's terminate handler, a fatal
// error): its line is written before the flush returns, though its wake-ups are deferred.
TEST_F(LogWriter, AFlushOnAThreadThatDefersItsWakeUpsWritesItsLine) {
  init();
  flush();
  for (int i = 0; i < 5000 && !writer_asleep(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(writer_asleep());
  std::string file;
  std::thread([&] {
    set_time_critical_thread();
    util::defer_wakes_on_this_thread();
    error("quilnex_lib::hotkey::win_hook", "The keyboard hook ends: out of memory");
    flush();
    file = read_all(dir / "quilnex.log");
    util::run_deferred_wakes();
  }).join();
  EXPECT_NE(file.find("ERROR quilnex_lib::hotkey::win_hook] The keyboard hook ends: out of memory\n"), std::string::npos)
      << file;
}

TEST_F(LogWriter, LinesOfBothWaysInKeepTheOrderOfTheCalls) {
  StalledConsole stalled;
  init_logging(LogConfig{.dir = dir, .clock = &clock, .console = stalled.stream});
  stalled.stall_on("stalled");
  // One batch for the writer, with lines of both kinds, one after the other.
  for (int i = 0; i < 3; ++i) {
    on_time_critical_thread([&] { info("quilnex_lib::hotkey", "hook {}", i); });
    info("quilnex_lib::hotkey", "dispatcher {}", i);
  }
  stalled.let_go();
  flush();
  std::string file = read_all(dir / "quilnex.log");
  const std::string expected =
      "hotkey] hook 0\n" "hotkey] dispatcher 0\n" "hotkey] hook 1\n" "hotkey] dispatcher 1\n"
      "hotkey] hook 2\n" "hotkey] dispatcher 2\n";
  std::string got;
  std::istringstream each(file.substr(file.find("] stalled\n")));
  for (std::string line; std::getline(each, line);) {
    if (line.find("hotkey] ") != std::string::npos) got += line.substr(line.find("hotkey] ")) + "\n";
  }
  EXPECT_EQ(got, expected);
  init_logging(LogConfig{.dir = {}, .clock = &util::system_clock(), .console = nullptr});
}

TEST_F(LogWriter, AFullRingDropsAndCountsInsteadOfWaiting) {
  StalledConsole stalled;
  init_logging(LogConfig{.dir = dir, .clock = &clock, .console = stalled.stream});
  stalled.stall_on("stalled");
  const std::uint64_t before = dropped_lines();
  // Far more than the ring holds, while the writer cannot take any.
  constexpr int kLines = 5000;
  bool in_time = ends_in_time(
      [] {
        on_time_critical_thread([] {
          for (int i = 0; i < kLines; ++i) debug("quilnex_lib::hotkey::win_hook", "key {}", i);
        });
      },
      [&] { stalled.let_go(); });
  EXPECT_TRUE(in_time) << "a full ring made the caller wait";
  const std::uint64_t dropped = dropped_lines() - before;
  EXPECT_GT(dropped, 0u);
  stalled.let_go();
  flush();
  // The lines kept are the first ones, in order, and the drops are told.
  std::string file = read_all(dir / "quilnex.log");
  std::size_t at = file.find("] stalled\n");
  const std::uint64_t kept = kLines - dropped;
  for (std::uint64_t i = 0; i < kept; ++i) {
    at = file.find(fmt::format("] key {}\n", i), at);
    ASSERT_NE(at, std::string::npos) << i;
  }
  EXPECT_EQ(file.find(fmt::format("] key {}\n", kept), at), std::string::npos);
  EXPECT_NE(file.find(fmt::format("WARN quilnex_lib] {} log lines were dropped: the log could not keep up\n", dropped)),
            std::string::npos);
  init_logging(LogConfig{.dir = {}, .clock = &util::system_clock(), .console = nullptr});
}

// A time-critical thread formats nothing: its numbers and text are kept (the text copied, so
// it may change at once) and the writer formats the record; the line reads as another
// thread's would.
TEST_F(LogWriter, ARecordATimeCriticalThreadKeepsReadsAsAnotherThreads) {
  init();
  on_time_critical_thread([] {
    std::string label = "Right Alt";
    debug("quilnex_lib::hotkey::win_hook", "LL_RAW: vk={} flags=0x{:X} scan=0x{:X} {}", 165u, 0x90u, 0x64u, "DOWN");
    info("quilnex_lib::hotkey", "{} released after {}ms: stopping press-to-talk", label, std::int64_t{612});
    label.assign("Space");
    debug("quilnex_lib::hotkey::win_hook", "LL_SUPPRESS: vk={} {} (fast={}, cb={})", 165u, std::string_view("UP"), false,
          true);
    info("quilnex_lib::hotkey", "{:.2f} {} {}", 1.5, 'c', std::string("line\nbreak"));
  });
  const std::string text = console_text();
  for (const char* line : {"DEBUG quilnex_lib::hotkey::win_hook] LL_RAW: vk=165 flags=0x90 scan=0x64 DOWN\n",
                           "INFO quilnex_lib::hotkey] Right Alt released after 612ms: stopping press-to-talk\n",
                           "DEBUG quilnex_lib::hotkey::win_hook] LL_SUPPRESS: vk=165 UP (fast=false, cb=true)\n",
                           "INFO quilnex_lib::hotkey] 1.50 c line\\nbreak\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(LogWriter, ALongMessageOfATimeCriticalThreadIsCutWhole) {
  init();
  // A cut that would fall inside a three-byte character falls before it.
  const std::string message = std::string(detail::kFixedMessageBytes - 1, 'm') + "中" + std::string(100, 'x');
  on_time_critical_thread([&] {
    warn("quilnex_lib::platform::linux::keyboard", "{}", message);
    write(Level::Warn, "quilnex_lib::platform::linux::keyboard", message);
  });
  std::string text = console_text();
  const std::string cut = "WARN quilnex_lib::platform::linux::keyboard] " +
                          std::string(detail::kFixedMessageBytes - 1, 'm') + "…\n";
  const std::size_t first = text.find(cut);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(cut, first + 1), std::string::npos) << text;
}

TEST_F(LogWriter, AFatalExitWritesEveryQueuedLineFirst) {
  // The dying process is this test program started anew, with a folder of its own: it is
  // told this test's folder through the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("QUILNEX_TEST_FATAL_LOG_DIR", dir.c_str(), 0);  // the dying copy keeps the first one
  EXPECT_DEATH(
      {
        init_logging(LogConfig{.dir = getenv("QUILNEX_TEST_FATAL_LOG_DIR"), .clock = &clock, .console = nullptr});
        for (int i = 0; i < 20000; ++i) info("quilnex_lib", "line {}", i);
        util::fatal("the end");
      },
      "the end");
  unsetenv("QUILNEX_TEST_FATAL_LOG_DIR");
  std::string file = read_all(dir / "quilnex.log");
  EXPECT_TRUE(file.ends_with("INFO quilnex_lib] line 19999\n")) << file.substr(file.size() > 300 ? file.size() - 300 : 0);
}

// A thread that outlives its test (a detached worker of a dropped object) may still be
// reading the clock its test gave the logger when the next test puts its own in place and
// the first clock ends: init_logging returns only once no caller reads the old clock.
TEST(LogClock, ReplacingTheClockWaitsForACallerStillReadingTheOldOne) {
  // Holds the first reader after arm() inside now() until release().
  struct HeldClock : util::Clock {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    mutable bool armed = false, entered = false;
    bool released = false;
    std::chrono::system_clock::time_point now() const override {
      std::unique_lock l(mu);
      if (!armed) return {};
      armed = false;
      entered = true;
      cv.notify_all();
      cv.wait_for(l, 10s, [&] { return released; });
      return {};
    }
    std::chrono::steady_clock::time_point steady_now() const override { return {}; }
  };
  auto held = std::make_unique<HeldClock>();
  init_logging(LogConfig{.dir = {}, .clock = held.get(), .console = nullptr});
  {
    std::lock_guard l(held->mu);
    held->armed = true;
  }
  std::thread late([] { info("quilnex_lib", "a line of a thread that outlived its test"); });
  {
    std::unique_lock l(held->mu);
    ASSERT_TRUE(held->cv.wait_for(l, 10s, [&] { return held->entered; }));
  }
  std::mutex mu;
  std::condition_variable cv;
  bool replaced = false;
  std::thread replace([&] {
    init_logging(LogConfig{.dir = {}, .clock = &util::system_clock(), .console = nullptr});
    std::lock_guard l(mu);
    replaced = true;
    cv.notify_all();
  });
  {
    std::unique_lock l(mu);
    EXPECT_FALSE(cv.wait_for(l, 300ms, [&] { return replaced; })) << "the clock was replaced while still being read";
  }
  {
    std::lock_guard l(held->mu);
    held->released = true;
  }
  held->cv.notify_all();
  late.join();
  replace.join();
  EXPECT_TRUE(replaced);
  held.reset();  // the clock's owner ends: nothing reads it any more
  info("quilnex_lib", "after the clock ended");
  flush();
}

}  // namespace
}  // namespace quilnex::logging
