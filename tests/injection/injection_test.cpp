// Pasting and capturing against a scripted desktop: the order of every key, wait and
// clipboard step, and what the user's clipboard holds afterwards.
#include <gtest/gtest.h>

#include "context/context.h"
#include "injection/injection.h"
#include "injection/restore.h"
#include "injection/testing.h"
#include "platform/fake/accessibility.h"
#include "platform/fake/desktop.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "util/clock.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

namespace quilnex::injection {
namespace {

using platform::ClipboardContents;
using platform::Point;
using platform::WindowKind;
using platform::fake::FakeElement;
using platform::fake::FakeAppWindow;
using platform::fake::FocusAnswer;
using Lines = std::vector<std::string>;

const ClipboardContents kImage{{{"TARGETS", {}}, {"image/png", {0x89, 'P', 'N', 'G'}}}};

class InjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop->reset();
    desktop->add_window(FakeAppWindow(0x10, {"Editor", "gedit", 100, WindowKind::Normal}));
    desktop->add_window(FakeAppWindow(0x20, {"Other", "xeyes", 200, WindowKind::Normal}));
    FakeAppWindow gnome_terminal(0x30, {"~", "gnome-terminal-server", 300, WindowKind::Normal}, true);
    gnome_terminal.asks_before_paste = true;
    desktop->add_window(gnome_terminal);
    desktop->focus(0x10);
    desktop->set_cursor(Point{40, 50});
    save_foreground_window();
    context::CONTEXT_TARGET_WINDOW.store(0x10);
    forget_pending_restore();
    set_restore_clock(&clock);
    desktop->clear_timeline();
  }
  void TearDown() override {
    forget_pending_restore();
    set_restore_clock(nullptr);
    context::CONTEXT_TARGET_WINDOW.store(0);
  }

  // The watch looks at the desktop as it stands now; false when that look did not end
  // within 5 s. What it decided is then done, so a test checks it without waiting.
  static bool watch_looks() { return restore_look_now(testing::scaled(std::chrono::seconds(5))); }

  // Time passes with the desktop as it stands, a quiet interval and a look of the watch at
  // each step, until the earlier content is back (at most a thousand steps); whether it
  // came back.
  bool paste_over() {
    for (int step = 0; step < 1000 && restore_pending(); ++step) {
      clock.advance(kRestoreQuiet);
      if (!watch_looks()) break;
    }
    return !restore_pending();
  }

  // Waits (at most 5 s) until `done` holds for the watch's thread's work; whether it did.
  template <class F>
  static bool wait_until(F done) {
    return testing::poll_until(done, std::chrono::seconds(5));
  }

  util::FakeClock clock;
  platform::fake::ScopedFakeDesktop desktop;
  ScopedInjectionState injection_state{desktop.get().get()};
  platform::fake::ScopedFakeAccessibility a11y;
};

const Lines kCtrlV = {"key down 0xA2", "wait 30ms", "key down 0x56", "wait 30ms", "key up 0x56", "wait 30ms",
                      "key up 0xA2"};

Lines concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(InjectionTest, SaveStoresWindowAndPointer) {
  testing::LogCapture log;
  desktop->focus(0x20);
  desktop->set_cursor(Point{-5, 7});
  save_foreground_window();
  EXPECT_EQ(saved_paste_target().window, 0x20u);
  EXPECT_EQ(saved_paste_target().cursor, (CursorPos{-5, 7}));
  desktop->set_cursor(std::nullopt);
  save_foreground_window();
  EXPECT_EQ(saved_paste_target().cursor, (CursorPos{-5, 7}));
  EXPECT_NE(log.text().find("Saved foreground window: 32, mouse pos: (-5, 7)"), std::string::npos);
  EXPECT_NE(log.text().find("Saved foreground window: 32, failed to get mouse pos"), std::string::npos);
}

TEST_F(InjectionTest, PasteIntoTheWindowInFrontAndRestoreText) {
  testing::LogCapture log;
  desktop->set_clipboard_text("old text");
  ASSERT_TRUE(inject_text("你好，世界").ok());
  EXPECT_TRUE(paste_over());
  EXPECT_EQ(desktop->timeline(),
            concat({{"clipboard save", "clipboard write 你好，世界", "wait 50ms"}, kCtrlV,
                    {"wait 200ms", "wait fetched 800ms", "clipboard target view ends"}}));
  EXPECT_EQ(desktop->window(0x10).typed, "你好，世界");
  EXPECT_EQ(desktop->clipboard_contents().text(), "old text");
  EXPECT_EQ(desktop->pointer(), (Point{40, 50}));
  EXPECT_NE(log.text().find("Target window is already foreground, preserving current cursor position"),
            std::string::npos);
  EXPECT_NE(log.text().find("Text injected successfully: 5 chars"), std::string::npos);
}

