// The key state machine: press-to-talk on the trigger key, long recording, command mode by
// a double tap or a dedicated key, Esc, the debounces and minimum holds.
//
// `handle_key_event` is a pure step over the state, the configuration of the moment and
// the hook values it publishes; `HotkeyCallback` runs it under the state's lock with the
// clock's reading and sends its actions.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "hotkey/action_channel.h"
#include "hotkey/config.h"
#include "hotkey/keys.h"
#include "util/clock.h"

namespace quilnex::hotkey {

using Instant = std::chrono::steady_clock::time_point;

// Values the state machine publishes after every event and the keyboard hook reads
// without locks, plus the hook's own liveness stamp. One instance per process
// (`hook_globals`); tests make their own.
struct HookGlobals {
  std::atomic<std::uint8_t> mode{0};  // HotkeyMode after the last event
  std::atomic<bool> command_active{false};
  std::atomic<bool> deferred_show{false};
  std::atomic<std::uint32_t> trigger_vk{0};
  std::atomic<std::uint32_t> trigger_vk2{0};
  std::atomic<std::uint32_t> command_vk{0};

  // The hook stamps every event without a lock; the watchdog reads the stamp.
  void stamp_key_event(Instant now);
  std::optional<Instant> last_key_event_at() const;

 private:
  static constexpr Instant::rep kNoEvent = Instant::duration::min().count();
  std::atomic<Instant::rep> last_key_event_at_{kNoEvent};
};

HookGlobals& hook_globals();

namespace win_hook {
// Publishes the virtual keys of the trigger (first and second) and of the dedicated
// command key (0 when none).
void set_hook_keys(HookGlobals& g, settings::TriggerKey trigger,
                   std::optional<settings::TriggerKey> command);
}  // namespace win_hook

struct HotkeyState {
  Instant last_trigger_change;
  Instant last_command_change;
  std::optional<Instant> trigger_pressed_at;
  std::optional<Instant> trigger_released_at;
  std::optional<Instant> command_pressed_at;
  std::optional<Instant> double_tap_window_start;
  bool trigger_down = false;
  bool cancelled_by_other_key = false;
  // Per key of the trigger list (AltAny has two): its last press was withheld, so its
  // release is too.
  std::uint8_t trigger_swallowed = 0;
  bool command_key_down = false;
  bool command_key_swallowed = false;
  // The long-record key's last press was withheld, so its release is too.
  bool long_record_swallowed = false;
  bool command_active = false;
  bool command_via_double_tap = false;
  bool toggle_armed = false;
  bool deferred_show_pending = false;
  HotkeyMode mode = HotkeyMode::Idle;

  // The start values: both change instants 10 s before `now`.
  static HotkeyState fresh(Instant now);
};

struct StepResult {
  bool swallow = false;
  std::array<HotkeyAction, 2> actions{};
  std::uint8_t count = 0;

  void add(HotkeyAction a) {
    if (count < actions.size()) actions[count++] = a;
  }
  bool has(HotkeyAction a) const;
  std::vector<HotkeyAction> list() const { return {actions.begin(), actions.begin() + count}; }
};

// One event. Updates `state`, publishes into `globals` and answers the swallow result and
// the actions to send, in order.
StepResult handle_key_event(const KeyEvent& event, Instant now, const HotkeyConfigSnapshot& config,
                            HotkeyState& state, HookGlobals& globals);

// One generation's state, shared by the hook and the poller, behind one lock.
struct SharedHotkeyState {
  explicit SharedHotkeyState(Instant now) : state(HotkeyState::fresh(now)) {}
  std::mutex mu;
  HotkeyState state;
  // Per virtual key: when the hook last delivered an event of it, when the poller last
  // delivered a press [1] and a release [0] of it, and what the state machine answered to
  // the last press and release delivered, so the two sources never tell it one key's
  // transitions out of order.
  std::array<std::optional<Instant>, 256> hook_transition_at{};
  std::array<std::array<std::optional<Instant>, 2>, 256> poller_delivered_at{};
  std::array<std::array<bool, 2>, 256> answered{};
};

// Told of each press that starts a recording, on the thread that read it (the keyboard
// hook's or the poller's) before the start is sent to the dispatcher, with the instant the
// state machine took the press in: it must be quick.
using PressHold = std::function<void(Instant pressed_at)>;

// Runs the state machine on one generation's values and sends its actions.
class HotkeyCallback {
 public:
  HotkeyCallback(std::shared_ptr<ActionChannel> actions, std::shared_ptr<SharedHotkeyState> state,
                 std::shared_ptr<HotkeyConfig> config, HookGlobals& globals,
                 const util::Clock& clock, PressHold press_hold = {});

  // Answers true when the event must not reach other applications.
  bool call(const KeyEvent& event);
  // An event from the keyboard hook. One the poller has already delivered since the
  // hook's previous event of that key (the hook lagging behind) is not delivered again:
  // it gets the answer the state machine gave then.
  bool call_from_hook(const KeyEvent& event);
  // A key poller's transition of the key `vks`, seen between the poller's previous sample
  // of it (`since`) and now: dropped when the hook delivered an event of one of these keys
  // at or after `since`, since the hook's news of the key is then as new as the poller's.
  bool call_from_poller(const KeyEvent& event, Instant since, const std::vector<std::uint32_t>& vks);

  const std::shared_ptr<SharedHotkeyState>& state() const { return state_; }

 private:
  bool run_locked(const KeyEvent& event);

  std::shared_ptr<ActionChannel> actions_;
  std::shared_ptr<SharedHotkeyState> state_;
  std::shared_ptr<HotkeyConfig> config_;
  HookGlobals* globals_;
  const util::Clock* clock_;
  PressHold press_hold_;
};

}  // namespace quilnex::hotkey
