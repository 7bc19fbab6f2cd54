// The private desktop itself: an X server with an EWMH window manager, the accessibility
// bus, the GTK test application, and a screenshot of it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "desktop/accessible.h"
#include "desktop/session.h"
#include "desktop/text_app.h"

namespace quilnex::testing {
namespace {

TEST(OnDesktopHarness, StartsAPrivateDesktopWithTheTestApplication) {
  DesktopSession& s = DesktopSession::get();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(std::string(getenv("DISPLAY")), s.display());
  EXPECT_EQ(std::string(getenv("XDG_RUNTIME_DIR")), s.runtime_dir().string());

  TextApp app("Harness Editor");
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.set("entry", "你好 harness"));
  EXPECT_EQ(app.get("entry"), "你好 harness");
  ASSERT_TRUE(app.set("view", "line one\nline two"));
  EXPECT_EQ(app.get("view"), "line one\nline two");
  std::filesystem::path shot = s.screenshot("app");
  ASSERT_FALSE(shot.empty());
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
}

// A test may watch a window from a thread of its own while its body reads the same tree:
// the walks take turns, and each sees the whole tree.
TEST(OnDesktopHarness, TheAccessibleTreeIsReadFromSeveralThreadsAtOnce) {
  DesktopSession& s = DesktopSession::get();
  ASSERT_TRUE(s.ok()) << s.error();
  TextApp app("Harness Readers");
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.set("entry", "read me"));
  std::atomic<int> complete{0}, walks{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        const AccessibleTree tree = AccessibleTree::of_process(app.pid());
        ++walks;
        if (tree.shows_text("read me")) ++complete;
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(complete.load(), walks.load());
}

}  // namespace
}  // namespace quilnex::testing
