// The X11 keyboard hook on the private desktop (openbox, the GTK test editor in front):
// raw key events reach the state machine, grabbed keys are withheld from or replayed to
// the editor.
#include "platform/linux/keyboard_x11.h"
#include "platform/linux/x11_keycodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <signal.h>

#include "desktop/session.h"
#include "desktop/text_app.h"
#include "desktop/x_keys.h"
#include "hotkey/testing_fixture.h"
#include "hotkey/win_hook.h"
#include "injection/injection.h"
#include "injection/restore.h"
#include "platform/desktop_shell.h"
#include "platform/input_simulator.h"
#include "platform/simulated_keys.h"
#include "platform/window_system.h"
#include "util/sleeper.h"
#include "util/wakeup.h"
#include "support/process_stop.h"
#include "support/test_paths.h"

namespace quilnex::hotkey {
namespace {

using namespace std::chrono_literals;
using platform::KeyMessage;
using platform::KeyVerdict;
using A = HotkeyAction;

// X keycodes (evdev + 8).
constexpr unsigned kRightAlt = 108, kKeyA = 38, kKeyB = 56, kKeyS = 39, kKeyD = 40, kSpace = 65, kGrave = 49, kF1 = 67, kF4 = 70,
                   kF6 = 72, kF7 = 73, kEsc = 9, kSuperL = 133;

TEST(X11KeycodeTable, TranslatesByKeyPosition) {
  struct Case {
    unsigned keycode, vk, scan;
  };
  const Case cases[] = {{64, 164, 56}, {108, 165, 100}, {37, 162, 0x1D}, {105, 163, 97},
                        {50, 160, 42}, {62, 161, 54},   {66, 20, 58},    {65, 32, 57},
                        {9, 27, 1},    {67, 112, 59},   {96, 123, 88},   {133, 91, 125},
                        {134, 92, 126}, {38, 'A', 30},  {24, 'Q', 16},   {10, '1', 2},
                        {19, '0', 11}, {49, 192, 41}};
  for (const Case& c : cases) {
    auto vs = platform::x11::from_x_keycode(c.keycode);
    ASSERT_TRUE(vs) << c.keycode;
    EXPECT_EQ(vs->vk, c.vk) << c.keycode;
    EXPECT_EQ(vs->scan, c.scan) << c.keycode;
    EXPECT_EQ(platform::x11::x_keycode_for_vk(c.vk), c.keycode) << c.vk;
  }
  EXPECT_FALSE(platform::x11::from_x_keycode(3).has_value());
}

// Keys outside the table (F13 and F14, the volume keys) stay keys of their own: a press of
// one never counts as a repeat or the release of another.
TEST(X11KeycodeTable, KeysOutsideTheTableKeepDistinctCodes) {
  constexpr unsigned kF13 = 191, kF14 = 192, kVolumeDown = 122, kVolumeUp = 123;
  std::set<std::uint32_t> vks;
  for (unsigned kc : {kF13, kF14, kVolumeDown, kVolumeUp}) {
    const std::uint32_t vk = platform::x11::vk_for_x_keycode(kc);
    EXPECT_GT(vk, 255u) << kc;  // no Windows key's code
    EXPECT_EQ(key_code_from_vk(vk).value, Key::Unknown) << kc;
    vks.insert(vk);
  }
  EXPECT_EQ(vks.size(), 4u);
  EXPECT_FALSE(key_code_from_vk(platform::x11::vk_for_x_keycode(kF13)) ==
               key_code_from_vk(platform::x11::vk_for_x_keycode(kF14)));
  EXPECT_EQ(platform::x11::vk_for_x_keycode(108), 165u);
}

// `n` threads that keep the processor busy while the object lives, as a loaded machine.
class BusyCores {
 public:
  explicit BusyCores(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        volatile std::uint64_t x = 0;
        while (busy_.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1;
      });
    }
  }
  ~BusyCores() {
    busy_ = false;
    for (auto& t : threads_) t.join();
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::atomic<bool> busy_{true};
  std::vector<std::thread> threads_;
};

class OnDesktopX11Keyboard : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& session = quilnex::testing::DesktopSession::get();
    ASSERT_TRUE(session.ok()) << session.error();
    display_ = session.display();
    keys_ = std::make_unique<quilnex::testing::XKeys>(display_);
    ASSERT_TRUE(keys_->ok());
    editor_ = std::make_unique<quilnex::testing::TextApp>("Hotkey Editor");
    ASSERT_TRUE(editor_->ok());
    ASSERT_TRUE(editor_->focus("entry"));
    apply(*core_.config, testing::kDedicatedKeyConfig);
    // A test before this one that simulated keys with no hook running left them noted: the
    // user's first keys here would pass for the program's own.
    platform::simulated_keys::clear();
  }
  void TearDown() override {
    resume();
    stop_hook();
    // Nothing stays held for the next test.
    if (keys_) {
      for (unsigned k : {kRightAlt, kKeyA, kGrave, kF1, kF4, kF6, kF7, kEsc, kSuperL, kSpace}) keys_->send(k, false);
    }
  }

  // Installs the hook with the state machine of `core_` behind it, withholding the keys
  // of the live configuration, and waits until the grab of `grabbed` (an X key name) is
  // in place.
  void start_hook(const std::string& grabbed = "Alt_R") {
    // GTK in the process, as the program has it: its start replaces Xlib's process-wide
    // error handlers.
    ASSERT_TRUE(platform::init_toolkit());
    platform::x11::KeyboardOptions options(display_);
    // The tests that are not about a stall give a loaded machine all the time it takes.
    options.fresh_for = fresh_for_;
    options.before_typing_again = [this] {
      if (before_typing_again_) before_typing_again_();
    };
    backend_ = platform::x11::make_keyboard_backend(options);
    auto config = core_.config;
    auto hook = backend_->install([this, config] {
      ++withheld_asked_;
      auto c = snapshot(*config);
      auto t = win_hook::trigger_key_vks(c.hotkey_trigger);
      platform::WithheldKeys k{t[0], t.size() > 1 ? t[1] : 0, 0};
      if (c.dedicated_key_active()) k[2] = win_hook::trigger_key_vks(c.command_key)[0];
      return k;
    });
    ASSERT_TRUE(hook) << hook.error();
    hook_ = std::move(*hook);
    thread_ = std::thread([this] {
      hook_->run([this](const KeyMessage& m) {
        if (before_proc_) before_proc_(m);
        const KeyVerdict v = win_hook::low_level_keyboard_proc(m, ctx_);
        std::lock_guard l(mu_);
        seen_.push_back(m);
        cv_.notify_all();
        return v;
      });
    });
    if (!grabbed.empty()) {
      ASSERT_TRUE(wait_log("Grabbed " + grabbed + " to withhold it"));
    }
  }
  void stop_hook() {
    if (!hook_) return;
    hook_->post_quit();
    thread_.join();
    hook_.reset();
  }
  void use(settings::TriggerKey trigger, settings::TriggerKey command = settings::TriggerKey::MetaLeft,
           settings::TriggerKey long_record = settings::TriggerKey::Space) {
    auto c = testing::kDedicatedKeyConfig;
    c.hotkey_trigger = trigger;
    c.command_key = command;
    c.long_record_key = long_record;
    apply(*core_.config, c);
    // As the listener does when the keys to withhold change.
    if (hook_) hook_->withheld_keys_changed();
  }
  // Waits until the log holds `text` `times` times.
  bool wait_log(const std::string& text, int times = 1) {
    for (int i = 0; i < 250; ++i) {
      if (log_times(text) >= times) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  int log_times(const std::string& text) {
    const std::string l = core_.logs.text();
    int n = 0;
    for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  // Waits until the hook has handed `n` key messages of the user's (not its own typed
  // again) to the procedure: a key that bypasses our grab can reach the editor before a
  // loaded hook thread has read it.
  bool wait_seen_from_user(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, [&] {
      return static_cast<std::size_t>(
                 std::count_if(seen_.begin(), seen_.end(), [](const KeyMessage& m) { return !m.own; })) >= n;
    });
  }
  // Waits until the hook has seen `n` key messages.
  bool wait_seen(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, [&] { return seen_.size() >= n; });
  }
  // Waits until the hook has seen the user's release of `vk` (not one of its own), among
  // its messages from the `from`th on.
  bool wait_released(std::uint32_t vk, std::size_t from = 0) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, [&] {
      return std::any_of(seen_.begin() + static_cast<std::ptrdiff_t>(std::min(from, seen_.size())), seen_.end(),
                         [&](const KeyMessage& m) {
                           return m.vk == vk && !m.own &&
                                  (m.message == platform::kWmKeyUp || m.message == platform::kWmSysKeyUp);
                         });
    });
  }
  // The key messages of the user's (not the hook's own) seen so far.
  // A dictation's release of the trigger, then the clock moved to within the debounce, so
  // that the trigger's next press is passed on; how many of the user's keys were seen then.
  std::size_t release_then_within_debounce() {
    core_.clock.advance(1s);
    const std::size_t tapped = user_seen();
    keys_->tap(kRightAlt);
    EXPECT_TRUE(wait_seen_from_user(tapped + 2));
    core_.clock.advance(100ms);
    return user_seen();
  }

  std::size_t user_seen() {
    std::lock_guard l(mu_);
    return static_cast<std::size_t>(
        std::count_if(seen_.begin(), seen_.end(), [](const KeyMessage& m) { return !m.own; }));
  }
  // Holds the hook in its procedure at the trigger's press (right Alt unless `vk`) until
  // `resume`: the program stalled while the user types on.
  void stall_at_trigger_press(std::uint32_t vk = 165) {
    before_proc_ = [this, vk](const KeyMessage& msg) {
      if (msg.vk != vk || msg.own || (msg.message != platform::kWmSysKeyDown && msg.message != platform::kWmKeyDown)) return;
      std::unique_lock l(stall_mu_);
      stall_cv_.wait_for(l, 60s, [&] { return resumed_; });
    };
  }
  void resume() {
    {
      std::lock_guard l(stall_mu_);
      resumed_ = true;
    }
    stall_cv_.notify_all();
  }
  // Waits (bounded) until the X server's clock has passed `t` by more than `span`.
  bool wait_server_time_past(unsigned long t, std::chrono::milliseconds span) {
    for (int i = 0; i < 500; ++i) {
      const unsigned long now = quilnex::testing::server_time(display_);
      if (static_cast<long>(now - t) > span.count()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The keys the X server holds down, once every key sent has been let go: none, or the
  // first one found still down after a bound.
  std::vector<unsigned> keys_left_down() {
    std::vector<unsigned> down;
    for (int i = 0; i < 250; ++i) {
      down = quilnex::testing::keys_down(display_);
      if (down.empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    return down;
  }
  std::vector<KeyMessage> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  // Waits until the editor has the key event.
  bool wait_received(bool press, unsigned keycode) {
    for (int i = 0; i < 250; ++i) {
      if (editor_->received(press, keycode)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits until everything sent so far has reached the editor (or `app`): one more marker
  // key.
  void settle() { settle(*editor_); }
  void settle(quilnex::testing::TextApp& app) {
    auto markers = [&] {
      auto k = app.keys();
      return k ? std::count(k->begin(), k->end(), quilnex::testing::EditorKey{false, kKeyB}) : -1;
    };
    const auto before = markers();
    keys_->tap(kKeyB);
    for (int i = 0; i < 250 && markers() <= before; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_GT(markers(), before) << "the marker key did not reach the editor";
  }

  // The modifier state of the editor's last press of `keycode`.
  unsigned modifiers_of(unsigned keycode) {
    auto k = editor_->keys();
    if (!k) return ~0u;
    for (auto it = k->rbegin(); it != k->rend(); ++it) {
      if (it->press && it->keycode == keycode) return it->modifiers;
    }
    return ~0u;
  }

  std::string display_;
  std::unique_ptr<quilnex::testing::XKeys> keys_;
  std::unique_ptr<quilnex::testing::TextApp> editor_;
  testing::CoreFixture core_;
  HotkeyCallback callback_ = core_.make_callback();
  win_hook::HookProcContext ctx_{&core_.globals, &callback_, &core_.clock, nullptr};
  std::function<void(const KeyMessage&)> before_proc_;
  std::function<void()> before_typing_again_;
  std::mutex stall_mu_;
  std::condition_variable stall_cv_;
  bool resumed_ = false;
  std::chrono::milliseconds fresh_for_ = std::chrono::minutes(10);
  std::shared_ptr<platform::KeyboardBackend> backend_;
  std::unique_ptr<platform::KeyboardHook> hook_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<KeyMessage> seen_;
  std::atomic<int> withheld_asked_{0};
};

TEST_F(OnDesktopX11Keyboard, SimulatedRightAltReachesTheStateMachineAsSyntheticVk165) {
  start_hook();
  keys_->send(kRightAlt, true);
  keys_->send(kRightAlt, false);
  ASSERT_TRUE(wait_seen(2));
  const auto s = seen();
  EXPECT_EQ(s[0].vk, 165u);
  EXPECT_EQ(s[0].scan, 0u);  // XTEST: synthetic
  EXPECT_EQ(s[0].message, platform::kWmSysKeyDown);
  EXPECT_EQ(s[1].message, platform::kWmSysKeyUp);
  EXPECT_EQ(core_.drain().front(), A::StartRecording);
  // Its connection lives: its supervisor has no reason to restart it after a silence.
  EXPECT_TRUE(hook_->intact());
}

// A press that starts nothing is typed again with the grab lifted for it, and the grab is
// taken again at once: the next press that starts a recording is withheld.
// A press that starts nothing is typed again with the grab lifted for it, and the grab is
// taken again at once: the next press that starts a recording is withheld.
TEST_F(OnDesktopX11Keyboard, TheTriggerIsWithheldWhileItRecordsAndTypesWhenItStartsNothing) {
  use(settings::TriggerKey::Backquote);
  start_hook("grave");
  keys_->send(kGrave, true);  // starts a recording: withheld
  ASSERT_TRUE(wait_seen(1));
  keys_->send(kGrave, false);  // a short tap: cancelled
  ASSERT_TRUE(wait_seen(2));
  settle();
  EXPECT_FALSE(editor_->received(true, kGrave));
  core_.clock.advance(100ms);  // within the debounce: the press starts nothing
  keys_->tap(kGrave);
  ASSERT_TRUE(wait_seen(4));
  EXPECT_TRUE(wait_received(true, kGrave));
  settle();
  EXPECT_EQ(editor_->get("entry"), "b`b");  // the markers and the replayed press
  quilnex::testing::DesktopSession::get().screenshot("editor");
  core_.clock.advance(400ms);  // past the debounce: a recording again, withheld
  const std::size_t from = user_seen();
  keys_->send(kGrave, true);
  ASSERT_TRUE(wait_seen_from_user(from + 1));
  core_.clock.advance(400ms);
  keys_->send(kGrave, false);
  ASSERT_TRUE(wait_seen_from_user(from + 2));
  settle();
  EXPECT_EQ(editor_->get("entry"), "b`bb");
  EXPECT_EQ(core_.drain(),
            (std::vector{A::StartRecording, A::CancelRecording, A::StartRecording, A::StopRecording}));
}

TEST_F(OnDesktopX11Keyboard, LettersTypedDuringAWithheldHoldReachTheEditorAndCancel) {
  start_hook();
  keys_->send(kRightAlt, true);
  (void)wait_seen(2);  // the press, and the hook's own release of it for the server
  keys_->tap(kKeyA);
  ASSERT_TRUE(wait_received(true, kKeyA));
  // The withheld Alt is up for the server: the letter came without it.
  EXPECT_EQ(modifiers_of(kKeyA), 0u);
  core_.clock.advance(300ms);
  keys_->send(kRightAlt, false);
  ASSERT_TRUE(wait_seen(5));
  auto s = seen();
  EXPECT_TRUE(s[1].own);
  std::erase_if(s, [](const KeyMessage& m) { return m.own; });
  EXPECT_EQ(s[1].vk, static_cast<std::uint32_t>('A'));
  EXPECT_EQ(s[3].vk, 165u);  // the trigger's release after the withheld press
  EXPECT_EQ(s[3].message, platform::kWmSysKeyUp);
  EXPECT_FALSE(editor_->received(true, kRightAlt));
  EXPECT_EQ(core_.drain(), (std::vector{A::StartRecording, A::CancelRecording}));
}

// Esc during a hold cancels the recording and reaches the editor as a plain Esc: openbox's
// Alt+Esc (lower the window and take the focus away) does not fire, the editor keeps the
// focus.
TEST_F(OnDesktopX11Keyboard, EscDuringAHoldCancelsAndTheWindowManagersAltEscDoesNotFire) {
  start_hook();
  keys_->send(kRightAlt, true);
  (void)wait_seen(2);  // the press, and the hook's own release of it for the server
  keys_->tap(kEsc);
  EXPECT_TRUE(wait_received(true, kEsc));
  EXPECT_EQ(modifiers_of(kEsc), 0u);
  keys_->send(kRightAlt, false);
  settle();  // the editor still has the focus
  EXPECT_EQ(core_.drain(), (std::vector{A::StartRecording, A::EscapeCancel}));
}

// Right Alt held as the trigger is AltGr or Alt as the keyboard group in effect at its
// press makes it: as AltGr it stays down for the server, and AltGr+Q types "@" (the letter
// cancels the recording); as Alt it is let go for the server, and Q types a plain "q". With
// "us,de" the key is Alt in the first group and AltGr in the second; with "de,us" it has one
// group, AltGr whichever group is locked.
TEST_F(OnDesktopX11Keyboard, RightAltIsAltGrOrAltAsTheGroupInEffectMakesIt) {
  struct Case {
    const char* layouts;
    int group;
    const char* typed;
    unsigned q_modifiers;  // the X modifiers Q came with
  };
  constexpr unsigned kMod5 = 0x80;
  const Case cases[] = {
      {"de", 0, "@b", kMod5}, {"us,de", 1, "@b", kMod5}, {"us,de", 0, "qb", 0}, {"de,us", 1, "qb", kMod5}};
  const std::string set = "setxkbmap -display " + display_ + " -layout ";
  struct Restore {
    std::string command, display;
    ~Restore() {
      (void)std::system(command.c_str());
      (void)quilnex::testing::lock_group(0, display);
    }
  } restore{set + "us", display_};
  constexpr unsigned kKeyQ = 24;
  start_hook();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layouts) + ", group " + std::to_string(c.group));
    ASSERT_EQ(std::system((set + c.layouts).c_str()), 0);
    ASSERT_TRUE(quilnex::testing::lock_group(c.group, display_));
    ASSERT_TRUE(editor_->set("entry", ""));
    ASSERT_TRUE(editor_->clear_keys());
    core_.clock.advance(1s);  // past the debounce of the case before
    const std::size_t from = seen().size();
    keys_->send(kRightAlt, true);
    // As Alt the key is let go for the server: Q comes after the hook's own release of it,
    // as a user's letter comes well after the press.
    ASSERT_TRUE(wait_seen(from + (c.q_modifiers == 0 ? 2 : 1)));
    keys_->tap(kKeyQ);
    EXPECT_TRUE(wait_received(true, kKeyQ));
    keys_->send(kRightAlt, false);
    ASSERT_TRUE(wait_released(165, from));
    settle();
    EXPECT_EQ(editor_->get("entry"), c.typed);
    EXPECT_EQ(modifiers_of(kKeyQ), c.q_modifiers);
    EXPECT_EQ(core_.drain(), (std::vector{A::StartRecording, A::CancelRecording}));
  }
}

// Caps Lock as the trigger: the X server locks or unlocks Caps Lock itself at the press or
// the release, before our grab takes the key; a hold leaves the lock as it was before, so
// letters typed after it keep their case. A press that is passed on switches it as one
// press does.
TEST_F(OnDesktopX11Keyboard, CapsLockAsTheTriggerLeavesTheLockAsItWas) {
  constexpr unsigned kCapsLock = 66;
  use(settings::TriggerKey::CapsLock);
  start_hook("Caps_Lock");
  struct Unlock {
    std::string display;
    ~Unlock() { (void)quilnex::testing::lock_modifiers(quilnex::testing::kLockModifier, false, display); }
  } unlock{display_};
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "Caps Lock on" : "Caps Lock off");
    ASSERT_TRUE(quilnex::testing::lock_modifiers(quilnex::testing::kLockModifier, locked, display_));
    ASSERT_TRUE(editor_->set("entry", ""));
    ASSERT_TRUE(editor_->clear_keys());
    core_.clock.advance(1s);
    const std::size_t from = seen().size();
    keys_->send(kCapsLock, true);
    ASSERT_TRUE(wait_seen(from + 1));
    core_.clock.advance(300ms);
    keys_->send(kCapsLock, false);
    ASSERT_TRUE(wait_released(20, from));
    // The lock comes back once the hook has the release, a moment after it.
    bool as_before = false;
    for (int i = 0; i < 250 && !as_before; ++i) {
      as_before = quilnex::testing::locked_modifiers(display_) == (locked ? quilnex::testing::kLockModifier : 0u);
      if (!as_before) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(as_before) << "locked modifiers: " << quilnex::testing::locked_modifiers(display_);
    keys_->tap(kKeyA);
    settle();
    EXPECT_EQ(editor_->get("entry"), locked ? "AB" : "ab");
    EXPECT_FALSE(editor_->received(true, kCapsLock));
    EXPECT_EQ(core_.drain(), (std::vector{A::StartRecording, A::StopRecording}));
  }
  // A tap within the debounce starts nothing and reaches the editor: it switches the lock,
  // once.
  core_.clock.advance(100ms);
  const std::size_t from = user_seen();
  keys_->tap(kCapsLock);
  ASSERT_TRUE(wait_seen_from_user(from + 2));
  EXPECT_TRUE(wait_received(true, kCapsLock));
  bool switched = false;
  for (int i = 0; i < 250 && !switched; ++i) {
    switched = quilnex::testing::locked_modifiers(display_) == 0u;
    if (!switched) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(switched) << "locked modifiers: " << quilnex::testing::locked_modifiers(display_);
  EXPECT_EQ(core_.drain(), std::vector<A>{});
}

// A trigger that repeats (F5, Backquote) held: the server's repeats are withheld as its
// press is, none counts as a key dropped, and the focused window does not lose the focus to
// a grab at each of them. The hook stops the key's repeat while it is withheld; a hook
// stalled at the press takes the repeats until it answers, and withholds them then.
TEST_F(OnDesktopX11Keyboard, AHeldRepeatingTriggerIsWithheldWholeAndTakesTheFocusOnce) {
  constexpr unsigned kF5 = 71;
  quilnex::testing::RepeatRate fast(100, 20, display_);
  use(settings::TriggerKey::F5);
  start_hook("F5");
  for (const bool stalled : {false, true}) {
    SCOPED_TRACE(stalled ? "the hook stalled at the press" : "the hook answering");
    if (stalled) stall_at_trigger_press(116);
    core_.clock.advance(1s);  // past the debounce of the row before
    quilnex::testing::FocusWatch focus(display_);
    ASSERT_TRUE(focus.ok());
    const std::size_t from = user_seen();
    keys_->send(kF5, true);
    if (!stalled) {
      ASSERT_TRUE(wait_seen_from_user(from + 1));
    }
    // Held for 25 of the server's repeats, if it made them.
    const unsigned long pressed = quilnex::testing::server_time(display_);
    ASSERT_TRUE(wait_server_time_past(pressed, 600ms));
    core_.clock.advance(600ms);
    keys_->send(kF5, false);
    if (stalled) resume();
    ASSERT_TRUE(wait_released(116, from));
    settle();
    EXPECT_FALSE(editor_->received(true, kF5));
    EXPECT_EQ(log_times("keys typed while Quilnex was not answering were dropped"), 0) << core_.logs.text();
    EXPECT_LE(focus.lost_to_grabs(), 1);  // the press's own grab, a moment
    // Stalled, the state machine has the press and the release at one moment: a short tap.
    EXPECT_EQ(core_.drain(), (std::vector{A::StartRecording, stalled ? A::CancelRecording : A::StopRecording}));
  }
}

TEST_F(OnDesktopX11Keyboard, TheTriggersReleaseAfterAWithheldPressStopsTheRecording) {
  start_hook();
  keys_->send(kRightAlt, true);
  ASSERT_TRUE(wait_seen(1));
  core_.clock.advance(500ms);
  keys_->send(kRightAlt, false);
  ASSERT_TRUE(wait_released(165));
  EXPECT_EQ(core_.drain(), (std::vector{A::StartRecording, A::StopRecording}));
  // Esc is never grabbed: it reaches the editor.
  keys_->tap(kEsc);
  EXPECT_TRUE(wait_received(true, kEsc));
}

TEST_F(OnDesktopX11Keyboard, TheProgramsOwnPasteKeysNeverCancelAHold) {
  start_hook();
  keys_->send(kRightAlt, true);  // the user's hold
  ASSERT_TRUE(wait_seen(2));     // with the hook's own release of it for the server
  // The paste keystroke of the input simulator: seen by the hook, not the user's.
  auto input = platform::xtest_input();
  for (auto [vk, down] : {std::pair{platform::vk::kLControl, true}, {platform::vk::kV, true},
                          {platform::vk::kV, false}, {platform::vk::kLControl, false}}) {
    ASSERT_TRUE(input->key(vk, down));
  }
  ASSERT_TRUE(wait_seen(6));
  const auto s = seen();
  EXPECT_TRUE(s[3].own);
  EXPECT_EQ(s[3].vk, static_cast<std::uint32_t>('V'));
  core_.clock.advance(400ms);
  keys_->send(kRightAlt, false);
  ASSERT_TRUE(wait_seen(7));
  EXPECT_FALSE(seen()[6].own);  // the user's XTEST keys are not the program's
  EXPECT_EQ(core_.drain(), (std::vector{A::StartRecording, A::StopRecording}));
}

TEST_F(OnDesktopX11Keyboard, AKeyboardPluggedInLaterHasItsSimulatedKeysKnown) {
  start_hook();
  quilnex::testing::SecondKeyboard second(display_);
  ASSERT_EQ(second.error(), "");
  second.send(kKeyA, true);
  second.send(kKeyA, false);
  ASSERT_TRUE(wait_seen(2));
  const auto s = seen();
  EXPECT_EQ(s[0].vk, static_cast<std::uint32_t>('A'));
  EXPECT_EQ(s[0].scan, 0u);  // from the new keyboard's XTEST device: synthetic
  EXPECT_EQ(s[0].flags & 0x10u, 0x10u);
}

// The hook stuck in its procedure on the trigger's press: once the trigger is let go the
// keyboard is the editor's again at once, and a key typed while the trigger was held, which
// our grab took, is never typed after the key typed later: it is dropped.
TEST_F(OnDesktopX11Keyboard, AStuckProcedureNeverHoldsTheKeyboard) {
  stall_at_trigger_press();
  start_hook();
  keys_->send(kRightAlt, true);
  keys_->tap(kKeyA);
  keys_->send(kRightAlt, false);
  keys_->tap(kKeyS);
  EXPECT_TRUE(wait_received(true, kKeyS));
  resume();
  ASSERT_TRUE(wait_seen(6));
  ASSERT_TRUE(wait_log("1 keys typed while Quilnex was not answering were dropped"));
  settle();
  EXPECT_EQ(editor_->get("entry"), "sb");
  EXPECT_FALSE(editor_->received(true, kRightAlt));  // the press started a recording
  EXPECT_EQ(core_.logs.text().find("frozen"), std::string::npos);
  EXPECT_EQ(keys_left_down(), std::vector<unsigned>{});
}

// Keys our grab took while the hook was stalled (the trigger held) are typed again only
// while they are fresh on the X server's clock, and only into the window that had the
// focus when they came.
TEST_F(OnDesktopX11Keyboard, KeysTakenDuringAStallAreDroppedWhenStale) {
  fresh_for_ = platform::x11::kTakenKeyFreshFor;
  stall_at_trigger_press();
  start_hook();
  keys_->send(kRightAlt, true);
  for (unsigned k : {kKeyA, kKeyS, kKeyD}) keys_->tap(k);
  keys_->send(kRightAlt, false);
  const unsigned long typed_at = quilnex::testing::server_time(display_);
  ASSERT_TRUE(wait_server_time_past(typed_at, platform::x11::kTakenKeyFreshFor));
  resume();
  ASSERT_TRUE(wait_log("3 keys typed while Quilnex was not answering were dropped"));
  settle();
  EXPECT_EQ(editor_->get("entry"), "b");
  EXPECT_EQ(keys_left_down(), std::vector<unsigned>{});
  EXPECT_EQ(core_.drain(), (std::vector{A::StartRecording, A::CancelRecording}));
}

// Caps Lock typed while the hook is stalled at the trigger's press: the server switches the
// lock at the press, before our grab takes the key. Dropped as stale, the press leaves the
// lock as it was before it, so letters typed after the stall keep their case.
TEST_F(OnDesktopX11Keyboard, ALockKeyDroppedDuringAStallLeavesTheLockAsItWas) {
  constexpr unsigned kCapsLock = 66;
  struct Unlock {
    std::string display;
    ~Unlock() { (void)quilnex::testing::lock_modifiers(quilnex::testing::kLockModifier, false, display); }
  } unlock{display_};
  ASSERT_TRUE(quilnex::testing::lock_modifiers(quilnex::testing::kLockModifier, false, display_));
  fresh_for_ = platform::x11::kTakenKeyFreshFor;
  stall_at_trigger_press();
  start_hook();
  keys_->send(kRightAlt, true);
  keys_->tap(kCapsLock);
  keys_->send(kRightAlt, false);
  const unsigned long typed_at = quilnex::testing::server_time(display_);
  ASSERT_TRUE(wait_server_time_past(typed_at, platform::x11::kTakenKeyFreshFor));
  resume();
  ASSERT_TRUE(wait_log("1 keys typed while Quilnex was not answering were dropped"));
  bool unlocked = false;
  for (int i = 0; i < 250 && !unlocked; ++i) {
    unlocked = quilnex::testing::locked_modifiers(display_) == 0u;
    if (!unlocked) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(unlocked) << "locked modifiers: " << quilnex::testing::locked_modifiers(display_);
  keys_->tap(kKeyA);
  settle();
  EXPECT_EQ(editor_->get("entry"), "ab");
  EXPECT_FALSE(editor_->received(true, kCapsLock));
  EXPECT_EQ(keys_left_down(), std::vector<unsigned>{});
}

TEST_F(OnDesktopX11Keyboard, KeysTakenDuringAStallNeverReachAWindowThatTookTheFocusSince) {
  stall_at_trigger_press();
  start_hook();
  keys_->send(kRightAlt, true);
  for (unsigned k : {kKeyS, kKeyD, kKeyA}) keys_->tap(k);
  keys_->send(kRightAlt, false);
  // Another window takes the focus before the hook answers.
  quilnex::testing::TextApp second("Second Editor");
  ASSERT_TRUE(second.ok());
  resume();
  ASSERT_TRUE(wait_log("3 keys typed while Quilnex was not answering were dropped"));
  settle(second);
  EXPECT_EQ(second.get("entry"), "b");
  EXPECT_EQ(editor_->get("entry"), "");
  EXPECT_EQ(keys_left_down(), std::vector<unsigned>{});
}

// More presses during a stalled hold than the hook remembers of its raw events: none is
// typed after the key typed once the trigger was let go.
TEST_F(OnDesktopX11Keyboard, MoreKeysDuringAStallThanTheHookRemembersAreNeverTypedLate) {
  stall_at_trigger_press();
  start_hook();
  keys_->send(kRightAlt, true);
  const unsigned letters[] = {kKeyA, kKeyS, kKeyD};
  for (int i = 0; i < 70; ++i) keys_->tap(letters[i % 3]);
  keys_->send(kRightAlt, false);
  keys_->tap(kKeyB);
  ASSERT_TRUE(wait_received(true, kKeyB));
  resume();
  ASSERT_TRUE(wait_log("keys typed while Quilnex was not answering were dropped"));
  settle();
  EXPECT_EQ(editor_->get("entry"), "bb");
  EXPECT_EQ(keys_left_down(), std::vector<unsigned>{});
}

// A keyboard that goes away while its key holds the trigger down (switched off, or taken
// off its master keyboard by a program that reads it for itself): the hook lets that key
// go, and the recording stops as at the key's release. (The trigger, a plain Alt, was let
// go for the server already, so the server has no release of its own to send.)
TEST_F(OnDesktopX11Keyboard, AKeyboardSwitchedOffOrDetachedDuringAHoldEndsItsKeys) {
  start_hook();
  for (const bool detach : {false, true}) {
    SCOPED_TRACE(detach ? "detached from its master" : "switched off");
    quilnex::testing::PhysicalKeyboard keyboard(display_);
    ASSERT_EQ(keyboard.error(), "");
    core_.clock.advance(1s);  // past the debounce of the row before
    const std::size_t from = seen().size();
    keyboard.send(kRightAlt, true);
    ASSERT_TRUE(wait_seen(from + 2));  // the press, and the hook's own release of it for the server
    core_.clock.advance(500ms);
    if (detach) {
      keyboard.set_attached(false);
    } else {
      keyboard.set_enabled(false);
    }
    ASSERT_TRUE(wait_released(165, from));
    EXPECT_TRUE(wait_log("A keyboard went away with 1 keys down; they count as let go", detach ? 2 : 1));
    EXPECT_EQ(core_.drain(), (std::vector{A::StartRecording, A::StopRecording}));
    EXPECT_EQ(keys_left_down(), std::vector<unsigned>{});
  }
}

// A key of a keyboard that is not XTEST's (a user's own) carries its scan code, and a press
// of it that is passed on is typed again on that same keyboard.
TEST_F(OnDesktopX11Keyboard, APhysicalKeyboardsKeysCarryScanCodesAndAreTypedAgainOnIt) {
  quilnex::testing::PhysicalKeyboard keyboard(display_);
  ASSERT_EQ(keyboard.error(), "");
  std::atomic<bool> pass_everything{true};
  ctx_.pass_everything = &pass_everything;
  use(settings::TriggerKey::Backquote);
  start_hook("grave");
  keyboard.send(kGrave, true);
  keyboard.send(kKeyA, true);
  keyboard.send(kKeyA, false);
  keyboard.send(kGrave, false);
  EXPECT_TRUE(wait_received(true, kKeyA));
  settle();
  EXPECT_EQ(editor_->get("entry"), "`ab");
  const auto s = seen();
  auto has = [&](std::uint32_t vk, std::uint32_t scan, bool own) {
    return std::any_of(s.begin(), s.end(), [&](const KeyMessage& m) {
      return m.vk == vk && m.scan == scan && m.own == own && m.message == platform::kWmKeyDown;
    });
  };
  EXPECT_TRUE(has(192, 41, false));  // the user's press, with its scan code
  EXPECT_TRUE(has('A', 30, false));
  EXPECT_TRUE(has(192, 41, true));   // typed again on the same keyboard
  EXPECT_EQ(keys_left_down(), std::vector<unsigned>{});
}

// A trigger tap that starts nothing, let go while the hook types its press again (so the
// press reaches the server after the release): the key is let go once more, and nothing
// stays down for the server.
TEST_F(OnDesktopX11Keyboard, ATapLetGoWhileItIsTypedAgainLeavesNoKeyDown) {
  std::atomic<bool> armed{false};
  before_typing_again_ = [&] {
    if (armed.exchange(false)) keys_->send(kRightAlt, false);
  };
  start_hook();
  keys_->tap(kRightAlt);  // a recording, cancelled
  ASSERT_TRUE(wait_seen_from_user(2));
  core_.clock.advance(100ms);  // within the debounce: the next press starts nothing
  armed = true;
  keys_->send(kRightAlt, true);  // typed again as a release and a press, the user's release between
  ASSERT_TRUE(wait_seen_from_user(4));
  EXPECT_FALSE(armed.load());
  EXPECT_EQ(keys_left_down(), std::vector<unsigned>{});
  EXPECT_EQ(core_.drain(), (std::vector{A::StartRecording, A::CancelRecording}));
}

// A double tap whose release and second press reach the server while the hook lets the
// first press go for it (a withheld Alt is let go, so that keys typed meanwhile come
// without it): the procedure gets the user's press, release and press, and never the
// hook's own release as the user's, which would split the double tap into two taps.
TEST_F(OnDesktopX11Keyboard, ATapAndAPressLandingWhileTheFirstPressIsLetGoReachTheProcedureAsTyped) {
  std::atomic<bool> armed{true};
  before_typing_again_ = [&] {
    if (!armed.exchange(false)) return;
    keys_->send(kRightAlt, false);
    keys_->send(kRightAlt, true);
  };
  start_hook();
  keys_->send(kRightAlt, true);
  ASSERT_TRUE(wait_seen_from_user(3));
  settle();
  EXPECT_FALSE(armed.load());
  auto user_keys = [&] {
    std::vector<std::uint32_t> out;
    for (const KeyMessage& m : seen()) {
      if (m.vk == 165 && !m.own) out.push_back(m.message);
    }
    return out;
  };
  EXPECT_EQ(user_keys(), (std::vector<std::uint32_t>{platform::kWmSysKeyDown, platform::kWmSysKeyUp, platform::kWmSysKeyDown}));
  keys_->send(kRightAlt, false);
  ASSERT_TRUE(wait_released(165, 3));
  settle();
  EXPECT_EQ(user_keys(), (std::vector<std::uint32_t>{platform::kWmSysKeyDown, platform::kWmSysKeyUp, platform::kWmSysKeyDown,
                                                     platform::kWmSysKeyUp}));
  EXPECT_EQ(keys_left_down(), std::vector<unsigned>{});
}

// While hotkeys must let every key through, the trigger's press reaches the editor, and
// before the keys typed while it is held (a key typed after its release may come first
// when it beats the hook's answer).
TEST_F(OnDesktopX11Keyboard, APressThatIsPassedOnReachesTheEditorInOrder) {
  std::atomic<bool> pass_everything{true};
  ctx_.pass_everything = &pass_everything;
  use(settings::TriggerKey::Backquote);
  start_hook("grave");
  keys_->send(kGrave, true);
  keys_->tap(kKeyA);
  keys_->send(kGrave, false);
  EXPECT_TRUE(wait_received(true, kKeyA));
  settle();
  EXPECT_EQ(editor_->get("entry"), "`ab");
  // Its release and the replayed press are the program's own: the state machine saw the
  // user's press and release once.
  const auto s = seen();
  EXPECT_EQ(std::count_if(s.begin(), s.end(), [](const KeyMessage& m) { return m.vk == 192 && !m.own; }), 2);
  EXPECT_EQ(core_.drain(), (std::vector{A::StartRecording, A::CancelRecording}));
}

// A key typed while the hook is passing a taken press on reaches the editor after that
// press: the hook asks the server nothing between the grab's end and the key typed again,
// so the key typed meanwhile still comes to the grab. The first press passed on reads the
// keymap, and so does the first after the keymap changed.
TEST_F(OnDesktopX11Keyboard, AKeyTypedWhileAPressIsPassedOnComesAfterIt) {
  std::atomic<bool> pass_everything{true};
  ctx_.pass_everything = &pass_everything;
  use(settings::TriggerKey::Backquote);
  const std::string same_layout = "setxkbmap -display " + display_ + " -layout us";
  std::atomic<bool> armed{false};
  before_typing_again_ = [&] {
    if (armed.exchange(false)) keys_->tap(kKeyA);
  };
  start_hook("grave");
  for (const bool keymap_changed : {false, true}) {
    SCOPED_TRACE(keymap_changed ? "after the keymap changed" : "the first press passed on");
    if (keymap_changed) {
      ASSERT_EQ(std::system(same_layout.c_str()), 0);
    }
    ASSERT_TRUE(editor_->set("entry", ""));
    ASSERT_TRUE(editor_->clear_keys());
    core_.clock.advance(1s);  // past the debounce of the row before
    armed = true;
    keys_->send(kGrave, true);
    EXPECT_TRUE(wait_received(true, kKeyA));
    keys_->send(kGrave, false);
    settle();
    EXPECT_FALSE(armed.load());
    EXPECT_EQ(editor_->get("entry"), "`ab");
  }
  EXPECT_EQ(keys_left_down(), std::vector<unsigned>{});
}

TEST_F(OnDesktopX11Keyboard, ChangingTheTriggerMovesTheGrab) {
  start_hook();
  use(settings::TriggerKey::F7);
  ASSERT_TRUE(wait_log("Grabbed F7 to withhold it"));
  keys_->send(kF7, true);  // starts a recording: withheld
  ASSERT_TRUE(wait_seen(1));
  keys_->tap(kRightAlt);  // no longer grabbed: typed, and it cancels
  core_.clock.advance(200ms);
  keys_->send(kF7, false);
  ASSERT_TRUE(wait_seen_from_user(4));
  // Typed again, before a later key can overtake it.
  EXPECT_TRUE(wait_received(true, kRightAlt));
  settle();
  EXPECT_FALSE(editor_->received(true, kF7));
  EXPECT_EQ(core_.drain(), (std::vector{A::StartRecording, A::CancelRecording}));
}

// The hook sleeps until a key event or news of changed keys to withhold: it asks for them
// again only when told they changed, and then moves its grab at once.
TEST_F(OnDesktopX11Keyboard, TheHookAsksForTheKeysToWithholdOnlyWhenToldTheyChanged) {
  start_hook();
  const int asked = withheld_asked_.load();
  // No timer to wait for: a while without news gives the hook nothing to ask, and the
  // keys typed meanwhile wake it without being news.
  keys_->tap(kKeyA);
  EXPECT_TRUE(wait_received(true, kKeyA));
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(withheld_asked_.load(), asked);
  use(settings::TriggerKey::F7);
  ASSERT_TRUE(wait_log("Grabbed F7 to withhold it"));
  EXPECT_GT(withheld_asked_.load(), asked);
  keys_->send(kF7, true);
  ASSERT_TRUE(wait_seen(3));  // the tap's two messages, then this press
  core_.clock.advance(200ms);
  keys_->send(kF7, false);
  ASSERT_TRUE(wait_seen_from_user(4));  // the tap's two messages, the press and its release
  settle();
  EXPECT_FALSE(editor_->received(true, kF7));
  EXPECT_EQ(core_.drain(), (std::vector{A::StartRecording, A::StopRecording}));
}

// A watch on the key state is told of each change of its keys that the hook delivers, and
// of the hook's end, after which the key state asks the server again.
TEST_F(OnDesktopX11Keyboard, AKeyStateWatchIsToldOfItsKeysAndOfTheHooksEnd) {
  start_hook();
  util::Wakeup wake;
  auto state = backend_->open_key_state();
  state->watch({165}, &wake);
  EXPECT_TRUE(state->signals_changes());
  auto moves = [&](std::uint64_t seen) {
    for (int i = 0; i < 250; ++i) {
      if (wake.count() != seen) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  auto seen = wake.count();
  keys_->tap(kKeyA);
  ASSERT_TRUE(wait_seen(2));
  EXPECT_EQ(wake.count(), seen);  // not watched
  keys_->send(kRightAlt, true);
  EXPECT_TRUE(moves(seen));
  EXPECT_TRUE(state->is_down(165));
  ASSERT_TRUE(wait_seen(3));
  seen = wake.count();
  keys_->send(kRightAlt, false);
  EXPECT_TRUE(moves(seen));
  EXPECT_FALSE(state->is_down(165));
  ASSERT_TRUE(wait_seen(4));
  seen = wake.count();
  stop_hook();
  EXPECT_TRUE(moves(seen));
  EXPECT_FALSE(state->signals_changes());
}

// A held modifier the program lets go for its paste chord and presses again is still the
// user's: the key state the poller reads never shows it released (a trigger read as
// released and pressed again would stop or start a recording).
TEST_F(OnDesktopX11Keyboard, KeyStateKeepsAKeyTheProgramLetsGoForItsChordAsTheUserHoldsIt) {
  constexpr unsigned kLeftControl = 37;  // X keycode in the evdev layout
  start_hook();
  auto state = backend_->open_key_state();
  keys_->send(kLeftControl, true);  // the user's hold
  ASSERT_TRUE(wait_seen(1));
  EXPECT_TRUE(state->is_down(platform::vk::kLControl));
  auto input = platform::xtest_input();
  ASSERT_TRUE(input->key(platform::vk::kLControl, false));
  ASSERT_TRUE(wait_seen(2));
  EXPECT_TRUE(seen()[1].own);
  EXPECT_TRUE(state->is_down(platform::vk::kLControl));
  ASSERT_TRUE(input->key(platform::vk::kLControl, true));
  ASSERT_TRUE(wait_seen(3));
  EXPECT_TRUE(state->is_down(platform::vk::kLControl));
  keys_->send(kLeftControl, false);
  ASSERT_TRUE(wait_seen(4));
  EXPECT_FALSE(seen()[3].own);
  EXPECT_FALSE(state->is_down(platform::vk::kLControl));
}

TEST_F(OnDesktopX11Keyboard, KeyStateSeesGrabbedKeysToo) {
  start_hook();
  auto state = backend_->open_key_state();
  EXPECT_FALSE(state->is_down(165));
  // The key state follows the server's key events on a connection of its own: each change
  // shows within a bound.
  auto becomes = [&](bool down) {
    for (int i = 0; i < 250; ++i) {
      if (state->is_down(165) == down) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  keys_->send(kRightAlt, true);
  ASSERT_TRUE(wait_seen(1));
  EXPECT_TRUE(becomes(true));
  EXPECT_FALSE(state->is_down(164));
  keys_->send(kRightAlt, false);
  ASSERT_TRUE(wait_seen(2));
  EXPECT_TRUE(becomes(false));
  // A key held before the key state opened counts as down from the start.
  keys_->send(kRightAlt, true);
  ASSERT_TRUE(wait_seen(3));
  ASSERT_TRUE(becomes(true));
  EXPECT_TRUE(backend_->open_key_state()->is_down(165));
  keys_->send(kRightAlt, false);
  ASSERT_TRUE(wait_seen(4));
  EXPECT_TRUE(becomes(false));
}

// openbox's stock bindings of the trigger with a modifier (Super+F1 switches to the first
// desktop, Alt+F4 closes the window, Alt+Space opens the window menu): a grab of the key
// with any modifier fails with BadAccess, so the hook grabs it with the lock modifiers
// only, and the key held alone reaches the editor not at all.
TEST_F(OnDesktopX11Keyboard, AKeyTheWindowManagerBindsWithAModifierIsWithheldWhenPressedAlone) {
  using quilnex::testing::kAltModifier;
  using quilnex::testing::kSuperModifier;
  auto& session = quilnex::testing::DesktopSession::get();
  ASSERT_TRUE(session.window_manager_binds_alt_space(true)) << session.error();
  struct Unbind {
    quilnex::testing::DesktopSession& s;
    ~Unbind() { s.window_manager_binds_alt_space(false); }
  } unbind{session};
  struct Case {
    settings::TriggerKey trigger;
    unsigned keycode, modifier;
    const char* name;
  };
  const Case cases[] = {{settings::TriggerKey::F1, kF1, kSuperModifier, "F1"},
                        {settings::TriggerKey::F4, kF4, kAltModifier, "F4"},
                        {settings::TriggerKey::Space, kSpace, kAltModifier, "space"}};
  // Asked before GTK is in the process: the probe's own trap then sees its errors.
  for (const Case& c : cases) {
    quilnex::testing::KeyGrabber probe(display_);
    ASSERT_FALSE(probe.grab(c.keycode, c.modifier)) << "the window manager does not bind " << c.name << " with its modifier";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.trigger, settings::TriggerKey::MetaLeft, settings::TriggerKey::F9);
    const std::size_t before = seen().size();
    ASSERT_NO_FATAL_FAILURE(start_hook(c.name));
    // Held past the server's auto-repeat delay: neither the press nor a repeat of it is
    // typed.
    keys_->send(c.keycode, true);
    ASSERT_TRUE(wait_seen(before + 1));
    std::this_thread::sleep_for(800ms);
    core_.clock.advance(400ms);
    keys_->send(c.keycode, false);
    ASSERT_TRUE(wait_released(win_hook::trigger_key_vks(c.trigger)[0], before));
    settle();
    EXPECT_FALSE(editor_->received(true, c.keycode));
    EXPECT_EQ(core_.drain(), (std::vector{A::StartRecording, A::StopRecording}));
    stop_hook();
    ASSERT_TRUE(editor_->clear_keys());
    core_.clock.advance(1s);
  }
  EXPECT_EQ(core_.logs.text().find("Cannot withhold"), std::string::npos) << core_.logs.text();
}

TEST_F(OnDesktopX11Keyboard, AKeyAnotherProgramHoldsIsOnlyObserved) {
  quilnex::testing::KeyGrabber other(display_);
  ASSERT_TRUE(other.grab(kF6, quilnex::testing::kAnyModifier));
  use(settings::TriggerKey::AltRight, settings::TriggerKey::F6);
  start_hook();
  ASSERT_TRUE(wait_log("Cannot withhold F6: another program has grabbed it; it is only observed"));
  keys_->tap(kF6);  // still seen
  ASSERT_TRUE(wait_seen(2));
  EXPECT_EQ(core_.drain(), (std::vector{A::StartCommandRecording, A::CancelCommandRecording}));
}

// The hook, the poller and the supervisor as a program of their own (tests/apps/hook_app.cpp)
// with the default hotkey settings; its log holds the actions. Unless `own_bound`, the keys
// its grab takes stay fresh for minutes, as a loaded machine may answer late.
class HookProgram {
 public:
  explicit HookProgram(const std::string& name, bool own_bound = false)
      : log_(quilnex::testing::DesktopSession::artifact_dir() / (name + ".log")),
        child_((std::filesystem::remove(log_), own_bound ? std::vector<std::string>{quilnex::testing::paths::hook_app()}
                                                         : std::vector<std::string>{quilnex::testing::paths::hook_app(), "600000"}),
               log_) {}
  ~HookProgram() {
    if (child_.pid() > 0) ::kill(child_.pid(), SIGCONT);
  }
  pid_t pid() const { return child_.pid(); }
  bool running() { return child_.running(); }
  std::string log() const { return child_.log(); }
  // Waits (at most `limit`) until the log holds `text` `count` times.
  bool logged(const std::string& text, int count = 1, std::chrono::milliseconds limit = 10s) const {
    for (auto i = limit / 20ms; i > 0; --i) {
      if (times(text) >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  int times(const std::string& text) const {
    const std::string l = child_.log();
    int n = 0;
    for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }

 private:
  std::filesystem::path log_;
  quilnex::testing::Child child_;
};

// The program stopped (SIGSTOP: a debugger, a Ctrl+Z, heavy swapping) while idle and while
// it records hands-free: a tap of the trigger takes nothing from the keyboard, and letters
// typed after it reach the editor at once.
TEST_F(OnDesktopX11Keyboard, AStoppedProgramNeverFreezesTheKeyboard) {
  HookProgram program("stopped-hook");
  ASSERT_GT(program.pid(), 0);
  auto logged = [&](const std::string& text) { return program.logged(text); };
  // Stopped only once its grab is in place: a program stopped earlier holds no grab at all.
  ASSERT_TRUE(logged("Grabbed Alt_R to withhold it")) << program.log();
  // Within 1 s: at once for a person typing, never for a frozen keyboard.
  auto typed_within_1s = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (editor_->get("entry") == text) return true;
      std::this_thread::sleep_for(10ms);
    }
    return editor_->get("entry") == text;
  };

  ASSERT_TRUE(quilnex::testing::stop_process(program.pid()));
  keys_->tap(kRightAlt);
  keys_->tap(kKeyA);
  keys_->tap(kKeyS);
  EXPECT_TRUE(typed_within_1s("as")) << editor_->get("entry").value_or("?");
  ASSERT_EQ(::kill(program.pid(), SIGCONT), 0);
  // Resumed, it reads the tap it missed; the next press comes past that tap's debounce and
  // double-tap window, counted from when the program read it.
  ASSERT_TRUE(logged("action CancelRecording")) << program.log();

  // A hands-free recording: the trigger held, the long-record key, both let go.
  std::this_thread::sleep_for(600ms);
  keys_->send(kRightAlt, true);
  keys_->tap(kSpace);
  keys_->send(kRightAlt, false);
  ASSERT_TRUE(logged("action LongRecordStarted")) << program.log();
  EXPECT_TRUE(wait_received(true, kSpace));  // typed again, before a later key can overtake it
  settle();
  const std::string before = editor_->get("entry").value_or("?");
  EXPECT_EQ(before, "as b") << program.log();  // right Alt+Space typed a space; the marker
  ASSERT_TRUE(quilnex::testing::stop_process(program.pid()));
  keys_->tap(kRightAlt);
  keys_->tap(kKeyD);
  EXPECT_TRUE(typed_within_1s(before + "d")) << editor_->get("entry").value_or("?");
  ASSERT_EQ(::kill(program.pid(), SIGCONT), 0);
  // Resumed, it reads the tap it missed: the trigger's press stops the recording.
  EXPECT_TRUE(logged("action StopRecording")) << program.log();
}

// The program stopped while the user holds the trigger and types, then moves to another
// window: resumed, the program types none of those keys there (nor anywhere).
TEST_F(OnDesktopX11Keyboard, AStoppedProgramTypesNoKeyOfItsStallIntoTheWindowInFrontWhenResumed) {
  HookProgram program("stalled-hook", true);
  ASSERT_TRUE(program.logged("Grabbed Alt_R to withhold it")) << program.log();
  ASSERT_TRUE(quilnex::testing::stop_process(program.pid()));
  keys_->send(kRightAlt, true);
  for (unsigned k : {kKeyS, kKeyD, kKeyA}) keys_->tap(k);
  keys_->send(kRightAlt, false);
  quilnex::testing::TextApp second("Second Editor");
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(::kill(program.pid(), SIGCONT), 0);
  ASSERT_TRUE(program.logged("3 keys typed while Quilnex was not answering were dropped")) << program.log();
  settle(second);
  EXPECT_EQ(second.get("entry"), "b");
  EXPECT_EQ(editor_->get("entry"), "");
  EXPECT_EQ(keys_left_down(), std::vector<unsigned>{});
}

// The hook's own connection to the X server broken from outside (a KillClient of its
// window), with GTK in the process as in the program: the program goes on, the hook logs the
// loss, the supervisor starts a new one, and the trigger is withheld and works as before.
TEST_F(OnDesktopX11Keyboard, TheHookOutlivesItsConnection) {
  HookProgram program("killed-hook");
  ASSERT_TRUE(program.logged("Grabbed Alt_R to withhold it")) << program.log();
  ASSERT_TRUE(quilnex::testing::kill_client_of("Quilnex keyboard hook", display_));
  ASSERT_TRUE(program.logged("X connection lost; the keyboard hook ends"))
      << program.log() << (program.running() ? "" : "\nthe program has ended");
  // The next watch check (every 5 s) and the 2 s pause.
  ASSERT_TRUE(program.logged("Grabbed Alt_R to withhold it", 2, 30s)) << program.log();
  EXPECT_TRUE(program.running());
  keys_->send(kRightAlt, true);
  ASSERT_TRUE(program.logged("action RecordingConfirmed")) << program.log();
  keys_->send(kRightAlt, false);
  EXPECT_TRUE(program.logged("action StopRecording")) << program.log();
  settle();
  EXPECT_FALSE(editor_->received(true, kRightAlt));
  EXPECT_TRUE(program.running());
}

// The program stopped while the user holds the trigger and types on across the bound: the
// first keys of the hold are stale when it answers again, the last ones are not. The hold
// is typed whole or not at all: none of it reaches the editor, not even its tail late.
TEST_F(OnDesktopX11Keyboard, AStallAcrossTheBoundTypesNoKeyOfTheHold) {
  HookProgram program("stall-across-the-bound", true);
  ASSERT_TRUE(program.logged("Grabbed Alt_R to withhold it")) << program.log();
  ASSERT_TRUE(quilnex::testing::stop_process(program.pid()));
  keys_->send(kRightAlt, true);
  keys_->tap(kKeyA);
  keys_->tap(kKeyS);
  const unsigned long early = quilnex::testing::server_time(display_);
  ASSERT_TRUE(wait_server_time_past(early, platform::x11::kTakenKeyFreshFor));
  keys_->tap(kKeyD);
  keys_->tap(kKeyA);
  keys_->send(kRightAlt, false);
  ASSERT_EQ(::kill(program.pid(), SIGCONT), 0);
  ASSERT_TRUE(program.logged("4 keys typed while Quilnex was not answering were dropped")) << program.log();
  settle();
  EXPECT_EQ(editor_->get("entry"), "b");
  EXPECT_EQ(keys_left_down(), std::vector<unsigned>{});
}

// Another client (an input method's Ctrl+Space, the window manager's menu) holds the
// keyboard: the key state still follows every key, so the trigger's next hold is an
// ordinary press-to-talk that stops at its release, and a trigger pressed while the other
// client holds the whole keyboard leaves no warning behind.
TEST_F(OnDesktopX11Keyboard, KeysTypedUnderAnotherClientsGrabLeaveNoStaleKeyState) {
  HookProgram program("other-grab-hook");
  ASSERT_TRUE(program.logged("Grabbed Alt_R to withhold it")) << program.log();
  constexpr unsigned kControlL = 37;
  {
    quilnex::testing::KeyGrabber input_method(display_);
    ASSERT_TRUE(input_method.grab(kSpace, quilnex::testing::kControlModifier));
    keys_->send(kControlL, true);
    keys_->tap(kSpace);
    keys_->send(kControlL, false);
    ASSERT_TRUE(program.logged("LL_RAW: vk=162 flags=0x90 scan=0x0 UP")) << program.log();
    // The whole keyboard held by another client: our grab cannot take the trigger.
    ASSERT_TRUE(input_method.grab_keyboard());
    keys_->tap(kRightAlt);
    ASSERT_TRUE(program.logged("action CancelRecording")) << program.log();
  }
  std::this_thread::sleep_for(400ms);  // past the debounce of that tap
  keys_->send(kRightAlt, true);
  ASSERT_TRUE(program.logged("action RecordingConfirmed")) << program.log();
  keys_->send(kRightAlt, false);
  EXPECT_TRUE(program.logged("action StopRecording")) << program.log();
  EXPECT_EQ(program.times("LongRecordStarted"), 0) << program.log();
  EXPECT_EQ(program.times("frozen"), 0) << program.log();
}

// A press the hook passes on while the program types a chord of its own is typed again
// only once the chord is done: typed in between, it would become part of the chord.
TEST_F(OnDesktopX11Keyboard, APressPassedOnWaitsUntilTheProgramsChordIsDone) {
  start_hook();
  keys_->tap(kRightAlt);  // a dictation's release
  ASSERT_TRUE(wait_seen_from_user(2));
  core_.clock.advance(100ms);  // within the debounce: the next press is passed on
  settle();
  ASSERT_TRUE(editor_->clear_keys());
  auto chord = std::make_optional<platform::simulated_keys::ChordInProgress>();
  keys_->send(kRightAlt, true);
  ASSERT_TRUE(wait_seen_from_user(3));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(editor_->received(true, kRightAlt));
  chord.reset();
  EXPECT_TRUE(wait_received(true, kRightAlt));
  keys_->send(kRightAlt, false);
  EXPECT_EQ(keys_left_down(), std::vector<unsigned>{});
}

// The trigger pressed again right after a release and held (a press the state machine
// passes on) while the paste chord is typed, at each moment of the chord and with the
// processor busy or not: neither the user's press nor the hook's typing it again merges
// into the chord (Control+Alt+V pastes nothing), and the text lands each time.
TEST_F(OnDesktopX11Keyboard, APressPassedOnDuringThePasteChordNeverSpoilsIt) {
  enum class Moment { BeforeTheChord, BetweenControlAndV, AfterV };
  // Presses right Alt at the chord's first 30 ms pause after `skip` of them, then gives the
  // hook time to type it again.
  struct PressAt final : util::Sleeper {
    std::function<void()> press;
    int skip = -1;
    void sleep_for(std::chrono::nanoseconds d) override {
      if (d == 30ms && skip >= 0 && skip-- == 0) press();
      std::this_thread::sleep_for(d);
    }
  } sleeper;
  start_hook();
  const platform::WindowId window = platform::windows()->foreground_window();
  ASSERT_EQ(platform::windows()->window_pid(window), static_cast<std::uint32_t>(editor_->pid()));
  for (const bool busy : {false, true}) {
    const BusyCores load(busy ? 3 : 0);
    for (const Moment moment : {Moment::BeforeTheChord, Moment::BetweenControlAndV, Moment::AfterV}) {
      SCOPED_TRACE(std::string(busy ? "busy, " : "quiet, ") +
                   (moment == Moment::BeforeTheChord       ? "before the chord"
                    : moment == Moment::BetweenControlAndV ? "between Control and V"
                                                           : "after V"));
      ASSERT_TRUE(editor_->set("entry", ""));
      const std::size_t before = release_then_within_debounce();
      auto press = [&] {
        keys_->send(kRightAlt, true);
        ASSERT_TRUE(wait_seen_from_user(before + 1));
        std::this_thread::sleep_for(150ms);
      };
      if (moment == Moment::BeforeTheChord) {
        press();
      } else {
        sleeper.press = press;
        sleeper.skip = moment == Moment::BetweenControlAndV ? 0 : 1;
      }
      injection::set_sleeper(&sleeper);
      auto pasted = injection::inject_text("landed", injection::PasteTarget{window, {}});
      injection::set_sleeper(nullptr);
      sleeper.skip = -1;
      EXPECT_TRUE(pasted.ok()) << pasted.error().to_string();
      keys_->send(kRightAlt, false);
      ASSERT_TRUE(wait_released(165, before));
      settle();
      EXPECT_EQ(editor_->get("entry"), "landedb");
      EXPECT_EQ(keys_left_down(), std::vector<unsigned>{});
      injection::forget_pending_restore();
    }
  }
}

// The paste chord typed while the hook's grab holds the keyboard and the hook is kept from
// running before it answers for the press that began it (a grab the hook cannot end
// itself), on a busy machine: the user's trigger pressed and held just before the paste,
// or the chord's own Control when left Control is the trigger. The chord's keys reach the
// editor, not the hook's grab, and the text lands each time.
TEST_F(OnDesktopX11Keyboard, APasteChordTypedWhileTheHooksGrabHoldsTheKeyboardLands) {
  constexpr unsigned kControlL = 37;
  struct Row {
    const char* name;
    settings::TriggerKey trigger;
    const char* grabbed;
    unsigned pressed;  // the trigger key the user holds over the paste; 0: none
    std::uint32_t stall_vk;  // the hook stalls at this key's press
    bool stall_own;          // a press of the program's own (the chord's), not the user's
  };
  const Row rows[] = {
      {"a trigger that is no modifier held", settings::TriggerKey::Backquote, "grave", kGrave, 192, false},
      {"right Alt held", settings::TriggerKey::AltRight, "Alt_R", kRightAlt, 165, false},
      {"left Control, the chord's own key, as the trigger", settings::TriggerKey::ControlLeft, "Control_L", 0, 162,
       true},
  };
  const BusyCores busy(3);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    use(row.trigger);
    start_hook(row.grabbed);
    const platform::WindowId window = platform::windows()->foreground_window();
    ASSERT_EQ(platform::windows()->window_pid(window), static_cast<std::uint32_t>(editor_->pid()));
    ASSERT_TRUE(editor_->set("entry", ""));
    core_.clock.advance(1s);
    {
      std::lock_guard l(stall_mu_);
      resumed_ = false;
    }
    const std::size_t before = user_seen();
    std::atomic<bool> stalled{false};
    before_proc_ = [&](const KeyMessage& m) {
      if (m.vk != row.stall_vk || m.own != row.stall_own ||
          (m.message != platform::kWmSysKeyDown && m.message != platform::kWmKeyDown)) {
        return;
      }
      stalled = true;
      std::unique_lock l(stall_mu_);
      stall_cv_.wait_for(l, 60s, [&] { return resumed_; });
    };
    if (row.pressed != 0) {
      keys_->send(row.pressed, true);
      for (int i = 0; i < 500 && !stalled; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(stalled.load());
    }
    auto pasted = injection::inject_text("landed", injection::PasteTarget{window, {}});
    EXPECT_TRUE(pasted.ok()) << pasted.error().to_string();
    resume();
    if (row.pressed != 0) {
      ASSERT_TRUE(wait_seen_from_user(before + 1));
      keys_->send(row.pressed, false);
    }
    settle();
    EXPECT_TRUE(editor_->get("entry").value_or("").starts_with("landed")) << editor_->get("entry").value_or("");
    EXPECT_EQ(keys_left_down(), std::vector<unsigned>{});
    injection::forget_pending_restore();
    stop_hook();
    before_proc_ = nullptr;
    keys_->send(kControlL, false);
  }
}

}  // namespace
}  // namespace quilnex::hotkey
