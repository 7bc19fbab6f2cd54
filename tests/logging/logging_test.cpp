#include "support/files.h"
#include "logging/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/fake/data_dir.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/atomic_file.h"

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

TEST(LogPaths, FollowTheDataFolder) {
  testing::TempDir tmp;
  {
    platform::fake::ScopedDataDir scoped{tmp.path() / "quilnex"};
    EXPECT_EQ(log_dir(), tmp.path() / "quilnex" / "logs");
    // The path is answered whether or not the file exists.
    EXPECT_EQ(get_log_path(), (tmp.path() / "quilnex" / "logs" / "quilnex.log").string());
    EXPECT_FALSE(fs::exists(log_dir()));
  }
  {
    platform::fake::ScopedDataDir none{std::nullopt};
    EXPECT_EQ(log_dir(), fs::current_path() / "quilnex" / "logs");
  }
  {
    platform::fake::ScopedDataDir odd{tmp.path() / "bad\xff" / "quilnex"};
    EXPECT_EQ(get_log_path(), (tmp.path() / "bad\uFFFD" / "quilnex" / "logs" / "quilnex.log").string());
  }
}

TEST(OpenLogDir, ReportsALaunchFailure) {
  testing::TempDir tmp;
  platform::fake::ScopedDataDir scoped{tmp.path() / "quilnex"};
  // No desktop handler answers for folders here: the launcher's error comes back.
  setenv("XDG_DATA_DIRS", tmp.path().c_str(), 1);
  setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
  auto r = open_log_dir();
  unsetenv("XDG_DATA_DIRS");
  unsetenv("XDG_DATA_HOME");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace quilnex::logging
