/*
 * Sends hotkey actions to a dispatcher and checks which calls it makes on its target, in what
 * order, and what it logs. Tests set the public fields of the fake target to choose its answers,
 * and the calls with side effects append a line to a locked list that is mostly compared whole, so
 * a missing, extra or reordered call fails. The shared fixture runs stops inline, which keeps that
 * list deterministic; one test builds its own dispatcher to let a stop overlap the next action.
 * Fields have to be set before the action is sent, because the fake reads them during the call.
 */
#include "hotkey/dispatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "support/log_capture.h"

namespace quilnex::hotkey {
namespace {

using namespace std::chrono_literals;
using A = HotkeyAction;
using Calls = std::vector<std::string>;

// Records every call as one line of text, in order.
class FakeTarget : public DispatchTarget {
 public:
  bool recording = false, processing = false, command_mode = false, onboarding = false,
       suppressed = false;
  DispatchSettings config;
  SceneCheck scene;
  std::optional<std::string> selected, copied;
  std::optional<util::Error> start_error;
  bool start_throws = false;
  // Both start out filled, so a test can tell a state that was cleared from one that was left
  // alone.
  std::optional<std::string> pending = "pending", target_text = "old target";
  std::string target_source = "selected_text";
  std::optional<std::uint64_t> foreground = 0x500001;
  std::vector<std::uint64_t> own = {0x400001, 0x400002};
  // While set, a stop waits until `release_stop` is called.
  bool block_stop = false;
  // The samples held for a start: how many calls had been made when the hold came, whether
  // they are still held, and whether the last start found them held (and took them).
  std::optional<std::size_t> held_at;
  bool held = false, start_took_held = false;

  // Returns a copy taken under the lock, so a test can compare it while a stop on another thread
  // still appends.
  Calls calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  void release_stop() {
    std::lock_guard l(mu_);
    block_stop = false;
    cv_.notify_all();
  }
  // Searches the whole list, so a call made before the wait began counts too. Returns false if the
  // call has not come within 5 seconds.
  bool wait_for_call(const std::string& c) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, [&] { return std::find(calls_.begin(), calls_.end(), c) != calls_.end(); });
  }

  bool is_recording() override { return recording; }
  bool is_processing() override { return processing; }
  bool is_command_mode() override { return command_mode; }
  void set_command_mode(bool on) override {
    command_mode = on;
    add(on ? "command_mode on" : "command_mode off");
  }
  bool onboarding_active() override { return onboarding; }
  bool hotkey_suppressed() override { return suppressed; }
  void clear_pending_command_result() override {
    pending.reset();
    add("clear_pending");
  }
  void set_command_target(std::optional<std::string> text, std::string source) override {
    target_text = std::move(text);
    target_source = std::move(source);
    add("target " + target_text.value_or("<none>") + " [" + target_source + "]");
  }
  DispatchSettings settings() override { return config; }
  void save_foreground_window() override { add("save_foreground_window"); }
  SceneCheck check_input_scene(settings::ActivationPolicy p) override {
    add("check_input_scene " + std::string(settings::log_name(p)));
    return scene;
  }
  std::optional<std::string> detect_selected_text() override {
    add("detect_context");
    return selected;
  }
  std::optional<std::string> capture_selected_text() override {
    add("capture_selected_text");
    return copied;
  }
  void hold_samples() override {
    std::lock_guard l(mu_);
    // The hold adds no line of its own. It notes the length of the list instead, so 0 means that
    // no recorded call came before it, and the expected lists of the other tests need not mention
    // holds.
    held_at = calls_.size();
    held = true;
  }
  void drop_held_samples() override { held = false; }
  util::Result<void> start_recording(bool show_ui) override {
    add(show_ui ? "start_recording ui" : "start_recording no-ui");
    // Noted before the failure branches, so a start that throws or returns an error still shows
    // whether the samples were held when it was reached.
    start_took_held = held;
    if (start_throws) throw std::runtime_error("audio thread gone");
    if (start_error) return util::unexpected(*start_error);
    recording = true;
    // Only a successful start takes the samples. After an error or an exception `held` stays true
    // until the dispatcher calls drop_held_samples, which is how a forgotten drop becomes visible.
    held = false;
    return {};
  }
  void cancel_recording() override {
    add("cancel_recording");
    recording = false;
  }
  void stop_recording() override { stop("stop_recording"); }
  void stop_command_recording() override { stop("stop_command_recording"); }
  void show_island() override { add("show_island"); }
  void hide_island() override { add("hide_island"); }
  void hide_island_delayed(std::chrono::milliseconds d) override {
    add("hide_island_delayed " + std::to_string(d.count()));
  }
  void emit(std::string_view event, const util::json::Value& payload) override {
    // A null payload leaves just the event name; any other is written as JSON, so a plain string
    // shows up in quotes.
    add("emit " + std::string(event) + (payload.is_null() ? "" : " " + util::json::write(payload)));
  }
  std::optional<std::uint64_t> foreground_window() override { return foreground; }
  std::vector<std::uint64_t> own_windows() override { return own; }