TEST_F(InjectionTest, FocusRestoreBranches) {
  struct Row {
    const char* what;
    FocusAnswer answer;
    CursorPos saved;
    Lines before_paste;
    const char* log_line;
    // Where in the timeline the caller's step before the click runs (our windows let
    // the click through by then); none: it does not run.
    std::optional<std::size_t> before_click_at = std::nullopt;
  };
  const Row rows[] = {
      {"activates", FocusAnswer::Activates, {40, 50}, {"raise 0x10", "activate 0x10", "wait 80ms"},
       "Window restored successfully via SetForegroundWindow"},
      {"taken, no effect", FocusAnswer::NoEffect, {40, 50},
       {"raise 0x10", "activate 0x10", "wait 80ms", "wait 50ms"},
       "SetForegroundWindow returned true but window not yet foreground, waiting..."},
      {"refused: click", FocusAnswer::Refuses, {40, 50},
       {"raise 0x10", "activate 0x10", "wait 80ms", "move (40,50)", "wait 30ms", "button down", "wait 30ms",
        "button up", "wait 100ms"},
       "Clicking at saved position: (40, 50)", 3},
      {"refused at (0,0): no click", FocusAnswer::Refuses, {0, 0},
       {"raise 0x10", "activate 0x10", "wait 80ms"}, "No saved mouse position"},
  };
  for (const Row& r : rows) {
    SetUp();
    testing::LogCapture log;
    desktop->focus(0x20);
    desktop->set_focus_answer(r.answer);
    set_saved_paste_target({saved_paste_target().window, r.saved});
    desktop->clear_clipboard();
    std::optional<std::size_t> before_click_at;
    ASSERT_TRUE(inject_text("x", saved_paste_target(), [&] { before_click_at = desktop->timeline().size(); }).ok())
        << r.what;
    EXPECT_EQ(before_click_at, r.before_click_at) << r.what;
    Lines want = concat({r.before_paste, {"clipboard save", "clipboard write x", "wait 50ms"}, kCtrlV,
                         {"wait 200ms", "wait fetched 800ms"}});
    EXPECT_EQ(desktop->timeline(), want) << r.what;
    EXPECT_NE(log.text().find(r.log_line), std::string::npos) << r.what << "\n" << log.text();
  }
}

TEST_F(InjectionTest, AClosedTargetGetsNoClickAndNoPaste) {
  testing::LogCapture log;
  desktop->close_window(0x10);
  desktop->focus(0x20);
  desktop->set_clipboard_text("keep");
  auto r = inject_text("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Target window closed: 16");
  EXPECT_EQ(desktop->timeline(), Lines{});
  EXPECT_EQ(desktop->window(0x20).typed, "");
  EXPECT_EQ(desktop->clipboard_contents().text(), "keep");
  EXPECT_NE(log.text().find("Target window 16 no longer exists, not pasting"), std::string::npos) << log.text();
}

TEST_F(InjectionTest, NoSavedWindowPastesIntoWhateverIsInFront) {
  testing::LogCapture log;
  set_saved_paste_target({0, saved_paste_target().cursor});
  desktop->focus(0x20);
  ASSERT_TRUE(inject_text("y").ok());
  EXPECT_EQ(desktop->window(0x20).typed, "y");
  EXPECT_NE(log.text().find("No saved foreground window to restore"), std::string::npos);
}

TEST_F(InjectionTest, FailuresAndWhatTheClipboardHoldsAfterwards) {
  // The click cannot be sent: nothing touched the clipboard.
  desktop->focus(0x20);
  desktop->set_focus_answer(FocusAnswer::Refuses);
  desktop->fail_pointer_events("XTest unavailable");
  desktop->set_clipboard_text("keep");
  auto r = inject_text("a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Simulation error: XTest unavailable");
  EXPECT_EQ(desktop->clipboard_contents().text(), "keep");

  // The clipboard cannot be written.
  SetUp();
  desktop->fail_clipboard_writes("no X connection");
  r = inject_text("b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Clipboard error: no X connection");

  // Ctrl+V fails after Control went down: the dictated text stays on the clipboard, and
  // Control is let go again.
  SetUp();
  desktop->set_clipboard_text("old");
  desktop->fail_key_events_from(1, "BadValue");
  r = inject_text("dictated");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Simulation error: BadValue");
  EXPECT_EQ(desktop->clipboard_contents().text(), "dictated");
  EXPECT_EQ(desktop->timeline(), (Lines{"clipboard save", "clipboard write dictated", "wait 50ms", "key down 0xA2",
                                        "wait 30ms", "key down 0x56", "wait 30ms", "key up 0xA2",
                                        "clipboard write dictated"}));
}

