// The X11 keyboard hook against a real X server: raw key events reach the state machine,
// grabbed keys are withheld from or replayed to the focused application.
#include "platform/linux/keyboard_x11.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "hotkey/testing_fixture.h"
#include "hotkey/win_hook.h"
#include "support/x_server.h"

namespace quilnex::hotkey {
namespace {

using namespace std::chrono_literals;
using platform::KeyMessage;
using platform::KeyVerdict;
using A = HotkeyAction;

// X keycodes (evdev + 8).
constexpr unsigned kRightAlt = 108, kKeyA = 38, kKeyB = 56, kF1 = 67, kF2 = 68,
                   kF3 = 69, kEsc = 9;

class X11Keyboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new quilnex::testing::XServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (server_->display().empty()) GTEST_SKIP() << "Xvfb is not available";
    app_ = std::make_unique<quilnex::testing::XApp>(server_->display());
  }
  void TearDown() override {
    stop_hook();
    // Nothing stays held for the next test.
    if (app_) {
      for (unsigned k : {kRightAlt, kKeyA, kF1, kF2, kF3, kEsc}) app_->send(k, false);
    }
  }

  // Installs the hook with the state machine of `core` behind it and waits until the
  // grab of `grabbed` (an X key name) is in place.
  void start_hook(std::chrono::milliseconds guard = 200ms, const std::string& grabbed = "Alt_R") {
    backend_ = platform::x11::make_keyboard_backend({server_->display(), guard});
    auto config = core_.config;
    auto hook = backend_->install([config] {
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
    if (!grabbed.empty()) ASSERT_TRUE(wait_log("Grabbed " + grabbed + " to withhold it"));
  }
  void stop_hook() {
    if (!hook_) return;
    hook_->post_quit();
    thread_.join();
    hook_.reset();
  }
  bool wait_log(const std::string& text) {
    for (int i = 0; i < 250; ++i) {
      if (core_.logs.text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits until the hook has seen `n` key messages.
  bool wait_seen(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, [&] { return seen_.size() >= n; });
  }
  std::vector<KeyMessage> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  // Waits until everything sent so far has reached the application: a marker key.
  void settle() {
    app_->tap(kKeyB);
    ASSERT_TRUE(app_->pump_until([&] {
      for (std::size_t i = 0; i < app_->keys.size(); ++i) {
        if (!app_->keys[i].press && app_->keys[i].keycode == kKeyB) return true;
      }
      return false;
    }));
    app_->keys.erase(std::remove_if(app_->keys.begin(), app_->keys.end(),
                                    [](const auto& k) { return k.keycode == kKeyB; }),
                     app_->keys.end());
  }

  static quilnex::testing::XServer* server_;
  std::unique_ptr<quilnex::testing::XApp> app_;
  testing::CoreFixture core_;
  HotkeyCallback callback_ = core_.make_callback();
  win_hook::HookProcContext ctx_{&core_.globals, &callback_, &core_.clock, nullptr};
  std::function<void(const KeyMessage&)> before_proc_;
  std::shared_ptr<platform::KeyboardBackend> backend_;
  std::unique_ptr<platform::KeyboardHook> hook_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<KeyMessage> seen_;
};

quilnex::testing::XServer* X11Keyboard::server_ = nullptr;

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

TEST_F(X11Keyboard, SimulatedRightAltReachesTheStateMachineAsSyntheticVk165) {
  start_hook();
  app_->send(kRightAlt, true);
  app_->send(kRightAlt, false);
  ASSERT_TRUE(wait_seen(2));
  const auto s = seen();
  EXPECT_EQ(s[0].vk, 165u);
  EXPECT_EQ(s[0].scan, 0u);  // XTEST: synthetic
  EXPECT_EQ(s[0].message, platform::kWmSysKeyDown);
  EXPECT_EQ(s[1].message, platform::kWmSysKeyUp);
  EXPECT_EQ(core_.drain().front(), A::StartRecording);
}

TEST_F(X11Keyboard, TriggerWithheldWhileRecordingAndReplayedWhenItStartsNothing) {
  apply(*core_.config, testing::kDedicatedKeyConfig);
  start_hook();
  app_->send(kRightAlt, true);  // starts a recording: withheld
  ASSERT_TRUE(wait_seen(1));
  app_->send(kRightAlt, false);  // a short tap: cancelled
  ASSERT_TRUE(wait_seen(2));
  settle();
  EXPECT_FALSE(app_->received(true, kRightAlt));
  core_.clock.advance(100ms);  // within the debounce: the press starts nothing
  app_->send(kRightAlt, true);
  app_->send(kRightAlt, false);
  ASSERT_TRUE(wait_seen(4));
  settle();
  EXPECT_TRUE(app_->received(true, kRightAlt));
  EXPECT_EQ(core_.drain(), (std::vector{A::StartRecording, A::CancelRecording}));
}

TEST_F(X11Keyboard, KeysTypedDuringAWithheldHoldReachTheApplicationAndCancel) {
  apply(*core_.config, testing::kDedicatedKeyConfig);
  start_hook();
  app_->send(kRightAlt, true);
  ASSERT_TRUE(wait_seen(1));
  app_->tap(kKeyA);
  ASSERT_TRUE(app_->pump_until([&] { return app_->received(true, kKeyA); }));
  core_.clock.advance(300ms);
  app_->send(kRightAlt, false);
  ASSERT_TRUE(wait_seen(4));
  const auto s = seen();
  EXPECT_EQ(s[1].vk, static_cast<std::uint32_t>('A'));
  EXPECT_EQ(s[3].vk, 165u);  // the trigger's release after the withheld press
  EXPECT_EQ(s[3].message, platform::kWmSysKeyUp);
  EXPECT_EQ(core_.drain(), (std::vector{A::StartRecording, A::CancelRecording}));
}

TEST_F(X11Keyboard, TheTriggersReleaseAfterAWithheldPressStopsTheRecording) {
  apply(*core_.config, testing::kDedicatedKeyConfig);
  start_hook();
  app_->send(kRightAlt, true);
  ASSERT_TRUE(wait_seen(1));
  core_.clock.advance(500ms);
  app_->send(kRightAlt, false);
  ASSERT_TRUE(wait_seen(2));
  EXPECT_EQ(core_.drain(), (std::vector{A::StartRecording, A::StopRecording}));
  // Esc and letters are never grabbed: they reach the application.
  app_->tap(kEsc);
  ASSERT_TRUE(app_->pump_until([&] { return app_->received(true, kEsc); }));
}

TEST_F(X11Keyboard, AFrozenGrabIsReleasedByTheGuard) {
  apply(*core_.config, testing::kDedicatedKeyConfig);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  before_proc_ = [&](const KeyMessage& msg) {
    if (msg.vk != 165 || msg.message != platform::kWmSysKeyDown) return;
    std::unique_lock l(m);
    cv.wait_for(l, 10s, [&] { return release; });
  };
  start_hook(50ms);
  app_->send(kRightAlt, true);
  // The hook is stuck in its procedure, yet the press reaches the application.
  EXPECT_TRUE(app_->pump_until([&] { return app_->received(true, kRightAlt); }));
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_seen(1));
  app_->send(kRightAlt, false);
  ASSERT_TRUE(wait_seen(2));
  EXPECT_NE(core_.logs.text().find("Keyboard grab still frozen after 50ms; passing the key on"),
            std::string::npos);
}

TEST_F(X11Keyboard, ChangingTheTriggerMovesTheGrab) {
  apply(*core_.config, testing::kDedicatedKeyConfig);
  start_hook();
  auto c = testing::kDedicatedKeyConfig;
  c.hotkey_trigger = settings::TriggerKey::F1;
  apply(*core_.config, c);
  ASSERT_TRUE(wait_log("Grabbed F1 to withhold it"));
  app_->send(kF1, true);
  ASSERT_TRUE(wait_seen(1));
  app_->send(kRightAlt, true);
  app_->send(kRightAlt, false);
  core_.clock.advance(200ms);
  app_->send(kF1, false);
  settle();
  EXPECT_FALSE(app_->received(true, kF1));
  EXPECT_TRUE(app_->received(true, kRightAlt));
}

TEST_F(X11Keyboard, KeyStateSeesGrabbedKeysToo) {
  start_hook();
  auto keys = backend_->open_key_state();
  EXPECT_FALSE(keys->is_down(165));
  app_->send(kRightAlt, true);
  ASSERT_TRUE(wait_seen(1));
  EXPECT_TRUE(keys->is_down(165));
  EXPECT_FALSE(keys->is_down(164));
  app_->send(kRightAlt, false);
  ASSERT_TRUE(wait_seen(2));
  // The release is applied once the frozen press has been answered.
  bool up = false;
  for (int i = 0; i < 250 && !up; ++i) {
    up = !keys->is_down(165);
    if (!up) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(up);
}

TEST_F(X11Keyboard, KeysHeldElsewhereFallBackToLockGrabsOrObservation) {
  // A window manager binds Alt+F2 (Mod1); another program holds F3 with any modifier.
  ASSERT_TRUE(app_->grab_elsewhere(kF2, 1u << 3));
  ASSERT_TRUE(app_->grab_elsewhere(kF3, 1u << 15));
  auto c = testing::kDedicatedKeyConfig;
  c.hotkey_trigger = settings::TriggerKey::F2;
  c.command_key = settings::TriggerKey::F3;
  apply(*core_.config, c);
  start_hook(200ms, "F2");
  ASSERT_TRUE(wait_log("Cannot withhold F3: another program has grabbed it; it is only observed"));
  app_->send(kF2, true);  // grabbed with the lock modifiers: withheld
  ASSERT_TRUE(wait_seen(1));
  core_.clock.advance(200ms);
  app_->send(kF2, false);
  app_->tap(kF3);  // only observed, and still seen
  ASSERT_TRUE(wait_seen(4));
  settle();
  EXPECT_FALSE(app_->received(true, kF2));
  EXPECT_EQ(core_.drain(), (std::vector{A::StartRecording, A::StopRecording,
                                       A::StartCommandRecording, A::CancelCommandRecording}));
}

}  // namespace
}  // namespace quilnex::hotkey
