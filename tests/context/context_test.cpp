// Classification, window information and the input-scene check against a scripted desktop.
#include <unistd.h>

#include <gtest/gtest.h>

#include "context/context.h"
#include "platform/fake/accessibility.h"
#include "platform/fake/desktop.h"
#include "support/log_capture.h"
#include "util/json.h"

namespace quilnex::context {
namespace {

using platform::WindowKind;
using platform::fake::FakeElement;
using platform::fake::FakeAppWindow;
using settings::ActivationPolicy;

// With only a process name and a title to go on, a known process name decides first, in any letter
// case and with .exe repeated. A browser's title is matched against site names, while another
// program's title is matched against general words. So "Slack | general" in random.exe stays
// General, but "Discord | #general" in brave is Chat.
TEST(Classify, NameTablesTitleListsAndKeywords) {
  struct Row {
    const char* process;
    const char* title;
    AppCategory want;
  };
  const Row rows[] = {
      {"Code.exe", "anything", AppCategory::Code},
      {"notepad++.exe", "", AppCategory::Code},
      {"Microsoft Word", "", AppCategory::Document},
      {"msteams.exe", "", AppCategory::Chat},
      {"Teams.exe", "", AppCategory::Chat},
      {"WeChatAppEx.exe", "", AppCategory::Chat},
      {"mymailer.exe", "", AppCategory::Email},
      {"code.exe.exe", "", AppCategory::Code},
      {"chrome.exe", "Inbox - Gmail", AppCategory::Email},
      {"chrome.exe", "项目 - 飞书文档", AppCategory::Document},
      {"chrome.exe", "quilnex/core · GitHub", AppCategory::Code},
      {"chrome.exe", "Weather", AppCategory::General},
      {"random.exe", "Slack | general", AppCategory::General},
      {"random.exe", "New Message", AppCategory::Chat},
      {"random.exe", "收件箱 邮件", AppCategory::Email},
      // Linux names of the same applications.
      {"gnome-terminal-server", "~/src", AppCategory::Code},
      {"konsole", "", AppCategory::Code},
      {"kitty", "", AppCategory::Code},
      {"xterm", "", AppCategory::Code},
      {"chromium", "Inbox (3) - Gmail", AppCategory::Email},
      {"firefox-esr", "Pull requests · GitHub", AppCategory::Code},
      {"google-chrome", "Example Domain", AppCategory::General},
      {"brave", "Discord | #general", AppCategory::Chat},
      {"soffice.bin", "report.odt - LibreOffice Writer", AppCategory::Document},
      {"thunderbird", "", AppCategory::Email},
      {"", "", AppCategory::General},
      {"CODE.EXE", "", AppCategory::Code},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the message names
  // the row that failed.
  for (const Row& r : rows) {
    EXPECT_EQ(classify({r.process, r.title}), r.want) << r.process << " / " << r.title;
  }
}

// Both checks ignore letter case and take Windows and Linux names alike. An empty process name is
// not a terminal.
TEST(Classify, BrowsersAndTerminals) {
  EXPECT_TRUE(is_browser("chrome.exe"));
  EXPECT_TRUE(is_browser("Firefox-ESR"));
  EXPECT_TRUE(is_browser("chromium"));
  EXPECT_FALSE(is_browser("gnome-terminal-server"));
  EXPECT_TRUE(is_terminal("gnome-terminal-server"));
  EXPECT_TRUE(is_terminal("xfce4-terminal"));
  EXPECT_TRUE(is_terminal("Alacritty"));
  EXPECT_FALSE(is_terminal("code"));
  EXPECT_FALSE(is_terminal(""));
}

// A program an interpreter runs is known by its window's WM_CLASS, and so is one whose
// executable no table row names; a known executable keeps its own name.
TEST(Classify, InterpretersAndUnknownExecutablesAreKnownByTheWindowClass) {
  struct Row {
    const char* process;
    // The instance and class halves of WM_CLASS. Either may be empty: the perl row has no instance
    // and is recognised by "URxvt" alone.
    const char* instance;
    const char* klass;
    const char* title;
    AppCategory want;
    bool terminal;
    // Expected answer of pastes_primary. It is narrower than the terminal flag: of the four
    // terminal rows here, URxvt alone has both set.
    bool primary;
  };
  const Row rows[] = {
      {"python3.11", "terminator", "Terminator", "user@host: ~", AppCategory::Code, true, false},
      {"python3", "guake", "Guake", "Guake!", AppCategory::Code, true, false},
      {"perl", "", "URxvt", "", AppCategory::Code, true, true},
      {"node", "slack", "Slack", "general", AppCategory::Chat, false, false},
      {"java", "sun-awt-X11-XFramePeer", "jetbrains-idea", "", AppCategory::General, false, false},
      {"wrapper-bin", "thunderbird", "thunderbird", "", AppCategory::Email, false, false},
      // An interpreter whose window names nothing known: the title's words decide.
      {"python3.11", "myscript", "Myscript", "Chat room", AppCategory::Chat, false, false},
      // A known executable is not overruled by its class.
      {"xfce4-terminal", "xfce4-terminal", "Xfce4-terminal", "", AppCategory::Code, true, false},
      {"firefox-esr", "Navigator", "firefox-esr", "Inbox - Mail", AppCategory::Email, false, false},
      {"gnome-text-editor", "gnome-text-editor", "Gnome-text-editor", "", AppCategory::General, false, false},
  };
  for (const Row& r : rows) {
    // One class pair goes to all three functions, so the category, the terminal check and the
    // paste choice are tested on the same view of the program.
    const platform::WindowClass c{r.instance, r.klass};
    EXPECT_EQ(classify({r.process, r.title}, c), r.want) << r.process << " / " << r.klass;
    EXPECT_EQ(is_terminal(r.process, c), r.terminal) << r.process << " / " << r.klass;
    EXPECT_EQ(pastes_primary(r.process, c), r.primary) << r.process << " / " << r.klass;
  }
  // A version after the interpreter's name is accepted, as in python3.11 and perl5.36.0. Other
  // letters after it are not, so "pythonista" stays an ordinary program.
  EXPECT_TRUE(is_interpreter("python3.11"));
  EXPECT_TRUE(is_interpreter("perl5.36.0"));
  EXPECT_TRUE(is_interpreter("bash"));
  EXPECT_FALSE(is_interpreter("st"));
  EXPECT_FALSE(is_interpreter("pythonista"));
  // For an interpreter the window's instance replaces the process name. With both halves empty
  // there is nothing to replace it with, and the process name comes back unchanged.
  EXPECT_EQ(program_name("python3.11", {"terminator", "Terminator"}), "terminator");
  EXPECT_EQ(program_name("python3.11", {"", ""}), "python3.11");
}

// A program can be ruled out by its process name or by its title. The title has to be the
// desktop's name as a whole, so "desktop" matches and "my desktop" does not. An empty process name
// counts only while the title is empty too: "untitled" is enough to make it a possible input
// window.
TEST(Classify, NonInputApplications) {
  EXPECT_TRUE(is_non_input_app("explorer.exe", "documents"));
  EXPECT_TRUE(is_non_input_app("nautilus", "home"));
  EXPECT_TRUE(is_non_input_app("xfce4-panel", ""));
  EXPECT_TRUE(is_non_input_app("", ""));
  EXPECT_TRUE(is_non_input_app("anything", "桌面"));
  EXPECT_TRUE(is_non_input_app("anything", "desktop"));
  EXPECT_FALSE(is_non_input_app("anything", "my desktop"));
  EXPECT_FALSE(is_non_input_app("gedit", ""));
  EXPECT_FALSE(is_non_input_app("", "untitled"));
}

TEST(Classify, LowerCaseIsFullUnicode) {
  // A final sigma takes its final form.
  EXPECT_EQ(to_lower("ÄÖÜ GMAIL ΣΑΣ"), "äöü gmail σας");
  // Process and title are both folded before matching. CHROME.EXE must first be recognised as a
  // browser, and only then can GMAIL be matched as a site.
  EXPECT_EQ(classify({"CHROME.EXE", "GMAIL"}), AppCategory::Email);
}

// The host is what remains once the scheme in front and the port, path and query behind are cut
// off. The scheme may be missing: "example.com:8080/path" still gives "example.com".
TEST(BrowserHost, SchemesPortsAndPaths) {
  EXPECT_EQ(browser_host_of("https://mail.example.com:8443/inbox?x=1"), "mail.example.com");
  EXPECT_EQ(browser_host_of("http://example.org/a/b"), "example.org");
  EXPECT_EQ(browser_host_of("example.com:8080/path"), "example.com");
  // The scheme is recognised in lower case only. Here the cut falls at the first colon, which
  // leaves "HTTPS".
  EXPECT_EQ(browser_host_of("HTTPS://Example.com/"), "HTTPS");
  EXPECT_EQ(browser_host_of(""), "");
}

TEST(AppContextJson, CarriesOnlyWindowInfoAndCategory) {
  AppContext ctx;
  ctx.window_info = {"chrome", "Inbox \"1\""};
  ctx.category = AppCategory::Email;
  // The address, host and snapshot are filled in on purpose: if any of them reached the JSON, the
  // exact comparison below would fail.
  ctx.browser_url = "https://mail.example.com/";
  ctx.browser_host = "mail.example.com";
  ctx.snapshot = uia::UiaSnapshot{"before", "after", "sel", "value", true};
  // Comparing the whole string also pins the order of the keys and the escaping of the quotes in
  // the title.
  EXPECT_EQ(util::json::write(to_json(ctx)),
            R"({"window_info":{"process_name":"chrome","window_title":"Inbox \"1\""},"category":"Email"})");
}

class SceneTest : public ::testing::Test {
 protected:
  // The target window is a global that outlives a test. Zero means no target, and resetting it
  // before and after keeps one test's window id out of the next.
  void SetUp() override { CONTEXT_TARGET_WINDOW.store(0); }
  void TearDown() override { CONTEXT_TARGET_WINDOW.store(0); }
  // Registers the window with the fake desktop before publishing its id, so the id never points at
  // a window the desktop does not know.
  void target(FakeAppWindow w) {
    desktop->add_window(w);
    CONTEXT_TARGET_WINDOW.store(w.id);
  }
  // Both fakes are members, so each test gets its own pair, in place before SetUp and gone after
  // TearDown.
  platform::fake::ScopedFakeDesktop desktop;
  platform::fake::ScopedFakeAccessibility a11y;
};

// Relaxed allows every row. Smart judges by the window alone, and Strict also wants an editable
// focused element. The button and "nothing focused" rows show the difference: Smart allows them
// and Strict does not.
TEST_F(SceneTest, PolicyByWindowMatrix) {
  FakeElement button;
  button.control_type = platform::control_type::kButton;
  button.text_pattern = false;
  FakeElement entry;
  entry.text = "hello";
  // The test's own process id makes the "own pid" row count as Quilnex although its process is
  // called WebKitWebProcess.
  auto own = static_cast<std::uint32_t>(getpid());

  struct Row {
    const char* what;
    platform::WindowDetails window;
    std::optional<FakeElement> focused;
    SceneCheck smart, relaxed, strict;
  };
  const SceneCheck ok = SceneCheck::allowed();
  const SceneCheck silent = SceneCheck::silent_block();
  // The two texts say "not currently in an input scene" and "no editable input field detected". A
  // silent block has no text to show.
  const SceneCheck not_input = SceneCheck::blocked("当前不在输入场景");
  const SceneCheck no_field = SceneCheck::blocked("未检测到可编辑的输入框");
  // Own windows are matched by process name or by process id. The "quilnexus" row guards against a
  // bare prefix match, since it must be treated as a foreign program.
  const Row rows[] = {
      {"own executable", {"Quilnex", "quilnex", 4242, WindowKind::Normal}, entry, silent, ok, ok},
      {"own helper", {"", "quilnex-helper", 4242, WindowKind::Normal}, entry, silent, ok, ok},
      {"own pid", {"Dashboard", "WebKitWebProcess", own, WindowKind::Normal}, entry, silent, ok, ok},
      {"quilnexus", {"quilnexus", "quilnexus.exe", 4243, WindowKind::Normal}, entry, ok, ok, ok},
      {"explorer", {"Documents", "explorer.exe", 4244, WindowKind::Normal}, entry, not_input, ok, not_input},
      {"desktop window", {"", "xfdesktop-helper", 4245, WindowKind::Desktop}, entry, not_input, ok, not_input},
      {"dock", {"", "someshell", 4246, WindowKind::Dock}, entry, not_input, ok, not_input},
      {"file manager", {"Home", "nautilus", 4247, WindowKind::Normal}, entry, not_input, ok, not_input},
      {"button focused", {"Editor", "gedit", 4248, WindowKind::Normal}, button, ok, ok, no_field},
      {"nothing focused", {"Editor", "gedit", 4249, WindowKind::Normal}, std::nullopt, ok, ok, no_field},
      {"entry focused", {"Editor", "gedit", 4250, WindowKind::Normal}, entry, ok, ok, ok},
  };
  // Incremented before use, so the first row's window is 0x101 and no two rows share an id.
  platform::WindowId id = 0x100;
  for (const Row& r : rows) {
    target(FakeAppWindow(++id, r.window));
    // Drops the element left by the previous row; a row without one must really find nothing
    // focused.
    a11y->clear_focused();
    if (r.focused) a11y->set_focused(r.window.pid, *r.focused);
    EXPECT_EQ(check_input_scene(ActivationPolicy::Smart), r.smart) << r.what;
    EXPECT_EQ(check_input_scene(ActivationPolicy::Relaxed), r.relaxed) << r.what;
    EXPECT_EQ(check_input_scene(ActivationPolicy::Strict), r.strict) << r.what;
  }
}

// SetUp left the target at zero and no window is added, so the window information is empty. That
// is the same empty name and title that is_non_input_app accepts, and Relaxed still allows it.
TEST_F(SceneTest, NoTargetWindowIsNotAnInputScene) {
  EXPECT_EQ(target_window_info(), WindowInfo{});
  EXPECT_EQ(check_input_scene(ActivationPolicy::Smart), SceneCheck::blocked("当前不在输入场景"));
  EXPECT_EQ(check_input_scene(ActivationPolicy::Strict), SceneCheck::blocked("当前不在输入场景"));
  EXPECT_EQ(check_input_scene(ActivationPolicy::Relaxed), SceneCheck::allowed());
}

TEST_F(SceneTest, DetectContextReadsWindowAndProbe) {
  testing::LogCapture log;
  target(FakeAppWindow(0x42, {"Inbox - Gmail - Chromium", "chromium", 777, WindowKind::Normal}));
  FakeElement page;
  page.control_type = platform::control_type::kDocument;
  page.text = "Dear team,";
  // Positions 5 to 9 of "Dear team," select "team", with "Dear " before it and "," after it.
  page.selections = std::vector<platform::TextSpan>{{5, 9}};
  FakeElement address;
  address.name = "Address and search bar";
  address.value_pattern = true;
  address.value = "https://mail.example.com:443/mail/u/0";
  // The address field is another edit in the page's window, not the focused element; the URL has
  // to be found there while the snapshot comes from the page.
  page.window_edits = {address};
  // The focus is registered under 777, the process id of the target window, because the probe asks
  // for that process.
  a11y->set_focused(777, page);

  AppContext ctx = detect_context();
  EXPECT_EQ(ctx.window_info, (WindowInfo{"chromium", "Inbox - Gmail - Chromium"}));
  EXPECT_EQ(ctx.category, AppCategory::Email);
  // The URL keeps its port and path, while the host below loses both.
  EXPECT_EQ(ctx.browser_url, "https://mail.example.com:443/mail/u/0");
  EXPECT_EQ(ctx.browser_host, "mail.example.com");
  // ASSERT, because the next line dereferences the snapshot.
  ASSERT_TRUE(ctx.snapshot);
  EXPECT_EQ(ctx.snapshot->selected_text, "team");
  EXPECT_EQ(a11y->last_pid(), 777u);
  std::string text = log.text();
  EXPECT_NE(text.find("Detected context: process=chromium, title=Inbox - Gmail - Chromium, category=Email"),
            std::string::npos)
      << text;
  // The lengths follow from the selection: 5 before, 4 selected and 1 after make up the 10
  // characters of the page's text.
  EXPECT_NE(text.find("UIAutomation: browser_url=https://mail.example.com:443/mail/u/0, editable=true, "
                      "before_len=5, after_len=1, selected_len=4"),
            std::string::npos)
      << text;
}

// Nothing is focused here, so the probe has no element to read. The category still comes from the
// process name, and the optional fields stay empty instead of holding empty strings.
TEST_F(SceneTest, DetectContextWithoutProbe) {
  testing::LogCapture log;
  target(FakeAppWindow(0x43, {"~", "xterm", 778, WindowKind::Normal}));
  AppContext ctx = detect_context();
  EXPECT_EQ(ctx.category, AppCategory::Code);
  EXPECT_FALSE(ctx.snapshot);
  EXPECT_FALSE(ctx.browser_url);
  EXPECT_FALSE(ctx.browser_host);
  EXPECT_NE(log.text().find("UIAutomation returned no data, using basic context only"), std::string::npos);
}

}  // namespace
}  // namespace quilnex::context