TEST_F(InjectionTest, NonTextContentSurvivesAndTakeOversAreRespected) {
  desktop->set_clipboard_contents(kImage);
  ASSERT_TRUE(inject_text("text").ok());
  EXPECT_TRUE(paste_over());
  EXPECT_EQ(desktop->clipboard_contents(), kImage);

  // An empty clipboard: the dictated text stays.
  SetUp();
  desktop->clear_clipboard();
  ASSERT_TRUE(inject_text("stays").ok());
  EXPECT_EQ(desktop->clipboard_contents().text(), "stays");

  // Another program took the clipboard over: its content is left alone.
  SetUp();
  desktop->set_clipboard_text("old");
  desktop->take_clipboard_after_write(true);
  ASSERT_TRUE(inject_text("mine").ok());
  EXPECT_TRUE(paste_over());
  EXPECT_EQ(desktop->clipboard_contents().text(), "taken over");
}

TEST_F(InjectionTest, TerminalsPasteWithShiftAndHeldModifiersAreLetGoAndPressedAgain) {
  desktop->focus(0x30);
  set_saved_paste_target({0x30, saved_paste_target().cursor});
  // Right Alt pressed again right after a dictation and passed on: held for the X server.
  desktop->hold_key(platform::vk::kRMenu);
  desktop->clear_clipboard();
  ASSERT_TRUE(inject_text("ls").ok());
  EXPECT_EQ(desktop->window(0x30).typed, "ls");
  EXPECT_EQ(desktop->timeline(),
            (Lines{"clipboard save", "clipboard write ls", "wait 50ms", "wait asked 1500ms", "let go 0xA5", "wait 30ms",
                   "key down 0xA2",
                   "wait 30ms", "key down 0xA0", "wait 30ms", "key down 0x56", "wait 30ms", "key up 0x56",
                   "wait 30ms", "key up 0xA0", "wait 30ms", "key up 0xA2", "wait 30ms", "press again 0xA5",
                   "wait 200ms", "wait fetched 800ms"}));
  EXPECT_TRUE(desktop->is_key_down(platform::vk::kRMenu));
}

// GNOME Terminal ignores its paste chord until it has asked the clipboard's new owner what
// it holds, which a busy desktop can hold back past the paste's first 50 ms: its chord (and
// MATE Terminal's, which asks too) waits for that question. Programs that never ask get
// theirs without the wait, and a terminal whose question does not come within the bound
// gets the chord anyway.
TEST_F(InjectionTest, TheChordWaitsForTheQuestionOfTerminalsThatAskBeforeTheyPaste) {
  struct Case {
    const char* process;
    bool shift;  // pastes with Control+Shift+V
    bool asks;   // asks before it takes a paste
    bool waited;
  };
  const Case cases[] = {
      {"gnome-terminal-server", true, true, true},
      {"mate-terminal", true, true, true},
      {"gnome-terminal-server", true, false, true},  // its question never comes
      {"tilix", true, false, false},
      {"kitty", true, false, false},
      {"gedit", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.process) + (c.asks ? " asks" : ""));
    FakeAppWindow w(0x50, {"~", c.process, 500, WindowKind::Normal}, c.shift);
    w.asks_before_paste = c.asks;
    desktop->add_window(w);
    desktop->focus(0x50);
    set_saved_paste_target({0x50, saved_paste_target().cursor});
    desktop->set_clipboard_text("old");
    desktop->clear_timeline();
    testing::LogCapture log;
    ASSERT_TRUE(inject_text("make").ok());
    EXPECT_TRUE(paste_over());
    EXPECT_EQ(desktop->window(0x50).typed, "make");
    const Lines t = desktop->timeline();
    const auto asked = std::find(t.begin(), t.end(), "wait asked 1500ms");
    EXPECT_EQ(asked != t.end(), c.waited);
    if (asked != t.end()) {
      EXPECT_EQ(*(asked - 1), "wait 50ms");
      EXPECT_EQ(*(asked + 1), "key down 0xA2");
    }
    EXPECT_EQ(log.text().find("did not ask") != std::string::npos, c.waited && !c.asks) << log.text();
    desktop->close_window(0x50);
  }
}

