#include "hotkey/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fake/keyboard_hook.h"
#include "hotkey/testing_fixture.h"
#include "logging/logging.h"
#include "support/log_capture.h"
#include "util/wakeup.h"

namespace quilnex::hotkey {
namespace {

using namespace std::chrono_literals;
using settings::CommandActivationMode;
using settings::TriggerKey;
using A = HotkeyAction;

// Key states that tests set, with a record of what was asked and a hook into each read.
class ScriptedKeys : public platform::KeyState {
 public:
  bool is_down(std::uint32_t vk) override {
    asked.insert(vk);
    if (on_read) on_read(vk);
    return down.count(vk) > 0;
  }
  std::set<std::uint32_t> down, asked;
  std::function<void(std::uint32_t)> on_read;
};

struct PollerFixture : testing::CoreFixture {
  ScriptedKeys keys;
  KeyPoller poller{config, make_callback(), keys, globals, clock};

  void poll() {
    clock.advance(10ms);
    poller.poll_once();
  }
};

TEST(KeyPoller, DefaultSettingsSampleOnlyTheTriggerAndWhileItIsDownTheLongRecordKey) {
  PollerFixture f;
  f.poll();
  EXPECT_EQ(f.keys.asked, (std::set<std::uint32_t>{165}));
  f.keys.down = {165};
  f.poll();
  EXPECT_EQ(f.keys.asked, (std::set<std::uint32_t>{165, 32}));
  EXPECT_EQ(f.drain(), std::vector{A::StartRecording});
}

TEST(KeyPoller, KeysHeldAtStartAreReportedAtTheFirstPollTriggerThenLongRecordKey) {
  PollerFixture f;
  apply(*f.config, testing::kDedicatedKeyConfig);
  f.keys.down = {32, 165};
  f.poll();
  EXPECT_EQ(f.drain(), (std::vector{A::StartRecording, A::LongRecordStarted}));
  // The long-record key's release is never reported.
  f.keys.down = {165};
  f.poll();
  f.poll();
  EXPECT_TRUE(f.drain().empty());
  EXPECT_NE(f.logs.text().find("Poller: long-record key DOWN (via GetAsyncKeyState)"),
            std::string::npos);
}

TEST(KeyPoller, AltAnyIsReleasedOnlyWhenBothAltKeysAreUp) {
  PollerFixture f;
  apply(*f.config, HotkeyConfigSnapshot{TriggerKey::AltAny, TriggerKey::Space, TriggerKey::MetaLeft,
                                       true, CommandActivationMode::DedicatedKey});
  f.keys.down = {164};
  f.poll();
  f.keys.down = {164, 165};
  f.poll();
  f.clock.advance(200ms);
  f.keys.down = {165};
  f.poll();
  EXPECT_EQ(f.drain(), std::vector{A::StartRecording});
  f.keys.down = {};
  f.poll();
  EXPECT_EQ(f.drain(), std::vector{A::StopRecording});
}

TEST(KeyPoller, TicksConfirmADeferredStartWithoutKeyMessages) {
  PollerFixture f;  // double tap: the start is deferred
  f.keys.down = {165};
  f.poll();
  EXPECT_TRUE(f.globals.deferred_show.load());
  for (int i = 0; i < 14; ++i) f.poll();
  EXPECT_EQ(f.drain(), std::vector{A::StartRecording});
  f.poll();
  EXPECT_EQ(f.drain(), std::vector{A::RecordingConfirmed});
  EXPECT_FALSE(f.globals.deferred_show.load());
}

TEST(KeyPoller, CommandKeySampledOnlyWhileTheDedicatedKeyIsInEffect) {
  PollerFixture f;
  f.keys.down = {91};
  f.poll();
  EXPECT_EQ(f.keys.asked.count(91), 0u);
  apply(*f.config, testing::kDedicatedKeyConfig);
  f.poll();
  EXPECT_EQ(f.drain(), std::vector{A::StartCommandRecording});
  f.clock.advance(300ms);
  f.keys.down = {};
  f.poll();
  EXPECT_EQ(f.drain(), std::vector{A::StopCommandRecording});
}

// A short tap that the hook delivered while the poller was reading the key: the poller's
// stale "down" must not arrive after the release and turn the tap into a double tap.
TEST(KeyPoller, NeverRedeliversATransitionTheHookAlreadyDelivered) {
  PollerFixture f;
  HotkeyCallback hook = f.make_callback();
  f.keys.down = {165};
  f.keys.on_read = [&](std::uint32_t vk) {
    if (vk != 165 || !f.keys.on_read) return;
    f.clock.advance(1ms);
    hook.call_from_hook({KeyEventKind::Press, key_code_from_vk(165)});
    f.clock.advance(80ms);
    hook.call_from_hook({KeyEventKind::Release, key_code_from_vk(165)});
  };
  f.poll();
  f.keys.on_read = nullptr;
  f.keys.down = {};
  f.poll();
  f.poll();
  EXPECT_EQ(f.drain(), (std::vector{A::StartRecording, A::CancelRecording}));
}

// The hook and the poller on one state machine in double-tap mode: in whichever order
// their news of one short tap comes, the tap is StartRecording then CancelRecording, never
// a command, and a real second tap still is one.
TEST(KeyPoller, NeverContradictsTheOrderOfTheHooksTransitions) {
  struct Case {
    const char* name;
    void (*tap)(PollerFixture&, HotkeyCallback&);
  };
  static const KeyEvent kPress{KeyEventKind::Press, key_code_from_vk(165)};
  static const KeyEvent kRelease{KeyEventKind::Release, key_code_from_vk(165)};
  const Case cases[] = {
      {"the key state still says down after the hook delivered the release",
       [](PollerFixture& f, HotkeyCallback& hook) {
         f.poll();
         EXPECT_TRUE(hook.call_from_hook(kPress));
         f.clock.advance(80ms);
         hook.call_from_hook(kRelease);
         f.keys.down = {165};
         f.poll();
         f.keys.down = {};
         f.poll();
         f.poll();
       }},
      {"the hook lags the poller",
       [](PollerFixture& f, HotkeyCallback& hook) {
         f.keys.down = {165};
         f.poll();
         f.clock.advance(70ms);
         f.keys.down = {};
         f.poll();
         f.clock.advance(5ms);
         // Its late press is withheld as the state machine answered it to the poller.
         EXPECT_TRUE(hook.call_from_hook(kPress));
         hook.call_from_hook(kRelease);
         f.poll();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollerFixture f;
    HotkeyCallback hook = f.make_callback();
    c.tap(f, hook);
    EXPECT_EQ(f.drain(), (std::vector{A::StartRecording, A::CancelRecording}));
    f.clock.advance(100ms);
    EXPECT_TRUE(hook.call_from_hook(kPress));
    f.poll();
    EXPECT_EQ(f.drain(), std::vector{A::StartCommandRecording});
  }
}

// A sleeper the test steps through: each sleep waits until the test lets it pass and then
// moves the fake clock by its length; a wait on a wakeup (a rest) really blocks until the
// wakeup moves, and is recorded while it does.
class SteppedSleeper : public util::Sleeper {
 public:
  enum class State { Running, Sleeping, Resting };
  explicit SteppedSleeper(util::FakeClock& clock) : clock_(clock) {}

  void sleep_for(std::chrono::nanoseconds d) override {
    std::unique_lock l(mu_);
    set(State::Sleeping);
    cv_.wait(l, [&] { return steps_ > 0 || free_; });
    if (steps_ > 0) --steps_;
    clock_.advance(d);
    ++slept_;
    set(State::Running);
  }
  void wait(util::Wakeup& w, std::uint64_t seen) override {
    {
      std::lock_guard l(mu_);
      set(State::Resting);
    }
    w.wait(seen);
    std::lock_guard l(mu_);
    set(State::Running);
  }

  // Waits (bounded) until the sleeper's thread is in `s`.
  bool reaches(State s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, [&] { return state_ == s; });
  }
  // Lets one sleep pass; answers where the thread stops next (Running when it does not
  // stop within the bound).
  State step() {
    std::unique_lock l(mu_);
    const int before = slept_;
    ++steps_;
    cv_.notify_all();
    cv_.wait_for(l, 5s, [&] { return slept_ > before && state_ != State::Running; });
    return state_;
  }
  // Every sleep from now on passes at once.
  void let_go() {
    std::lock_guard l(mu_);
    free_ = true;
    cv_.notify_all();
  }

 private:
  void set(State s) {
    state_ = s;
    cv_.notify_all();
  }
  util::FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Running;
  int steps_ = 0;
  int slept_ = 0;
  bool free_ = false;
};

// The supervisor's watch through a sleeper the test steps: each bounded wait is recorded
// and passes when the test steps it (the fake clock then moves to the wait's end) or when
// its wakeup moves. The supervisor's pause before a restart is held until `let_go`. The
// poller's sleeps and rests are real.
class WatchSleeper : public util::Sleeper {
 public:
  explicit WatchSleeper(util::FakeClock& clock) : clock_(clock) {}
  void sleep_for(std::chrono::nanoseconds d) override {
    if (d < 1s) {
      std::this_thread::sleep_for(d);
      return;
    }
    std::unique_lock l(mu_);
    ++pauses_;
    cv_.notify_all();
    cv_.wait(l, [&] { return free_; });
  }
  bool wait_for(util::Wakeup& w, std::uint64_t seen, std::chrono::nanoseconds d) override {
    std::unique_lock l(mu_);
    const auto end = clock_.steady_now() + d;
    waits_.push_back(d);
    cv_.notify_all();
    const std::size_t ticket = waits_.size();
    for (;;) {
      if (passed_ >= ticket) break;
      if (w.count() != seen) {
        passed_ = ticket;
        return true;
      }
      cv_.wait_for(l, 1ms);
    }
    if (clock_.steady_now() < end) clock_.advance(end - clock_.steady_now());
    return false;
  }
  // Waits (bounded) until `n` waits have begun; their lengths.
  std::vector<std::chrono::nanoseconds> waits(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 5s, [&] { return waits_.size() >= n; });
    return waits_;
  }
  // Waits (bounded) until `n` waits or a pause before a restart have begun; whether a
  // pause has.
  bool paused_before_wait(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 5s, [&] { return waits_.size() >= n || pauses_ > 0; });
    return pauses_ > 0;
  }
  // Lets the wait in progress pass.
  void step() {
    std::lock_guard l(mu_);
    passed_ = waits_.size();
    cv_.notify_all();
  }
  // Every pause from now on passes at once.
  void let_go() {
    std::lock_guard l(mu_);
    free_ = true;
    cv_.notify_all();
  }

