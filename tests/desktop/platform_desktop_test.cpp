// The desktop platform for real: window information over EWMH, the AT-SPI probe of the
// GTK test editor, and pastes and captures through the X11 clipboard and XTest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "context/context.h"
#include "context/uia.h"
#include "desktop/clipboard_owner.h"
#include "desktop/session.h"
#include "desktop/text_app.h"
#include "desktop/x_keys.h"
#include "injection/injection.h"
#include "logging/logging.h"
#include "injection/restore.h"
#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/input_simulator.h"
#include "platform/fake/accessibility.h"
#include "platform/linux/x11.h"
#include "platform/window_system.h"
#include "support/log_capture.h"
#include "support/process_stop.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/sleeper.h"
#include "util/utf.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quilnex {
namespace {

using testing::DesktopSession;
using testing::TextApp;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Waits (at most 5 s) until the application's window is the active one; its id.
platform::WindowId wait_foreground(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  auto w = platform::windows();
  while (std::chrono::steady_clock::now() < deadline) {
    platform::WindowId id = w->foreground_window();
    if (id != 0 && w->window_pid(id) == static_cast<std::uint32_t>(pid)) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Waits (at most 15 s) until the active window is one `wanted` accepts.
template <class F>
bool wait_until_front(F wanted) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!wanted(platform::windows()->foreground_window()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return wanted(platform::windows()->foreground_window());
}
bool wait_front(platform::WindowId window) {
  return wait_until_front([&](platform::WindowId w) { return w == window; });
}

// Polls `get` until it answers `want` (at most 5 s): the application takes the pasted
// text on its own time.
template <class F>
std::optional<std::string> wait_for_text(F get, const std::string& want) {
  std::optional<std::string> got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    got = get();
    if (got == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return got;
}

// Waits (at most 20 s) until the paste is over and the earlier clipboard is back. Asking
// for the clipboard meanwhile would count as the target fetching again.
bool wait_put_back() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (injection::restore_pending() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !injection::restore_pending();
}

// The real clipboard, but no primary selection to be seen.
class WithoutPrimary : public platform::Clipboard {
 public:
  explicit WithoutPrimary(std::shared_ptr<platform::Clipboard> real) : real_(std::move(real)) {}
  util::Result<std::optional<std::string>, std::string> read_text() override { return real_->read_text(); }
  util::Result<void, std::string> write_text(std::string_view t, platform::Selection which) override {
    return real_->write_text(t, which);
  }
  util::Result<void, std::string> write_for_target(std::string_view t, platform::ClipboardContents others,
                                                   const platform::PasteProgram& target,
                                                   platform::Selection which) override {
    return real_->write_for_target(t, std::move(others), target, which);
  }
  void end_target_view(platform::Selection which) override { real_->end_target_view(which); }
  util::Result<platform::ClipboardContents, std::string> save_all(platform::Selection which) override {
    return real_->save_all(which);
  }
  util::Result<void, std::string> restore_all(platform::ClipboardContents c, platform::Selection which) override {
    return real_->restore_all(std::move(c), which);
  }
  bool owns(platform::Selection which) override { return real_->owns(which); }
  bool wait_fetched(std::chrono::milliseconds limit) override { return real_->wait_fetched(limit); }
  bool wait_asked(std::chrono::milliseconds limit, platform::Selection which) override {
    return real_->wait_asked(limit, which);
  }
  std::uint64_t request_count() override { return real_->request_count(); }
  platform::PrimarySelection primary_selection() override { return {}; }

 private:
  std::shared_ptr<platform::Clipboard> real_;
};

class OnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session.ok()) << session.error();
    ASSERT_TRUE(app.ok()) << "the test editor did not start";
    window = wait_foreground(app.pid());
    ASSERT_NE(window, 0u);
    context::CONTEXT_TARGET_WINDOW.store(window);
    // The editor joins the accessibility bus on its own time after it starts.
    ASSERT_TRUE(app.focus("entry"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto r = context::uia::query_with_timeout(false); r && r->snapshot) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // A probe of the focused field; a few tries, as a busy machine may let one run out of
  // time.
  std::optional<context::uia::UiaProbeResult> probe() {
    std::optional<context::uia::UiaProbeResult> r;
    for (int i = 0; i < 5 && !(r && r->snapshot); ++i) r = context::uia::query_with_timeout(false);
    return r;
  }
  void TearDown() override { context::CONTEXT_TARGET_WINDOW.store(0); }

  DesktopSession& session = DesktopSession::get();
  TextApp app{"编辑器 Quilnex Editor"};
  platform::WindowId window = 0;
};

TEST_F(OnDesktop, WindowInformation) {
  auto w = platform::windows();
  platform::WindowDetails d = w->window_details(window);
  EXPECT_EQ(d.title, "编辑器 Quilnex Editor");
  EXPECT_EQ(d.pid, static_cast<std::uint32_t>(app.pid()));
  EXPECT_EQ(d.process_name, "quilnex_test_text_app");
  EXPECT_EQ(d.kind, platform::WindowKind::Normal);
  EXPECT_TRUE(w->window_exists(window));
  EXPECT_EQ(context::target_window_info(), (context::WindowInfo{"quilnex_test_text_app", "编辑器 Quilnex Editor"}));

  // A window that names no process: its class instance stands in.
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  Window bare = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 50, 50, 0, 0, 0);
  XClassHint hint{const_cast<char*>("barewin"), const_cast<char*>("BareWin")};
  XSetClassHint(x, bare, &hint);
  XStoreName(x, bare, "Legacy title");
  XSync(x, False);
  d = w->window_details(bare);
  EXPECT_EQ(d.pid, 0u);
  EXPECT_EQ(d.process_name, "barewin");
  EXPECT_EQ(d.title, "Legacy title");
  // The program alone reads the same as the details and the class.
  EXPECT_EQ(w->window_program(bare), (platform::WindowProgram{"barewin", {"barewin", "BareWin"}}));
  EXPECT_EQ(w->window_program(window).process_name, "quilnex_test_text_app");
  EXPECT_EQ(w->window_program(window).window_class, w->window_class(window));

  // Gone mid-read: empty fields, no exit.
  XDestroyWindow(x, bare);
  XSync(x, False);
  EXPECT_EQ(w->window_details(bare), platform::WindowDetails{});
  EXPECT_EQ(w->window_program(bare), platform::WindowProgram{});
  EXPECT_FALSE(w->window_exists(bare));

  // No active window announced (a window manager between two focus changes, or none at
  // all): the top-level holding the input focus stands in, not the toolkit's helper
  // window inside it that has the focus.
  Atom active = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
  XDeleteProperty(x, DefaultRootWindow(x), active);
  XSync(x, False);
  EXPECT_EQ(w->foreground_window(), window);
  Window announced = static_cast<Window>(window);
  XChangeProperty(x, DefaultRootWindow(x), active, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&announced), 1);
  XCloseDisplay(x);

  auto pos = w->cursor_pos();
  ASSERT_TRUE(pos);
}

TEST_F(OnDesktop, ProbeReadsTheEntryOnCharacterBoundaries) {
  ASSERT_TRUE(app.focus("entry"));
  ASSERT_TRUE(app.set("entry", "你好世界，再见"));
  ASSERT_TRUE(app.select("entry", 2, 4));
  auto r = probe();
  ASSERT_TRUE(r && r->snapshot);
  EXPECT_EQ(*r->snapshot, (context::uia::UiaSnapshot{"你好", "，再见", "世界", "你好世界，再见", true}));

  // 300 Chinese characters before the caret: the last 166 (498 bytes) are kept.
  ASSERT_TRUE(app.set("entry", repeat("汉", 299) + "字"));
  ASSERT_TRUE(app.select("entry", 300, 300));
  r = probe();
  ASSERT_TRUE(r && r->snapshot);
  EXPECT_EQ(r->snapshot->before_text, repeat("汉", 165) + "字");
  EXPECT_EQ(r->snapshot->selected_text, "");

  // The multi-line view.
  ASSERT_TRUE(app.focus("view"));
  ASSERT_TRUE(app.set("view", "first line\nsecond"));
  ASSERT_TRUE(app.select("view", 6, 10));
  r = probe();
  ASSERT_TRUE(r && r->snapshot);
  EXPECT_EQ(r->snapshot->selected_text, "line");
  EXPECT_TRUE(r->snapshot->editable);
}

TEST_F(OnDesktop, PasswordFieldIsNeverRead) {
  ASSERT_TRUE(app.focus("password"));
  ASSERT_TRUE(app.set("password", "hunter2"));
  ASSERT_TRUE(app.select("password", 0, 7));
  auto r = probe();
  ASSERT_TRUE(r && r->snapshot);
  EXPECT_EQ(*r->snapshot, (context::uia::UiaSnapshot{"", "", "", "", true}));
}

TEST_F(OnDesktop, HungApplicationAnswersAbsentAndTheNextProbeWorks) {
  testing::LogCapture log;
  ASSERT_TRUE(app.focus("entry"));
  ASSERT_TRUE(app.set("entry", "still here"));
  ASSERT_TRUE(probe());
  logging::flush();
  const std::size_t before_pause = log.text().size();
  app.pause();
  EXPECT_FALSE(context::uia::query_with_timeout(false));
  app.resume();
  std::optional<context::uia::UiaProbeResult> r;
  // The abandoned probe may still be finishing its last bounded call.
  for (int i = 0; i < 5 && !(r && r->snapshot); ++i) r = context::uia::query_with_timeout(false);
  ASSERT_TRUE(r && r->snapshot) << log.text();
  EXPECT_EQ(r->snapshot->value_text, "still here");
  // The probe of the stopped application is logged as out of time, not as an application
  // without a focused element.
  logging::flush();
  const std::string since = log.text().substr(before_pause);
  EXPECT_NE(since.find("out of time"), std::string::npos) << since;
  EXPECT_EQ(since.find("the application has no focused element"), std::string::npos) << since;
}

// The probe process is killed while a probe waits for its answer: that probe answers
// nothing, the program goes on, and the next probe starts another process.
TEST_F(OnDesktop, AProbeProcessKilledMidProbeCostsThatProbeAlone) {
  testing::LogCapture log;
  ASSERT_TRUE(app.focus("entry"));
  ASSERT_TRUE(app.set("entry", "after the kill"));
  ASSERT_TRUE(probe());
  const auto first = static_cast<pid_t>(platform::probe_process_id());
  ASSERT_GT(first, 0);
  // Stopped, it leaves the next request unread in its pipe.
  ASSERT_TRUE(testing::stop_process(first));
  std::optional<context::uia::UiaProbeResult> during;
  std::thread asking([&] { during = context::uia::query_with_timeout(false); });
  const int pipe = ::open(("/proc/" + std::to_string(first) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(pipe, 0) << std::strerror(errno);
  int pending = 0;
  const auto deadline = std::chrono::steady_clock::now() + testing::kStartBound;
  while (pending == 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(::ioctl(pipe, FIONREAD, &pending), 0);
    if (pending == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(pipe);
  ASSERT_GT(pending, 0) << "the request never reached the probe process";
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  asking.join();
  EXPECT_FALSE(during);

  auto r = probe();
  ASSERT_TRUE(r && r->snapshot) << log.text();
  EXPECT_EQ(r->snapshot->value_text, "after the kill");
  EXPECT_NE(static_cast<pid_t>(platform::probe_process_id()), first);
  EXPECT_NE(log.text().find("The probe process " + std::to_string(first) + " ended"), std::string::npos)
      << log.text();
}

TEST_F(OnDesktop, PasteChineseIntoTheEntryAndRestoreTheClipboard) {
  ASSERT_TRUE(app.focus("entry"));
  ASSERT_TRUE(app.set("entry", ""));
  ASSERT_TRUE(app.copy_text("用户的剪贴板"));
  injection::save_foreground_window();
  ASSERT_TRUE(injection::inject_text("你好，Quilnex！").ok());
  EXPECT_EQ(wait_for_text([&] { return app.get("entry"); }, "你好，Quilnex！"), "你好，Quilnex！");
  // Back once the paste is over.
  EXPECT_TRUE(wait_put_back());
  EXPECT_EQ(app.clipboard_text(), "用户的剪贴板");
  session.screenshot("pasted");

  // An image on the clipboard is still there afterwards.
  ASSERT_TRUE(app.copy_image());
  ASSERT_TRUE(injection::inject_text("图").ok());
  EXPECT_EQ(wait_for_text([&] { return app.get("entry"); }, "你好，Quilnex！图"), "你好，Quilnex！图");
  EXPECT_TRUE(wait_put_back());
  EXPECT_TRUE(app.has_image());
}

// The paste's thread kept from running for a second at each 30 ms pause of the chord, as
// on a loaded machine: a V held that long by us would be repeated by the X server (its
// repeat delay is 660 ms) and paste twice. The text lands once.
TEST_F(OnDesktop, APasteWhoseThreadRunsLateBetweenTheChordsKeysLandsOnce) {
  struct LateSleeper final : util::Sleeper {
    void sleep_for(std::chrono::nanoseconds d) override {
      std::this_thread::sleep_for(d == std::chrono::milliseconds(30) ? std::chrono::milliseconds(1000) : d);
    }
  } late;
  ASSERT_TRUE(app.focus("entry"));
  ASSERT_TRUE(app.set("entry", ""));
  injection::save_foreground_window();
  injection::set_sleeper(&late);
  const bool pasted = injection::inject_text("一次").ok();
  injection::set_sleeper(nullptr);
  ASSERT_TRUE(pasted);
  EXPECT_EQ(wait_for_text([&] { return app.get("entry"); }, "一次"), "一次");
  EXPECT_TRUE(wait_put_back());
  // A repeated V would have pasted again by now.
  EXPECT_EQ(app.get("entry"), "一次");
}

// Each dictation's stop is a new thread, which takes the connection made ready ahead
// while the one before it still runs: each paste lands, and no two live threads share a
// connection.
TEST_F(OnDesktop, StopsOnNewThreadsEachPasteOnAConnectionOfTheirOwn) {
  ASSERT_TRUE(app.focus("entry"));
  ASSERT_TRUE(app.set("entry", ""));
  injection::save_foreground_window();
  std::vector<std::thread> stops;
  std::vector<Display*> connections;
  std::vector<bool> ready_ahead;
  std::promise<void> end;
  std::shared_future<void> ended = end.get_future().share();
  std::string expected;
  for (const char* text : {"甲", "乙", "丙"}) {
    std::promise<std::pair<Display*, bool>> pasted;
    auto answer = pasted.get_future();
    stops.emplace_back([&, text] {
      injection::prepare_paste();
      const bool ahead = platform::x11::adopt_ready_display();
      const bool ok = injection::inject_text(text).ok();
      pasted.set_value({ok ? platform::x11::thread_display() : nullptr, ahead});
      ended.wait();
    });
    auto [connection, ahead] = answer.get();
    ASSERT_NE(connection, nullptr) << "the paste of " << text << " failed";
    connections.push_back(connection);
    ready_ahead.push_back(ahead);
    expected += text;
    EXPECT_EQ(wait_for_text([&] { return app.get("entry"); }, expected), expected);
    EXPECT_TRUE(wait_put_back());
  }
  end.set_value();
  for (std::thread& t : stops) t.join();
  EXPECT_NE(connections[0], connections[1]);
  EXPECT_NE(connections[1], connections[2]);
  EXPECT_NE(connections[0], connections[2]);
  // Whether the later stops found their connection ready (on a loaded machine one may have
  // opened its own first), for the record.
  RecordProperty("ready_ahead", std::to_string(ready_ahead[1]) + std::to_string(ready_ahead[2]));
}

// Right Alt pressed again right after a dictation is passed on to the application and
// held for the X server: the paste chord would be Control+Alt+V, which pastes nothing. It
// is let go for the chord and pressed again after it, as the user still holds it.
TEST_F(OnDesktop, APasteWhileRightAltIsHeldLandsAndRightAltStaysDown) {
  constexpr unsigned kRightAlt = 108;  // X keycode in the evdev layout
  ASSERT_TRUE(app.focus("entry"));
  ASSERT_TRUE(app.set("entry", ""));
  testing::XKeys keys;
  ASSERT_TRUE(keys.ok());
  keys.send(kRightAlt, true);
  auto in = platform::input();
  ASSERT_TRUE(in->is_key_down(platform::vk::kRMenu));
  injection::save_foreground_window();
  auto pasted = injection::inject_text("held alt");
  EXPECT_TRUE(pasted.ok()) << pasted.error().to_string();
  EXPECT_EQ(wait_for_text([&] { return app.get("entry"); }, "held alt"), "held alt");
  EXPECT_TRUE(in->is_key_down(platform::vk::kRMenu));
  keys.send(kRightAlt, false);
  EXPECT_FALSE(in->is_key_down(platform::vk::kRMenu));
}

// X keycodes of the evdev layout Xvfb uses.
constexpr unsigned kControlKey = 37, kAKey = 38, kCKey = 54, kVKey = 55;

// The user's Control+`keycode` in the window in front, through the keyboard.
void control_chord(unsigned keycode) {
  testing::XKeys keys;
  ASSERT_TRUE(keys.ok());
  keys.send(kControlKey, true);
  keys.tap(keycode);
  keys.send(kControlKey, false);
}

// The user dictates into the field, then copies what it holds (Control+A, Control+C) to
// paste it elsewhere, while the paste's earlier clipboard waits to go back: the copy is the
// user's and stays. So does one made after the put-back.
TEST_F(OnDesktop, TheUsersCopyOfTheDictatedTextIsKeptDuringTheWatchAndAfterThePutBack) {
  ASSERT_TRUE(app.focus("entry"));
  ASSERT_TRUE(app.set("entry", ""));
  ASSERT_TRUE(app.copy_text("the user's earlier clipboard"));
  injection::save_foreground_window();
  ASSERT_TRUE(injection::inject_text("dictated and copied").ok());
  EXPECT_EQ(wait_for_text([&] { return app.get("entry"); }, "dictated and copied"), "dictated and copied");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  control_chord(kAKey);
  control_chord(kCKey);
  EXPECT_TRUE(wait_put_back());
  // The quiet interval and more, as the put-back would have taken.
  std::this_thread::sleep_for(injection::kRestoreQuiet + std::chrono::milliseconds(500));
  EXPECT_EQ(app.clipboard_text(), "dictated and copied");

  ASSERT_TRUE(app.set("entry", ""));
  ASSERT_TRUE(app.copy_text("the user's earlier clipboard"));
  ASSERT_TRUE(injection::inject_text("copied after the put-back").ok());
  EXPECT_EQ(wait_for_text([&] { return app.get("entry"); }, "copied after the put-back"), "copied after the put-back");
  EXPECT_TRUE(wait_put_back());
  EXPECT_EQ(app.clipboard_text(), "the user's earlier clipboard");
  control_chord(kAKey);
  control_chord(kCKey);
  std::this_thread::sleep_for(injection::kRestoreQuiet + std::chrono::milliseconds(500));
  EXPECT_EQ(app.clipboard_text(), "copied after the put-back");
}

// A program whose Control+V runs a helper process (xclip) to fetch the clipboard, as Wine
// programs and editor front-ends do: the helper descends from the target's process and is
// served the dictation, which counts as the paste landing; every other program, another
// xclip among them, gets the user's content meanwhile.
TEST_F(OnDesktop, AProgramThatFetchesThroughAHelperProcessGetsTheDictation) {
  testing::TempDir dir;
  TextApp helper("Pastes Through xclip", TextApp::Paste::ThroughHelper);
  ASSERT_TRUE(helper.ok());
  const platform::WindowId w = wait_foreground(helper.pid());
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(helper.focus("entry"));
  testing::ClipboardOwner user({{"UTF8_STRING", testing::bytes("the user's secret")}});
  ASSERT_TRUE(user.owns());
  injection::save_foreground_window();
  auto pasted = injection::inject_text("dictated through a helper");
  EXPECT_TRUE(pasted.ok()) << pasted.error().to_string();
  EXPECT_EQ(wait_for_text([&] { return helper.get("entry"); }, "dictated through a helper"),
            "dictated through a helper");
  EXPECT_EQ(testing::ClipboardOwner::fetch("UTF8_STRING"), testing::bytes("the user's secret"));
  testing::Child other({"xclip", "-o", "-selection", "clipboard"}, dir.path() / "xclip.log");
  ASSERT_EQ(other.wait(testing::kStartBoundMs), 0) << other.log();
  EXPECT_NE(other.log().find("the user's secret"), std::string::npos) << other.log();
  EXPECT_EQ(other.log().find("dictated"), std::string::npos) << other.log();
  EXPECT_TRUE(wait_put_back());
}

// One process, two windows (one terminal server's, one browser's): after a dictation into
// the first, the second window that was there before the paste pastes the user's
// clipboard, not the dictation, as soon as it is in front.
TEST_F(OnDesktop, AnotherWindowOfTheTargetsProgramPastesTheUsersClipboard) {
  ASSERT_TRUE(app.open_second_window());
  // The window manager has taken the second window in.
  ASSERT_TRUE(wait_until_front([&](platform::WindowId w) { return w != window && w != 0; }));
  ASSERT_TRUE(app.set("entry2", ""));
  ASSERT_TRUE(app.focus("entry"));
  ASSERT_TRUE(wait_front(window));
  ASSERT_TRUE(app.set("entry", ""));
  ASSERT_TRUE(app.copy_text("the user's clipboard"));
  injection::save_foreground_window();
  ASSERT_TRUE(injection::inject_text("for the first window").ok());
  EXPECT_EQ(wait_for_text([&] { return app.get("entry"); }, "for the first window"), "for the first window");
  ASSERT_TRUE(app.focus("entry2"));
  ASSERT_TRUE(wait_until_front([&](platform::WindowId w) { return w != window && w != 0; }));
  // The paste is over with the second window in front, however long it stays there.
  EXPECT_TRUE(wait_put_back());
  control_chord(kVKey);
  EXPECT_EQ(wait_for_text([&] { return app.get("entry2"); }, "the user's clipboard"), "the user's clipboard");
  session.screenshot("second-window-pasted");
}

// A command in a field with nothing selected, while another window of the same process
// holds a selection (and with it the primary selection): the command gets no text of the
// other window.
TEST_F(OnDesktop, ACommandInAFieldWithoutASelectionTakesNothingOfAnotherWindowOfItsProcess) {
  ASSERT_TRUE(app.open_second_window());
  ASSERT_TRUE(app.set("entry2", "a private note"));
  ASSERT_TRUE(app.select("entry2", 0, 9));
  // The text view, which selects nothing when it takes the focus (an entry selects all).
  ASSERT_TRUE(app.focus("view"));
  ASSERT_TRUE(wait_front(window));
  ASSERT_TRUE(app.set("view", "nothing selected here"));
  ASSERT_TRUE(app.select("view", 3, 3));
  ASSERT_EQ(platform::clipboard()->primary_selection().text, "a private");
  ASSERT_TRUE(probe() && probe()->snapshot);
  testing::LogCapture log;
  EXPECT_EQ(injection::capture_selected_text(), std::nullopt) << log.text();
}

// Another program kills the clipboard's own X connection (xkill on its window) at idle and
// while a paste waits to put the clipboard back: each time the clipboard connects again and
// the next dictation pastes and puts the user's clipboard back.
TEST_F(OnDesktop, TheClipboardsConnectionKilledFromOutsideHeals) {
  ASSERT_TRUE(app.focus("entry"));
  ASSERT_TRUE(app.set("entry", ""));
  injection::save_foreground_window();
  std::string expected;
  for (const char* moment : {"at idle", "while the put-back waits"}) {
    SCOPED_TRACE(moment);
    ASSERT_TRUE(app.copy_text("the user's"));
    ASSERT_TRUE(injection::inject_text("甲").ok());
    expected += "甲";
    ASSERT_EQ(wait_for_text([&] { return app.get("entry"); }, expected), expected);
    if (std::string_view(moment) == "at idle") {
      ASSERT_TRUE(wait_put_back());
    }
    // Our clipboard's window owns the clipboard: its client is our clipboard's connection.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const Window owner = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
    ASSERT_NE(owner, static_cast<Window>(None));
    XKillClient(d, owner);
    XSync(d, False);
    XCloseDisplay(d);
    ASSERT_TRUE(wait_put_back());
    ASSERT_TRUE(app.copy_text("copied after the loss"));
    auto pasted = injection::inject_text("乙");
    EXPECT_TRUE(pasted.ok()) << pasted.error().to_string();
    expected += "乙";
    EXPECT_EQ(wait_for_text([&] { return app.get("entry"); }, expected), expected);
    EXPECT_TRUE(wait_put_back());
    EXPECT_EQ(app.clipboard_text(), "copied after the loss");
  }
}

// Another program breaks the calling thread's own X connection (an XKillClient of a window
// it made, as xkill does).
void kill_thread_connection() {
  Display* mine = platform::x11::thread_display();
  ASSERT_NE(mine, nullptr);
  const Window marker = XCreateSimpleWindow(mine, DefaultRootWindow(mine), 0, 0, 1, 1, 0, 0, 0);
  XSync(mine, False);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XKillClient(d, marker);
  XSync(d, False);
  XCloseDisplay(d);
}

// Another program kills the X connection a thread queries windows on: the query that finds
// the loss answers all the same, on a new connection.
TEST_F(OnDesktop, AThreadsConnectionKilledFromOutsideCostsNoAnswer) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_NO_FATAL_FAILURE(kill_thread_connection());
    EXPECT_EQ(platform::windows()->foreground_window(), window) << "round " << round;
    EXPECT_NE(platform::x11::thread_display(), nullptr);
    EXPECT_TRUE(platform::windows()->window_exists(window));
  }
}

// Another program kills the X connection a thread types simulated keys on, before a tap,
// before a press and before its release: each goes out once, on a new connection, and the
// editor gets every key once.
TEST_F(OnDesktop, SimulatedKeysWhoseConnectionWasKilledGoOutOnceOnANewOne) {
  ASSERT_TRUE(app.focus("entry"));
  ASSERT_TRUE(app.set("entry", ""));
  auto in = platform::input();
  constexpr std::uint16_t kA = 0x41, kB = 0x42;
  ASSERT_NO_FATAL_FAILURE(kill_thread_connection());
  auto tapped = in->tap(kA, std::chrono::milliseconds(30));
  EXPECT_TRUE(tapped) << tapped.error();
  ASSERT_NO_FATAL_FAILURE(kill_thread_connection());
  auto pressed = in->key(kB, true);
  EXPECT_TRUE(pressed) << pressed.error();
  ASSERT_NO_FATAL_FAILURE(kill_thread_connection());
  auto released = in->key(kB, false);
  EXPECT_TRUE(released) << released.error();
  ASSERT_NO_FATAL_FAILURE(kill_thread_connection());
  EXPECT_FALSE(in->is_key_down(kB));
  EXPECT_EQ(wait_for_text([&] { return app.get("entry"); }, "ab"), "ab");
  EXPECT_EQ(testing::keys_down(), std::vector<unsigned>{});
}

// A 40 MiB image (too large to keep, sent in INCR chunks) offered before the text and a
// small form: the backup leaves the image out alone, and the text and the small form come
// back after the paste.
TEST_F(OnDesktop, ALargeImageOnTheClipboardCostsNeitherTheTextNorTheSmallerForms) {
  ASSERT_TRUE(app.focus("entry"));
  ASSERT_TRUE(app.set("entry", ""));
  testing::ClipboardOwner owner({{"image/png", std::vector<std::uint8_t>(40u << 20, 0xAB)},
                                 {"text/html", testing::bytes("<b>the user's text</b>")},
                                 {"UTF8_STRING", testing::bytes("the user's text")},
                                 {"STRING", testing::bytes("the user's text")}});
  ASSERT_TRUE(owner.owns());
  injection::save_foreground_window();
  ASSERT_TRUE(injection::inject_text("听写的文字").ok());
  EXPECT_EQ(wait_for_text([&] { return app.get("entry"); }, "听写的文字"), "听写的文字");
  EXPECT_TRUE(wait_put_back());
  EXPECT_EQ(app.clipboard_text(), "the user's text");
  EXPECT_EQ(testing::ClipboardOwner::fetch("text/html"), testing::bytes("<b>the user's text</b>"));
  EXPECT_EQ(testing::ClipboardOwner::fetch("image/png"), std::nullopt);
}

// Right after a paste every other program that asks for the clipboard gets what the user
// had copied, each form of it, while the target gets the dictation until its paste is over.
TEST_F(OnDesktop, AnotherProgramsReadRightAfterAPasteGetsTheUsersContent) {
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 0x0D};
  ASSERT_TRUE(app.focus("entry"));
  ASSERT_TRUE(app.set("entry", ""));
  testing::ClipboardOwner user({{"UTF8_STRING", testing::bytes("the user's text")},
                                {"text/html", testing::bytes("<b>the user's text</b>")},
                                {"image/png", png}});
  ASSERT_TRUE(user.owns());
  injection::save_foreground_window();
  ASSERT_TRUE(injection::inject_text("听写的文字").ok());
  EXPECT_EQ(testing::ClipboardOwner::fetch("UTF8_STRING"), testing::bytes("the user's text"));
  EXPECT_EQ(testing::ClipboardOwner::fetch("text/html"), testing::bytes("<b>the user's text</b>"));
  EXPECT_EQ(testing::ClipboardOwner::fetch("image/png"), png);
  EXPECT_EQ(wait_for_text([&] { return app.get("entry"); }, "听写的文字"), "听写的文字");
  EXPECT_TRUE(wait_put_back());
  EXPECT_EQ(app.clipboard_text(), "the user's text");
}

// parcellite (Debian's, its default settings) asks for the clipboard twice a second: its
// requests are not the target's, so the user's content is back for the target too within
// the quiet interval, and a paste that only parcellite fetched did not land.
TEST_F(OnDesktop, APollingClipboardManagerNeitherHoldsThePutBackNorCountsAsThePaste) {
  testing::TempDir dir;
  testing::Child manager({"parcellite", "--no-icon"}, dir.path() / "parcellite.log");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(manager.running()) << manager.log();
  ASSERT_TRUE(app.focus("entry"));
  ASSERT_TRUE(app.set("entry", ""));
  ASSERT_TRUE(app.copy_text("copied by the user"));
  injection::save_foreground_window();
  ASSERT_TRUE(injection::inject_text("polled").ok());
  EXPECT_EQ(wait_for_text([&] { return app.get("entry"); }, "polled"), "polled");
  const auto pasted = std::chrono::steady_clock::now();
  while (injection::restore_pending() && std::chrono::steady_clock::now() - pasted < std::chrono::seconds(6)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(injection::restore_pending()) << "the user's content was not back for the target within 6 s";
  EXPECT_EQ(app.clipboard_text(), "copied by the user");

  // A window that takes no Control+V: parcellite's fetch is no paste.
  TextApp no_paste("Takes No Paste", TextApp::Paste::Terminal);
  ASSERT_TRUE(no_paste.ok());
  const platform::WindowId other = wait_foreground(no_paste.pid());
  ASSERT_NE(other, 0u);
  ASSERT_TRUE(no_paste.focus("entry"));
  injection::save_foreground_window();
  auto lost = injection::inject_text("fetched by the manager alone");
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().kind(), injection::InjectionError::Kind::NotFetched);
  manager.stop();
}

// A paste's backup fetched ahead, while the words are still recognised: the paste takes
// it without asking the owner again while the clipboard has had no new owner since, and
// fetches anew after a copy in between.
TEST(OnDesktopClipboard, ABackupFetchedAheadIsUsedOnlyWhileTheClipboardHasNoNewOwner) {
  DesktopSession& session = DesktopSession::get();
  ASSERT_TRUE(session.ok()) << session.error();
  auto clip = platform::clipboard();
  // A read queued behind the fetch ahead ends after it.
  auto fetched_ahead = [&] {
    clip->prefetch();
    return clip->read_text().ok();
  };
  {
    testing::ClipboardOwner unchanged({{"UTF8_STRING", testing::bytes("copied before the dictation")}});
    ASSERT_TRUE(unchanged.owns());
    ASSERT_TRUE(fetched_ahead());
    const int asked = unchanged.requests();
    auto saved = clip->save_all();
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->text(), "copied before the dictation");
    EXPECT_EQ(unchanged.requests(), asked) << "the owner was asked again";
  }
  testing::ClipboardOwner before({{"UTF8_STRING", testing::bytes("copied before the dictation")}});
  ASSERT_TRUE(before.owns());
  ASSERT_TRUE(fetched_ahead());
  testing::ClipboardOwner meanwhile({{"UTF8_STRING", testing::bytes("copied during the dictation")}});
  ASSERT_TRUE(meanwhile.owns());
  auto saved = clip->save_all();
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->text(), "copied during the dictation");
}

