// Ending the real program the ways a desktop ends it: SIGTERM (a logout, `systemctl --user
// stop`) in the middle of a paste, SIGTERM while a history row waits for a database another
// program holds, a launch that comes during that quit, and the session bus going away.
#include <signal.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "desktop/clipboard_owner.h"
#include "e2e/e2e.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace quilnex::testing::e2e {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The keys the X server holds down now, by key code.
std::vector<unsigned> keys_down() {
  std::vector<unsigned> down;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return down;
  std::array<char, 32> keys{};
  XQueryKeymap(d, keys.data());
  for (unsigned code = 8; code < 256; ++code) {
    if ((static_cast<unsigned char>(keys[code / 8]) & (1u << (code % 8))) != 0) down.push_back(code);
  }
  XCloseDisplay(d);
  return down;
}

// Lets go of keys a failed run left down, so the tests after it type as themselves.
void let_go(const std::vector<unsigned>& codes) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  for (unsigned code : codes) XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

// Whether the X server repeats `keycode` while it is held (XKB's per-key repeat).
bool repeats(unsigned keycode) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  bool on = false;
  if (XkbDescPtr desc = XkbAllocKeyboard()) {
    if (XkbGetControls(d, XkbPerKeyRepeatMask, desc) == Success && desc->ctrls != nullptr) {
      on = (desc->ctrls->per_key_repeat[keycode / 8] & (1u << (keycode % 8))) != 0;
    }
    XkbFreeKeyboard(desc, 0, True);
  }
  XCloseDisplay(d);
  return on;
}

std::string codes_text(const std::vector<unsigned>& codes) {
  std::string out;
  for (unsigned c : codes) out += (out.empty() ? "" : ", ") + std::to_string(c);
  return out.empty() ? "none" : out;
}

// Whether `pid` has ended (a zombie waiting to be reaped counts as ended).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z' || text[paren + 2] == 'X';
}

// Sends SIGTERM to `pid` the moment the X server takes a press of `keycode`, seen through
// the raw key events of every keyboard on a connection of its own. With `again`, more
// SIGTERMs follow, one every 0.3 ms until the program has ended: one of them comes right
// as the program gives the signal its default action back.
class SignalAtPress {
 public:
  SignalAtPress(pid_t pid, unsigned keycode, bool again = false) {
    d_ = XOpenDisplay(nullptr);
    int event = 0, error = 0, major = 2, minor = 2;
    if (!d_ || !XQueryExtension(d_, "XInputExtension", &opcode_, &event, &error) ||
        XIQueryVersion(d_, &major, &minor) != Success) {
      return;
    }
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> mask{};
    XISetMask(mask.data(), XI_RawKeyPress);
    XIEventMask em{XIAllMasterDevices, static_cast<int>(mask.size()), mask.data()};
    XISelectEvents(d_, DefaultRootWindow(d_), &em, 1);
    XSync(d_, False);
    ok_ = true;
    thread_ = std::thread([this, pid, keycode, again] {
      const int fd = ConnectionNumber(d_);
      while (!stop_.load()) {
        while (XPending(d_) > 0) {
          XEvent ev;
          XNextEvent(d_, &ev);
          if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode_ || !XGetEventData(d_, &ev.xcookie)) {
            continue;
          }
          const bool hit = ev.xcookie.evtype == XI_RawKeyPress &&
                           static_cast<const XIRawEvent*>(ev.xcookie.data)->detail == static_cast<int>(keycode);
          XFreeEventData(d_, &ev.xcookie);
          if (hit && !sent_.exchange(true)) {
            ::kill(pid, SIGTERM);
            for (int i = 0; again && i < 20000 && !ended(pid); ++i) {
              ::kill(pid, SIGTERM);
              std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
          }
        }
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv{0, 20000};
        (void)::select(fd + 1, &set, nullptr, nullptr, &tv);
      }
    });
  }
  ~SignalAtPress() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return ok_; }
  bool sent() const { return sent_.load(); }

 private:
  Display* d_ = nullptr;
  int opcode_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> sent_{false};
  std::thread thread_;
};