// xterm pastes the primary selection on Shift+Insert and nothing on Control+Shift+V: the
// text goes into both selections, and both get their old content back.
TEST_F(InjectionTest, XtermGetsThePrimarySelectionThroughShiftInsertAndBothSelectionsComeBack) {
  FakeAppWindow xterm(0x40, {"bash", "xterm", 400, WindowKind::Normal});
  xterm.pastes_primary = true;
  desktop->add_window(xterm);
  desktop->focus(0x40);
  set_saved_paste_target({0x40, saved_paste_target().cursor});
  desktop->set_clipboard_text("copied");
  desktop->set_primary({0x99, "selected"});
  desktop->clear_timeline();
  ASSERT_TRUE(inject_text("echo hi").ok());
  EXPECT_TRUE(paste_over());
  EXPECT_EQ(desktop->window(0x40).typed, "echo hi");
  EXPECT_EQ(desktop->timeline(),
            (Lines{"clipboard save", "primary save", "clipboard write echo hi", "primary write echo hi", "wait 50ms",
                   "key down 0xA0", "wait 30ms", "key down 0x2D", "wait 30ms", "key up 0x2D", "wait 30ms",
                   "key up 0xA0", "wait 200ms", "wait fetched 800ms", "clipboard target view ends",
                   "primary target view ends"}));
  EXPECT_EQ(desktop->clipboard_contents().text(), "copied");
  EXPECT_EQ(desktop->primary().text, "selected");
}

// A target that takes no paste chord never fetches the text: the paste did not land, and
// the text stays on the clipboard for the user instead of the old content going back.
// A paste nobody fetches within 1 s is answered NotFetched. While the target may still
// fetch it (kLateFetchBound, or until another program's window comes to the front, where
// the user would paste by hand) the target is served the text and everyone else the user's
// content; then the text stays on the clipboard for everyone.
TEST_F(InjectionTest, APasteNobodyFetchesIsAFailureAndLeavesTheTextOnTheClipboard) {
  struct Row {
    const char* what;
    std::function<void()> then;
  };
  const Row rows[] = {
      {"the bound passes", [&] { clock.advance(kLateFetchBound); }},
      {"another program comes to the front", [&] { desktop->focus(0x20); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testing::LogCapture log;
    desktop->focus(0x10);
    desktop->set_paste_fetches(false);
    desktop->set_clipboard_text("old");
    desktop->clear_timeline();
    auto r = inject_text("dictated");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), InjectionError::Kind::NotFetched);
    EXPECT_EQ(r.error().to_string(), "Paste not fetched: no application fetched the text within 1 s");
    const Lines paste = concat({{"clipboard save", "clipboard write dictated", "wait 50ms"}, kCtrlV,
                                {"wait 200ms", "wait fetched 800ms"}});
    const Lines t = desktop->timeline();
    ASSERT_GE(t.size(), paste.size());
    EXPECT_EQ(Lines(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(paste.size())), paste);
    EXPECT_EQ(desktop->text_seen_by(100), "dictated");
    EXPECT_EQ(desktop->text_seen_by(200), "old");
    row.then();
    EXPECT_TRUE(wait_until([&] { return !restore_pending(); }));
    EXPECT_EQ(desktop->text_seen_by(200), "dictated");
    EXPECT_EQ(desktop->text_seen_by(100), "dictated");
    EXPECT_NE(log.text().find("No application fetched the pasted text; it stays on the clipboard"), std::string::npos);
    EXPECT_EQ(log.text().find("Text injected successfully"), std::string::npos) << log.text();
  }
}

// A target the machine's load holds back fetches the text after its verdict: the paste
// landed after all (landed_late runs, once), and the user's content comes back once the
// paste is over, for the target too.
TEST_F(InjectionTest, ALateFetchByTheTargetLandsThePasteAndTheUsersContentComesBack) {
  desktop->set_paste_fetches(false);
  desktop->set_clipboard_text("the user's");
  std::atomic<int> landed{0};
  auto r = inject_text("dictated", saved_paste_target(), {}, [&] { ++landed; });
  ASSERT_FALSE(r.ok());
  clock.advance(kLateFetchBound - std::chrono::milliseconds(1));
  ASSERT_TRUE(watch_looks());
  EXPECT_EQ(landed.load(), 0);
  desktop->paste_late();
  EXPECT_TRUE(wait_until([&] { return landed.load() == 1; }));
  EXPECT_EQ(desktop->text_seen_by(200), "the user's");
  EXPECT_TRUE(paste_over());
  EXPECT_EQ(landed.load(), 1);
  EXPECT_EQ(desktop->text_seen_by(100), "the user's");
  EXPECT_EQ(desktop->text_seen_by(200), "the user's");
}

