// The log's place follows the data folder; opening it hands it to the desktop's launcher.
#include "app/log_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/fake/data_dir.h"
#include "support/temp_dir.h"

namespace quilnex::app {
namespace {

namespace fs = std::filesystem;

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
}  // namespace quilnex::app
