// Which sessions name an input method for GTK, and whether what they name is there (the
// others get GTK's simple context).
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "desktop/session.h"
#include "platform/linux/input_method.h"
#include "platform/linux/x11.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

namespace quilnex::platform::gtk {
namespace {

TEST(InputMethodNamed, Table) {
  struct Case {
    const char* gtk_im_module;  // nullptr: unset
    const char* xmodifiers;
    bool named;
  };
  const Case cases[] = {
      {nullptr, nullptr, false},
      {"", "", false},
      {nullptr, "@im=none", false},
      {nullptr, "@im=", false},
      {nullptr, "@im= ", false},
      {nullptr, "garbage", false},
      {nullptr, "@im=fcitx", true},
      {nullptr, "@im=ibus", true},
      {nullptr, "@im=SCIM@other=x", true},
      {nullptr, "@other=x@im=none", false},
      {"ibus", nullptr, true},
      {"fcitx", "@im=none", true},
      {"gtk-im-context-simple", nullptr, true},
      {"", "@im=fcitx", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(input_method_named(c.gtk_im_module, c.xmodifiers), c.named)
        << (c.gtk_im_module ? c.gtk_im_module : "<unset>") << " / " << (c.xmodifiers ? c.xmodifiers : "<unset>");
  }
}

// Sessions as desktops leave them, on a desktop with GTK's modules `ipa`, `xim` and `ibus`
// and the X input method server `ibus` running: what each names is there, or the variable
// that names what is missing.
TEST(MissingInputMethod, Table) {
  const std::set<std::string, std::less<>> modules{"gtk-im-context-simple", "ipa", "xim", "ibus"};
  const std::set<std::string, std::less<>> servers{"ibus"};
  const InputMethodsThere there{[&](std::string_view id) { return modules.contains(id); },
                                [&](std::string_view name) { return name.empty() ? !servers.empty() : servers.contains(name); }};
  const InputMethodsThere nothing_runs{there.gtk_module, [](std::string_view) { return false; }};
  struct Case {
    const char* gtk_im_module;  // nullptr: unset
    const char* xmodifiers;
    const char* missing;  // the variable named, nullptr when what is named is there
    bool servers_run = true;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr},
      {nullptr, "@im=none", nullptr},
      {nullptr, "@im=fcitx", "XMODIFIERS"},
      {nullptr, "@im=ibus", nullptr},
      {"fcitx", nullptr, "GTK_IM_MODULE"},
      {"fcitx", "@im=fcitx", "GTK_IM_MODULE"},  // im-config's variables without fcitx
      {"xim", nullptr, nullptr},
      {"xim", nullptr, "GTK_IM_MODULE", false},
      {"xim", "@im=fcitx", "GTK_IM_MODULE"},
      {"xim", "@im=ibus", nullptr},
      {"ibus", "@im=ibus", nullptr},
      {"ibus", "@im=fcitx", nullptr},  // GTK's ibus module does not go through XIM
      {"ipa", nullptr, nullptr},
      {"gtk-im-context-simple", "@im=fcitx", nullptr},
      {"fcitx:ibus", nullptr, nullptr},  // GTK takes the first one it has
      {"fcitx:xim", "@im=fcitx", "GTK_IM_MODULE"},
      {"", "@im=fcitx", "XMODIFIERS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.gtk_im_module ? c.gtk_im_module : "<unset>") + " / " +
                 (c.xmodifiers ? c.xmodifiers : "<unset>") + (c.servers_run ? "" : ", no XIM server"));
    const auto missing = missing_input_method(c.gtk_im_module, c.xmodifiers, c.servers_run ? there : nothing_runs);
    if (c.missing == nullptr) {
      EXPECT_FALSE(missing) << missing->variable << ": " << missing->why;
    } else {
      ASSERT_TRUE(missing);
      EXPECT_EQ(missing->variable, c.missing);
    }
  }
  EXPECT_EQ(missing_input_method("fcitx", nullptr, there)->why, "GTK has no input method module fcitx");
  EXPECT_EQ(missing_input_method(nullptr, "@im=fcitx", there)->why, "the X input method server fcitx does not run");
}

TEST(GtkModuleFile, EachContextIsNamedWithItsModulesFile) {
  const auto contexts = gtk_module_file_contexts(
      "# GTK+ Input Method Modules file\n"
      "# ModulesPath = /usr/lib/gtk-3.0/3.0.0/immodules\n"
      "#\n"
      "\"/usr/lib/gtk-3.0/3.0.0/immodules/im-ipa.so\" \n"
      "\"ipa\" \"IPA\" \"gtk30\" \"/usr/share/locale\" \"\" \n"
      "\n"
      "\"/usr/lib/gtk-3.0/3.0.0/immodules/im-xim.so\" \n"
      "\"xim\" \"X Input Method\" \"gtk30\" \"/usr/share/locale\" \"ko:ja:th:zh\" \n"
      "\"/usr/lib/x/im-two.so\"\n"
      "\"two-a\" \"A\" \"d\" \"\" \"\"\n"
      "\"two-b\" \"B \\\"quoted\\\"\" \"d\" \"\" \"\"\n"
      "\"cut");
  const std::map<std::string, std::string, std::less<>> want{
      {"ipa", "/usr/lib/gtk-3.0/3.0.0/immodules/im-ipa.so"},
      {"xim", "/usr/lib/gtk-3.0/3.0.0/immodules/im-xim.so"},
      {"two-a", "/usr/lib/x/im-two.so"},
      {"two-b", "/usr/lib/x/im-two.so"}};
  EXPECT_EQ(contexts, want);
}

// What the desktop has, asked of the X server and GTK's own module file: GTK's XIM and IPA
// modules are installed and fcitx's is not; an X input method server runs while a client
// owns its selection.
TEST(OnDesktopInputMethods, TheServerAndGtksModuleFileTellWhatIsThere) {
  auto& session = quilnex::testing::DesktopSession::get();
  ASSERT_TRUE(session.ok()) << session.error();
  x11::init();
  Display* x = x11::open_display(session.display().c_str());
  ASSERT_NE(x, nullptr);
  const InputMethodsThere there = input_methods_there(x);
  EXPECT_TRUE(there.gtk_module("xim"));
  EXPECT_TRUE(there.gtk_module("ipa"));
  EXPECT_TRUE(there.gtk_module("gtk-im-context-simple"));
  EXPECT_FALSE(there.gtk_module("fcitx"));
  EXPECT_FALSE(there.xim_server("quilnex-test-im"));
  Display* server = x11::open_display(session.display().c_str());
  ASSERT_NE(server, nullptr);
  const Window w = XCreateSimpleWindow(server, DefaultRootWindow(server), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(server, XInternAtom(server, "@server=quilnex-test-im", False), w, CurrentTime);
  XSync(server, False);
  EXPECT_TRUE(there.xim_server("quilnex-test-im"));
  EXPECT_FALSE(there.xim_server("fcitx"));
  x11::close_display(server);
  // The X server ends the client's ownership once it has seen the connection close.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !there.xim_server("quilnex-test-im");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the server's owner is gone";
  x11::close_display(x);
}

}  // namespace
}  // namespace quilnex::platform::gtk