 private:
  util::FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::size_t passed_ = 0;
  int pauses_ = 0;
  bool free_ = false;
};

struct SupervisorFixture {
  quilnex::testing::LogCapture logs;
  util::FakeClock clock;
  SteppedSleeper sleeper{clock};
  WatchSleeper watch_sleeper{clock};
  HookGlobals globals;
  std::shared_ptr<platform::fake::FakeKeyboardBackend> backend =
      std::make_shared<platform::fake::FakeKeyboardBackend>();
  std::shared_ptr<ActionChannel> actions = std::make_shared<ActionChannel>();
  std::shared_ptr<HotkeyConfig> config = std::make_shared<HotkeyConfig>();
  std::unique_ptr<Supervisor> supervisor;
  // Set before a generation starts: told of each press hold.
  std::function<void(Instant)> on_press_hold;

  // With `stepped`, the poller's sleeps and rests go through `sleeper`.
  // With `watched`, the supervisor's watch waits through `watch_sleeper`.
  explicit SupervisorFixture(std::chrono::milliseconds join = 2000ms, bool stepped = false, bool watched = false) {
    ListenerDeps deps;
    deps.backend = backend;
    deps.clock = &clock;
    deps.globals = &globals;
    deps.hook_join_timeout = join;
    if (stepped) deps.sleeper = &sleeper;
    if (watched) deps.sleeper = &watch_sleeper;
    deps.press_hold = [this](Instant at) {
      if (on_press_hold) on_press_hold(at);
    };
    supervisor = std::make_unique<Supervisor>(actions, config, deps);
  }
  // Starts a generation with a stepped poller and lets its first poll pass (a key held at
  // start would be reported by it), after which the poller rests.
  void start_and_rest() {
    supervisor->start_generation();
    ASSERT_TRUE(backend->wait_running(1));
    ASSERT_TRUE(sleeper.reaches(SteppedSleeper::State::Sleeping));
    ASSERT_EQ(sleeper.step(), SteppedSleeper::State::Resting);
  }
  // The supervisor, destroyed first, ends its poller: no sleep waits for a step then. A
  // poller that a short join bound left running still reads the clock and the globals
  // here, so they outlive it.
  ~SupervisorFixture() {
    sleeper.let_go();
    watch_sleeper.let_go();
    supervisor.reset();
    backend->wait_key_states_closed();
  }
  // Waits (bounded) for the hook thread of this generation to have ended.
  Supervisor::Watch wait_for_exit() {
    for (int i = 0; i < 500; ++i) {
      // Checks with the clock standing still, so only the hook thread's end can show.
      auto w = supervisor->check();
      if (w != Supervisor::Watch::Continue) return w;
      std::this_thread::sleep_for(10ms);
    }
    return Supervisor::Watch::Continue;
  }
  std::optional<A> next() {
    auto r = actions->recv_for(5s);
    if (!r) return std::nullopt;
    return *r;
  }
};

// Every key of the desktop waits for the hook thread's verdict: that thread never waits
// for the log's lock (its lines go into the lock-free ring), and it puts off its wake-ups of
// other threads until the key is answered.
TEST(HotkeySupervisor, TheHookThreadNeverWaitsForTheLogAndPutsOffItsWakeUps) {
  SupervisorFixture f;
  std::atomic<int> installs{0}, deferring{0};
  f.backend->on_install([&] {
    ++installs;
    if (util::wakes_deferred_on_this_thread()) ++deferring;
  });
  f.supervisor->start_generation();
  ASSERT_TRUE(f.backend->wait_running(1));
  EXPECT_EQ(installs.load(), 1);
  EXPECT_EQ(deferring.load(), 1) << "the hook thread wakes the threads it has news for at once";
  {
    // Another thread holds the log's queue (a writer taking its records, a thread logging).
    std::unique_lock<std::mutex> held = logging::detail::hold_queue_lock();
    EXPECT_EQ(f.backend->press(165), platform::KeyVerdict::Withhold) << "the hook waited for the log's lock";
  }
  EXPECT_EQ(f.next(), A::StartRecording);
}

// A press that starts a recording begins keeping the microphone's audio on the hook's
// thread, dated where the state machine took the press in and before the dispatcher can
// hear of the start: however late the dispatcher is, the recording begins at the press. The
// release and other keys hold nothing.
TEST(HotkeySupervisor, APressThatStartsARecordingHoldsTheAudioWhereTheHookReadsIt) {
  SupervisorFixture f;
  struct Hold {
    Instant at;
    bool on_hook;       // on a thread that puts its wake-ups off: the hook's
    bool start_queued;  // the dispatcher could have seen the start already
  };
  std::mutex mu;
  std::vector<Hold> holds;
  f.on_press_hold = [&](Instant at) {
    std::lock_guard l(mu);
    holds.push_back({at, util::wakes_deferred_on_this_thread(), f.actions->try_recv().ok()});
  };
  auto held = [&] {
    std::lock_guard l(mu);
    return holds;
  };
  f.supervisor->start_generation();
  ASSERT_TRUE(f.backend->wait_running(1));
  f.clock.advance(1s);
  const Instant pressed = f.clock.steady_now();
  EXPECT_EQ(f.backend->press(165), platform::KeyVerdict::Withhold);
  ASSERT_EQ(held().size(), 1u) << "the press began no hold on the hook's thread";
  EXPECT_EQ(held()[0].at, pressed);
  EXPECT_TRUE(held()[0].on_hook);
  EXPECT_FALSE(held()[0].start_queued) << "the start went to the dispatcher before the hold began";
  EXPECT_EQ(f.next(), A::StartRecording);
  f.clock.advance(2s);
  f.backend->release(165);
  std::optional<A> next = f.next();
  if (next == A::RecordingConfirmed) next = f.next();  // the deferred start's confirmation
  EXPECT_EQ(next, A::StopRecording);
  f.backend->press(65);
  f.backend->release(65);
  EXPECT_EQ(held().size(), 1u);
}

TEST(HotkeySupervisor, FailingInstallationIsRetriedNextGeneration) {
  SupervisorFixture f;
  f.backend->fail_installs(1, "cannot open display");
  f.supervisor->start_generation();
  EXPECT_EQ(f.wait_for_exit(), Supervisor::Watch::HookExited);
  f.supervisor->end_generation();
  f.supervisor->start_generation();
  ASSERT_TRUE(f.backend->wait_running(1));
  EXPECT_EQ(f.backend->installs(), 2);
  EXPECT_EQ(f.backend->press(165), platform::KeyVerdict::Withhold);
  EXPECT_EQ(f.next(), A::StartRecording);
  const std::string t = f.logs.text();
  EXPECT_NE(t.find("ERROR quilnex_lib::hotkey] Custom keyboard hook exited with error: "
                   "keyboard hook install failed: cannot open display"),
            std::string::npos);
  EXPECT_NE(t.find("WARN quilnex_lib::hotkey] Keyboard hook thread exited, restarting in 2s..."),
            std::string::npos);
  EXPECT_NE(t.find("Hotkey listener started (hold Right Alt = press-to-talk | Right Alt+Space = "
                   "long record | double-tap Right Alt = command)"),
            std::string::npos);
}

TEST(HotkeySupervisor, WatchdogRestartsOnlyAfterMoreThan300sOfSilence) {
  SupervisorFixture f;
  f.supervisor->start_generation();
  ASSERT_TRUE(f.backend->wait_running(1));
  f.clock.advance(200s);
  ASSERT_TRUE(f.backend->press('A').has_value());  // a key restarts the count
  f.clock.advance(300s);
  EXPECT_EQ(f.supervisor->check(), Supervisor::Watch::Continue);
  f.clock.advance(1ns);
  EXPECT_EQ(f.supervisor->check(), Supervisor::Watch::Silent);
  EXPECT_NE(f.logs.text().find("No keyboard events for 300s — hook likely removed by OS, restarting..."),
            std::string::npos);
  f.supervisor->end_generation();
  EXPECT_TRUE(f.backend->wait_running(0));
  // The next generation waits a full 300 s again.
  f.supervisor->start_generation();
  f.clock.advance(300s);
  EXPECT_EQ(f.supervisor->check(), Supervisor::Watch::Continue);
}

// Idle, the watch sleeps until the first check that can find something (checks fall every
// 5 s from the start): the one past 300 s of silence, reckoned again from a key event that
// came meanwhile; the end of the hook thread wakes it, and the restart follows at the next
// check as before.
TEST(HotkeySupervisor, TheWatchSleepsUntilTheFirstCheckThatCanFindSomething) {
  {
    SupervisorFixture f(2000ms, false, true);
    f.supervisor->start_generation();
    ASSERT_TRUE(f.backend->wait_running(1));
    std::atomic<bool> returned{false};
    std::thread watch([&] {
      f.supervisor->watch();
      returned = true;
    });
    ASSERT_EQ(f.watch_sleeper.waits(1), (std::vector<std::chrono::nanoseconds>{305s}));
    f.clock.advance(100s);
    ASSERT_TRUE(f.backend->press('A').has_value());
    f.watch_sleeper.step();  // the check at 305 s finds the key of 100 s
    EXPECT_EQ(f.watch_sleeper.waits(2), (std::vector<std::chrono::nanoseconds>{305s, 100s}));
    EXPECT_FALSE(returned.load());
    f.watch_sleeper.step();  // the check at 405 s: 305 s of silence
    watch.join();
    EXPECT_TRUE(returned.load());
    EXPECT_NE(f.logs.text().find("No keyboard events for 305s — hook likely removed by OS, restarting..."),
              std::string::npos);
  }
  {
    // The hook thread ends at once: the check at 5 s restarts, whether the watch saw the end
    // before its first wait or was woken by it.
    SupervisorFixture f(2000ms, false, true);
    const Instant t0 = f.clock.steady_now();
    f.backend->fail_installs(1, "gone");
    f.supervisor->start_generation();
    std::thread watch([&] { f.supervisor->watch(); });
    for (int i = 0; i < 500 && f.logs.text().find("Custom keyboard hook listener exited") == std::string::npos &&
                    f.logs.text().find("Custom keyboard hook exited with error") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::vector<std::chrono::nanoseconds> waits = f.watch_sleeper.waits(1);
    if (waits.back() != 5s) waits = f.watch_sleeper.waits(2);
    EXPECT_EQ(waits.back(), 5s);
    f.watch_sleeper.step();
    watch.join();
    EXPECT_NE(f.logs.text().find("Keyboard hook thread exited, restarting in 2s..."), std::string::npos);
    EXPECT_EQ(f.clock.steady_now() - t0, 5s);
  }
  {
    // A stop wakes the watch at once.
    SupervisorFixture f(2000ms, false, true);
    f.supervisor->start_generation();
    ASSERT_TRUE(f.backend->wait_running(1));
    std::thread watch([&] { f.supervisor->watch(); });
    ASSERT_EQ(f.watch_sleeper.waits(1).size(), 1u);
    f.supervisor->stop();
    watch.join();
  }
}

// A hook that answers that it is intact (on X11: its connection lives, and nothing takes its
// grabs away) is not restarted after the silence limit, which would leave the trigger deaf
// for the pause: a press right after the mark starts a recording. The next check that can
// find something is a full silence after that check.
TEST(HotkeySupervisor, AnIntactHookIsNotRestartedAfterASilenceAndAPressThenRecords) {
  SupervisorFixture f(2000ms, false, true);
  f.backend->set_hooks_intact(true);
  std::thread run([&] { f.supervisor->run(); });
  ASSERT_TRUE(f.backend->wait_running(1));
  ASSERT_EQ(f.watch_sleeper.waits(1), (std::vector<std::chrono::nanoseconds>{305s}));
  f.watch_sleeper.step();  // the check at 305 s, after 305 s without a key
  const bool paused = f.watch_sleeper.paused_before_wait(2);
  EXPECT_FALSE(paused) << "the supervisor ended the hook to restart it";
  EXPECT_EQ(f.backend->press(165), platform::KeyVerdict::Withhold);
  EXPECT_EQ(f.next(), A::StartRecording);
  EXPECT_EQ(f.backend->installs(), 1);
  EXPECT_EQ(f.logs.text().find("No keyboard events"), std::string::npos);
  if (!paused) {
    EXPECT_EQ(f.watch_sleeper.waits(2).back(), 305s);  // the check at 610 s
  }
  f.supervisor->stop();
  f.watch_sleeper.let_go();
  run.join();
}

TEST(HotkeySupervisor, NoRestartDuringALongRecording) {
  SupervisorFixture f;
  f.supervisor->start_generation();
  ASSERT_TRUE(f.backend->wait_running(1));
  f.backend->press(165);
  f.clock.advance(200ms);
  f.backend->press(32);
  f.backend->release(32);
  f.backend->release(165);
  EXPECT_EQ(f.supervisor->current_state()->state.mode, HotkeyMode::LongRecord);
  f.clock.advance(400s);
  EXPECT_EQ(f.supervisor->check(), Supervisor::Watch::Continue);
  f.backend->press(165);  // stops the long recording
  f.clock.advance(301s);
  EXPECT_EQ(f.supervisor->check(), Supervisor::Watch::Silent);
}

// A hook thread that ends late belongs to its own generation: it cannot take away the
// new generation's callback or mark the new hook as ended.
TEST(HotkeySupervisor, AnOldHookEndingLateDoesNotDisturbTheNewGeneration) {
  SupervisorFixture f(50ms);
  f.backend->hold_hooks_on_quit(true);
  f.supervisor->start_generation();
  ASSERT_TRUE(f.backend->wait_running(1));
  f.supervisor->end_generation();  // the old hook does not end within the bound
  EXPECT_NE(f.logs.text().find("Keyboard hook thread did not end within 50ms"), std::string::npos);
  f.backend->hold_hooks_on_quit(false);
  f.supervisor->start_generation();
  ASSERT_TRUE(f.backend->wait_running(2));
  f.backend->release_hooks();
  ASSERT_TRUE(f.backend->wait_running(1));
  EXPECT_EQ(f.supervisor->check(), Supervisor::Watch::Continue);
  EXPECT_EQ(f.backend->press(165), platform::KeyVerdict::Withhold);
  EXPECT_EQ(f.next(), A::StartRecording);
  EXPECT_EQ(f.supervisor->current_state()->state.mode, HotkeyMode::PressToTalk);
}

TEST(HotkeySupervisor, TheHookIsAskedForTheConfiguredKeys) {
  SupervisorFixture f;
  f.supervisor->start_generation();
  ASSERT_TRUE(f.backend->wait_running(1));
  EXPECT_EQ(f.backend->withheld(), (platform::WithheldKeys{165, 0, 0}));
  EXPECT_EQ(f.globals.trigger_vk.load(), 165u);  // ready before the first key
  EXPECT_EQ(f.backend->withheld_changes(), 0);
  const HotkeyConfigSnapshot alt_any{TriggerKey::AltAny, TriggerKey::Space, TriggerKey::F5, true,
                                     CommandActivationMode::DedicatedKey};
  apply(*f.config, alt_any);
  EXPECT_EQ(f.backend->withheld(), (platform::WithheldKeys{164, 165, 116}));
  // The hook is told when the keys change, and only then.
  EXPECT_EQ(f.backend->withheld_changes(), 1);
  apply(*f.config, alt_any);
  auto other_long_record_key = alt_any;
  other_long_record_key.long_record_key = TriggerKey::F9;
  apply(*f.config, other_long_record_key);
  EXPECT_EQ(f.backend->withheld_changes(), 1);
  auto no_command_mode = other_long_record_key;
  no_command_mode.command_mode_enabled = false;
  apply(*f.config, no_command_mode);
  EXPECT_EQ(f.backend->withheld(), (platform::WithheldKeys{164, 165, 0}));
  EXPECT_EQ(f.backend->withheld_changes(), 2);
}

using Sleep = SteppedSleeper::State;

// The poller thread samples nothing while no configured key is down and no deferred start
// waits; a sampled key's change wakes it at once, and from then on it polls every 10 ms
// until everything is let go again.
TEST(KeyPollerThread, RestsUntilASampledKeyChangesThenPollsEvery10ms) {
  SupervisorFixture f(2000ms, true);
  ASSERT_NO_FATAL_FAILURE(f.start_and_rest());
  const int reads = f.backend->key_reads();
  EXPECT_EQ(reads, 1);  // right Alt alone
  f.clock.advance(10s);
  EXPECT_EQ(f.backend->key_reads(), reads);

  f.backend->set_down(165, true);
  ASSERT_TRUE(f.sleeper.reaches(Sleep::Sleeping));
  const auto pressed = f.clock.steady_now();
  ASSERT_EQ(f.sleeper.step(), Sleep::Sleeping);
  EXPECT_EQ(f.next(), A::StartRecording);
  // Held: a poll every 10 ms, whose ticks confirm the deferred start 150 ms after the press.
  for (int i = 0; i < 14; ++i) ASSERT_EQ(f.sleeper.step(), Sleep::Sleeping) << i;
  EXPECT_FALSE(f.actions->try_recv());
  ASSERT_EQ(f.sleeper.step(), Sleep::Sleeping);
  EXPECT_EQ(f.next(), A::RecordingConfirmed);
  EXPECT_EQ(f.clock.steady_now() - pressed, 160ms);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(f.sleeper.step(), Sleep::Sleeping) << i;

  // Let go: the poll that sees it reports it, and the poller rests again.
  f.backend->set_down(165, false);
  ASSERT_EQ(f.sleeper.step(), Sleep::Resting);
  EXPECT_EQ(f.next(), A::StopRecording);
  f.sleeper.let_go();
}

// A deferred start the hook alone has seen still gets the poller's ticks, and the rest
// after it ends at once when the generation ends.
TEST(KeyPollerThread, TicksWhileADeferredStartWaitsAndAStopEndsARest) {
  SupervisorFixture f(2000ms, true);
  ASSERT_NO_FATAL_FAILURE(f.start_and_rest());

  EXPECT_EQ(f.backend->press(165), platform::KeyVerdict::Withhold);
  EXPECT_EQ(f.next(), A::StartRecording);
  ASSERT_TRUE(f.sleeper.reaches(Sleep::Sleeping));
  for (int i = 0; i < 14; ++i) ASSERT_EQ(f.sleeper.step(), Sleep::Sleeping) << i;
  EXPECT_FALSE(f.actions->try_recv());
  // The tick 150 ms after the press confirms it; then nothing is left for the poller,
  // which does not see the key held.
  ASSERT_EQ(f.sleeper.step(), Sleep::Resting);
  EXPECT_EQ(f.next(), A::RecordingConfirmed);

  f.supervisor->end_generation();
  EXPECT_NE(f.logs.text().find("GetAsyncKeyState trigger-key poller stopped"), std::string::npos);
  f.sleeper.let_go();
}

// A changed configuration ends a rest: the new keys are sampled and watched from then on.
TEST(KeyPollerThread, AChangedKeyIsSampledAtOnceAfterARest) {
  SupervisorFixture f(2000ms, true);
  ASSERT_NO_FATAL_FAILURE(f.start_and_rest());
  f.backend->set_down(116, true);  // F5, not sampled yet
  apply(*f.config, HotkeyConfigSnapshot{TriggerKey::F5, TriggerKey::Space, TriggerKey::MetaLeft,
                                       true, CommandActivationMode::DedicatedKey});
  ASSERT_TRUE(f.sleeper.reaches(Sleep::Sleeping));
  ASSERT_EQ(f.sleeper.step(), Sleep::Sleeping);
  EXPECT_EQ(f.next(), A::StartRecording);
  f.clock.advance(300ms);
  f.backend->set_down(116, false);
  ASSERT_EQ(f.sleeper.step(), Sleep::Resting);
  EXPECT_EQ(f.next(), A::StopRecording);
  // The command key is watched now too.
  f.backend->set_down(91, true);
  ASSERT_TRUE(f.sleeper.reaches(Sleep::Sleeping));
  ASSERT_EQ(f.sleeper.step(), Sleep::Sleeping);
  EXPECT_EQ(f.next(), A::StartCommandRecording);
  f.sleeper.let_go();
}

}  // namespace
}  // namespace quilnex::hotkey
