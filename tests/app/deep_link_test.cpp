#include "app/deep_link.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/atomic_file.h"

namespace quilnex::app {
namespace {

TEST(DesktopEntry, ExecArgumentEscaping) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/usr/bin/quilnex", "/usr/bin/quilnex"},
      {"/home/a b/quilnex", "\"/home/a b/quilnex\""},
      {"/opt/100%/quilnex", "/opt/100%%/quilnex"},
      {"/opt/$HOME/q", "\"/opt/\\\\$HOME/q\""},
      {"/opt/say\"hi\"/q", "\"/opt/say\\\\\"hi\\\\\"/q\""},
      {"/opt/back\\slash/q", "\"/opt/back\\\\\\\\slash/q\""},
  };
  for (const Case& c : cases) {
    auto r = desktop_exec_argument(c.path);
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(*r, c.want) << c.path;
  }
  EXPECT_FALSE(desktop_exec_argument("/opt/a\nExec=evil").ok());
  EXPECT_FALSE(desktop_exec_argument("/opt/a\tb").ok());
}

TEST(DesktopEntry, WrittenWithTheSchemeAndThePath) {
  testing::TempDir tmp;
  auto dir = tmp.path() / "applications";
  ASSERT_TRUE(register_url_scheme("/opt/my apps/quilnex", dir, false).ok());
  auto text = util::read_file(dir / kDesktopFileName);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\nExec=\"/opt/my apps/quilnex\" %u\n"), std::string::npos);
  EXPECT_NE(text->find("\nMimeType=x-scheme-handler/quilnex;\n"), std::string::npos);
  EXPECT_TRUE(text->starts_with("[Desktop Entry]\n"));
  EXPECT_FALSE(register_url_scheme("/opt/bad\npath", dir, false).ok());
}

}  // namespace
}  // namespace quilnex::app
