// The probe and the paste against the applications people type into: Debian's
// gnome-text-editor (GTK 4), Chromium and Firefox with a page served on 127.0.0.1,
// Thunderbird, Qt and LibreOffice programs, Emacs and terminals.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "context/context.h"
#include "context/uia.h"
#include "desktop/clipboard_owner.h"
#include "desktop/session.h"
#include "desktop/text_app.h"
#include "desktop/x_keys.h"
#include "injection/injection.h"
#include "injection/restore.h"
#include "platform/accessibility.h"
#include "platform/window_system.h"
#include "servers/http_server.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "support/process_stop.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "support/test_paths.h"

namespace quilnex {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::DesktopSession;

// X keycodes of the fixed evdev layout Xvfb uses.
constexpr unsigned kEnd = 115;
constexpr unsigned kLeft = 113;

// The window in front once it belongs to `pid` (at most kStartBound); 0 otherwise.
platform::WindowId wait_in_front(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kStartBound;
  auto w = platform::windows();
  while (std::chrono::steady_clock::now() < deadline) {
    platform::WindowId id = w->foreground_window();
    if (id != 0 && w->window_pid(id) == static_cast<std::uint32_t>(pid)) return id;
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

// Detects the context again every 100 ms until `done` holds for it; the last one detected.
// The application fills its accessibility tree on its own time: on a loaded machine (the
// whole suite beside other builds) Chromium's field was once not read within 20 s, so the
// bound is 60 s unless the caller gives its own.
template <class Done>
context::AppContext detect_until(Done done, std::chrono::milliseconds limit = 60s) {
  context::AppContext ctx;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    ctx = context::detect_context();
    if (done(ctx)) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return ctx;
}

std::string describe(const context::AppContext& ctx) {
  if (!ctx.snapshot) return "no snapshot, url " + ctx.browser_url.value_or("N/A");
  const auto& s = *ctx.snapshot;
  return "before [" + s.before_text + "] after [" + s.after_text + "] value [" + s.value_text + "] editable " +
         (s.editable ? "true" : "false") + ", url " + ctx.browser_url.value_or("N/A");
}

// Starts `runs` copies of the test's probe program (GTK's accessibility bridge on its main
// loop, probes of `window` from its first moment), two at a time, while two threads keep
// the processor busy. Each run's exit status: 0 when it read `expected`, 2 when it never
// did, 128 + the signal when it crashed.
std::vector<int> probe_under_load(platform::WindowId window, const std::string& expected, int runs,
                                  const std::filesystem::path& dir, std::string* logs) {
  std::atomic<bool> busy{true};
  std::vector<std::thread> load;
  for (int i = 0; i < 2; ++i) {
    load.emplace_back([&] {
      volatile std::uint64_t x = 0;
      while (busy.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1;
    });
  }
  std::vector<int> statuses;
  for (int i = 0; i < runs; i += 2) {
    std::vector<Child> pair;
    for (int k = i; k < std::min(runs, i + 2); ++k) {
      pair.emplace_back(std::vector<std::string>{quilnex::testing::paths::probe_app(), quilnex::testing::paths::probe_program(),
                                                 std::to_string(window), expected},
                        dir / ("probe-" + std::to_string(k) + ".log"));
    }
    for (Child& c : pair) {
      const int status = c.wait(120000);
      statuses.push_back(status);
      if (status != 0) *logs += c.log() + "\n";
    }
  }
  busy = false;
  for (auto& t : load) t.join();
  return statuses;
}

class OnDesktopRealApps : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session.ok()) << session.error(); }
  void TearDown() override { context::CONTEXT_TARGET_WINDOW.store(0); }

  DesktopSession& session = DesktopSession::get();
  testing::TempDir dir;
};

// gnome-text-editor (GTK 4) editing `file`.
Child start_text_editor(const std::filesystem::path& file, const std::filesystem::path& dir) {
  return Child({"gnome-text-editor", "--standalone", file.string()}, dir / "gnome-text-editor.log");
}

// An editor of a file holding "Hello world" in `dir`, started by `start`, in front and made
// the context target (its window is 0 when it did not come up in front).
struct HelloEditor {
  Child child;
  platform::WindowId window = 0;
};
HelloEditor open_hello_world(Child (*start)(const std::filesystem::path&, const std::filesystem::path&),
                             const std::filesystem::path& dir) {
  const auto file = dir / "note.txt";
  std::ofstream(file) << "Hello world";
  HelloEditor e{start(file, dir)};
  e.window = wait_in_front(e.child.pid());
  context::CONTEXT_TARGET_WINDOW.store(e.window);
  return e;
}

// Puts the caret between "Hello " and "world" in the editor in front as a person would
// (End, then Left five times) until the probe reads it there with the whole text; the
// context then. A read while the editor takes the keys may come without a part (Writer once
// answered the caret but no text), so the read that counts has all of them.
context::AppContext caret_before_world() {
  testing::XKeys keys;
  if (!keys.ok()) return {};
  return detect_until([&](const context::AppContext& c) {
    if (c.snapshot && c.snapshot->after_text == "world" && c.snapshot->before_text == "Hello " &&
        c.snapshot->value_text == "Hello world") {
      return true;
    }
    keys.tap(kEnd);
    for (int i = 0; i < 5; ++i) keys.tap(kLeft);
    return false;
  });
}

// Chromium showing `url`, in a browser window or, with `app_window`, in a window of its own
// without tabs or toolbar (`--app`, as a web application's launcher starts it). It builds
// the tree of its windows and pages only when told so on its command line (or by
// ACCESSIBILITY_ENABLED=1): the session's switch alone leaves it a bare frame. Every host but
// 127.0.0.1 is unreachable, and nothing runs in the background.
Child start_chromium(const std::string& url, const std::filesystem::path& dir, bool app_window = false) {
  return Child({"chromium", "--no-sandbox", "--force-renderer-accessibility", "--no-first-run",
                "--no-default-browser-check", "--disable-gpu", "--disable-dev-shm-usage", "--password-store=basic",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                "--user-data-dir=" + (dir / "profile").string(), app_window ? "--app=" + url : url},
               dir / "chromium.log");
}

// The preferences a Mozilla program (Firefox, Thunderbird) is started with in a profile of
// its own: no updates, reports or studies, and every connection but those to 127.0.0.1
// (none for Thunderbird) sent to a closed port, names never looked up; then `own`.
void write_offline_prefs(const std::filesystem::path& profile, std::initializer_list<const char*> own,
                         const char* no_proxies_on) {
  std::filesystem::create_directories(profile);
  std::ofstream prefs(profile / "user.js");
  for (const char* pref : {
           R"("datareporting.policy.dataSubmissionEnabled", false)", R"("datareporting.healthreport.uploadEnabled", false)",
           R"("toolkit.telemetry.reportingpolicy.firstRun", false)", R"("app.update.auto", false)",
           R"("app.normandy.enabled", false)", R"("extensions.update.enabled", false)",
           R"("browser.safebrowsing.malware.enabled", false)", R"("browser.safebrowsing.phishing.enabled", false)",
           R"("network.captive-portal-service.enabled", false)", R"("network.connectivity-service.enabled", false)",
           R"("network.proxy.type", 1)", R"("network.proxy.http", "127.0.0.1")", R"("network.proxy.http_port", 9)",
           R"("network.proxy.ssl", "127.0.0.1")", R"("network.proxy.ssl_port", 9)",
           R"("network.proxy.socks", "127.0.0.1")", R"("network.proxy.socks_port", 9)",
           R"("network.proxy.socks_remote_dns", true)", R"("network.dns.disablePrefetch", true)",
           R"("network.prefetch-next", false)"}) {
    prefs << "user_pref(" << pref << ");\n";
  }
  prefs << "user_pref(\"network.proxy.no_proxies_on\", \"" << no_proxies_on << "\");\n";
  for (const char* pref : own) prefs << "user_pref(" << pref << ");\n";
}

// Firefox ESR showing `url` with a profile of its own in `dir`: no first-run pages, no
// updates or reports, and every connection but those to 127.0.0.1 sent to a closed port.
Child start_firefox(const std::string& url, const std::filesystem::path& dir) {
  const auto profile = dir / "firefox-profile";
  write_offline_prefs(profile,
                      {R"("browser.shell.checkDefaultBrowser", false)", R"("browser.aboutwelcome.enabled", false)",
                       R"("browser.startup.homepage_override.mstone", "ignore")", R"("startup.homepage_welcome_url", "")",
                       R"("browser.sessionstore.resume_from_crash", false)", R"("browser.tabs.warnOnClose", false)"},
                      "127.0.0.1");
  return Child({"firefox-esr", "--no-remote", "--new-instance", "--profile", profile.string(), url},
               dir / "firefox.log");
}

// A web mail page whose textarea holds "Hello world" with the caret after "Hello".
testing::Reply mail_page(const testing::RecordedRequest&) {
  return testing::Reply::with_body(200, "text/html; charset=utf-8",
                                   "<!doctype html><title>Inbox - Web Mail</title>"
                                   "<textarea id=t autofocus>Hello world</textarea>"
                                   "<script>const t = document.getElementById('t'); t.focus();"
                                   "t.setSelectionRange(5, 5);</script>");
}

// The mail page in front in the Chromium window `browser` shows, at `address` (without its
// scheme, as Chromium's address field gives it): its textarea is read with the text around
// the caret, the address and its host, and the Email category from the window's title, which
// follows the page's on the browser's own time, after the page's tree may already be read;
// then a dictation lands at the caret. `shot` names the screenshots.
void expect_mail_page_read_and_pasted(const DesktopSession& session, const Child& browser, const std::string& address,
                                      const std::string& shot) {
  testing::LogCapture probe_log;  // what the probe said, shown when the field is never read
  context::AppContext ctx = detect_until([&](const context::AppContext& c) {
    return c.snapshot && c.snapshot->value_text == "Hello world" && !c.snapshot->before_text.empty() &&
           c.browser_url == address && c.category == context::AppCategory::Email;
  });
  session.screenshot(shot);
  const auto probe_tail = [&] {
    const std::string all = probe_log.text();
    return all.substr(all.size() > 4000 ? all.size() - 4000 : 0);
  };
  ASSERT_TRUE(ctx.snapshot) << describe(ctx) << "\nThe probe's log, last lines:\n" << probe_tail() << "\n" << browser.log();
  EXPECT_EQ(ctx.snapshot->before_text, "Hello") << describe(ctx);
  EXPECT_EQ(ctx.snapshot->after_text, " world");
  EXPECT_TRUE(ctx.snapshot->editable);
  EXPECT_EQ(ctx.browser_url, address);
  EXPECT_EQ(ctx.browser_host, "127.0.0.1");
  EXPECT_EQ(ctx.category, context::AppCategory::Email) << "title [" << ctx.window_info.window_title << "]";

  injection::save_foreground_window();
  ASSERT_TRUE(injection::inject_text(", dear").ok());
  ctx = detect_until([](const context::AppContext& c) { return c.snapshot && c.snapshot->value_text == "Hello, dear world"; });
  session.screenshot(shot + "-pasted");
  ASSERT_TRUE(ctx.snapshot) << describe(ctx);
  EXPECT_EQ(ctx.snapshot->value_text, "Hello, dear world");
}

// GTK 4 answers no collection query: the focused text view is found by walking its tree.
TEST_F(OnDesktopRealApps, GnomeTextEditorTheTextAroundTheCaretIsRead) {
  HelloEditor editor = open_hello_world(start_text_editor, dir.path());
  ASSERT_NE(editor.window, 0u) << editor.child.log();
  context::AppContext ctx = caret_before_world();
  session.screenshot("gnome-text-editor");
  ASSERT_TRUE(ctx.snapshot) << describe(ctx) << "\n" << editor.child.log();
  EXPECT_EQ(ctx.snapshot->before_text, "Hello ") << describe(ctx);
  EXPECT_EQ(ctx.snapshot->after_text, "world");
  EXPECT_EQ(ctx.snapshot->value_text, "Hello world");
  EXPECT_EQ(ctx.snapshot->selected_text, "");
  EXPECT_TRUE(ctx.snapshot->editable);
}

// FeatherPad and KWrite (Qt 5) and a Qt 6 text edit (Debian's PyQt6, run by Debian's own
// interpreter) editing `file`, each a window of its own.
Child start_featherpad(const std::filesystem::path& file, const std::filesystem::path& dir) {
  return Child({"featherpad", "--standalone", file.string()}, dir / "featherpad.log");
}
Child start_kwrite(const std::filesystem::path& file, const std::filesystem::path& dir) {
  return Child({"kwrite", file.string()}, dir / "kwrite.log");
}
Child start_qt6_editor(const std::filesystem::path& file, const std::filesystem::path& dir) {
  return Child({"/usr/bin/python3", (std::filesystem::path(testing::paths::fixtures()) / "qt6_editor.py").string(),
                file.string()},
               dir / "qt6-editor.log");
}

// A Qt program joins the accessibility bus when the bus runs as it starts, whatever the
// session's switches say: started after the program has switched the session's
// accessibility on (which starts the bus), a Qt 5 or Qt 6 editor's text is read around the
// caret and the dictation is pasted at the caret. KWrite marks the containers of its text
// view focused too.
TEST_F(OnDesktopRealApps, QtEditorsStartedAfterTheSwitchAreReadAndTakeTheDictation) {
  context::uia::switch_on_session_accessibility();
  for (auto start : {start_featherpad, start_kwrite, start_qt6_editor}) {
    testing::TempDir own;
    HelloEditor editor = open_hello_world(start, own.path());
    SCOPED_TRACE(platform::windows()->window_details(editor.window).process_name);
    ASSERT_NE(editor.window, 0u) << editor.child.log();
    context::AppContext ctx = caret_before_world();
    session.screenshot(ctx.window_info.process_name);
    ASSERT_TRUE(ctx.snapshot) << describe(ctx) << "\n" << editor.child.log();
    EXPECT_EQ(ctx.snapshot->before_text, "Hello ") << describe(ctx);
    EXPECT_EQ(ctx.snapshot->after_text, "world");
    EXPECT_EQ(ctx.snapshot->value_text, "Hello world");
    EXPECT_TRUE(ctx.snapshot->editable);

    injection::save_foreground_window();
    auto pasted = injection::inject_text("dear ");
    ASSERT_TRUE(pasted.ok()) << pasted.error().to_string() << "\n" << editor.child.log();
    ctx = detect_until([](const context::AppContext& c) { return c.snapshot && c.snapshot->value_text == "Hello dear world"; });
    session.screenshot(ctx.window_info.process_name + "-pasted");
    ASSERT_TRUE(ctx.snapshot) << describe(ctx);
    EXPECT_EQ(ctx.snapshot->value_text, "Hello dear world");
  }
}

// A web mail page with a textarea: the field is read with the text around the caret, the
// address field gives the URL and its host, and the paste lands in the textarea.
TEST_F(OnDesktopRealApps, ChromiumTextareaIsReadWithTheAddressAndTakesTheDictation) {
  {
    testing::LogCapture log;
    context::uia::switch_on_session_accessibility();
    // Switched on now, or on already when an earlier test in this process switched it.
    EXPECT_TRUE(log.text().find("Switched the session's accessibility on (org.a11y.Status IsEnabled)") !=
                    std::string::npos ||
                log.text().find("The session's accessibility is on") != std::string::npos)
        << log.text();
    auto again = platform::switch_on_session_accessibility();
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again) << "the session's accessibility is still off";
  }
  testing::HttpServer page(mail_page);
  Child browser = start_chromium(page.base_url() + "/mail", dir.path());
  const platform::WindowId window = wait_in_front(browser.pid());
  ASSERT_NE(window, 0u) << browser.log();
  context::CONTEXT_TARGET_WINDOW.store(window);
  expect_mail_page_read_and_pasted(session, browser, page.base_url().substr(std::string("http://").size()) + "/mail",
                                   "chromium");
}