// Another program's write transaction on history.db, as a second copy of a tool that
// reads the file might hold it.
class HeldDatabase {
 public:
  explicit HeldDatabase(const fs::path& db) {
    if (sqlite3_open(db.c_str(), &h_) != SQLITE_OK) return;
    sqlite3_busy_timeout(h_, 5000);
    held_ = sqlite3_exec(h_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~HeldDatabase() {
    release();
    sqlite3_close(h_);
  }
  bool held() const { return held_; }
  void release() {
    if (std::exchange(held_, false)) (void)sqlite3_exec(h_, "COMMIT", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* h_ = nullptr;
  bool held_ = false;
};

// Whether some program owns the selection `name` (at most 10 s of waiting for it).
bool wait_selection_owned(const char* name) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const Atom selection = XInternAtom(d, name, False);
  bool owned = false;
  for (int i = 0; i < 200 && !owned; ++i) {
    owned = XGetSelectionOwner(d, selection) != 0;
    if (!owned) std::this_thread::sleep_for(50ms);
  }
  XCloseDisplay(d);
  return owned;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class EndToEndQuit : public EndToEnd {
 protected:
  void start_with_editor() {
    write_settings();
    ASSERT_TRUE(open_editor());
    ASSERT_TRUE(editor().set("entry", ""));
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_for_log("Hotkey listener started")) << log();
    ASSERT_TRUE(wait_for_pages()) << "the program's pages did not load";
    ASSERT_TRUE(focus_editor());
  }

  // An image copied by another program, a dictation into the editor, and SIGTERM once it
  // is pasted; the program has ended.
  void dictate_over_copied_image_then_sigterm() {
    ASSERT_NO_FATAL_FAILURE(start_with_editor());
    {
      testing::ClipboardOwner image_viewer({{"image/png", kImage}});
      ASSERT_TRUE(image_viewer.owns());
      ASSERT_NO_FATAL_FAILURE(dictate());
      ASSERT_TRUE(wait_for_log("Text injected successfully", 30s)) << log();
    }
    ::kill(program_pid(), SIGTERM);
    EXPECT_EQ(wait_for_exit(15s), 0) << log();
  }
  const std::vector<std::uint8_t> kImage = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R'};

  // Starts the program with the desktop's variable `name` set to `value` instead, and waits
  // for its dashboard page.
  void start_loaded_with(const char* name, const std::string& value) {
    const char* desktop = std::getenv(name);
    const std::string saved = desktop ? desktop : "";
    ::setenv(name, value.c_str(), 1);
    start_loaded();
    ::setenv(name, saved.c_str(), 1);
  }
  // Starts the program and waits for its dashboard page.
  void start_loaded() {
    write_settings();
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_for_log_after(log().size(), "The dashboard page loaded", 30s)) << log();
  }
  // Whether the log has `part` past its first `mark` bytes, within `limit`.
  bool wait_for_log_after(std::size_t mark, const std::string& part, std::chrono::milliseconds limit) {
    return wait_until([&] { const std::string text = log(); return text.size() > mark && text.find(part, mark) != std::string::npos; },
                      limit);
  }

  // A dictation whose history row waits for another program's lock (held_), then SIGTERM:
  // the quit has begun.
  void sigterm_while_a_row_waits() {
    ASSERT_NO_FATAL_FAILURE(start_with_editor());
    ASSERT_TRUE(wait_until([&] { return fs::exists(data_dir() / "history.db"); }, 10s));
    held_ = std::make_unique<HeldDatabase>(data_dir() / "history.db");
    ASSERT_TRUE(held_->held());
    ASSERT_NO_FATAL_FAILURE(dictate());
    ASSERT_TRUE(wait_for_log("the entry waits", 30s)) << log();
    ::kill(program_pid(), SIGTERM);
    ASSERT_TRUE(wait_for_log("Quitting: SIGTERM received", 10s)) << log();
  }
  std::unique_ptr<HeldDatabase> held_;

  // Holds right Alt, speaks, and lets go: the program pastes what it heard.
  void dictate() {
    keys_->press(keycode::kRightAlt);
    ASSERT_TRUE(wait_for_log("Recording started successfully", 10s)) << log();
    ASSERT_TRUE(speak("Quilnex types what you say"));
    keys_->release(keycode::kRightAlt);
  }
};

// The logout's SIGTERM comes while the paste's Control is down: the program ends as its
// tray's quit does, and no key stays down for the next program the user types into.
TEST_F(EndToEndQuit, ASigtermWhileThePasteHoldsControlLeavesNoKeyDownAndSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(start_with_editor());
  SignalAtPress signal(program_pid(), keycode::kControlLeft);
  ASSERT_TRUE(signal.ok());
  ASSERT_NO_FATAL_FAILURE(dictate());
  ASSERT_TRUE(wait_until([&] { return signal.sent(); }, 30s)) << "the paste never pressed Control\n" << log();
  EXPECT_EQ(wait_for_exit(15s), 0) << log();
  const std::vector<unsigned> down = keys_down();
  let_go(down);
  EXPECT_TRUE(down.empty()) << "keys left down after the program ended: " << codes_text(down);
  EXPECT_NE(log().find("INFO quilnex_lib] Quitting: SIGTERM received"), std::string::npos) << log();
}

// A logout's SIGTERM and then more of them, back to back, while the paste's Control is down:
// however soon the next one ends the program, no key stays down.
TEST_F(EndToEndQuit, SigtermsBackToBackWhileThePasteHoldsControlLeaveNoKeyDown) {
  ASSERT_NO_FATAL_FAILURE(start_with_editor());
  SignalAtPress signal(program_pid(), keycode::kControlLeft, true);
  ASSERT_TRUE(signal.ok());
  ASSERT_NO_FATAL_FAILURE(dictate());
  ASSERT_TRUE(wait_until([&] { return signal.sent(); }, 30s)) << "the paste never pressed Control\n" << log();
  const int status = wait_for_exit(15s);
  EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << status << "\n" << log();
  const std::vector<unsigned> down = keys_down();
  let_go(down);
  EXPECT_TRUE(down.empty()) << "keys left down after the program ended: " << codes_text(down);
}

// A repeating trigger (F5) held when the program ends: the hook switched its auto-repeat off
// for the hold, and it is on again afterwards for every other program, after the quit (a
// SIGTERM) and, once a new start has come, after a kill.
TEST_F(EndToEndQuit, AHeldRepeatingTriggersAutoRepeatIsOnAgainAfterAQuitAndAfterAKill) {
  constexpr unsigned kF5 = 71;
  ASSERT_TRUE(repeats(kF5));
  const auto hold_f5 = [&] {
    const std::size_t mark = log().size();
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_for_log_after(mark, "Grabbed F5 to withhold it", 30s)) << log();
    keys_->press(kF5);
    ASSERT_TRUE(wait_until([&] { return !repeats(kF5); }, 10s)) << "the held trigger's repeat stayed on\n" << log();
  };
  ASSERT_NO_FATAL_FAILURE(write_settings(R"("hotkey_trigger": "F5")"));
  struct LetGo {
    Keyboard& keys;
    ~LetGo() { keys.release(71); }
  } let_go_f5{*keys_};

  ASSERT_NO_FATAL_FAILURE(hold_f5());
  ::kill(program_pid(), SIGTERM);
  EXPECT_EQ(wait_for_exit(15s), 0) << log();
  EXPECT_TRUE(repeats(kF5)) << "the quit left F5's auto-repeat off";
  keys_->release(kF5);

  ASSERT_NO_FATAL_FAILURE(hold_f5());
  ::kill(program_pid(), SIGKILL);
  EXPECT_EQ(wait_for_exit(15s), 128 + SIGKILL);
  keys_->release(kF5);
  ASSERT_FALSE(repeats(kF5)) << "a kill put F5's auto-repeat back: nothing is left to test";
  const std::size_t mark = log().size();
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for_log_after(mark, "Grabbed F5 to withhold it", 30s)) << log();
  EXPECT_TRUE(repeats(kF5)) << "the start after a kill left F5's auto-repeat off";
  EXPECT_NE(log().substr(mark).find("Switched the auto-repeat of 1 keys on again"), std::string::npos) << log();
  stop_program();
}

