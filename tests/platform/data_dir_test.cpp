/*
 * Checks where the data folder is placed for given environment variables, and how private folders
 * are created on a real file system. The first test swaps the variables for each row, the second
 * works inside a temporary folder.
 */
#include "support/files.h"
#include "platform/data_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "util/atomic_file.h"

namespace quilnex::platform {
namespace {

using testing::ScopedEnv;

TEST(LinuxDataDir, FollowsXdgConfigHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  };
  // Only an absolute XDG_CONFIG_HOME counts. A relative, empty or unset one gives way to HOME, so
  // "relative/conf" with /home/u leads to /home/u/.config/quilnex.
  const Case cases[] = {
      {"/xdg/conf", "/home/u", "/xdg/conf/quilnex"},
      {"relative/conf", "/home/u", "/home/u/.config/quilnex"},
      {"", "/home/u", "/home/u/.config/quilnex"},
      {nullptr, "/home/u", "/home/u/.config/quilnex"},
  };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto where = linux_data_dir()->location();
    ASSERT_TRUE(where.has_value());
    EXPECT_EQ(where->string(), *c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(PrivateDirs, CreatesMissingFoldersWithMode0700) {
  testing::TempDir tmp;
  auto deep = tmp.path() / "a" / "b" / "c";
  ASSERT_TRUE(util::create_private_dirs(deep).ok());
  for (auto p : {tmp.path() / "a", tmp.path() / "a" / "b", deep}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // st_mode also carries the file type; the mask leaves the nine permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // Existing folders are fine and keep their mode.
  chmod((tmp.path() / "a").c_str(), 0755);
  ASSERT_TRUE(util::create_private_dirs(deep).ok());
  struct stat st;
  ASSERT_EQ(stat((tmp.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ASSERT_TRUE(util::write_file_atomic(tmp.path() / "file", "x").ok());
  // A regular file in the middle of the path cannot be passed through, and the error names that
  // cause.
  auto blocked = util::create_private_dirs(tmp.path() / "file" / "sub");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace quilnex::platform