 private:
  void add(std::string c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
    cv_.notify_all();
  }
  // Leaves a begin and an end line, so a test can see what happened between them. `recording` is
  // not changed here, so an action handled during the stop still finds a recording.
  void stop(const std::string& what) {
    std::unique_lock l(mu_);
    calls_.push_back(what + " begin");
    cv_.notify_all();
    // Waiting releases the mutex, which lets other threads add their calls while the stop is held.
    // With block_stop false it goes straight on, and after 5 seconds it goes on regardless, so a
    // forgotten release cannot hang the run.
    cv_.wait_for(l, 5s, [&] { return !block_stop; });
    calls_.push_back(what + " end");
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Calls calls_;
};

struct DispatchFixture {
  // Declared first so that the capture exists before the dispatcher is built and is destroyed
  // after it.
  testing::LogCapture logs;
  std::shared_ptr<FakeTarget> target = std::make_shared<FakeTarget>();
  // Stops run inline unless a test wants real threads.
  Dispatcher dispatcher{target, [](std::function<void()> f) { f(); }};
};

TEST(HotkeyDispatch, DeferredStartIsShownOnlyAtTheConfirmation) {
  DispatchFixture f;
  // With the default settings the start shows no UI. The fake sets `recording` on success, and the
  // confirmation then shows the island and emits the event.
  f.dispatcher.handle_hotkey_action(A::StartRecording);
  f.dispatcher.handle_hotkey_action(A::RecordingConfirmed);
  EXPECT_EQ(f.target->calls(), (Calls{"save_foreground_window", "check_input_scene Smart",
                                      "start_recording no-ui", "show_island", "emit recording-started"}));
  EXPECT_NE(f.logs.text().find("INFO quilnex_lib] [hotkey-dispatch] event=StartRecording, "
                               "is_command_mode=false, is_recording=false, is_processing=false, "
                               "hotkey_suppressed=false, onboarding_active=false"),
            std::string::npos);
}

TEST(HotkeyDispatch, ImmediateStartAndLateConfirmation) {
  DispatchFixture f;
  // A dedicated command key makes the start show its UI at once, with no wait for a confirmation.
  f.target->config.command_activation = settings::CommandActivationMode::DedicatedKey;
  f.dispatcher.handle_hotkey_action(A::StartRecording);
  // The recording has ended before the confirmation arrives, so the confirmation must add no call;
  // otherwise the island would appear for a recording that no longer runs.
  f.target->recording = false;
  f.dispatcher.handle_hotkey_action(A::RecordingConfirmed);
  EXPECT_EQ(f.target->calls(),
            (Calls{"save_foreground_window", "check_input_scene Smart", "start_recording ui"}));
}

TEST(HotkeyDispatch, InputSceneRefusalsAndTheOnboardingBypass) {
  // `after_check` holds just the calls that follow the scene check; the two calls before it are
  // the same in each row and are added in the loop.
  struct Case {
    const char* name;
    SceneVerdict verdict;
    bool onboarding;
    A action;
    Calls after_check;
  };
  const Calls blocked = {"show_island", "emit recording-blocked \"当前不在输入场景\"",
                         "hide_island_delayed 1500"};
  // Blocked tells the user and hides the island after 1500 ms, while SilentBlock adds no call at
  // all. Onboarding lets a dictation start through both verdicts. The refused command rows also
  // show that command mode is not entered before the check has passed.
  const Case cases[] = {
      {"blocked", SceneVerdict::Blocked, false, A::StartRecording, blocked},
      {"blocked, onboarding", SceneVerdict::Blocked, true, A::StartRecording, {"start_recording no-ui"}},
      {"silent", SceneVerdict::SilentBlock, false, A::StartRecording, {}},
      {"silent, onboarding", SceneVerdict::SilentBlock, true, A::StartRecording, {"start_recording no-ui"}},
      {"command blocked", SceneVerdict::Blocked, false, A::StartCommandRecording, blocked},
      {"command silent", SceneVerdict::SilentBlock, false, A::StartCommandRecording, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchFixture f;
    // The reason has to match the text inside `blocked`, because the dispatcher passes it on as
    // the event's payload.
    f.target->scene = {c.verdict, c.verdict == SceneVerdict::Blocked ? "当前不在输入场景" : ""};
    f.target->onboarding = c.onboarding;
    f.dispatcher.handle_hotkey_action(c.action);
    Calls expected = {"save_foreground_window", "check_input_scene Smart"};
    expected.insert(expected.end(), c.after_check.begin(), c.after_check.end());
    EXPECT_EQ(f.target->calls(), expected);
  }
  DispatchFixture f;
  f.target->scene = {SceneVerdict::Blocked, "未检测到可编辑的输入框"};
  // Strict instead of the default Smart, so the log line proves that the configured policy is the
  // one named.
  f.target->config.activation_policy = settings::ActivationPolicy::Strict;
  f.dispatcher.handle_hotkey_action(A::StartRecording);
  EXPECT_NE(f.logs.text().find("Hotkey: StartRecording blocked by activation policy (Strict): "
                               "未检测到可编辑的输入框"),
            std::string::npos);
}

TEST(HotkeyDispatch, StartsWhileProcessingReportStillProcessing) {
  for (A a : {A::StartRecording, A::StartCommandRecording}) {
    DispatchFixture f;
    f.target->processing = true;
    f.dispatcher.handle_hotkey_action(a);
    // The list has no save_foreground_window or check_input_scene, so the processing state is
    // tested before either of them.
    EXPECT_EQ(f.target->calls(), (Calls{"show_island", "emit still-processing"}));
  }
}

TEST(HotkeyDispatch, StaleCommandModeIsLeftAtAStartAndAFailedStartIsReported) {
  DispatchFixture f;
  f.target->command_mode = true;
  // The context goes in front of the cause, joined by a colon, and the event below carries the
  // whole text: "无法初始化麦克风: no device".
  f.target->start_error = util::Error(util::ErrorKind::Io, "no device").context("无法初始化麦克风");
  f.dispatcher.handle_hotkey_action(A::StartRecording);
  // The three clearing calls come first, so the dictation cannot run with the mode, result or
  // target of an earlier command.
  EXPECT_EQ(f.target->calls(),
            (Calls{"command_mode off", "clear_pending", "target <none> []", "save_foreground_window",
                   "check_input_scene Smart", "start_recording no-ui", "show_island",
                   "emit recording-error \"无法初始化麦克风: no device\"", "hide_island_delayed 3000"}));
}

TEST(HotkeyDispatch, CommandStartCapturesTheTarget) {
  struct Case {
    const char* name;
    std::optional<std::string> selected, copied;
    std::optional<util::Error> start_error;
    Calls expected;
    bool command_mode_after;
  };
  const std::string head = "save_foreground_window";
  // The target keeps its spaces, but the preview is trimmed: "  hello  " is stored as is and shown
  // as "hello". An empty selection counts as none and leads to the copy fallback. Busy means that
  // a recording already runs, so the command takes it over: command mode stays on and
  // recording-started is emitted. Any other error, here Io, leaves command mode and is reported.
  const Case cases[] = {
      {"selection from the focused element",
       "  hello  ",
       std::nullopt,
       std::nullopt,
       {"command_mode on", "detect_context", "target   hello   [selected_text]",
        "emit command-mode-started "
        "{\"has_target_text\":true,\"target_text_preview\":\"hello\",\"target_source\":\"selected_text\"}",
        "start_recording ui"},
       true},
      {"copy fallback",
       "",
       "copied",
       std::nullopt,
       {"command_mode on", "detect_context", "capture_selected_text", "target copied [selected_text]",
        "emit command-mode-started "
        "{\"has_target_text\":true,\"target_text_preview\":\"copied\",\"target_source\":\"selected_text\"}",
        "start_recording ui"},
       true},
      {"no target; a recording already runs (double-tap upgrade)",
       std::nullopt,
       std::nullopt,
       util::Error(util::ErrorKind::Busy, "Already recording"),
       {"command_mode on", "detect_context", "capture_selected_text", "target <none> []",
        "emit command-mode-started "
        "{\"has_target_text\":false,\"target_text_preview\":null,\"target_source\":\"\"}",
        "start_recording ui", "show_island", "emit recording-started"},
       true},
      {"failed start keeps the target but leaves command mode",
       "sel",
       std::nullopt,
       util::Error(util::ErrorKind::Io, "audio failed"),
       {"command_mode on", "detect_context", "target sel [selected_text]",
        "emit command-mode-started "
        "{\"has_target_text\":true,\"target_text_preview\":\"sel\",\"target_source\":\"selected_text\"}",
        "start_recording ui", "command_mode off", "show_island", "emit recording-error \"audio failed\"",
        "hide_island_delayed 3000"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchFixture f;
    f.target->selected = c.selected;
    f.target->copied = c.copied;
    f.target->start_error = c.start_error;
    f.dispatcher.handle_hotkey_action(A::StartCommandRecording);
    // Saving the window and checking the scene come before the selection is read or copied, so a
    // refused command never touches the user's text.
    Calls expected = {head, "check_input_scene Smart"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(f.target->calls(), expected);
    EXPECT_EQ(f.target->command_mode, c.command_mode_after);
  }
}

TEST(HotkeyDispatch, ThePressHoldsTheSamplesBeforeAnyCheckAndARefusedStartDropsThem) {
  // The defaults describe a start that succeeds, so the first two rows name only an action. Rows
  // that fail or throw keep reaches_start true, because start_recording is still called and must
  // find the samples held.
  struct Case {
    const char* name;
    A action;
    bool processing = false;
    SceneVerdict scene = SceneVerdict::Allowed;
    std::optional<util::Error> start_error = std::nullopt;
    bool start_throws = false;
    bool reaches_start = true;
  };
  const Case cases[] = {
      {"dictation starts", A::StartRecording},
      {"command starts", A::StartCommandRecording},
      {"still processing", A::StartRecording, true, SceneVerdict::Allowed, std::nullopt, false, false},
      {"command while processing", A::StartCommandRecording, true, SceneVerdict::Allowed, std::nullopt, false, false},
      {"blocked by the policy", A::StartRecording, false, SceneVerdict::Blocked, std::nullopt, false, false},
      {"silently blocked", A::StartCommandRecording, false, SceneVerdict::SilentBlock, std::nullopt, false, false},
      {"the start fails", A::StartRecording, false, SceneVerdict::Allowed,
       util::Error(util::ErrorKind::Io, "无法初始化麦克风: no device")},
      {"the start throws", A::StartRecording, false, SceneVerdict::Allowed, std::nullopt, true},
      {"double-tap upgrade of a running recording", A::StartCommandRecording, false, SceneVerdict::Allowed,
       util::Error(util::ErrorKind::Busy, "Already recording")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchFixture f;
    f.target->processing = c.processing;
    f.target->scene = {c.scene, "reason"};
    f.target->start_error = c.start_error;
    f.target->start_throws = c.start_throws;
    f.dispatcher.handle_hotkey_action(c.action);
    // Held at the press, before the foreground window, the policy and the context.
    EXPECT_EQ(f.target->held_at, std::optional<std::size_t>(0));
    // A refused row never calls start_recording, so start_took_held keeps its initial false there
    // and says nothing about the hold.
    if (c.reaches_start) {
      EXPECT_TRUE(f.target->start_took_held);
    }
    // Taken by a start that succeeded, dropped by every other ending.
    EXPECT_FALSE(f.target->held);
  }
}

TEST(HotkeyDispatch, EscapeAndCancels) {
  {
    DispatchFixture f;  // idle: only the island is hidden
    f.dispatcher.handle_hotkey_action(A::EscapeCancel);
    EXPECT_EQ(f.target->calls(), (Calls{"hide_island"}));
  }
  {
    DispatchFixture f;  // during a command recording
    f.target->recording = true;
    f.target->command_mode = true;
    f.dispatcher.handle_hotkey_action(A::EscapeCancel);
    // Esc ends the recording first and then clears the mode, the pending result and the target.
    // The order differs from CancelCommandRecording below, which leaves the mode before it
    // cancels.
    EXPECT_EQ(f.target->calls(),
              (Calls{"cancel_recording", "command_mode off", "clear_pending", "target <none> []",
                     "emit command-mode-cancelled", "hide_island"}));
    // The call list shows the request to clear; this checks that the result itself is gone.
    EXPECT_FALSE(f.target->pending.has_value());
  }
  {
    DispatchFixture f;  // a command cancel keeps the pending result and the target
    f.target->recording = true;
    f.target->command_mode = true;
    f.dispatcher.handle_hotkey_action(A::CancelCommandRecording);
    EXPECT_EQ(f.target->calls(),
              (Calls{"command_mode off", "cancel_recording", "emit command-mode-cancelled"}));
    EXPECT_EQ(f.target->pending, "pending");
    EXPECT_EQ(f.target->target_text, "old target");
  }
  {
    DispatchFixture f;
    f.dispatcher.handle_hotkey_action(A::LongRecordStarted);
    // Nothing records in this fixture, and CancelRecording is passed on all the same. Unlike Esc
    // it does not hide the island.
    f.dispatcher.handle_hotkey_action(A::CancelRecording);
    EXPECT_EQ(f.target->calls(), (Calls{"emit long-record-started", "cancel_recording"}));
  }
}

TEST(HotkeyDispatch, SuppressionIgnoresEveryActionEvenEsc) {
  DispatchFixture f;
  f.target->suppressed = true;
  // With a recording running, Esc and StopRecording would both reach the target if they were not
  // suppressed, so the empty list means something for them too.
  f.target->recording = true;
  for (A a : {A::StartRecording, A::EscapeCancel, A::StopRecording, A::StartCommandRecording}) {
    f.dispatcher.handle_hotkey_action(a);
  }
  EXPECT_TRUE(f.target->calls().empty());
  EXPECT_NE(f.logs.text().find("Hotkey: suppressed (hotkey_suppressed=true), ignoring EscapeCancel"),
            std::string::npos);
  // The audio a hook's press began keeping before the suppression goes with its start.
  for (A a : {A::StartRecording, A::StartCommandRecording}) {
    // Set by hand, as if the samples had been held before the action arrived. Only the drop can
    // clear it, since a suppressed start never reaches start_recording.
    f.target->held = true;
    f.dispatcher.handle_hotkey_action(a);
    EXPECT_FALSE(f.target->held) << to_string(a);
  }
}

TEST(HotkeyDispatch, StopsRunOnTheirOwnThreadAndNeverDelayTheNextAction) {
  testing::LogCapture logs;
  auto target = std::make_shared<FakeTarget>();
  // No runner is passed, so stops get their own thread here. With the inline runner the blocked
  // stop would hold up handle_hotkey_action itself, and Esc could not be sent in the meantime.
  Dispatcher dispatcher(target);
  dispatcher.handle_hotkey_action(A::StopRecording);  // nothing records: no thread
  target->recording = true;
  // Must be set before the stop is sent, or the stop could finish before Esc is handled.
  target->block_stop = true;
  dispatcher.handle_hotkey_action(A::StopRecording);
  // Without this wait Esc could be recorded ahead of the stop's begin line, and the exact
  // comparison below would depend on thread timing.
  ASSERT_TRUE(target->wait_for_call("stop_recording begin"));
  dispatcher.handle_hotkey_action(A::EscapeCancel);  // handled while the stop still runs
  // The missing end line proves that the stop was still being held when Esc was handled.
  EXPECT_EQ(target->calls(), (Calls{"stop_recording begin", "cancel_recording", "hide_island"}));
  target->release_stop();
  EXPECT_TRUE(target->wait_for_call("stop_recording end"));
  // This line comes from the first StopRecording, sent while nothing was recording.
  EXPECT_NE(logs.text().find("DEBUG quilnex_lib] Hotkey: StopRecording ignored (not recording)"),
            std::string::npos);
}

TEST(HotkeyDispatch, AFailingActionIsLoggedAndTheNextOneIsHandled) {
  DispatchFixture f;
  f.target->start_throws = true;
  // The exception must not leave handle_hotkey_action, or the test would end here and the next
  // action would never be sent.
  f.dispatcher.handle_hotkey_action(A::StartRecording);
  f.dispatcher.handle_hotkey_action(A::LongRecordStarted);
  EXPECT_EQ(f.target->calls().back(), "emit long-record-started");
  EXPECT_NE(f.logs.text().find("ERROR quilnex_lib] [hotkey-dispatch] StartRecording failed: audio thread gone"),
            std::string::npos);
}

TEST(HotkeyDispatch, SelfFocusComparesOurWindowIds) {
  DispatchFixture f;
  EXPECT_FALSE(f.dispatcher.is_self_focused());
  // This is the second of our two windows, so a match on the first entry alone would not be
  // enough. The default 0x500001 is in neither place.
  f.target->foreground = 0x400002;
  EXPECT_TRUE(f.dispatcher.is_self_focused());
  // With no foreground window there is nothing to compare, and the answer is false.
  f.target->foreground.reset();
  EXPECT_FALSE(f.dispatcher.is_self_focused());
}

}  // namespace
}  // namespace quilnex::hotkey
