#include "app/deep_link.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "platform/linux/handles.h"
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

// An installed program (<prefix>/bin/quilnex beside <prefix>/share/applications) has its
// menu entry open the scheme and writes none of its own; an entry that starts another
// program, or none, has it write its own.
TEST(DesktopEntry, AnInstalledProgramUsesItsMenuEntry) {
  struct Case {
    const char* name;
    const char* entry;  // the installed entry's text, with @EXEC@ for the program's path; null: none
    bool uses_installed;
  };
  const Case cases[] = {
      {"the program's own entry", "[Desktop Entry]\nType=Application\nName=Quilnex\nExec=@EXEC@ %u\n", true},
      {"another program's entry", "[Desktop Entry]\nType=Application\nName=Quilnex\nExec=/usr/bin/quilnex %u\n", false},
      {"Exec only in another group", "[Desktop Entry]\nName=Quilnex\n[Desktop Action x]\nExec=@EXEC@ %u\n", false},
      {"no installed entry", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const auto prefix = tmp.path() / "prefix";
    std::filesystem::create_directories(prefix / "bin");
    std::filesystem::create_directories(prefix / "share/applications");
    const auto program = prefix / "bin/quilnex";
    ASSERT_TRUE(util::write_file_atomic(program, "#!/bin/sh\n", 0755).ok());
    if (c.entry) {
      std::string text = c.entry;
      if (auto at = text.find("@EXEC@"); at != std::string::npos) text.replace(at, 6, program.string());
      ASSERT_TRUE(util::write_file_atomic(prefix / "share/applications" / kInstalledDesktopFileName, text, 0644).ok());
    }
    EXPECT_EQ(installed_desktop_entry(program).has_value(), c.uses_installed);
    const auto own = tmp.path() / "own-applications";
    ASSERT_TRUE(register_url_scheme(program, own, false).ok());
    EXPECT_EQ(std::filesystem::exists(own / kDesktopFileName), !c.uses_installed);
  }
}

// The written entry is read and launched by GIO, as the desktop does for a quilnex:// link:
// the program receives its own exact path and the link, from any folder.
TEST(DesktopEntry, GioStartsTheProgramFromAnyFolderWithTheLink) {
  testing::TempDir tmp;
  const std::string link = "quilnex://auth-success?access_token=a%20b&x=$HOME";
  const char* folders[] = {
      "plain",
      "a b \"quoted\" $HOME back\\slash =x",
      "100% a b \"quoted\" $HOME back\\slash =x",
  };
  for (const char* name : folders) {
    SCOPED_TRACE(name);
    const auto folder = tmp.path() / name;
    std::filesystem::create_directories(folder);
    const auto program = folder / "quilnex";
    const auto out = tmp.path() / "received.txt";
    std::filesystem::remove(out);
    {
      std::ofstream script(program);
      script << "#!/bin/sh\nprintf '%s\\n%s\\n' \"$0\" \"$1\" > \"$QUILNEX_TEST_OUT\"\n";
    }
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    const auto apps = tmp.path() / "applications";
    auto registered = register_url_scheme(program, apps, false);
    ASSERT_TRUE(registered.ok()) << registered.error();

    const platform::GRef<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename((apps / kDesktopFileName).c_str()));
    ASSERT_TRUE(info) << "GIO does not take the entry";
    ::setenv("QUILNEX_TEST_OUT", out.c_str(), 1);
    GList* uris = g_list_append(nullptr, const_cast<char*>(link.c_str()));
    GPid pid = 0;
    platform::GErrorHolder err;
    const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
        info.get(), uris, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
        [](GDesktopAppInfo*, GPid p, gpointer data) { *static_cast<GPid*>(data) = p; }, &pid, err.out());
    g_list_free(uris);
    ASSERT_TRUE(launched) << (err ? err.message() : "");
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto got = util::read_file(out);
    ASSERT_TRUE(got.ok()) << "the program did not run";
    EXPECT_EQ(*got, program.string() + "\n" + link + "\n");
  }
  ::unsetenv("QUILNEX_TEST_OUT");
}

}  // namespace
}  // namespace quilnex::app