// The signals the program has no use for end it as SIGTERM does: in order, with its log line.
TEST_F(EndToEndQuit, SigusrOneAndTwoEndTheProgramInOrder) {
  for (auto [sig, name] : {std::pair{SIGUSR1, "SIGUSR1"}, std::pair{SIGUSR2, "SIGUSR2"}}) {
    SCOPED_TRACE(name);
    const std::size_t mark = log().size();
    ASSERT_NO_FATAL_FAILURE(start_loaded());
    ::kill(program_pid(), sig);
    EXPECT_EQ(wait_for_exit(15s), 0) << log();
    EXPECT_NE(log().substr(mark).find(std::string("Quitting: ") + name + " received"), std::string::npos) << log();
  }
}

// SIGTERM while the dictation's row waits for a database another program holds: the row
// gets the quit's grace and is stored once the other program lets go. A launch that comes
// during that grace is not swallowed by the ending instance: it waits for it to end and
// becomes the next instance.
TEST_F(EndToEndQuit, ASigtermWhileAHistoryRowWaitsGivesItsGraceAndALaunchMeanwhileBecomesTheNextInstance) {
  ASSERT_NO_FATAL_FAILURE(sigterm_while_a_row_waits());
  HeldDatabase& other = *held_;
  Child launch({executable_, "quilnex://settings"}, data_dir().parent_path().parent_path() / "launch.out");
  // Half a second into the grace the other program lets go, and the row is stored.
  std::this_thread::sleep_for(500ms);
  other.release();
  EXPECT_EQ(wait_for_exit(15s), 0) << log();
  EXPECT_EQ(history(), std::vector<std::string>{SpeechServer::polish(SpeechServer::kSentence)}) << log();

  // The launch did not end with the instance it found quitting: it is the next one.
  ASSERT_TRUE(wait_until([&] { return count_of(log(), "Quilnex started") == 2; }, 30s))
      << "the launch during the quit did not become the next instance\n" << launch.log() << "\n" << log();
  EXPECT_TRUE(launch.running()) << launch.log();
  launch.stop();
}

