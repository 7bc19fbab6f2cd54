// Keeps global key input alive: the action channel, and a supervisor that starts, watches
// and restarts the keyboard hook thread and the key poller, generation after generation.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "hotkey/state_machine.h"
#include "platform/keyboard_hook.h"
#include "util/sleeper.h"

namespace quilnex::hotkey {

struct ListenerDeps {
  std::shared_ptr<platform::KeyboardBackend> backend;
  const util::Clock* clock = &util::system_clock();
  util::Sleeper* sleeper = &util::real_sleeper();
  HookGlobals* globals = &hook_globals();
  // While set, the hook withholds nothing.
  const std::atomic<bool>* pass_everything = nullptr;
  // How long a restart waits for the old hook thread to end.
  std::chrono::milliseconds hook_join_timeout{2000};
  // Begins keeping the microphone's audio where a press that starts a recording is read.
  PressHold press_hold;
};

// Makes the calling thread a keyboard hook's: its log lines and its wake-ups of other
// threads never hold up a verdict (see the definition). The listener's hook thread begins
// with it, and so does anything that stands in for that thread.
void begin_hook_thread();

// Samples the configured keys every poll and feeds their transitions to the state
// machine; sends a clock tick while a deferred recording waits for its confirmation. Its
// thread rests between polls while nothing is held and nothing waits (`at_rest`).
class KeyPoller {
 public:
  KeyPoller(std::shared_ptr<HotkeyConfig> config, HotkeyCallback callback,
            platform::KeyState& keys, HookGlobals& globals, const util::Clock& clock);
  void poll_once();
  // Nothing held and nothing to confirm after the last poll: until a watched key changes,
  // a poll would send nothing.
  bool at_rest() const;
  // The keys whose change can end a rest in configuration `c`.
  static std::vector<std::uint32_t> watched_vks(const HotkeyConfigSnapshot& c);

 private:
  bool sample(settings::TriggerKey key, std::vector<std::uint32_t>& vks);

  std::shared_ptr<HotkeyConfig> config_;
  HotkeyCallback callback_;
  platform::KeyState* keys_;
  HookGlobals* globals_;
  const util::Clock* clock_;
  bool trigger_down_ = false;
  bool command_down_ = false;
  bool long_record_down_ = false;
  bool command_sampled_ = false;  // by the last poll
  // When each key was last sampled (none before the first sample).
  Instant trigger_at_ = Instant::min(), command_at_ = Instant::min();
};

struct Generation;

class Supervisor {
 public:
  Supervisor(std::shared_ptr<ActionChannel> actions, std::shared_ptr<HotkeyConfig> config,
             ListenerDeps deps);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Generation after generation until `stop`.
  void run();
  void stop();

  // The pieces of `run`.
  void start_generation();
  enum class Watch { Continue, HookExited, Silent };
  // One watchdog check. Checks fall every 5 s from a generation's start; run makes only
  // those that can find something (see watch).
  Watch check();
  // The watchdog of the current generation: returns once a check finds the hook gone or
  // silent, or on `stop`.
  void watch();
  // Stops the poller and the hook thread; waits (bounded) for the hook thread to end.
  void end_generation();

  std::shared_ptr<SharedHotkeyState> current_state() const;

 private:
  // When the silence that the watchdog counts began: the last key event, or a later check
  // that found the hook intact.
  std::optional<Instant> silence_since() const;
  bool hook_intact() const;

  std::shared_ptr<ActionChannel> actions_;
  std::shared_ptr<HotkeyConfig> config_;
  ListenerDeps deps_;
  std::shared_ptr<Generation> gen_;
  std::optional<Instant> intact_at_;  // the last check that found this generation's hook intact
  std::atomic<bool> stop_{false};
  // Moved by the end of a hook thread and by `stop`; shared with every generation, since an
  // old hook thread may end after the supervisor is gone.
  std::shared_ptr<util::Wakeup> wake_;
};

class HotkeyListener {
 public:
  HotkeyListener();
  // Starts the supervisor on a detached thread; returns at once.
  void start(std::shared_ptr<HotkeyConfig> config, ListenerDeps deps);
  std::optional<HotkeyAction> recv_action_for(std::chrono::nanoseconds timeout);
  const std::shared_ptr<ActionChannel>& channel() const { return actions_; }

 private:
  std::shared_ptr<ActionChannel> actions_;
};

}  // namespace quilnex::hotkey