// A web application in a Chromium window of its own (`--app`): no tabs and no toolbar on
// screen, yet the window's tree still holds the address field, so the page is read with the
// address and takes the dictation as in a browser window. The window's title is the page's
// own: until the page's title comes it is made of the address, which on this path holds no
// word of a category, so the Email category comes from the page's title.
TEST_F(OnDesktopRealApps, ChromiumAppWindowTextareaIsReadWithTheAddressAndTakesTheDictation) {
  context::uia::switch_on_session_accessibility();
  testing::HttpServer page(mail_page);
  Child browser = start_chromium(page.base_url() + "/app", dir.path(), /*app_window=*/true);
  const platform::WindowId window = wait_in_front(browser.pid());
  ASSERT_NE(window, 0u) << browser.log();
  context::CONTEXT_TARGET_WINDOW.store(window);
  expect_mail_page_read_and_pasted(session, browser, page.base_url().substr(std::string("http://").size()) + "/app",
                                   "chromium-app");
  if (HasFatalFailure()) return;
  const context::AppContext ctx = context::detect_context();
  EXPECT_EQ(ctx.window_info.process_name, "chromium");
  EXPECT_EQ(ctx.window_info.window_title, "Inbox - Web Mail");
}

// Firefox like Chromium: the address field is an editable combo box, the text is asked up
// to its own end (Firefox answers nothing for a range past it), and the zero-width
// no-break space Firefox puts after an emoji is dropped.
TEST_F(OnDesktopRealApps, FirefoxTextareaIsReadWithTheAddressAndTakesTheDictation) {
  context::uia::switch_on_session_accessibility();
  testing::HttpServer page([](const testing::RecordedRequest&) {
    return testing::Reply::with_body(200, "text/html; charset=utf-8",
                                     "<!doctype html><meta charset=utf-8><title>Inbox - Web Mail</title>"
                                     "<textarea id=t autofocus>Hello \xF0\x9F\x98\x80 world</textarea>"
                                     "<script>const t = document.getElementById('t'); t.focus();"
                                     "t.setSelectionRange(8, 8);</script>");
  });
  Child browser = start_firefox(page.base_url() + "/mail", dir.path());
  const platform::WindowId window = wait_in_front(browser.pid());
  ASSERT_NE(window, 0u) << browser.log();
  context::CONTEXT_TARGET_WINDOW.store(window);

  // Firefox shows the address with its scheme. While the page settles, Firefox answers some
  // reads without the address and some without the caret (the whole value, but no text
  // around a caret): the read that counts is one with all of them.
  const std::string address = page.base_url() + "/mail";
  context::AppContext ctx = detect_until([&](const context::AppContext& c) {
    return c.snapshot && c.snapshot->value_text == "Hello \xF0\x9F\x98\x80 world" &&
           !c.snapshot->before_text.empty() && c.browser_url == address && c.category == context::AppCategory::Email;
  });
  session.screenshot("firefox");
  ASSERT_TRUE(ctx.snapshot) << describe(ctx) << "\n" << browser.log();
  EXPECT_EQ(ctx.snapshot->before_text, "Hello \xF0\x9F\x98\x80") << describe(ctx);
  EXPECT_EQ(ctx.snapshot->after_text, " world");
  EXPECT_EQ(ctx.snapshot->value_text, "Hello \xF0\x9F\x98\x80 world");
  EXPECT_TRUE(ctx.snapshot->editable);
  EXPECT_EQ(ctx.browser_url, address);
  EXPECT_EQ(ctx.browser_host, "127.0.0.1");
  EXPECT_EQ(ctx.category, context::AppCategory::Email) << "title [" << ctx.window_info.window_title << "]";

  injection::save_foreground_window();
  // A starved Firefox may fetch the text after the paste's 1 s (the text then stays on the
  // clipboard, so the late fetch still gets it): the landing is what counts here.
  const bool fetched = injection::inject_text(", dear").ok();
  ctx = detect_until([](const context::AppContext& c) {
    return c.snapshot && c.snapshot->value_text == "Hello \xF0\x9F\x98\x80, dear world";
  });
  session.screenshot("firefox-pasted");
  ASSERT_TRUE(ctx.snapshot) << describe(ctx);
  EXPECT_EQ(ctx.snapshot->value_text, "Hello \xF0\x9F\x98\x80, dear world") << "fetched within 1 s: " << fetched;
}