// An image the user copied, then a dictation (the program holds the user's clipboard from
// then on), then a logout's SIGTERM: with a clipboard manager running (xfce4-clipman, which
// copies each new clipboard and offers its copy once the owner is gone, and never answers
// the request to keep one) the image is still there to paste.
TEST_F(EndToEndQuit, AfterADictationAndASigtermTheUsersImageIsKeptByTheClipboardManager) {
  Child manager({"xfce4-clipman"}, data_dir().parent_path().parent_path() / "clipman.log");
  ASSERT_TRUE(wait_selection_owned("CLIPBOARD_MANAGER")) << manager.log();
  ASSERT_NO_FATAL_FAILURE(dictate_over_copied_image_then_sigterm());
  EXPECT_NE(log().find("The clipboard manager did not confirm within 2 s"), std::string::npos) << log();
  // The manager takes the clipboard over once it has seen the program end, which on a busy
  // machine can be a moment after the end; until then the clipboard has no owner and a
  // paste gets nothing. A paste after that gets the image.
  std::optional<std::vector<std::uint8_t>> kept;
  EXPECT_TRUE(wait_until([&] { return (kept = testing::ClipboardOwner::fetch("image/png")).has_value(); }, 10s))
      << "nothing came to paste after the program ended\n" << manager.log();
  EXPECT_EQ(kept, kImage) << manager.log();
  manager.stop();
}

