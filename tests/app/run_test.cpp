// The whole start-up up to the desktop shell, run in a child process as the program runs
// it, against files a user's data folder can hold. The shell itself is replaced by a step
// that waits for the history database as the shell does, logs "Start-up steps so far are
// done" and ends.
#include "app/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/session.h"
#include "logging/logging.h"
#include "platform/fake/data_dir.h"
#include "settings/settings.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quilnex {
namespace {

namespace fs = std::filesystem;
using ::testing::ExitedWithCode;
using testing::read_all;

// The child's start-up; a start-up that hangs is ended by the alarm and fails the test.
// Without `check_desktop` the desktop session is taken as there (these tests need no X
// server).
[[noreturn]] void start_up(bool check_desktop = false) {
  alarm(60);
  app::StartupDeps deps = app::real_startup_deps();
  if (!check_desktop) deps.check_desktop = []() -> util::Result<void, std::string> { return {}; };
  // As the shell does before it shows anything: it waits for the history database.
  deps.run_shell = [report = deps.report_fatal](app::Started s) {
    if (auto opened = s.history_opened(); !opened) return app::end_start_up(opened.error(), report);
    logging::info("quilnex_lib", "Start-up steps so far are done");
    return 0;
  };
  int code = app::run_startup({"quilnex"}, deps);
  logging::flush();
  _exit(code);  // as the program ends: background threads never meet static destructors
}

class StartUp : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path data = tmp.path() / "quilnex";
  platform::fake::ScopedDataDir scoped{data};
  // Nothing the start-up sends leaves the machine, and no audio server of the user's is
  // asked.
  testing::ScopedEnv analytics{"QUILNEX_ANALYTICS_HOST", "http://127.0.0.1:9"};
  testing::ScopedEnv backend{"QUILNEX_SUPABASE_URL", "http://127.0.0.1:9"};
  std::string pulse_path = "unix:" + (tmp.path() / "no-pulse").string();
  testing::ScopedEnv pulse{"PULSE_SERVER", pulse_path.c_str()};
  // The instance socket lives in the test's own runtime folder.
  std::string runtime = (tmp.path() / "runtime").string();
  testing::ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", runtime.c_str()};

  void SetUp() override { fs::create_directories(data); }
  std::string log() { return read_all(data / "logs" / "quilnex.log"); }
};

TEST_F(StartUp, AConsoleWhoseReaderIsGoneDoesNotEndTheProgram) {
  EXPECT_EXIT(
      {
        int p[2];
        if (pipe(p) != 0) std::abort();
        ::close(p[0]);
        dup2(p[1], STDOUT_FILENO);
        start_up();
      },
      ExitedWithCode(0), "");
  // The log file got every line the console lost.
  EXPECT_NE(log().find("INFO quilnex_lib] Start-up steps so far are done"), std::string::npos);
}

TEST_F(StartUp, AHistoryThatCannotBeOpenedEndsItWithTheFatalText) {
  fs::create_directories(data / "history.db");  // a folder: no database opens there
  EXPECT_EXIT(start_up(), ExitedWithCode(1),
              "Failed to open history database: Failed to open history db: unable to open database file");
  EXPECT_NE(log().find("ERROR quilnex_lib] Failed to open history database: Failed to open history db: "
                       "unable to open database file"),
            std::string::npos);
}

TEST_F(StartUp, ADamagedHistoryIsKeptAsideAndStartUpGoesOn) {
  testing::put(data / "history.db", std::string(4096, 'x'));
  EXPECT_EXIT(start_up(), ExitedWithCode(0), "");
  EXPECT_EQ(read_all(data / "history.db.bad"), std::string(4096, 'x'));
  EXPECT_NE(log().find("WARN quilnex_lib::history] History database " + (data / "history.db").string() +
                       " is damaged (Failed to init history table: file is not a database); kept as " +
                       (data / "history.db.bad").string()),
            std::string::npos);
  EXPECT_NE(log().find("Start-up steps so far are done"), std::string::npos);
}

TEST_F(StartUp, AnUnreadableSettingsFileIsKeptAsideBeforeTheDefaultsAreStored) {
  fs::create_directories(data / "settings.json" / "inner");
  EXPECT_EXIT(start_up(), ExitedWithCode(0), "");
  EXPECT_TRUE(fs::is_directory(data / "settings.json.bad" / "inner"));
  auto stored = settings::settings_from_text(read_all(data / "settings.json"));
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->device_id.has_value());
}

TEST_F(StartUp, AnUnreadableSettingsFileThatCannotBeMovedIsNeverWrittenOver) {
  fs::create_directories(data / "settings.json.bad" / "occupied");
  testing::Fifo fifo(data / "settings.json");
  EXPECT_EXIT(start_up(), ExitedWithCode(0), "");
  EXPECT_TRUE(fs::is_fifo(data / "settings.json"));
  EXPECT_NE(log().find("WARN quilnex_lib] The new device id is not saved"), std::string::npos);
  EXPECT_NE(log().find("Start-up steps so far are done"), std::string::npos);
}

TEST_F(StartUp, WithoutAnXServerItEndsNamingDisplay) {
  testing::ScopedEnv display{"DISPLAY", nullptr};
  testing::ScopedEnv wayland{"WAYLAND_DISPLAY", "wayland-0"};
  EXPECT_EXIT(start_up(true), ExitedWithCode(1),
              "Cannot open the X display \\(DISPLAY=unset\\): Quilnex needs an X11 session");
  const std::string text = log();
  EXPECT_NE(text.find("WARN quilnex_lib::platform::x11] Wayland session: Quilnex sees and types into X11 (XWayland) "
                      "windows only"),
            std::string::npos);
  EXPECT_NE(text.find("ERROR quilnex_lib] Cannot open the X display (DISPLAY=unset)"), std::string::npos);
  // Nothing after the check ran: no settings were written.
  EXPECT_FALSE(fs::exists(data / "settings.json"));
}

// On a real X server, a Wayland session only warns.
class OnDesktopStartUp : public StartUp {};

TEST_F(OnDesktopStartUp, AWaylandSessionWithAnXServerWarnsAndGoesOn) {
  auto& session = testing::DesktopSession::get();
  ASSERT_TRUE(session.ok()) << session.error();
  testing::ScopedEnv type{"XDG_SESSION_TYPE", "wayland"};
  EXPECT_EXIT(start_up(true), ExitedWithCode(0), "");
  const std::string text = log();
  EXPECT_NE(text.find("WARN quilnex_lib::platform::x11] Wayland session"), std::string::npos);
  EXPECT_NE(text.find("Start-up steps so far are done"), std::string::npos);
}

}  // namespace
}  // namespace quilnex