// libatspi is not thread-safe, and GTK's accessibility bridge uses it in the program's own
// process from the main loop: the probe reads through a process of its own. A program with
// the bridge on its main loop probes each application from the moment it starts, many times
// over, beside a busy processor; every run reads the field and ends by itself.
TEST_F(OnDesktopRealApps, ManyProbesOfAGtk4EditorRightAfterItStartsLeaveTheProgramRunning) {
  // On, as the program switches it at its start: the bridge then talks on the bus.
  context::uia::switch_on_session_accessibility();
  HelloEditor editor = open_hello_world(start_text_editor, dir.path());
  ASSERT_NE(editor.window, 0u) << editor.child.log();
  std::string logs;
  for (int status : probe_under_load(editor.window, "Hello world", 12, dir.path(), &logs)) {
    EXPECT_EQ(status, 0) << logs;
  }
  EXPECT_TRUE(editor.child.running());
}

TEST_F(OnDesktopRealApps, ManyProbesOfChromiumRightAfterItStartsLeaveTheProgramRunning) {
  context::uia::switch_on_session_accessibility();
  testing::HttpServer page(mail_page);
  Child browser = start_chromium(page.base_url() + "/mail", dir.path());
  const platform::WindowId window = wait_in_front(browser.pid());
  ASSERT_NE(window, 0u) << browser.log();
  std::string logs;
  for (int status : probe_under_load(window, "Hello world", 12, dir.path(), &logs)) {
    EXPECT_EQ(status, 0) << logs;
  }
  EXPECT_TRUE(browser.running());
}