// A clipboard manager that answers the request to keep the clipboard, as the protocol has
// it: the quit hands it the user's image (not the dictation), and says so.
TEST_F(EndToEndQuit, AfterADictationAndASigtermTheClipboardGoesToAManagerThatKeepsIt) {
  testing::SavingClipboardManager manager;
  ASSERT_TRUE(manager.owns());
  ASSERT_NO_FATAL_FAILURE(dictate_over_copied_image_then_sigterm());
  EXPECT_NE(log().find("Clipboard handed to the clipboard manager at the quit"), std::string::npos) << log();
  EXPECT_EQ(manager.saved(), (std::vector<testing::ClipboardOwner::Form>{{"image/png", kImage}}));
}

// The same without a clipboard manager: the log says the clipboard could not be kept.
TEST_F(EndToEndQuit, AfterADictationAndASigtermWithoutAClipboardManagerTheLogSaysTheClipboardIsLost) {
  ASSERT_NO_FATAL_FAILURE(dictate_over_copied_image_then_sigterm());
  EXPECT_NE(log().find("No program owns the CLIPBOARD_MANAGER selection: no clipboard manager took the clipboard "
                       "at the quit; a manager without that protocol keeps only what it copied itself, the user's "
                       "content"),
            std::string::npos)
      << log();
}

// A second signal while the quit waits for a locked database ends the program at once.
TEST_F(EndToEndQuit, ASecondSignalDuringTheQuitEndsItAtOnce) {
  ASSERT_NO_FATAL_FAILURE(sigterm_while_a_row_waits());
  ::kill(program_pid(), SIGINT);
  EXPECT_EQ(wait_for_exit(15s), 128 + SIGINT) << log();
}

// The X server goes away under the program: the log says so before the program ends.
TEST_F(EndToEndQuit, TheXServerGoingAwayIsLogged) {
  int number = 300 + static_cast<int>(::getpid() % 400);
  while (fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) ++number;
  const std::string display = ":" + std::to_string(number);
  const fs::path tmp = data_dir().parent_path().parent_path();
  Child xvfb({"Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, tmp / "xvfb.log");
  ASSERT_TRUE(wait_until([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(number)); }, 10s)) << xvfb.log();
  ASSERT_NO_FATAL_FAILURE(start_loaded_with("DISPLAY", display));
  xvfb.stop();
  EXPECT_EQ(wait_for_exit(15s), 1) << log();
  EXPECT_NE(log().find("WARN quilnex_lib::platform::x11] The connection to the X server " + display +
                       " broke (the X server went away)"),
            std::string::npos)
      << log();
}

// The session bus ends (the session is over, or its daemon died): the program says so and
// ends the orderly way instead of being ended by its bus library.
TEST_F(EndToEndQuit, TheSessionBusEndingIsLoggedAndEndsTheProgramInOrder) {
  const fs::path socket = data_dir().parent_path().parent_path() / "bus";
  Child bus({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket.string()},
            data_dir().parent_path().parent_path() / "bus.log");
  ASSERT_TRUE(wait_until([&] { return fs::exists(socket); }, 10s)) << bus.log();
  ASSERT_NO_FATAL_FAILURE(start_loaded_with("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string()));

  bus.stop();
  EXPECT_EQ(wait_for_exit(15s), 0) << log();
  const std::string text = log();
  EXPECT_NE(text.find("WARN quilnex_lib] The session bus closed"), std::string::npos) << text;
  EXPECT_NE(text.find("Quitting: the session bus closed"), std::string::npos) << text;
}

}  // namespace
}  // namespace quilnex::testing::e2e