// The user copies the dictated text during the watch (Ctrl+A, Ctrl+C in the field): the
// copy is theirs and is never put back over, neither by the watch nor by a paste that
// comes before the watch has looked; nor is one made after the put-back. A copy the
// target's program takes in answer to the paste is (the confirmation dialog's, below).
TEST_F(InjectionTest, TheUsersOwnCopyOfTheDictatedTextIsNeverPutBackOver) {
  desktop->set_clipboard_text("the user's earlier");
  ASSERT_TRUE(inject_text("dictated").ok());
  desktop->user_copies("dictated");
  EXPECT_TRUE(paste_over());
  EXPECT_EQ(desktop->clipboard_contents().text(), "dictated");
  Lines t = desktop->timeline();
  EXPECT_EQ(std::find(t.begin(), t.end(), "clipboard restore 1 targets"), t.end());

  // A paste right after the copy keeps the copy as the user's content.
  desktop->set_clipboard_text("the user's earlier");
  ASSERT_TRUE(inject_text("first").ok());
  desktop->user_copies("first");
  ASSERT_TRUE(inject_text("second").ok());
  EXPECT_TRUE(paste_over());
  EXPECT_EQ(desktop->text_seen_by(100), "first");

  // After the put-back.
  desktop->user_copies("second");
  clock.advance(10 * kRestoreQuiet);
  ASSERT_TRUE(watch_looks());
  EXPECT_EQ(desktop->clipboard_contents().text(), "second");
}

// Another window of the target's program that was there before the paste (a second window
// of one terminal server, another browser window) ends the paste when it comes to the
// front: from then on it pastes the user's content. A window of the target's program that
// appears after the paste is its dialog: it gets the dictation.
TEST_F(InjectionTest, TheTargetsOtherWindowsFromBeforeThePasteGetTheUsersContent) {
  desktop->add_window(FakeAppWindow(0x12, {"Editor, second window", "gedit", 100, WindowKind::Normal}));
  desktop->set_clipboard_text("the user's");
  ASSERT_TRUE(inject_text("dictated").ok());
  desktop->add_window(FakeAppWindow(0x13, {"Replace?", "gedit", 100, WindowKind::Normal}));
  desktop->focus(0x13);
  clock.advance(10 * kRestoreQuiet);
  ASSERT_TRUE(watch_looks());
  EXPECT_TRUE(restore_pending());
  EXPECT_EQ(desktop->text_seen_by(100), "dictated");
  // No time passes on the watch's clock: the window alone ends the paste.
  desktop->focus(0x12);
  EXPECT_TRUE(wait_until([&] { return !restore_pending(); }));
  EXPECT_EQ(desktop->text_seen_by(100), "the user's");
}