// Polls the file until it holds `want` (at most 20 s); its content then.
std::string wait_file(const std::filesystem::path& path, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string got;
  do {
    got = testing::read_text(path);
    if (got == want) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return got;
}

// A terminal started with `cat > file` in it, in front: the window and the file.
struct CatTerminal {
  Child child;
  platform::WindowId window = 0;
};

CatTerminal start_cat_terminal(std::vector<std::string> argv_before_command, const std::filesystem::path& file,
                               const std::filesystem::path& log) {
  argv_before_command.insert(argv_before_command.end(), {"sh", "-c", "exec cat > \"$0\"", file.string()});
  CatTerminal t{Child(argv_before_command, log)};
  t.window = wait_in_front(t.child.pid());
  const auto deadline = std::chrono::steady_clock::now() + testing::kStartBound;
  while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  return t;
}

// Reads the terminal in front (the context target) until its screen, its text as the
// accessibility bus gives it, shows `text`.
void expect_screen_shows(const std::string& text) {
  const auto on_screen = [&](const context::AppContext& c) {
    return c.snapshot && c.snapshot->value_text.find(text) != std::string::npos;
  };
  const context::AppContext after = detect_until(on_screen);
  EXPECT_TRUE(on_screen(after)) << describe(after);
}

// X keycodes of Return, Y, D and left Control in the evdev layout.
constexpr unsigned kReturn = 36;
constexpr unsigned kY = 29;
constexpr unsigned kD = 40;
constexpr unsigned kControl = 37;
constexpr unsigned kC = 54;
constexpr unsigned kUp = 111;

// terminator is a Python program: its executable is the interpreter's, and only its
// window's class tells it is a terminal, which pastes on Control+Shift+V (its Control+V
// inserts the next key literally, so the Return after it would type ^M). Its terminal is
// VTE's: the screen is read with the pasted line on it.
TEST_F(OnDesktopRealApps, TerminatorRunningCatTakesTheDictationThroughItsTerminalChord) {
  const auto typed = dir.path() / "typed.txt";
  CatTerminal term = start_cat_terminal({"terminator", "--no-dbus", "-x"}, typed, dir.path() / "terminator.log");
  ASSERT_NE(term.window, 0u) << term.child.log();
  ASSERT_TRUE(std::filesystem::exists(typed)) << term.child.log();
  const platform::WindowDetails d = platform::windows()->window_details(term.window);
  EXPECT_TRUE(d.process_name.starts_with("python")) << d.process_name;
  EXPECT_EQ(platform::windows()->window_class(term.window).name, "Terminator");
  context::CONTEXT_TARGET_WINDOW.store(term.window);
  EXPECT_EQ(context::detect_context().category, context::AppCategory::Code);

  injection::save_foreground_window();
  auto pasted = injection::inject_text("echo from terminator");
  ASSERT_TRUE(pasted.ok()) << pasted.error().to_string() << "\n" << term.child.log();
  expect_screen_shows("echo from terminator");
  testing::XKeys keys;
  ASSERT_TRUE(keys.ok());
  keys.tap(kReturn);
  EXPECT_EQ(wait_file(typed, "echo from terminator\n"), "echo from terminator\n");
  session.screenshot("terminator");
}

// Before the dictation the terminal has pasted once, as one a person dictates into has: an
// x of the test's own on the clipboard, pasted with the chord until the terminal's screen
// shows it (a terminal just opened may let its first keys go by), then erased (cat gets a
// line only at its Return, and the terminal's line editing takes the x away). The owner is
// kept for the dictation as the user's clipboard, which holds text as it mostly does; the
// paste puts the x back afterwards.
std::unique_ptr<testing::ClipboardOwner> wait_terminal_pastes() {
  constexpr unsigned kShift = 50, kV = 55, kBackSpace = 22;
  const auto shows_x = [](const context::AppContext& c) {
    return c.snapshot && c.snapshot->value_text.find('x') != std::string::npos;
  };
  auto x = std::make_unique<testing::ClipboardOwner>(std::vector<testing::ClipboardOwner::Form>{{"UTF8_STRING", testing::bytes("x")}});
  EXPECT_TRUE(x->owns());
  testing::XKeys keys;
  EXPECT_TRUE(keys.ok());
  bool shown = false;
  for (int attempt = 0; attempt < 10 && !shown; ++attempt) {
    keys.send(kControl, true);
    keys.send(kShift, true);
    keys.tap(kV);
    keys.send(kShift, false);
    keys.send(kControl, false);
    shown = shows_x(detect_until(shows_x, 3s));
  }
  EXPECT_TRUE(shown) << describe(context::detect_context());
  context::AppContext ctx = context::detect_context();
  for (int erased = 0; shows_x(ctx) && erased < 20; ++erased) {
    keys.tap(kBackSpace);
    std::this_thread::sleep_for(200ms);
    ctx = context::detect_context();
  }
  EXPECT_FALSE(shows_x(ctx)) << describe(ctx);
  return x;
}

// The window in front once its class is `window_class` (at most kStartBound); 0 otherwise.
// GNOME Terminal's window belongs to its server process, not to the program started.
platform::WindowId wait_class_in_front(const std::string& window_class) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kStartBound;
  auto w = platform::windows();
  while (std::chrono::steady_clock::now() < deadline) {
    platform::WindowId id = w->foreground_window();
    if (id != 0 && w->window_class(id).name == window_class) return id;
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

// Terminals that paste the clipboard on Control+Shift+V, each running `cat > file`: the
// dictation reaches the file through the terminal's chord, the terminal is Code, and the
// screens of VTE's terminals (xfce4-terminal's too) and Konsole are read with the pasted
// line on them.
TEST_F(OnDesktopRealApps, TerminalsRunningCatTakeTheDictationThroughControlShiftV) {
  struct Row {
    std::string name;
    std::vector<std::string> argv;  // the script's path follows
    std::string window_class;
    bool read;  // its screen is read through the accessibility bus
  };
  const Row rows[] = {
      {"gnome-terminal", {"gnome-terminal", "--wait", "--"}, "Gnome-terminal", true},
      {"tilix", {"tilix", "-e"}, "Tilix", true},
      {"mate-terminal", {"mate-terminal", "-e"}, "Mate-terminal", true},
      {"lxterminal", {"lxterminal", "-e"}, "Lxterminal", true},
      {"kitty", {"kitty"}, "kitty", false},
      {"konsole", {"konsole", "-e"}, "konsole", true},
      {"xfce4-terminal", {"xfce4-terminal", "--disable-server", "-x"}, "Xfce4-terminal", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto typed = dir.path() / (row.name + ".txt");
    const auto script = dir.path() / (row.name + ".sh");
    std::ofstream(script) << "#!/bin/sh\nexec cat > '" << typed.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::vector<std::string> argv = row.argv;
    argv.push_back(script.string());
    Child term(argv, dir.path() / (row.name + ".log"));
    const platform::WindowId window = wait_class_in_front(row.window_class);
    ASSERT_NE(window, 0u) << term.log();
    const auto deadline = std::chrono::steady_clock::now() + testing::kStartBound;
    while (!std::filesystem::exists(typed) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(typed)) << term.log();
    context::CONTEXT_TARGET_WINDOW.store(window);
    const context::AppContext ctx = context::detect_context();
    EXPECT_EQ(ctx.category, context::AppCategory::Code) << ctx.window_info.process_name;
    std::unique_ptr<testing::ClipboardOwner> users_clipboard;
    if (row.read) users_clipboard = wait_terminal_pastes();

    injection::save_foreground_window();
    const std::string text = "echo from " + row.name;
    // A starved terminal may fetch the text after the paste's 1 s (the text then stays on
    // the clipboard, so the late fetch still gets it): the landing is what counts here.
    const bool fetched = injection::inject_text(text).ok();
    if (row.read) expect_screen_shows(text);
    testing::XKeys keys;
    ASSERT_TRUE(keys.ok());
    keys.tap(kReturn);
    EXPECT_EQ(wait_file(typed, text + "\n"), text + "\n") << "fetched within 1 s: " << fetched << "\n" << term.log();
    session.screenshot(row.name);
    // cat ends at the end of its input, and the terminal with it.
    keys.send(kControl, true);
    keys.tap(kD);
    keys.send(kControl, false);
  }
}

// A busy machine can keep GNOME Terminal from running just as Quilnex takes the clipboard:
// its question to the new owner (what the clipboard holds) then comes late, and it ignores
// the paste keys that came before. Here its server is stopped across the paste's first
// 400 ms, as a starved process is: the keys wait for its question, and the dictation lands
// and counts as landed.
TEST_F(OnDesktopRealApps, GnomeTerminalHeldBackAsTheClipboardChangesHandsTakesTheDictation) {
  const auto typed = dir.path() / "typed.txt";
  const auto script = dir.path() / "cat.sh";
  std::ofstream(script) << "#!/bin/sh\nexec cat > '" << typed.string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  Child term({"gnome-terminal", "--wait", "--", script.string()}, dir.path() / "gnome-terminal.log");
  const platform::WindowId window = wait_class_in_front("Gnome-terminal");
  ASSERT_NE(window, 0u) << term.log();
  const auto deadline = std::chrono::steady_clock::now() + testing::kStartBound;
  while (!std::filesystem::exists(typed) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(typed)) << term.log();
  context::CONTEXT_TARGET_WINDOW.store(window);
  const std::unique_ptr<testing::ClipboardOwner> users_clipboard = wait_terminal_pastes();
  const auto server = static_cast<pid_t>(platform::windows()->window_pid(window));
  ASSERT_GT(server, 0);

  injection::save_foreground_window();
  ASSERT_TRUE(quilnex::testing::stop_process(server));
  std::thread resume([server] {
    std::this_thread::sleep_for(400ms);
    ::kill(server, SIGCONT);
  });
  const auto pasted = injection::inject_text("echo held back");
  resume.join();
  EXPECT_TRUE(pasted.ok()) << pasted.error().to_string() << "\n" << term.log();
  expect_screen_shows("echo held back");
  testing::XKeys keys;
  ASSERT_TRUE(keys.ok());
  keys.tap(kReturn);
  EXPECT_EQ(wait_file(typed, "echo held back\n"), "echo held back\n") << term.log();
  session.screenshot("gnome-terminal-held-back");
  keys.send(kControl, true);
  keys.tap(kD);
  keys.send(kControl, false);
}

// Emacs (its GTK window) binds Control+V to scrolling and Shift+Insert to pasting the
// clipboard: the dictation lands at the point, and C-x C-s writes it to the file.
TEST_F(OnDesktopRealApps, EmacsTakesTheDictationThroughShiftInsert) {
  constexpr unsigned kX = 53, kS = 39;
  const auto file = dir.path() / "note";
  std::ofstream(file) << "";
  Child emacs({"emacs", "-Q", "--no-splash", file.string()}, dir.path() / "emacs.log");
  const platform::WindowId window = wait_in_front(emacs.pid());
  ASSERT_NE(window, 0u) << emacs.log();
  testing::ClipboardOwner earlier({{"UTF8_STRING", testing::bytes("the user's clipboard")}});
  ASSERT_TRUE(earlier.owns());
  injection::save_foreground_window();
  auto pasted = injection::inject_text("dictated into emacs");
  EXPECT_TRUE(pasted.ok()) << pasted.error().to_string() << "\n" << emacs.log();
  testing::XKeys keys;
  ASSERT_TRUE(keys.ok());
  keys.send(kControl, true);
  keys.tap(kX);
  keys.tap(kS);
  keys.send(kControl, false);
  EXPECT_EQ(wait_file(file, "dictated into emacs"), "dictated into emacs");
  session.screenshot("emacs");
}

// LibreOffice Writer (its GTK 3 window) with a profile of its own in `dir`, no tip of the
// day, editing `file`.
Child start_office(const std::string& module, const std::vector<std::string>& files, const std::filesystem::path& dir) {
  const auto user = dir / "lo-profile" / "user";
  std::filesystem::create_directories(user);
  std::ofstream(user / "registrymodifications.xcu")
      << R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Setup/Product"><prop oor:name="ooSetupLastVersion" oor:op="fuse"><value>7.4</value></prop></item>
</oor:items>
)";
  std::vector<std::string> argv{"soffice", "--" + module, "--norestore", "--nologo", "--nolockcheck",
                                "-env:UserInstallation=file://" + (dir / "lo-profile").string()};
  argv.insert(argv.end(), files.begin(), files.end());
  return Child(argv, dir / "soffice.log");
}
Child start_writer(const std::filesystem::path& file, const std::filesystem::path& dir) {
  return start_office("writer", {file.string()}, dir);
}

// What a process has used: processor time (user and system) and resident memory.
struct Usage {
  std::chrono::milliseconds cpu{0};
  long rss_kib = 0;
};
Usage usage_of(std::uint32_t pid) {
  Usage u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
  if (f.size() > 12) {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    u.cpu = std::chrono::milliseconds((std::stoll(f[11]) + std::stoll(f[12])) * 1000 / ticks);
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) u.rss_kib = std::stol(line.substr(6));
  }
  return u;
}
// The share of one core the process used over `span` from now.
double cpu_share(std::uint32_t pid, std::chrono::milliseconds span) {
  const Usage before = usage_of(pid);
  std::this_thread::sleep_for(span);
  return static_cast<double>((usage_of(pid).cpu - before.cpu).count()) / static_cast<double>(span.count());
}

// Writer's focused paragraph is read around the caret, the application is a Document, and
// the dictation is pasted at the caret.
TEST_F(OnDesktopRealApps, LibreOfficeWriterParagraphIsReadAndTakesTheDictation) {
  context::uia::switch_on_session_accessibility();
  const auto file = dir.path() / "note.txt";
  std::ofstream(file) << "Hello world";
  Child writer = start_writer(file, dir.path());
  // soffice hands the document to soffice.bin, whose window it is.
  const platform::WindowId window = wait_class_in_front("libreoffice-writer");
  ASSERT_NE(window, 0u) << writer.log();
  context::CONTEXT_TARGET_WINDOW.store(window);
  context::AppContext ctx = caret_before_world();
  session.screenshot("writer");
  ASSERT_TRUE(ctx.snapshot) << describe(ctx) << "\n" << writer.log();
  EXPECT_EQ(ctx.snapshot->before_text, "Hello ") << describe(ctx);
  EXPECT_EQ(ctx.snapshot->after_text, "world");
  EXPECT_EQ(ctx.snapshot->value_text, "Hello world");
  EXPECT_TRUE(ctx.snapshot->editable);
  EXPECT_EQ(ctx.category, context::AppCategory::Document) << ctx.window_info.process_name;

  injection::save_foreground_window();
  auto pasted = injection::inject_text("dear ");
  ASSERT_TRUE(pasted.ok()) << pasted.error().to_string() << "\n" << writer.log();
  ctx = detect_until([](const context::AppContext& c) { return c.snapshot && c.snapshot->value_text == "Hello dear world"; });
  session.screenshot("writer-pasted");
  ASSERT_TRUE(ctx.snapshot) << describe(ctx);
  EXPECT_EQ(ctx.snapshot->value_text, "Hello dear world");
}

// LibreOffice Calc answers a collection query over its tree by walking its sheet of
// 2^20 x 2^14 cells (a full core and a gigabyte within a minute): the probe walks the tree
// itself and never below an element that makes its children on demand. One dictation into
// a cell: the text lands, and 30 s later Calc uses the processor and memory as before.
TEST_F(OnDesktopRealApps, LibreOfficeCalcTakesADictationAndDoesNotRunAway) {
  context::uia::switch_on_session_accessibility();
  Child calc = start_office("calc", {}, dir.path());
  const platform::WindowId window = wait_class_in_front("libreoffice-calc");
  ASSERT_NE(window, 0u) << calc.log();
  context::CONTEXT_TARGET_WINDOW.store(window);
  const std::uint32_t pid = platform::windows()->window_pid(window);
  ASSERT_NE(pid, 0u);
  // Settled: quiet seconds after its start.
  const auto settle_deadline = std::chrono::steady_clock::now() + 90s;
  double idle = 1;
  while (std::chrono::steady_clock::now() < settle_deadline && (idle = cpu_share(pid, 2s)) > 0.05) {
  }
  const Usage before = usage_of(pid);

  // The dictation: the context read at its start, the paste, the context read again.
  context::AppContext ctx = context::detect_context();
  EXPECT_EQ(ctx.category, context::AppCategory::Document) << ctx.window_info.process_name;
  injection::save_foreground_window();
  auto pasted = injection::inject_text("hello calc");
  EXPECT_TRUE(pasted.ok()) << pasted.error().to_string() << "\n" << calc.log();
  (void)context::detect_context();

  // The cell holds the text: Return takes it in and moves down, Up comes back, and a copy
  // of the cell gives it.
  testing::XKeys keys;
  ASSERT_TRUE(keys.ok());
  bool landed = false;
  const auto copy_deadline = std::chrono::steady_clock::now() + 20s;
  keys.tap(kReturn);
  keys.tap(kUp);
  while (!landed && std::chrono::steady_clock::now() < copy_deadline) {
    keys.send(kControl, true);
    keys.tap(kC);
    keys.send(kControl, false);
    std::this_thread::sleep_for(300ms);
    auto copied = testing::ClipboardOwner::fetch("UTF8_STRING", "CLIPBOARD");
    landed = copied && std::string(copied->begin(), copied->end()).find("hello calc") != std::string::npos;
  }
  session.screenshot("calc-pasted");
  EXPECT_TRUE(landed) << "the cell does not hold the dictation";

  std::this_thread::sleep_for(27s);
  const double after = cpu_share(pid, 3s);
  const Usage later = usage_of(pid);
  EXPECT_LT(after, idle + 0.25) << "Calc works on after the dictation (idle " << idle << ")";
  EXPECT_LT(later.rss_kib - before.rss_kib, 64 * 1024) << "Calc grew from " << before.rss_kib << " KiB to "
                                                     << later.rss_kib << " KiB";
}

// A page's contenteditable element is an editable field (Chromium gives it the EDITABLE
// state alone): the "strict" policy lets a recording start there, and the paste lands.
TEST_F(OnDesktopRealApps, ChromiumContenteditableIsEditableUnderTheStrictPolicy) {
  context::uia::switch_on_session_accessibility();
  testing::HttpServer page([](const testing::RecordedRequest&) {
    return testing::Reply::with_body(200, "text/html; charset=utf-8",
                                     "<!doctype html><title>Notes</title>"
                                     "<div id=d contenteditable style='min-height:5em'>Hello world</div>"
                                     "<script>const d = document.getElementById('d'); d.focus();"
                                     "const r = document.createRange(); r.selectNodeContents(d); r.collapse(false);"
                                     "getSelection().removeAllRanges(); getSelection().addRange(r);</script>");
  });
  Child browser = start_chromium(page.base_url() + "/notes", dir.path());
  const platform::WindowId window = wait_in_front(browser.pid());
  ASSERT_NE(window, 0u) << browser.log();
  context::CONTEXT_TARGET_WINDOW.store(window);
  context::AppContext ctx =
      detect_until([](const context::AppContext& c) { return c.snapshot && c.snapshot->value_text == "Hello world"; });
  session.screenshot("chromium-contenteditable");
  ASSERT_TRUE(ctx.snapshot) << describe(ctx) << "\n" << browser.log();
  EXPECT_TRUE(ctx.snapshot->editable) << describe(ctx);
  // The check probes the field again; on a loaded machine one probe can run out of its
  // 500 ms, which refuses the scene for want of an answer, not for the field. Each check is
  // a probe of its own, so one that was answered must allow it.
  context::SceneCheck strict = context::check_input_scene(settings::ActivationPolicy::Strict);
  for (const auto until = std::chrono::steady_clock::now() + 15s;
       strict != context::SceneCheck::allowed() && std::chrono::steady_clock::now() < until;)
    strict = context::check_input_scene(settings::ActivationPolicy::Strict);
  EXPECT_EQ(strict, context::SceneCheck::allowed());

  injection::save_foreground_window();
  ASSERT_TRUE(injection::inject_text(", dear").ok());
  ctx = detect_until([](const context::AppContext& c) { return c.snapshot && c.snapshot->value_text == "Hello world, dear"; });
  session.screenshot("chromium-contenteditable-pasted");
  ASSERT_TRUE(ctx.snapshot) << describe(ctx);
  EXPECT_EQ(ctx.snapshot->value_text, "Hello world, dear");
}

// A Tk window names no process (_NET_WM_PID): asked for any program, the accessibility bus
// would answer with another program's focused entry behind it. Nothing of that entry is read.
TEST_F(OnDesktopRealApps, AWindowWithoutAProcessIsNotReadAsAnotherProgramsField) {
  context::uia::switch_on_session_accessibility();
  testing::TextApp behind("Behind the Tk window");
  ASSERT_TRUE(behind.ok());
  ASSERT_TRUE(behind.focus("entry"));
  ASSERT_TRUE(behind.set("entry", "secret behind"));
  ASSERT_TRUE(behind.select("entry", 0, 6));
  const auto script = dir.path() / "window.tcl";
  std::ofstream(script) << "wm title . {Tk in front}\nlabel .l -text {A Tk window}\npack .l\nfocus -force .\n";
  Child tk({"wish", "-name", "quilnextk", script.string()}, dir.path() / "wish.log");
  const platform::WindowId window = wait_class_in_front("Quilnextk");
  ASSERT_NE(window, 0u) << tk.log();
  ASSERT_EQ(platform::windows()->window_details(window).pid, 0u) << "the Tk window names its process";
  context::CONTEXT_TARGET_WINDOW.store(window);
  for (int i = 0; i < 5; ++i) {
    context::AppContext ctx = context::detect_context();
    session.screenshot("tk-in-front");
    EXPECT_FALSE(ctx.snapshot) << describe(ctx);
    if (ctx.snapshot) break;
  }
}

// The window in front once it is another window of `pid` than `window` (a dialog), at most
// kStartBound; 0 otherwise.
platform::WindowId wait_other_window_in_front(pid_t pid, platform::WindowId window) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kStartBound;
  auto w = platform::windows();
  while (std::chrono::steady_clock::now() < deadline) {
    platform::WindowId id = w->foreground_window();
    if (id != 0 && id != window && w->window_pid(id) == static_cast<std::uint32_t>(pid)) return id;
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

bool wait_window_in_front(platform::WindowId window) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kStartBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (platform::windows()->foreground_window() == window) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Polls a selection until `form` holds `want` (at most 20 s); whether it did.
bool wait_selection(const std::string& selection, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    if (testing::ClipboardOwner::fetch("UTF8_STRING", selection) == testing::bytes(want)) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// The restore's clock, moved by the test, for the test's length.
class RestoreClock {
 public:
  RestoreClock() { injection::set_restore_clock(&clock); }
  ~RestoreClock() { injection::set_restore_clock(nullptr); }
  // Time passes with the desktop as it stands, a quiet interval at each step, until the
  // earlier content is back (at most 20 s); whether it came back.
  bool paste_over() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (injection::restore_pending() && std::chrono::steady_clock::now() < deadline) {
      clock.advance(injection::kRestoreQuiet);
      std::this_thread::sleep_for(50ms);
    }
    return !injection::restore_pending();
  }
  util::FakeClock clock;
};

constexpr std::string_view kEarlier = "echo the user's earlier clipboard";

// xfce4-terminal running `cat > typed.txt` in `dir`, in front, and a dictation of two
// lines pasted into it: its "Potentially Unsafe Paste" dialog in front.
struct UnsafePaste {
  CatTerminal term;
  std::filesystem::path typed;
  platform::WindowId dialog = 0;
  // Why it did not get that far; empty when it did.
  std::string error;
};
UnsafePaste paste_two_lines_into_xfce4_terminal(const std::filesystem::path& dir) {
  UnsafePaste p;
  p.typed = dir / "typed.txt";
  p.term = start_cat_terminal({"xfce4-terminal", "--disable-server", "-x"}, p.typed, dir / "xfce4-terminal.log");
  if (p.term.window == 0 || !std::filesystem::exists(p.typed)) {
    p.error = "the terminal did not start\n" + p.term.child.log();
    return p;
  }
  injection::save_foreground_window();
  auto pasted = injection::inject_text("first line\nsecond line");
  if (!pasted.ok()) {
    p.error = pasted.error().to_string() + "\n" + p.term.child.log();
    return p;
  }
  p.dialog = wait_other_window_in_front(p.term.child.pid(), p.term.window);
  if (p.dialog == 0) p.error = "no confirmation dialog came up\n" + p.term.child.log();
  return p;
}

// Confirms the dialog in front with Return and ends cat's pasted line; the file's content
// once it holds the dictation (or after its wait).
std::string confirm(const UnsafePaste& p) {
  testing::XKeys keys;
  if (!keys.ok()) return "no keyboard";
  keys.tap(kReturn);  // "Paste"
  if (!wait_window_in_front(p.term.window)) return "the terminal did not come back to the front";
  keys.tap(kReturn);  // cat reads whole lines: Return ends the pasted second one
  return wait_file(p.typed, "first line\nsecond line\n");
}

// xfce4-terminal shows a text of more than one line in its "Potentially Unsafe Paste"
// dialog (fetched for the preview) and fetches it again when the user confirms: the
// confirmation pastes the dictation, never the user's earlier clipboard, which comes back
// once the paste is over.
TEST_F(OnDesktopRealApps, Xfce4TerminalsUnsafePasteDialogConfirmedPastesTheDictationNotTheEarlierClipboard) {
  RestoreClock restore;
  testing::ClipboardOwner earlier({{"UTF8_STRING", testing::bytes(kEarlier)}});
  ASSERT_TRUE(earlier.owns());
  UnsafePaste paste = paste_two_lines_into_xfce4_terminal(dir.path());
  ASSERT_EQ(paste.error, "");
  session.screenshot("xfce4-terminal-dialog");
  // However long the dialog stays open, the dictated text stays.
  restore.clock.advance(10 * injection::kRestoreQuiet);
  EXPECT_TRUE(injection::restore_pending());
  EXPECT_EQ(confirm(paste), "first line\nsecond line\n");
  session.screenshot("xfce4-terminal-pasted");
  EXPECT_TRUE(restore.paste_over());
  EXPECT_TRUE(wait_selection("CLIPBOARD", std::string(kEarlier)));
}

// The dialog left open while the user works in another program, past the bound of the
// frequent looks and far beyond, and confirmed when they come back: it pastes the
// dictation, never the user's earlier clipboard, which the other program got all along.
TEST_F(OnDesktopRealApps, Xfce4TerminalsUnsafePasteDialogConfirmedAfterTheBoundsStillPastesTheDictation) {
  RestoreClock restore;
  testing::ClipboardOwner earlier({{"UTF8_STRING", testing::bytes(kEarlier)}});
  ASSERT_TRUE(earlier.owns());
  UnsafePaste paste = paste_two_lines_into_xfce4_terminal(dir.path());
  ASSERT_EQ(paste.error, "");
  {
    testing::TextApp elsewhere("Another Program");
    ASSERT_TRUE(elsewhere.ok());
    EXPECT_EQ(elsewhere.clipboard_text(), std::string(kEarlier));
    restore.clock.advance(injection::kRestoreBound + injection::kRestoreQuiet);
    ASSERT_TRUE(injection::restore_look_now(testing::scaled(5s)));
    restore.clock.advance(10 * injection::kRestoreBound);
    ASSERT_TRUE(injection::restore_look_now(testing::scaled(5s)));
    EXPECT_TRUE(injection::restore_pending());
    EXPECT_EQ(elsewhere.clipboard_text(), std::string(kEarlier));
  }
  platform::windows()->set_foreground(paste.dialog);
  ASSERT_TRUE(wait_window_in_front(paste.dialog)) << paste.term.child.log();
  EXPECT_EQ(confirm(paste), "first line\nsecond line\n");
  session.screenshot("xfce4-terminal-pasted-late");
  EXPECT_TRUE(restore.paste_over());
  EXPECT_TRUE(wait_selection("CLIPBOARD", std::string(kEarlier)));
}

// urxvt asks "Pasting N control characters, continue? (y/n)" in the terminal itself before
// pasting a text with a newline (its confirm-paste extension, on by default) and pastes
// what it fetched once: y pastes the dictation, and the earlier primary selection comes
// back once the paste is over.
TEST_F(OnDesktopRealApps, UrxvtsPastePromptAnsweredPastesTheDictationNotTheEarlierSelection) {
  RestoreClock restore;
  testing::ClipboardOwner earlier({{"UTF8_STRING", testing::bytes(kEarlier)}}, "PRIMARY");
  ASSERT_TRUE(earlier.owns());
  const auto typed = dir.path() / "typed.txt";
  CatTerminal term = start_cat_terminal({"urxvt", "-e"}, typed, dir.path() / "urxvt.log");
  ASSERT_NE(term.window, 0u) << term.child.log();
  ASSERT_TRUE(std::filesystem::exists(typed)) << term.child.log();

  injection::save_foreground_window();
  auto pasted = injection::inject_text("first line\nsecond line");
  ASSERT_TRUE(pasted.ok()) << pasted.error().to_string() << "\n" << term.child.log();
  session.screenshot("urxvt-prompt");
  restore.clock.advance(10 * injection::kRestoreQuiet);

  testing::XKeys keys;
  ASSERT_TRUE(keys.ok());
  keys.tap(kY);
  keys.tap(kReturn);
  EXPECT_EQ(wait_file(typed, "first line\nsecond line\n"), "first line\nsecond line\n");
  session.screenshot("urxvt-pasted");
  EXPECT_TRUE(restore.paste_over());
  EXPECT_TRUE(wait_selection("PRIMARY", std::string(kEarlier)));
}

// Thunderbird with a profile and a home folder of its own in `dir`, started offline: no
// updates, reports, start page or account provider, every connection sent to a closed
// port on 127.0.0.1 and names never looked up, so it reaches nothing at all. Without an
// account it opens on its account set-up, its "Full name" field (the user's name from the
// password database) with the focus.
Child start_thunderbird(const std::filesystem::path& dir) {
  const auto profile = dir / "thunderbird-profile";
  const auto home = dir / "home";
  std::filesystem::create_directories(home);
  write_offline_prefs(profile,
                      {R"("mail.shell.checkDefaultClient", false)", R"("mail.provider.enabled", false)",
                       R"("mailnews.start_page.enabled", false)", R"("mail.rights.version", 1)",
                       R"("network.trr.mode", 5)", R"("toolkit.telemetry.enabled", false)",
                       R"("services.settings.server", "http://127.0.0.1:9")", R"("extensions.blocklist.enabled", false)",
                       R"("extensions.getAddons.cache.enabled", false)", R"("network.http.speculative-parallel-limit", 0)"},
                      "");
  return Child({"env", "HOME=" + home.string(), "thunderbird", "--no-remote", "-profile", profile.string(), "-offline"},
               dir / "thunderbird.log");
}

// Thunderbird (Gecko, read like Firefox) needs no account for a text field: its account
// set-up's name field is read, the category is Email, and the dictation lands at the caret.
TEST_F(OnDesktopRealApps, ThunderbirdsAccountSetUpFieldIsReadAndTakesTheDictation) {
  context::uia::switch_on_session_accessibility();
  Child mail = start_thunderbird(dir.path());
  const platform::WindowId window = wait_in_front(mail.pid());
  ASSERT_NE(window, 0u) << mail.log();
  context::CONTEXT_TARGET_WINDOW.store(window);
  // Thunderbird moves the focus to the name field and fills it on its own time (before
  // that its start page reads as a field of its own): the read that counts is a field of one
  // line with the caret at its end, alike in five reads in a row.
  int alike = 0;
  std::string last;
  context::AppContext ctx = detect_until([&](const context::AppContext& c) {
    if (!c.snapshot || !c.snapshot->editable || !c.snapshot->after_text.empty() ||
        c.snapshot->value_text.find('\n') != std::string::npos || c.snapshot->before_text != c.snapshot->value_text) {
      alike = 0;
      return false;
    }
    alike = c.snapshot->value_text == last ? alike + 1 : 1;
    last = c.snapshot->value_text;
    return alike >= 5;
  });
  session.screenshot("thunderbird");
  ASSERT_GE(alike, 5) << describe(ctx) << "\n" << mail.log();
  EXPECT_EQ(ctx.window_info.process_name, "thunderbird-bin");
  EXPECT_EQ(ctx.category, context::AppCategory::Email) << "title [" << ctx.window_info.window_title << "]";

  // The field holds the user's name from the password database, whoever runs the test.
  const std::string name = ctx.snapshot->value_text;
  injection::save_foreground_window();
  const bool fetched = injection::inject_text("Ada Lovelace").ok();
  ctx = detect_until([&](const context::AppContext& c) {
    return c.snapshot && c.snapshot->value_text == name + "Ada Lovelace";
  });
  session.screenshot("thunderbird-pasted");
  ASSERT_TRUE(ctx.snapshot) << describe(ctx);
  EXPECT_EQ(ctx.snapshot->value_text, name + "Ada Lovelace") << describe(ctx) << "\nfetched within 1 s: " << fetched;
  EXPECT_EQ(ctx.snapshot->before_text, name + "Ada Lovelace");
  EXPECT_EQ(ctx.snapshot->after_text, "");
}

}  // namespace
}  // namespace quilnex
