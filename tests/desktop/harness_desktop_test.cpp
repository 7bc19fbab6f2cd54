// The private desktop itself: an X server with an EWMH window manager, the accessibility
// bus, the GTK test application, and a screenshot of it.
#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace quilnex::testing