// The target's program gets the earlier clipboard once the paste is over: no request of its
// own for the pasted text for the quiet interval with the target in front. However long
// its dialog stays open, or the user works in another program, it never gets it before;
// another of its windows that was there before the paste ends the paste at once. A paste
// not fetched within its verdict waits for a late fetch while the target may still make
// one.
TEST(RestoreDecision, QuietIntervalFocusBoundAndLateFetch) {
  using V = RestoreVerdict;
  using F = FrontWindow;
  using std::chrono::milliseconds;
  struct Look {
    milliseconds at;
    std::uint64_t requests;
    F front;
    V want;
    bool target_exists = true;
    bool filled_anew = false;
    bool fetched = false;
  };
  struct Row {
    const char* what;
    std::vector<Look> looks;
    bool awaiting_fetch = false;
  };
  const milliseconds q = kRestoreQuiet, b = kRestoreBound, late = kLateFetchBound;
  const F kTarget = F::Target, kDialog = F::TargetsDialog, kOther = F::Elsewhere, kSibling = F::TargetsOtherWindow;
  const Row rows[] = {
      {"quiet with the target in front", {{q - milliseconds(1), 1, kTarget, V::Wait}, {q, 1, kTarget, V::PutBack}}},
      {"a second fetch starts the interval again",
       {{q - milliseconds(100), 2, kTarget, V::Wait}, {q + milliseconds(100), 2, kTarget, V::Wait},
        {2 * q - milliseconds(100), 2, kTarget, V::PutBack}}},
      {"a dialog of the target in front",
       {{q, 1, kDialog, V::Wait}, {10 * q, 1, kDialog, V::Wait}, {10 * q + milliseconds(10), 2, kTarget, V::Wait},
        {11 * q + milliseconds(10), 2, kTarget, V::PutBack}}},
      {"the focus back without a new fetch (the dialog cancelled)",
       {{5 * q, 1, kDialog, V::Wait}, {6 * q - milliseconds(1), 1, kTarget, V::Wait}, {6 * q, 1, kTarget, V::PutBack}}},
      {"another program in front", {{2 * q, 1, kOther, V::Wait}, {3 * q, 1, kTarget, V::PutBack}}},
      {"another program in front past the first bound, then the dialog confirmed",
       {{q, 1, kOther, V::Wait}, {b + q, 1, kOther, V::Wait}, {b + 2 * q, 1, kDialog, V::Wait},
        {b + 2 * q + milliseconds(10), 2, kTarget, V::Wait}, {b + 3 * q + milliseconds(10), 2, kTarget, V::PutBack}}},
      {"a dialog left open for hours", {{q, 1, kDialog, V::Wait}, {100 * b, 1, kDialog, V::Wait}}},
      {"another program in front for hours", {{q, 1, kOther, V::Wait}, {100 * b, 1, kOther, V::Wait}}},
      {"another window of the target's program from before the paste",
       {{milliseconds(100), 1, kTarget, V::Wait}, {milliseconds(200), 1, kSibling, V::PutBack}}},
      {"the target closed", {{q, 1, kOther, V::PutBack, false}}},
      {"the user copied something else", {{q, 1, kOther, V::FilledAnew, true, true}}},
      {"a late fetch, then quiet",
       {{late - milliseconds(1), 1, kTarget, V::Wait}, {late - milliseconds(1), 2, kTarget, V::LandedLate, true, false, true},
        {late + q - milliseconds(2), 2, kTarget, V::Wait}, {late + q - milliseconds(1), 2, kTarget, V::PutBack}},
       true},
      {"a late fetch through the target's dialog",
       {{q, 1, kDialog, V::Wait}, {2 * q, 2, kDialog, V::LandedLate, true, false, true}, {5 * q, 2, kDialog, V::Wait}},
       true},
      {"no fetch within the bound", {{late - milliseconds(1), 1, kTarget, V::Wait}, {late, 1, kTarget, V::NotLanded}}, true},
      {"another program in front while a fetch is awaited", {{milliseconds(300), 1, kOther, V::NotLanded}}, true},
      {"another window of the target's while a fetch is awaited", {{milliseconds(300), 1, kSibling, V::NotLanded}}, true},
      {"the target closed while a fetch is awaited", {{milliseconds(300), 1, kOther, V::NotLanded, false}}, true},
      {"the user copied anew while a fetch is awaited", {{milliseconds(300), 1, kTarget, V::FilledAnew, true, true}}, true},
  };
  const Instant start{std::chrono::hours(1)};
  for (const Row& r : rows) {
    RestoreWatch w{0x10, start, start, 1, r.awaiting_fetch};
    for (const Look& l : r.looks) {
      RestoreLook look{start + l.at, l.requests, l.front, l.target_exists, l.filled_anew, l.fetched};
      EXPECT_EQ(decide(w, look), l.want) << r.what << " at " << l.at.count() << " ms";
    }
  }
}

// xfce4-terminal's way: the preview fetches the text, its dialog takes the focus, the
// confirmation fetches again. Until the focus is back and quiet, the dictated text stays.
TEST_F(InjectionTest, AConfirmationDialogGetsTheDictatedTextAndTheOldClipboardComesBackAfter) {
  desktop->set_clipboard_text("the user's password");
  ASSERT_TRUE(inject_text("line one\nline two").ok());
  // The dialog opens in answer to the paste: a window of the target's program from before
  // the paste would end it.
  desktop->add_window(FakeAppWindow(0x11, {"Potentially Unsafe Paste", "gedit", 100, WindowKind::Normal}));
  // The terminal keeps a copy of the text for its dialog: the clipboard is no longer ours,
  // but it holds the pasted text, not anything the user copied.
  desktop->set_clipboard_text("line one\nline two");
  desktop->focus(0x11);
  clock.advance(10 * kRestoreQuiet);
  ASSERT_TRUE(watch_looks());
  EXPECT_TRUE(restore_pending());
  EXPECT_EQ(desktop->clipboard_contents().text(), "line one\nline two");
  desktop->request_again();
  desktop->focus(0x10);
  EXPECT_EQ(desktop->clipboard_contents().text(), "line one\nline two");
  EXPECT_TRUE(paste_over());
  EXPECT_EQ(desktop->clipboard_contents().text(), "the user's password");
}

// From the paste on every other program gets the user's content; the target's program
// gets the dictated text until its paste is over, however long the user works elsewhere.
TEST_F(InjectionTest, OtherProgramsGetTheUsersContentAndTheTargetTheDictationUntilItsPasteIsOver) {
  desktop->set_clipboard_text("the user's secret");
  ASSERT_TRUE(inject_text("dictated").ok());
  EXPECT_EQ(desktop->text_seen_by(200), "the user's secret");
  EXPECT_EQ(desktop->text_seen_by(100), "dictated");
  desktop->focus(0x20);
  clock.advance(kRestoreBound + kRestoreQuiet);
  ASSERT_TRUE(watch_looks());
  clock.advance(kRestoreQuiet);
  ASSERT_TRUE(watch_looks());
  EXPECT_TRUE(restore_pending());
  EXPECT_EQ(desktop->text_seen_by(100), "dictated");
  desktop->focus(0x10);
  EXPECT_TRUE(paste_over());
  EXPECT_EQ(desktop->text_seen_by(100), "the user's secret");
  EXPECT_EQ(desktop->text_seen_by(200), "the user's secret");
}

