/*
 * Hands invented key messages straight to low_level_keyboard_proc, without installing a hook, and
 * checks both the verdict and the actions that arrive in the channel. A verdict can come from the
 * state machine behind the callback or from the fast rule, which reads only the shared globals,
 * and the tests switch parts of the context off to tell them apart. Time is a fake clock that
 * moves 1 ms with each key, so longer holds need an explicit advance.
 */
#include "hotkey/win_hook.h"

#include <gtest/gtest.h>

#include "hotkey/testing_fixture.h"

namespace quilnex::hotkey::win_hook {
namespace {

using namespace std::chrono_literals;
using platform::KeyMessage;
using platform::KeyVerdict;
using settings::TriggerKey;

// ctx points at the fixture's own members and callback is built from the base's, so the
// declaration order matters and a fixture must not be copied.
struct HookFixture : testing::CoreFixture {
  HotkeyCallback callback = make_callback();
  std::atomic<bool> pass_everything{false};
  HookProcContext ctx{&globals, &callback, &clock, &pass_everything};

  KeyVerdict key(std::uint32_t message, std::uint32_t vk, std::uint32_t scan, int code = 0) {
    // Gives each message its own time, so a changed last_key_event_at shows that a key was
    // counted.
    clock.advance(1ms);
    return low_level_keyboard_proc(KeyMessage{code, message, vk, scan, 0}, ctx);
  }
  KeyVerdict down(std::uint32_t vk, std::uint32_t scan = 0x38) {
    return key(platform::kWmSysKeyDown, vk, scan);
  }
  KeyVerdict up(std::uint32_t vk, std::uint32_t scan = 0x38) {
    return key(platform::kWmKeyUp, vk, scan);
  }
  // Right Alt held long enough for press-to-talk (command mode by the dedicated key, so
  // the start is not deferred).
  void start_hold() {
    apply(*config, testing::kDedicatedKeyConfig);
    ASSERT_EQ(down(165), KeyVerdict::Withhold);
    // Also empties the channel, so a later drain() returns only what came after the start.
    ASSERT_EQ(drain(), std::vector{HotkeyAction::StartRecording});
  }
};

// Only key code 162 together with scan code 0 is skipped. Changing either one makes it a user's
// key, which cancels the hold.
TEST(KeyboardHookProc, SyntheticLeftControlIsHandedOnUnseen) {
  struct Case {
    const char* name;
    std::uint32_t vk, scan;
    bool cancels;
  };
  const Case cases[] = {
      {"left Ctrl without a scan code (our own simulated key)", 162, 0, false},
      {"left Ctrl from a keyboard", 162, 0x1D, true},
      {"right Ctrl without a scan code", 163, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookFixture f;
    f.start_hold();
    // Stamped by the press in start_hold. A skipped key must leave even this time alone.
    const auto stamped = f.globals.last_key_event_at();
    EXPECT_EQ(f.key(platform::kWmKeyDown, c.vk, c.scan), KeyVerdict::PassOn);
    EXPECT_EQ(f.drain(), c.cancels ? std::vector{HotkeyAction::CancelRecording}
                                   : std::vector<HotkeyAction>{});
    EXPECT_EQ(f.globals.last_key_event_at() != stamped, c.cancels);
  }
}

TEST(KeyboardHookProc, OnlyKeyActionsReachTheStateMachine) {
  HookFixture f;
  // Windows requires a hook to pass on a message with a negative code without acting on it.
  EXPECT_EQ(f.key(platform::kWmKeyDown, 165, 0x38, -1), KeyVerdict::PassOn);
  EXPECT_EQ(f.key(0x0200, 165, 0x38), KeyVerdict::PassOn);  // not a key message
  EXPECT_TRUE(f.drain().empty());
  EXPECT_FALSE(f.globals.last_key_event_at().has_value());
  EXPECT_EQ(f.logs.text().find("LL_RAW"), std::string::npos);
}

TEST(KeyboardHookProc, OwnCopyKeystrokePassesButTheTriggerIsStillSeen) {
  HookFixture f;
  f.start_hold();
  // Beyond the 150 ms minimum hold, so the release below stops the recording instead of cancelling
  // it.
  f.clock.advance(300ms);
  // The copy keystroke's C, each event known as the program's own.
  for (std::uint32_t message : {platform::kWmKeyDown, platform::kWmKeyUp}) {
    // Has an ordinary scan code, so only the own mark keeps this C from cancelling the hold.
    KeyMessage own{0, message, 'C', 0x2E, 0};
    own.own = true;
    EXPECT_EQ(low_level_keyboard_proc(own, f.ctx), KeyVerdict::PassOn);
  }
  EXPECT_TRUE(f.drain().empty());
  EXPECT_EQ(f.up(165), KeyVerdict::Withhold);
  EXPECT_EQ(f.drain(), std::vector{HotkeyAction::StopRecording});
}

TEST(KeyboardHookProc, OwnKeysSeenAfterTheKeystrokeEndedNeverReachTheStateMachine) {
  HookFixture f;
  f.start_hold();
  f.clock.advance(300ms);
  // The paste's V arrives while a new hold runs, long after the paste ended.
  for (std::uint32_t message : {platform::kWmKeyDown, platform::kWmKeyUp}) {
    KeyMessage own{0, message, 'V', 0, 0x10};
    own.own = true;
    EXPECT_EQ(low_level_keyboard_proc(own, f.ctx), KeyVerdict::PassOn);
  }
  EXPECT_TRUE(f.drain().empty());
  // The same key from the user cancels.
  EXPECT_EQ(f.key(platform::kWmKeyDown, 'V', 0), KeyVerdict::PassOn);
  // Shows that the hold was still running, and that the mark, not the letter, made the difference
  // before.
  EXPECT_EQ(f.drain(), std::vector{HotkeyAction::CancelRecording});
}

TEST(KeyboardHookProc, FastRuleWithoutACallback) {
  HookFixture f;
  // Without a callback nothing publishes the globals, so the test sets them by hand.
  f.ctx.callback = nullptr;
  f.globals.trigger_vk = 164;
  f.globals.trigger_vk2 = 165;
  EXPECT_EQ(f.down(165), KeyVerdict::PassOn);  // idle
  f.globals.mode = static_cast<std::uint8_t>(HotkeyMode::PressToTalk);
  EXPECT_EQ(f.down(165), KeyVerdict::Withhold);
  EXPECT_EQ(f.down(164), KeyVerdict::Withhold);
  EXPECT_EQ(f.down(27), KeyVerdict::PassOn);
  // The command key depends on command_active instead of the mode, which stays Idle during a
  // dedicated command recording.
  f.globals.mode = 0;
  f.globals.command_vk = 91;
  f.globals.command_active = true;
  EXPECT_EQ(f.down(91), KeyVerdict::Withhold);
  EXPECT_NE(f.logs.text().find("LL_SUPPRESS(fast-only): vk=165 DOWN"), std::string::npos);
  EXPECT_TRUE(f.drain().empty());
}

TEST(KeyboardHookProc, FastRuleAddsToTheStateMachineAndEscPasses) {
  HookFixture f;
  apply(*f.config, HotkeyConfigSnapshot{TriggerKey::AltAny, TriggerKey::Space, TriggerKey::MetaLeft,
                                       true, settings::CommandActivationMode::DedicatedKey});
  EXPECT_EQ(f.down(164), KeyVerdict::Withhold);
  f.clock.advance(200ms);
  EXPECT_EQ(f.up(165), KeyVerdict::Withhold);  // never pressed: only the fast rule holds it
  EXPECT_EQ(f.down(27), KeyVerdict::PassOn);
  EXPECT_NE(f.logs.text().find("LL_SUPPRESS: vk=165 UP (fast=true, cb=true)"), std::string::npos);
}

// pass_everything overrides the verdict only: the press still starts a recording, here with the
// default right Alt trigger.
TEST(KeyboardHookProc, NothingIsWithheldWhileSuppressedButTheKeysAreSeen) {
  HookFixture f;
  f.pass_everything = true;
  EXPECT_EQ(f.down(165), KeyVerdict::PassOn);
  EXPECT_EQ(f.drain(), std::vector{HotkeyAction::StartRecording});
  EXPECT_EQ(f.up(165), KeyVerdict::PassOn);
}

// The line gives the key code in decimal, but flags and scan code in hex. A plain letter must
// leave no such line.
TEST(KeyboardHookProc, DiagnosticLineForModifierAndImeKeysOnly) {
  HookFixture f;
  f.key(platform::kWmKeyDown, 162, 0x1D);
  f.key(platform::kWmKeyDown, 229, 0);
  f.key(platform::kWmKeyDown, 'A', 0x1E);
  const std::string t = f.logs.text();
  EXPECT_NE(t.find("DEBUG quilnex_lib::hotkey::win_hook] LL_RAW: vk=162 flags=0x0 scan=0x1D DOWN"),
            std::string::npos);
  EXPECT_NE(t.find("LL_RAW: vk=229 flags=0x0 scan=0x0 DOWN"), std::string::npos);
  EXPECT_EQ(t.find("LL_RAW: vk=65"), std::string::npos);
}

}  // namespace
}  // namespace quilnex::hotkey::win_hook
