/*
 * Feeds handle_key_event with scripted and random key events on invented times and checks the
 * actions it returns, whether the key is withheld, and the state it leaves behind. A HotkeyState
 * and a HookGlobals live through a whole sequence, so what a step expects depends on the steps
 * before it. Times are offsets added to a fixed instant, so nothing sleeps and a limit can be
 * tested to the nanosecond. The remaining tests check the log wording, the key codes published for
 * the hook, and rules that must hold for arbitrary sequences under random settings.
 */
#include "hotkey/state_machine.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "support/log_capture.h"

namespace quilnex::hotkey {
namespace {

using namespace std::chrono_literals;
using settings::CommandActivationMode;
using settings::TriggerKey;
using A = HotkeyAction;
using M = HotkeyMode;
using std::chrono::nanoseconds;

// Windows virtual-key codes, the form that key_code_from_vk takes.
constexpr std::uint32_t kRightAlt = 165, kLeftAlt = 164, kSpace = 32, kA = 65, kEsc = 27,
                        kWin = 91, kF5 = 116;

// event() turns these into Press, Release and Tick. A tick carries no key, so the vk of a T step
// is ignored and the rows write 0 there.
enum class Ev { P, R, T };

// One event and all that is expected right after it. The fields are filled by position in the
// rows, so their order here matters.
struct Step {
  // Counted from kT0, not from the step before: steps at 200ms and 500ms - 1ns lie 300 ms less 1
  // ns apart.
  nanoseconds at;
  Ev kind;
  std::uint32_t vk;
  // The exact list in order. A release that both confirms and stops must give RecordingConfirmed
  // before StopRecording.
  std::vector<A> actions;
  // Whether the event is kept from the application. In the rows a release follows the latest press
  // of its key: after another key cancels a hold, the trigger's release yields no action but is
  // still swallowed, because its press was. A debounced press passes through, and so does its
  // release.
  bool swallow;
  // Stays Idle while a dedicated command key records, so Idle alone does not mean that nothing is
  // being recorded.
  M mode;
};

// A named gesture under one configuration. Rows share no state, so they can be added or reordered
// freely, while the steps inside a row cannot.
struct Row {
  const char* name;
  HotkeyConfigSnapshot config;
  std::vector<Step> steps;
};

// The default settings. Rows using them press right Alt and Space and expect command mode by
// double tap, so a changed default shows up as failing rows. A start is deferred here:
// RecordingConfirmed comes at the first event 150 ms or more after the press, or earlier when the
// trigger is let go during a long record.
const HotkeyConfigSnapshot kDoubleTap{};
// By position: trigger, long-record key, command key, command mode enabled, activation. With a
// dedicated command key there is no second tap to wait for, so the rows using this expect no
// RecordingConfirmed.
const HotkeyConfigSnapshot kDedicated{TriggerKey::AltRight, TriggerKey::Space, TriggerKey::MetaLeft,
                                      true, CommandActivationMode::DedicatedKey};
// Double tap is selected but command mode is off, and the switch must win: a second press 200 ms
// after a short tap is debounced instead of starting a command, and the left Windows key cancels a
// hold as any other key would.
const HotkeyConfigSnapshot kNoCommand{TriggerKey::AltRight, TriggerKey::Space, TriggerKey::MetaLeft,
                                      false, CommandActivationMode::DoubleTap};

// Works on a copy, so the shared constants above stay as they are.
HotkeyConfigSnapshot with_trigger(HotkeyConfigSnapshot c, TriggerKey t) {
  c.hotkey_trigger = t;
  return c;
}

// A fixed start instead of the real clock makes each run see the same times.
const Instant kT0 = Instant{} + 1000s;

KeyEvent event(Ev kind, std::uint32_t vk) {
  if (kind == Ev::T) return {KeyEventKind::Tick, {}};
  return {kind == Ev::P ? KeyEventKind::Press : KeyEventKind::Release, key_code_from_vk(vk)};
}

// The debounce lasts 300 ms from the end of a recording, not from the trigger's release: when
// another key cancels at 300 ms and the trigger is let go at 400 ms, a press at 600 ms starts
// again. An ignored press does not extend it: after a cancel at 100 ms, the press at 300 ms and
// its release at 350 ms do nothing, and the press at 400 ms starts.
const std::vector<Row>& rows() {
  // Other limits the rows pin down: a hold under 150 ms cancels, 250 ms for the dedicated command
  // key. A second tap counts as a double tap for 350 ms after the first release, so with a release
  // at 80 ms a press at 430ms - 1ns starts a command and one at 430 ms an ordinary recording. That
  // check comes before the debounce, or a press 200 ms after the release would be ignored. A
  // trigger that ends a dedicated command uses its own hold: pressed at 100 ms, it cancels at 249
  // ms and stops at 250 ms.
  static const std::vector<Row> r = {
      {"tap without double tap cancels; a press within the debounce starts nothing",
       kDedicated,
       {{0ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {100ms, Ev::R, kRightAlt, {A::CancelRecording}, true, M::Idle},
        {300ms, Ev::P, kRightAlt, {}, false, M::Idle},
        {350ms, Ev::R, kRightAlt, {}, false, M::Idle},
        {400ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk}}},
      {"debounce ends exactly at 300 ms",
       kDedicated,
       {{0ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {200ms, Ev::R, kRightAlt, {A::StopRecording}, true, M::Idle},
        {500ms - 1ns, Ev::P, kRightAlt, {}, false, M::Idle},
        {500ms - 1ns, Ev::R, kRightAlt, {}, false, M::Idle},
        {500ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk}}},
      {"minimum hold: 150 ms - 1 ns cancels",
       kDedicated,
       {{0ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {150ms - 1ns, Ev::R, kRightAlt, {A::CancelRecording}, true, M::Idle}}},
      {"minimum hold: 150 ms stops",
       kDedicated,
       {{0ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {150ms, Ev::R, kRightAlt, {A::StopRecording}, true, M::Idle}}},
      {"double tap before the debounce ends enters command mode; the next press stops it",
       kDoubleTap,
       {{0ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {80ms, Ev::R, kRightAlt, {A::CancelRecording}, true, M::Idle},
        {280ms, Ev::P, kRightAlt, {A::StartCommandRecording}, true, M::PressToTalk},
        {2280ms, Ev::R, kRightAlt, {}, true, M::PressToTalk},
        {2500ms, Ev::P, kRightAlt, {A::StopCommandRecording}, true, M::Idle},
        {2600ms, Ev::R, kRightAlt, {}, true, M::Idle}}},
      {"double-tap window: 350 ms - 1 ns is a double tap",
       kDoubleTap,
       {{0ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {80ms, Ev::R, kRightAlt, {A::CancelRecording}, true, M::Idle},
        {430ms - 1ns, Ev::P, kRightAlt, {A::StartCommandRecording}, true, M::PressToTalk}}},
      {"double-tap window: closed at 350 ms, the press starts an ordinary recording",
       kDoubleTap,
       {{0ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {80ms, Ev::R, kRightAlt, {A::CancelRecording}, true, M::Idle},
        {430ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {700ms, Ev::R, kRightAlt, {A::RecordingConfirmed, A::StopRecording}, true, M::Idle}}},
      {"deferred display is confirmed by the first event at 150 ms",
       kDoubleTap,
       {{0ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {150ms - 1ns, Ev::T, 0, {}, false, M::PressToTalk},
        {150ms, Ev::T, 0, {A::RecordingConfirmed}, false, M::PressToTalk},
        {160ms, Ev::T, 0, {}, false, M::PressToTalk},
        {500ms, Ev::R, kRightAlt, {A::StopRecording}, true, M::Idle}}},
      {"a release with no event since the press confirms, then stops",
       kDoubleTap,
       {{0ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {500ms, Ev::R, kRightAlt, {A::RecordingConfirmed, A::StopRecording}, true, M::Idle}}},
      {"long record: the trigger's release does nothing, its next press stops",
       kDoubleTap,
       {{0ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {100ms, Ev::P, kSpace, {A::LongRecordStarted}, true, M::LongRecord},
        {200ms, Ev::R, kSpace, {A::RecordingConfirmed}, true, M::LongRecord},
        {400ms, Ev::R, kRightAlt, {}, true, M::LongRecord},
        {5000ms, Ev::P, kRightAlt, {A::StopRecording}, true, M::Idle},
        {5100ms, Ev::R, kRightAlt, {}, true, M::Idle}}},
      {"long record chorded within 150 ms: the trigger's release confirms the display",
       kDoubleTap,
       {{0ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {50ms, Ev::P, kSpace, {A::LongRecordStarted}, true, M::LongRecord},
        {80ms, Ev::R, kSpace, {}, true, M::LongRecord},
        {100ms, Ev::R, kRightAlt, {A::RecordingConfirmed}, true, M::LongRecord},
        {300ms, Ev::T, 0, {}, false, M::LongRecord},
        {5000ms, Ev::P, kRightAlt, {A::StopRecording}, true, M::Idle}}},
      {"long-record key released after the trigger: its withheld press keeps its release",
       kDedicated,
       {{0ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {100ms, Ev::P, kSpace, {A::LongRecordStarted}, true, M::LongRecord},
        {200ms, Ev::R, kRightAlt, {}, true, M::LongRecord},
        {300ms, Ev::R, kSpace, {}, true, M::LongRecord}}},
      {"the long-record key right after a release passes through (no late switch)",
       kDoubleTap,
       {{0ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {1000ms, Ev::R, kRightAlt, {A::RecordingConfirmed, A::StopRecording}, true, M::Idle},
        {1300ms, Ev::P, kSpace, {}, false, M::Idle},
        {1350ms, Ev::R, kSpace, {}, false, M::Idle},
        {1400ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk}}},
      {"another key during the hold cancels and reaches the application",
       kDedicated,
       {{0ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {200ms, Ev::P, kA, {A::CancelRecording}, false, M::Idle},
        {250ms, Ev::R, kA, {}, false, M::Idle},
        {300ms, Ev::R, kRightAlt, {}, true, M::Idle}}},
      {"Esc: every press, active or not",
       kDoubleTap,
       {{0ms, Ev::P, kEsc, {A::EscapeCancel}, false, M::Idle},
        {30ms, Ev::P, kEsc, {A::EscapeCancel}, false, M::Idle},
        {50ms, Ev::R, kEsc, {}, false, M::Idle},
        {500ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {600ms, Ev::P, kEsc, {A::EscapeCancel}, false, M::Idle},
        {900ms, Ev::R, kRightAlt, {}, true, M::Idle}}},
      {"command mode disabled: no double tap, the command key is an ordinary key",
       kNoCommand,
       {{0ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {100ms, Ev::R, kRightAlt, {A::CancelRecording}, true, M::Idle},
        {300ms, Ev::P, kRightAlt, {}, false, M::Idle},
        {350ms, Ev::R, kRightAlt, {}, false, M::Idle},
        {400ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {600ms, Ev::T, 0, {}, false, M::PressToTalk},
        {650ms, Ev::P, kWin, {A::CancelRecording}, false, M::Idle}}},
      {"the same key as trigger and dedicated command key acts as the trigger",
       with_trigger(kDedicated, TriggerKey::MetaLeft),
       {{0ms, Ev::P, kWin, {A::StartRecording}, true, M::PressToTalk},
        {200ms, Ev::R, kWin, {A::StopRecording}, true, M::Idle}}},
      {"AltAny: the second Alt is a repeat, releasing either ends the hold",
       with_trigger(kDedicated, TriggerKey::AltAny),
       {{0ms, Ev::P, kLeftAlt, {A::StartRecording}, true, M::PressToTalk},
        {100ms, Ev::P, kRightAlt, {}, true, M::PressToTalk},
        {300ms, Ev::R, kRightAlt, {A::StopRecording}, true, M::Idle},
        {350ms, Ev::R, kLeftAlt, {}, true, M::Idle}}},
      {"dedicated key: 250 ms - 1 ns cancels, 250 ms stops; debounce 300 ms",
       kDedicated,
       {{0ms, Ev::P, kWin, {A::StartCommandRecording}, true, M::Idle},
        {100ms, Ev::P, kWin, {}, true, M::Idle},
        {250ms - 1ns, Ev::R, kWin, {A::CancelCommandRecording}, true, M::Idle},
        {550ms - 2ns, Ev::P, kWin, {}, false, M::Idle},
        {550ms - 2ns, Ev::R, kWin, {}, false, M::Idle},
        {550ms - 1ns, Ev::P, kWin, {A::StartCommandRecording}, true, M::Idle},
        {800ms - 1ns, Ev::R, kWin, {A::StopCommandRecording}, true, M::Idle}}},
      {"dedicated key with another key cancels the command",
       kDedicated,
       {{0ms, Ev::P, kWin, {A::StartCommandRecording}, true, M::Idle},
        {100ms, Ev::P, kA, {A::CancelCommandRecording}, false, M::Idle},
        {150ms, Ev::R, kA, {}, false, M::Idle},
        {400ms, Ev::R, kWin, {}, true, M::Idle}}},
      {"the trigger during a dedicated command recording ends it at its release",
       kDedicated,
       {{0ms, Ev::P, kWin, {A::StartCommandRecording}, true, M::Idle},
        {100ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {400ms, Ev::R, kRightAlt, {A::StopCommandRecording}, true, M::Idle},
        {500ms, Ev::R, kWin, {}, true, M::Idle}}},
      {"the trigger ending a dedicated command: 149 ms cancels (the press-to-talk limit)",
       kDedicated,
       {{0ms, Ev::P, kWin, {A::StartCommandRecording}, true, M::Idle},
        {100ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {249ms, Ev::R, kRightAlt, {A::CancelCommandRecording}, true, M::Idle},
        {300ms, Ev::R, kWin, {}, true, M::Idle}}},
      {"the trigger ending a dedicated command: 150 ms stops (not the command key's 250 ms)",
       kDedicated,
       {{0ms, Ev::P, kWin, {A::StartCommandRecording}, true, M::Idle},
        {100ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {250ms, Ev::R, kRightAlt, {A::StopCommandRecording}, true, M::Idle}}},
      {"after Esc a new press of the trigger within 300 ms is debounced; its release changes nothing",
       kDedicated,
       {{0ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {200ms, Ev::P, kEsc, {A::EscapeCancel}, false, M::Idle},
        {499ms, Ev::P, kRightAlt, {}, false, M::Idle},
        {520ms, Ev::R, kRightAlt, {}, false, M::Idle},
        {800ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk}}},
      {"another key during the second tap cancels; the next press is an ordinary start",
       kDoubleTap,
       {{0ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {80ms, Ev::R, kRightAlt, {A::CancelRecording}, true, M::Idle},
        {200ms, Ev::P, kRightAlt, {A::StartCommandRecording}, true, M::PressToTalk},
        {300ms, Ev::P, kA, {A::CancelRecording}, false, M::Idle},
        {400ms, Ev::R, kRightAlt, {}, true, M::Idle},
        {600ms, Ev::P, kRightAlt, {A::StartRecording}, true, M::PressToTalk},
        {900ms, Ev::R, kRightAlt, {A::RecordingConfirmed, A::StopRecording}, true, M::Idle}}},
      {"a changed trigger takes effect with the next event",
       with_trigger(kDedicated, TriggerKey::F5),
       {{0ms, Ev::P, kRightAlt, {}, false, M::Idle},
        {10ms, Ev::R, kRightAlt, {}, false, M::Idle},
        {20ms, Ev::P, kF5, {A::StartRecording}, true, M::PressToTalk}}},
  };
  return r;
}

// Uses EXPECT, so a wrong step does not end the row. As the state carries over, steps after the
// first failure may fail only because of it; read the first one.
TEST(KeyStateMachine, GestureRows) {
  testing::LogCapture logs;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    HookGlobals g;
    // The rows press at kT0 itself and mostly expect a start, so a fresh state must not debounce
    // its first press.
    HotkeyState s = HotkeyState::fresh(kT0);
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      const Step& st = row.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      // The configuration goes in with each event, and no setup call comes before it. That is how
      // a changed trigger can take effect with the next event.
      StepResult r = handle_key_event(event(st.kind, st.vk), kT0 + st.at, row.config, s, g);
      EXPECT_EQ(r.list(), st.actions);
      EXPECT_EQ(r.swallow, st.swallow);
      EXPECT_EQ(s.mode, st.mode);
      // The mode is held twice, in the state and as a byte in the globals that the hook's fast
      // rule reads. The two must agree after each event, or the hook would decide on an outdated
      // mode.
      EXPECT_EQ(g.mode.load(), static_cast<std::uint8_t>(st.mode));
    }
  }
}

// One sequence on a single state produces all the log lines looked for below, so the times are
// chosen to put each press inside or outside the debounce.
TEST(KeyStateMachine, LogsNameTheKeysAndHeldTimes) {
  testing::LogCapture logs;
  HookGlobals g;
  HotkeyState s = HotkeyState::fresh(kT0);
  auto run = [&](nanoseconds at, Ev k, std::uint32_t vk) {
    return handle_key_event(event(k, vk), kT0 + at, kDedicated, s, g);
  };
  run(0ms, Ev::P, kRightAlt);
  // Cancels after 20 ms, which starts the debounce at 20 ms.
  run(20ms, Ev::P, kA);
  run(30ms, Ev::R, kRightAlt);
  // 80 ms after that cancel, well inside the 300 ms, so this press only logs that it was
  // debounced.
  run(100ms, Ev::P, kRightAlt);
  run(110ms, Ev::R, kRightAlt);
  run(1000ms, Ev::P, kRightAlt);
  // 92 has no name in the key table, so the log must fall back to Unknown(92). It still cancels
  // the hold like a named key.
  run(1020ms, Ev::P, 92);
  run(2000ms, Ev::R, kRightAlt);
  run(3000ms, Ev::P, kRightAlt);
  // Held for 150.999 ms and logged as 150ms: the time is cut to whole milliseconds, not rounded up
  // to 151. It is also just long enough to stop rather than cancel.
  run(3150ms + 999us, Ev::R, kRightAlt);
  const std::string t = logs.text();
  EXPECT_NE(t.find("quilnex_lib::hotkey] Right Alt pressed: starting recording (press-to-talk)"),
            std::string::npos);
  EXPECT_NE(t.find("Right Alt+KeyA: cancelling recording"), std::string::npos);
  // The level is part of the text searched for: a debounced press must be logged at DEBUG.
  EXPECT_NE(t.find("DEBUG quilnex_lib::hotkey] Trigger press debounced"), std::string::npos);
  EXPECT_NE(t.find("Right Alt+Unknown(92): cancelling recording"), std::string::npos);
  EXPECT_NE(t.find("Right Alt released after 150ms: stopping press-to-talk"), std::string::npos);
}

// A tick is enough to publish the key codes, so the hook learns of new settings without a key
// being pressed first.
TEST(KeyStateMachine, PublishesHookKeys) {
  HookGlobals g;
  HotkeyState s = HotkeyState::fresh(kT0);
  (void)handle_key_event(event(Ev::T, 0), kT0, with_trigger(kDedicated, TriggerKey::AltAny), s, g);
  // AltAny stands for two physical keys, hence the two slots: left Alt (164) in the first, right
  // Alt (165) in the second.
  EXPECT_EQ(g.trigger_vk.load(), 164u);
  EXPECT_EQ(g.trigger_vk2.load(), 165u);
  EXPECT_EQ(g.command_vk.load(), 91u);
  (void)handle_key_event(event(Ev::T, 0), kT0, kDoubleTap, s, g);
  EXPECT_EQ(g.trigger_vk.load(), 165u);
  // The second configuration has a single trigger key and no dedicated command key. The 165 and 91
  // published before must be reset to 0, not left in place.
  EXPECT_EQ(g.trigger_vk2.load(), 0u);
  EXPECT_EQ(g.command_vk.load(), 0u);
}

// Random key sequences from a model keyboard (a key is released only when down; a held
// key may repeat) under random settings.
TEST(KeyStateMachine, RandomSequencesKeepTheInvariants) {
  // A fixed seed, with draws taken by remainder instead of a library distribution, gives the same
  // sequences on each run, so the seq and step numbers in a failure can be replayed. Adding or
  // moving a draw changes all that follow it.
  std::mt19937 rng(12345);
  // Both Alts are here so that AltAny meets its two keys, and kA is a key that no configuration
  // below gives a role.
  const std::uint32_t keys[] = {kRightAlt, kLeftAlt, kSpace, kA, kEsc, kWin, kF5};
  const TriggerKey triggers[] = {TriggerKey::AltRight, TriggerKey::AltAny, TriggerKey::F5,
                                 TriggerKey::MetaLeft};
  // F5 can be drawn as trigger, long-record key and command key, even all at once, and MetaLeft as
  // both trigger and command key. Such clashes must keep the rules too.
  const TriggerKey longs[] = {TriggerKey::Space, TriggerKey::F5};
  // Milliseconds at and just below the limits of 150, 250, 300 and 350 ms. A gap of 0 puts two
  // events at the same instant, and 2000 is past every limit.
  const std::uint32_t gaps[] = {0, 1, 50, 149, 150, 200, 249, 250, 299, 300, 349, 350, 400, 2000};
  for (int seq = 0; seq < 400; ++seq) {
    HotkeyConfigSnapshot cfg;
    cfg.hotkey_trigger = triggers[rng() % 4];
    cfg.long_record_key = longs[rng() % 2];
    cfg.command_key = rng() % 2 ? TriggerKey::MetaLeft : TriggerKey::F5;
    cfg.command_mode_enabled = rng() % 4 != 0;
    cfg.command_activation =
        rng() % 2 ? CommandActivationMode::DoubleTap : CommandActivationMode::DedicatedKey;
    HookGlobals g;
    HotkeyState s = HotkeyState::fresh(kT0);
    // The model keyboard: which keys are down, and whether the latest press of each was withheld.
    // A key not yet seen reads as false.
    std::map<std::uint32_t, bool> down, press_swallowed;
    Instant now = kT0;
    for (int i = 0; i < 200; ++i) {
      now += std::chrono::milliseconds(gaps[rng() % std::size(gaps)]);
      const std::uint32_t vk = keys[rng() % std::size(keys)];
      // One event in five is a tick. Otherwise a key that is down is released two times in three
      // and repeated the third, while a key that is up can only be pressed, so no release comes
      // without a press.
      Ev kind = rng() % 5 == 0 ? Ev::T : (down[vk] && rng() % 3 != 0 ? Ev::R : Ev::P);
      StepResult r = handle_key_event(event(kind, vk), now, cfg, s, g);
      // Two is the most one event may give, as when a release confirms and then stops.
      ASSERT_LE(r.count, 2);
      if (kind == Ev::T) {
        // A tick has no key to withhold, and time passing may only confirm a recording, never
        // start or end one.
        ASSERT_FALSE(r.swallow) << "seq " << seq << " step " << i;
        for (A a : r.list()) ASSERT_EQ(a, A::RecordingConfirmed);
      } else if (kind == Ev::P) {
        down[vk] = true;
        // A repeat overwrites the earlier answer, so the release is judged by the last press
        // before it.
        press_swallowed[vk] = r.swallow;
      } else {
        // If the application never saw the press, it must not get the release. The opposite case,
        // a release withheld after a press that passed, is not checked here.
        if (press_swallowed[vk]) {
          ASSERT_TRUE(r.swallow) << "seq " << seq << " step " << i << " vk " << vk << " trigger "
                                 << settings::to_string(cfg.hotkey_trigger) << " long "
                                 << settings::to_string(cfg.long_record_key) << " cmd "
                                 << settings::to_string(cfg.command_key) << " dedicated "
                                 << cfg.dedicated_key_active();
        }
        down[vk] = false;
        press_swallowed[vk] = false;
      }
      // The flag belongs to the gesture in progress. Left set at Idle, it would carry over into
      // the next one.
      if (s.mode == M::Idle) {
        ASSERT_FALSE(s.command_via_double_tap) << "seq " << seq << " step " << i;
      }
    }
  }
}

}  // namespace
}  // namespace quilnex::hotkey