// At the quit a put-back that still waits is done first, then the clipboard goes to the
// clipboard manager; without one (or one that does not take it) the log says the clipboard
// could not be kept.
TEST_F(InjectionTest, AtTheQuitTheUsersContentIsPutBackThenHandedToTheClipboardManager) {
  using platform::ClipboardHandOver;
  struct Row {
    ClipboardHandOver answer;
    const char* line;
  };
  const Row rows[] = {
      {ClipboardHandOver::Kept, "Clipboard handed to the clipboard manager at the quit"},
      {ClipboardHandOver::NoManager,
       "No program owns the CLIPBOARD_MANAGER selection: no clipboard manager took the clipboard at the quit; a "
       "manager without that protocol keeps only what it copied itself, the user's content"},
      {ClipboardHandOver::NoAnswer,
       "The clipboard manager did not confirm within 2 s that it kept the clipboard"},
  };
  for (const Row& row : rows) {
    SetUp();
    testing::LogCapture log;
    desktop->set_clipboard_manager(row.answer);
    desktop->set_clipboard_text("the user's own");
    ASSERT_TRUE(inject_text("dictated").ok());
    ASSERT_TRUE(restore_pending());
    desktop->clear_timeline();
    keep_clipboard_at_quit();
    EXPECT_FALSE(restore_pending());
    EXPECT_EQ(desktop->timeline(), (Lines{"clipboard target view ends", "clipboard hand over"}));
    EXPECT_EQ(desktop->text_seen_by(100), "the user's own");
    EXPECT_NE(log.text().find(row.line), std::string::npos) << log.text();
  }
}

// A paste or a copy while the earlier clipboard still waits keeps the user's content, not
// the text of the paste before.
TEST_F(InjectionTest, APasteOrCopyWhileTheOldClipboardWaitsKeepsTheUsersContent) {
  desktop->set_clipboard_text("user");
  ASSERT_TRUE(inject_text("one").ok());
  ASSERT_TRUE(inject_text("two").ok());
  EXPECT_EQ(desktop->window(0x10).typed, "onetwo");
  EXPECT_TRUE(paste_over());
  EXPECT_EQ(desktop->clipboard_contents().text(), "user");

  // A copy that copies nothing answers none (not the pasted text), and a selection is
  // answered; either way the user's content comes back.
  for (std::optional<std::string> selection : {std::optional<std::string>(), std::optional<std::string>("sel")}) {
    SetUp();
    desktop->set_clipboard_text("user");
    ASSERT_TRUE(inject_text("one").ok());
    FakeAppWindow w = desktop->window(0x10);
    w.selection = selection;
    desktop->add_window(w);
    EXPECT_EQ(capture_selected_text(), selection);
    EXPECT_FALSE(restore_pending());
    EXPECT_EQ(desktop->clipboard_contents().text(), "user");
  }
}

// A modifier the user lets go while the chord is typed is not pressed again: it would stay
// down for nobody.
TEST_F(InjectionTest, AModifierLetGoDuringTheChordIsNotPressedAgain) {
  desktop->hold_key(platform::vk::kRMenu);
  desktop->hold_key(platform::vk::kLShift);
  desktop->let_go_during_chord(platform::vk::kRMenu);
  ASSERT_TRUE(send_ctrl_combo(ComboKey::C).ok());
  Lines t = desktop->timeline();
  EXPECT_EQ(t, (Lines{"let go 0xA0", "let go 0xA5", "wait 30ms", "key down 0xA2", "wait 30ms", "key down 0x43",
                      "wait 30ms", "key up 0x43", "wait 30ms", "key up 0xA2", "wait 30ms", "press again 0xA0"}));
  EXPECT_FALSE(desktop->is_key_down(platform::vk::kRMenu));
  EXPECT_TRUE(desktop->is_key_down(platform::vk::kLShift));
}