// A backup fetched ahead is recent for 60 s on the clipboard's clock from the start of its
// fetch: taken up to the bound, fetched anew after it.
TEST(OnDesktopClipboard, ABackupFetchedAheadIsTakenUpToSixtySecondsAfterItsFetch) {
  DesktopSession& session = DesktopSession::get();
  ASSERT_TRUE(session.ok()) << session.error();
  // A clipboard lives as long as the process: one for every row, on a clock of the test's.
  static util::FakeClock clock;
  static std::shared_ptr<platform::Clipboard> clip = platform::x11_clipboard(clock);
  struct Row {
    const char* name;
    std::chrono::milliseconds after;
    bool taken;
  };
  const Row rows[] = {
      {"just under the bound", std::chrono::milliseconds(59'999), true},
      {"at the bound", std::chrono::milliseconds(60'000), true},
      {"just over the bound", std::chrono::milliseconds(60'001), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testing::ClipboardOwner owner({{"UTF8_STRING", testing::bytes(r.name)}});
    ASSERT_TRUE(owner.owns());
    clip->prefetch();
    ASSERT_TRUE(clip->read_text().ok());  // queued behind the fetch ahead
    const int asked = owner.requests();
    clock.advance(r.after);
    auto saved = clip->save_all();
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->text(), r.name);
    if (r.taken) {
      EXPECT_EQ(owner.requests(), asked) << "the owner was asked again";
    } else {
      EXPECT_GT(owner.requests(), asked) << "a stale backup was taken";
    }
  }
}

// After a write for a paste's target, the wait for a question is answered by the target's
// program alone (its list of forms will do), from the first question after the write on:
// another program's question (xclip's) does not end it, nor does one asked of an earlier
// write.
TEST(OnDesktopClipboard, TheWaitForTheTargetsQuestionEndsAtItsFirstAnsweredRequest) {
  DesktopSession& session = DesktopSession::get();
  ASSERT_TRUE(session.ok()) << session.error();
  testing::TempDir dir;
  auto clip = platform::clipboard();
  const platform::ClipboardContents users{{{"UTF8_STRING", testing::bytes("the user's")}}};
  const platform::PasteProgram self{0, static_cast<std::uint32_t>(::getpid())};
  ASSERT_TRUE(clip->write_for_target("dictated", users, self).ok());
  EXPECT_FALSE(clip->wait_asked(std::chrono::milliseconds(0)));
  // xclip left to run on its own (a process of this one's would count as the target's).
  testing::Child other({"sh", "-c", "xclip -o -selection clipboard -t TARGETS &"}, dir.path() / "xclip.log");
  ASSERT_EQ(other.wait(testing::kStartBoundMs), 0) << other.log();
  const auto listed = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (other.log().find("UTF8_STRING") == std::string::npos && std::chrono::steady_clock::now() < listed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(other.log().find("UTF8_STRING"), std::string::npos) << other.log();
  EXPECT_FALSE(clip->wait_asked(std::chrono::milliseconds(300)));

  EXPECT_TRUE(testing::ClipboardOwner::fetch("TARGETS").has_value());
  EXPECT_TRUE(clip->wait_asked(std::chrono::seconds(5)));
  // A new write waits for a question of its own: one stamped before it (a busy program's
  // question about the text held before, answered late) is not that.
  const unsigned long now = testing::ClipboardOwner::server_time();
  ASSERT_NE(now, 0u);
  // A millisecond before the server's time now, which the write's own time may equal.
  const unsigned long before_write = now - 1;
  ASSERT_TRUE(clip->write_for_target("dictated again", users, self).ok());
  EXPECT_FALSE(clip->wait_asked(std::chrono::milliseconds(0)));
  EXPECT_TRUE(testing::ClipboardOwner::fetch("TARGETS", "CLIPBOARD", before_write).has_value());
  EXPECT_FALSE(clip->wait_asked(std::chrono::milliseconds(300)));
  EXPECT_EQ(testing::ClipboardOwner::fetch("UTF8_STRING"), testing::bytes("dictated again"));
  EXPECT_TRUE(clip->wait_asked(std::chrono::seconds(5)));
}

TEST_F(OnDesktop, CaptureFromAccessibilityPrimaryAndTheCopyChord) {
  ASSERT_TRUE(app.focus("entry"));
  ASSERT_TRUE(app.set("entry", "take this part"));
  ASSERT_TRUE(app.select("entry", 5, 9));
  EXPECT_EQ(injection::capture_selected_text(), "this");

  // Without the accessibility tree: the primary selection, owned by the editor.
  platform::fake::ScopedFakeAccessibility no_tree;
  EXPECT_EQ(injection::capture_selected_text(), "this");

  // An application that keeps its selection out of the primary selection: the copy chord
  // takes it, through the real clipboard and XTest.
  auto real = platform::clipboard();
  platform::set_clipboard(std::make_shared<WithoutPrimary>(real));
  ASSERT_TRUE(app.copy_text("old clipboard"));
  ASSERT_TRUE(app.select("entry", 0, 4));
  EXPECT_EQ(injection::capture_selected_text(), "take");
  EXPECT_EQ(wait_for_text([&] { return app.clipboard_text(); }, "old clipboard"), "old clipboard");
  platform::set_clipboard(real);
}

}  // namespace
}  // namespace quilnex