// Right Alt pressed by the user once the chord's Control is down (a press the hook passes
// on right after a release) would make the paste Control+Alt+V: it is let go before V and
// pressed again afterwards, as the user still holds it.
TEST_F(InjectionTest, AModifierPressedDuringTheChordIsLetGoBeforeItsLastKey) {
  desktop->clear_clipboard();
  desktop->press_during_chord(platform::vk::kRMenu);
  ASSERT_TRUE(inject_text("between").ok());
  EXPECT_EQ(desktop->window(0x10).typed, "between");
  EXPECT_EQ(desktop->timeline(),
            (Lines{"clipboard save", "clipboard write between", "wait 50ms", "key down 0xA2", "wait 30ms",
                   "let go 0xA5", "wait 30ms", "key down 0x56", "wait 30ms", "key up 0x56", "wait 30ms",
                   "key up 0xA2", "wait 30ms", "press again 0xA5", "wait 200ms", "wait fetched 800ms"}));
  EXPECT_TRUE(desktop->is_key_down(platform::vk::kRMenu));
}

TEST_F(InjectionTest, CaptureTakesTheAccessibleSelectionFirst) {
  FakeElement e;
  e.text = "pick this word";
  e.selections = std::vector<platform::TextSpan>{{5, 9}};
  a11y->set_focused(100, e);
  desktop->set_clipboard_text("clip");
  EXPECT_EQ(capture_selected_text(), "this");
  EXPECT_EQ(desktop->timeline(), Lines{});
}

TEST_F(InjectionTest, CaptureTakesThePrimarySelectionOfTheTargetProcess) {
  // A hidden selection window of the same process.
  desktop->add_window(FakeAppWindow(0x11, {"", "", 100, WindowKind::Normal}));
  desktop->set_primary({0x11, std::string("from primary")});
  EXPECT_EQ(capture_selected_text(), "from primary");
  EXPECT_EQ(desktop->timeline(), Lines{"primary read"});

  // Another process's selection is not the target's: the copy chord runs.
  desktop->set_primary({0x20, std::string("elsewhere")});
  desktop->clear_timeline();
  EXPECT_EQ(capture_selected_text(), std::nullopt);
  Lines t = desktop->timeline();
  EXPECT_NE(std::find(t.begin(), t.end(), "key down 0x43"), t.end());
}

TEST_F(InjectionTest, CaptureThroughTheCopyChord) {
  struct Row {
    const char* what;
    std::optional<std::string> clipboard;
    std::optional<std::string> selection;
    std::optional<std::string> want;
    std::optional<std::string> clipboard_after;
  };
  const Row rows[] = {
      {"nothing selected", "old", std::nullopt, std::nullopt, "old"},
      {"same text but blanks", " same ", "same\n", std::nullopt, " same "},
      {"only blanks", "old", "   ", std::nullopt, "old"},
      {"new selection", "old", " picked ", " picked ", "old"},
      {"empty clipboard", std::nullopt, "picked", "picked", "picked"},
  };
  for (const Row& r : rows) {
    SetUp();
    if (r.clipboard) {
      desktop->set_clipboard_text(*r.clipboard);
    } else {
      desktop->clear_clipboard();
    }
    FakeAppWindow w = desktop->window(0x10);
    w.selection = r.selection;
    desktop->add_window(w);
    EXPECT_EQ(capture_selected_text(), r.want) << r.what;
    EXPECT_EQ(desktop->clipboard_contents().text(), r.clipboard_after) << r.what;
  }
  // The chord and its wait, in order.
  SetUp();
  desktop->clear_clipboard();
  EXPECT_EQ(capture_selected_text(), std::nullopt);
  EXPECT_EQ(desktop->timeline(),
            (Lines{"primary read", "clipboard save", "key down 0xA2", "wait 30ms", "key down 0x43", "wait 30ms",
                   "key up 0x43", "wait 30ms", "key up 0xA2", "wait 80ms", "clipboard read"}));
}

TEST_F(InjectionTest, CaptureKeepsAnImageAndFailsQuietly) {
  desktop->set_clipboard_contents(kImage);
  FakeAppWindow w = desktop->window(0x10);
  w.selection = "sel";
  desktop->add_window(w);
  EXPECT_EQ(capture_selected_text(), "sel");
  EXPECT_EQ(desktop->clipboard_contents(), kImage);

  SetUp();
  desktop->fail_key_events_from(0, "no XTest");
  EXPECT_EQ(capture_selected_text(), std::nullopt);
}

TEST(InjectionResultJson, SuccessFirstThenMessage) {
  EXPECT_EQ(util::json::write(to_json(InjectionResult{true, std::nullopt})), R"({"success":true,"message":null})");
  EXPECT_EQ(util::json::write(to_json(InjectionResult{false, "已生成文字，但未能插入当前输入框"})),
            R"({"success":false,"message":"已生成文字，但未能插入当前输入框"})");
}

}  // namespace
}  // namespace quilnex::injection
