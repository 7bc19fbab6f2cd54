/*
 * Turns key presses, releases and clock ticks into recording actions and a verdict on whether the
 * event is withheld. `handle_key_event` first settles timers that have run out, then gives the key
 * one role, changes the state for a press or release, decides the withholding and finally
 * publishes the hook's values. `HotkeyCallback` feeds it from the keyboard hook and the poller,
 * which share one state behind one mutex; per-key instants kept there show when one source has
 * already reported what the other brings. Debounces and holds are differences between stored
 * instants and the `now` passed in.
 */
#include "hotkey/state_machine.h"

#include <algorithm>

#include "logging/logging.h"

namespace quilnex::hotkey {

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr std::string_view kTarget = logging::targets::kHotkey;

// Equal to kMinHold, so a recording is confirmed at the same age from which a release stops it
// instead of cancelling it. A shorter value here would confirm recordings that a quick release
// then cancels.
constexpr nanoseconds kDeferredConfirm = 150ms;
constexpr nanoseconds kDoubleTapWindow = 350ms;
// Counted from `last_trigger_change`, which moves at the start and at the end of a recording.
// After a recording released at 1000 ms, a press at 1250 ms is refused and one at 1300 ms
// accepted.
constexpr nanoseconds kTriggerDebounce = 300ms;
constexpr nanoseconds kMinHold = 150ms;
constexpr nanoseconds kCommandDebounce = 300ms;
constexpr nanoseconds kCommandMinHold = 250ms;

// For log text only: it truncates, so 249.9 ms prints as 249, while the hold checks compare full
// nanoseconds.
long long whole_ms(nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool active(HotkeyMode m) { return m != HotkeyMode::Idle; }

// Leaves the mode and the change instants alone; callers that end a recording set those
// themselves. R4 also uses it to end a command begun with the dedicated key.
void leave_double_tap_command(HotkeyState& s) {
  s.command_active = false;
  s.command_via_double_tap = false;
  s.toggle_armed = false;
}

// What the event's key is, in the order the tables try them.
enum class Role { Escape, Command, Trigger, LongRecord, Other };

}  // namespace

void HookGlobals::stamp_key_event(Instant now) {
  last_key_event_at_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

// The instant is stored as a raw tick count so that one atomic holds it; the smallest count stands
// for "no event yet" and reads back as nullopt.
std::optional<Instant> HookGlobals::last_key_event_at() const {
  const Instant::rep at = last_key_event_at_.load(std::memory_order_relaxed);
  if (at == kNoEvent) return std::nullopt;
  return Instant(Instant::duration(at));
}

HookGlobals& hook_globals() {
  static HookGlobals g;
  return g;
}

namespace win_hook {
// Zero marks an unused slot. A given command must map to at least one virtual key, since its first
// is taken unconditionally.
void set_hook_keys(HookGlobals& g, settings::TriggerKey trigger,
                   std::optional<settings::TriggerKey> command) {
  auto vks = trigger_key_vks(trigger);
  g.trigger_vk.store(vks.empty() ? 0 : vks[0], std::memory_order_relaxed);
  g.trigger_vk2.store(vks.size() > 1 ? vks[1] : 0, std::memory_order_relaxed);
  g.command_vk.store(command ? trigger_key_vks(*command).front() : 0, std::memory_order_relaxed);
}
}  // namespace win_hook

// Backdating puts both instants well past the 300 ms debounces, so the very first press is
// accepted.
HotkeyState HotkeyState::fresh(Instant now) {
  HotkeyState s;
  s.last_trigger_change = now - 10s;
  s.last_command_change = now - 10s;
  return s;
}

// Searches only the first `count` slots: the unused ones hold a default HotkeyAction that could
// otherwise pass for a real result.
bool StepResult::has(HotkeyAction a) const {
  return std::find(actions.begin(), actions.begin() + count, a) != actions.begin() + count;
}

// Two action slots are enough: the timer check adds at most one action and the press or release
// branch at most one more.
StepResult handle_key_event(const KeyEvent& ev, Instant now, const HotkeyConfigSnapshot& cfg,
                            HotkeyState& s, HookGlobals& g) {
  StepResult out;
  const auto trigger = trigger_key_codes(cfg.hotkey_trigger);
  const auto long_record = trigger_key_codes(cfg.long_record_key);
  const bool dedicated = cfg.dedicated_key_active();
  const auto command = dedicated ? trigger_key_codes(cfg.command_key) : std::vector<KeyCode>{};
  const bool double_tap = cfg.double_tap_active();
  const HotkeyMode entry_mode = s.mode;
  const std::string_view label = settings::label(cfg.hotkey_trigger);

  // Deferred confirmation and the end of the double-tap window, for every kind of event.
  if (s.deferred_show_pending && s.trigger_down && s.trigger_pressed_at &&
      now - *s.trigger_pressed_at >= kDeferredConfirm) {
    // Done before the event itself is handled: if no tick came in time and the trigger is released
    // after 200 ms, the result is RecordingConfirmed followed by StopRecording. Clearing the flag
    // keeps the confirmation to one per recording.
    s.deferred_show_pending = false;
    logging::info(kTarget, "Deferred show: trigger held >150ms, confirming recording");
    out.add(HotkeyAction::RecordingConfirmed);
  }
  // After a short tap released at 1000 ms, a press at 1350 ms finds the window gone and, being
  // past the 300 ms debounce, starts an ordinary recording.
  if (s.double_tap_window_start && now - *s.double_tap_window_start >= kDoubleTapWindow) {
    s.double_tap_window_start.reset();
  }

  // A tick keeps the role Other and skips both the press and the release branch. A key configured
  // as both trigger and command counts as the trigger.
  Role role = Role::Other;
  if (ev.kind != KeyEventKind::Tick) {
    const bool is_trigger = contains(trigger, ev.key);
    if (ev.kind == KeyEventKind::Press && ev.key.value == Key::Escape) {
      role = Role::Escape;
    } else if (dedicated && contains(command, ev.key) && !is_trigger) {
      role = Role::Command;
    } else if (is_trigger) {
      role = Role::Trigger;
    } else if (contains(long_record, ev.key)) {
      role = Role::LongRecord;
    }
  }

  if (ev.kind == KeyEventKind::Press) {
    if (role == Role::Escape) {  // P1
      if (active(s.mode) || s.command_active) {
        logging::info(kTarget, "ESC pressed: cancelling active recording/command state");
        if (s.command_active) leave_double_tap_command(s);
        // The trigger may still be held, so its next auto-repeat will look like a new press.
        // Moving `last_trigger_change` to now lets the debounce absorb a repeat that comes within
        // 300 ms, which also marks the key as down again.
        s.trigger_down = false;
        s.deferred_show_pending = false;
        s.mode = HotkeyMode::Idle;
        s.double_tap_window_start.reset();
        s.last_trigger_change = now;
      }
      // Sent even when nothing is active here. Escape has no case in the swallow switch, so its
      // press still reaches other applications.
      out.add(HotkeyAction::EscapeCancel);
    } else if (role == Role::Command) {
      if (!s.command_key_down) {  // P3 (P2: auto-repeat changes nothing)
        // Set even when the debounce or a running recording refuses the start, so holding the key
        // on cannot start a command later through auto-repeat.
        s.command_key_down = true;
        s.command_pressed_at = now;
        if (!s.command_active && s.mode == HotkeyMode::Idle &&
            now - s.last_command_change >= kCommandDebounce) {
          s.command_active = true;
          s.last_command_change = now;
          logging::info(kTarget, "Command key pressed: starting command recording");
          out.add(HotkeyAction::StartCommandRecording);
        }
      }
    } else if (role == Role::Trigger) {
      if (!s.trigger_down) {  // P5 (P4: auto-repeat changes nothing)
        // A debounced press counts as held too: its repeats cannot start a recording once the 300
        // ms have passed, and its release finds the mode Idle and sends nothing.
        s.trigger_down = true;
        s.trigger_pressed_at = now;
        s.trigger_released_at.reset();
        s.cancelled_by_other_key = false;
        if (s.mode == HotkeyMode::LongRecord) {
          logging::info(kTarget, "{} pressed during long-record: stopping", label);
          s.mode = HotkeyMode::Idle;
          s.last_trigger_change = now;
          if (s.command_via_double_tap) leave_double_tap_command(s);
          out.add(HotkeyAction::StopRecording);
        } else if (s.mode == HotkeyMode::PressToTalk) {
          // The trigger is up in this mode only after the second tap of a double tap was released
          // (R3), so this press ends that hands-free command recording.
          if (s.command_active && s.command_via_double_tap) {
            leave_double_tap_command(s);
            s.mode = HotkeyMode::Idle;
            s.last_trigger_change = now;
            s.last_command_change = now;
            logging::info(kTarget, "{} pressed: stopping command recording (toggle)", label);
            out.add(HotkeyAction::StopCommandRecording);
          }
        } else if (double_tap && s.double_tap_window_start &&
                   now - *s.double_tap_window_start < kDoubleTapWindow) {
          // Tested before the debounce because the first tap's release restarted that too: a
          // second press 200 ms after it would otherwise be refused as under 300 ms.
          s.double_tap_window_start.reset();
          s.command_active = true;
          s.command_via_double_tap = true;
          s.toggle_armed = false;
          s.deferred_show_pending = false;
          s.last_command_change = now;
          s.last_trigger_change = now;
          s.mode = HotkeyMode::PressToTalk;
          logging::info(kTarget, "{} double-tap: entering command mode", label);
          out.add(HotkeyAction::StartCommandRecording);
        } else if (now - s.last_trigger_change < kTriggerDebounce) {
          logging::debug(kTarget, "Trigger press debounced");
        } else {
          s.mode = HotkeyMode::PressToTalk;
          s.last_trigger_change = now;
          if (double_tap) {
            // The recording starts at once either way; only its confirmation waits, so a tap that
            // turns out to be half of a double tap is never confirmed.
            s.deferred_show_pending = true;
            logging::info(kTarget, "{} pressed: starting recording (deferred show)", label);
          } else {
            logging::info(kTarget, "{} pressed: starting recording (press-to-talk)", label);
          }
          out.add(HotkeyAction::StartRecording);
        }
      }
    } else if (role == Role::LongRecord && s.trigger_down && s.mode == HotkeyMode::PressToTalk &&
               !s.cancelled_by_other_key) {  // P6
      logging::info(kTarget, "{}+{}: upgrading to long-record mode", label,
                    settings::label(cfg.long_record_key));
      // A pending confirmation stays pending: it comes with the first event once the trigger has
      // been held for 150 ms, or at the trigger's release (R8).
      s.mode = HotkeyMode::LongRecord;
      out.add(HotkeyAction::LongRecordStarted);
    } else if (s.command_key_down && s.command_active) {  // P8
      // `command_key_down` stays set, so repeats of the held key start nothing and its release
      // finds no active command to stop.
      s.command_active = false;
      s.last_command_change = now;
      logging::info(kTarget, "Command key + other key: cancelling command recording");
      out.add(HotkeyAction::CancelCommandRecording);
    } else if (role != Role::LongRecord && s.trigger_down &&
               s.mode == HotkeyMode::PressToTalk) {  // P9
      // Reached only while the trigger is held, so typing during a hands-free command or long
      // recording cancels nothing. A key with the role Other is not withheld and still reaches the
      // application.
      s.cancelled_by_other_key = true;
      s.mode = HotkeyMode::Idle;
      s.last_trigger_change = now;
      s.double_tap_window_start.reset();
      if (s.deferred_show_pending) {
        s.deferred_show_pending = false;
        logging::info(kTarget, "{}+{}: cancelling deferred recording", label, to_string(ev.key));
      } else {
        logging::info(kTarget, "{}+{}: cancelling recording", label, to_string(ev.key));
      }
      if (s.command_via_double_tap) leave_double_tap_command(s);
      out.add(HotkeyAction::CancelRecording);
    }
  } else if (ev.kind == KeyEventKind::Release) {
    if (role == Role::Command) {
      if (s.command_key_down) {  // R1 (R2: nothing)
        const nanoseconds held = s.command_pressed_at ? now - *s.command_pressed_at : nanoseconds{};
        s.command_key_down = false;
        s.command_pressed_at.reset();
        if (s.command_active) {
          s.command_active = false;
          // A hold of 250 ms stops the recording and one of 249 ms cancels it. A missing press
          // instant counts as a hold of zero.
          if (held >= kCommandMinHold) {
            logging::info(kTarget, "Command key released after {}ms: stopping command recording",
                          whole_ms(held));
            out.add(HotkeyAction::StopCommandRecording);
          } else {
            logging::info(kTarget, "Command key released after {}ms (too short): cancelling",
                          whole_ms(held));
            out.add(HotkeyAction::CancelCommandRecording);
          }
          s.last_command_change = now;
        }
      }
    } else if (role == Role::Trigger && s.trigger_down) {
      const nanoseconds held = s.trigger_pressed_at ? now - *s.trigger_pressed_at : nanoseconds{};
      const long long ms = whole_ms(held);
      if (s.mode == HotkeyMode::PressToTalk && s.command_active && s.command_via_double_tap) {
        s.toggle_armed = true;  // R3
        logging::info(kTarget,
                      "{} released after {}ms in command mode (toggle armed, recording continues)",
                      label, ms);
      } else if (s.mode == HotkeyMode::PressToTalk && s.command_active) {  // R4
        // Reached when the trigger was pressed while a dedicated-key command was already active.
        // This one release ends both, and the command key's own later release then sends no
        // action.
        leave_double_tap_command(s);
        s.mode = HotkeyMode::Idle;
        s.last_trigger_change = now;
        s.last_command_change = now;
        if (held >= kMinHold) {
          logging::info(kTarget, "{} released after {}ms: stopping command recording", label, ms);
          out.add(HotkeyAction::StopCommandRecording);
        } else {
          logging::info(kTarget, "{} released after {}ms in command mode (too short): cancelling",
                        label, ms);
          out.add(HotkeyAction::CancelCommandRecording);
        }
      } else if (s.mode == HotkeyMode::PressToTalk && held >= kMinHold) {  // R5
        logging::info(kTarget, "{} released after {}ms: stopping press-to-talk", label, ms);
        s.mode = HotkeyMode::Idle;
        s.last_trigger_change = now;
        s.double_tap_window_start.reset();
        s.deferred_show_pending = false;
        out.add(HotkeyAction::StopRecording);
      } else if (s.mode == HotkeyMode::PressToTalk && !double_tap) {  // R6
        logging::info(kTarget, "{} released after {}ms (too short): cancelling", label, ms);
        s.mode = HotkeyMode::Idle;
        s.last_trigger_change = now;
        out.add(HotkeyAction::CancelRecording);
      } else if (s.mode == HotkeyMode::PressToTalk) {  // R7
        // The window opens at the release, not the press. The tap's recording is cancelled now,
        // and a second press within the window starts a command recording instead.
        s.double_tap_window_start = now;
        if (s.deferred_show_pending) {
          s.deferred_show_pending = false;
          logging::info(kTarget,
                        "{} released after {}ms (short, deferred): silent cancel, awaiting double-tap",
                        label, ms);
        } else {
          logging::info(kTarget, "{} released after {}ms (short): cancel, awaiting double-tap",
                        label, ms);
        }
        s.mode = HotkeyMode::Idle;
        s.last_trigger_change = now;
        out.add(HotkeyAction::CancelRecording);
      } else if (s.mode == HotkeyMode::LongRecord) {  // R8
        logging::debug(kTarget, "{} released during long-record: no action", label);
        if (s.deferred_show_pending) {
          // Both keys let go before the hold confirmed the recording: it goes on hands-free,
          // so it is shown now rather than never.
          s.deferred_show_pending = false;
          logging::info(kTarget, "Deferred show: long recording continues, confirming recording");
          out.add(HotkeyAction::RecordingConfirmed);
        }
      }
      // Runs for a release in any mode, including one whose press was debounced or whose recording
      // another key cancelled, so the next press is seen as new.
      s.trigger_down = false;
      s.cancelled_by_other_key = false;
      s.trigger_pressed_at.reset();
      s.trigger_released_at = now;
    }
  }

  // A command mode entered by a double tap never outlives its recording.
  if (s.mode == HotkeyMode::Idle && s.command_via_double_tap) leave_double_tap_command(s);

  // Swallow result.
  const bool any = out.count > 0;
  // With two trigger keys held, both presses withheld, `trigger_swallowed` is 3. Releasing the
  // first key ends the hold and leaves the second key's bit, so that key's release is withheld as
  // well.
  std::uint8_t trigger_bit = 1;
  if (role == Role::Trigger && trigger.size() > 1 && trigger[1] == ev.key) trigger_bit = 2;
  if (ev.kind == KeyEventKind::Press) {
    switch (role) {
      case Role::Command:
        if (out.has(HotkeyAction::StartCommandRecording)) {
          out.swallow = true;
          s.command_key_swallowed = true;
        } else {
          out.swallow = s.command_active;
          s.command_key_swallowed = s.command_active;
        }
        break;
      case Role::Trigger:
        // Repeats rewrite the bit too, so the release follows the key's latest press. A debounced
        // press leaves the mode Idle and passes through.
        out.swallow = any || active(s.mode);
        if (out.swallow) {
          s.trigger_swallowed |= trigger_bit;
        } else {
          s.trigger_swallowed &= static_cast<std::uint8_t>(~trigger_bit);
        }
        break;
      case Role::LongRecord:
        // With the trigger held, repeats after the upgrade are withheld because a recording was
        // already running on entry. With the trigger up, the key passes through unless it caused
        // an action, so it stays usable during a hands-free recording.
        out.swallow = s.trigger_down ? (any || active(entry_mode)) : any;
        s.long_record_swallowed = out.swallow;
        break;
      default: break;
    }
  } else if (ev.kind == KeyEventKind::Release) {
    switch (role) {
      case Role::Command:
        // The stored flag covers a command that Escape or another key ended during the hold: the
        // press was withheld, so the release must be too, though it sends no action.
        out.swallow = s.command_key_swallowed || out.has(HotkeyAction::StopCommandRecording) ||
                      out.has(HotkeyAction::CancelCommandRecording);
        s.command_key_swallowed = false;
        break;
      case Role::Trigger:
        out.swallow = any || (s.trigger_swallowed & trigger_bit) != 0;
        s.trigger_swallowed &= static_cast<std::uint8_t>(~trigger_bit);
        break;
      case Role::LongRecord:
        out.swallow = (s.trigger_down && active(s.mode)) || s.long_record_swallowed;
        s.long_record_swallowed = false;
        break;
      default: break;
    }
  }

  // Publish for the hook procedure and the poller.
  g.mode.store(static_cast<std::uint8_t>(s.mode), std::memory_order_relaxed);
  // Published again after each event, ticks included, so a changed key setting reaches the hook's
  // values with the next event handled.
  win_hook::set_hook_keys(g, cfg.hotkey_trigger,
                          dedicated ? std::optional(cfg.command_key) : std::nullopt);
  g.command_active.store(s.command_active, std::memory_order_relaxed);
  g.deferred_show.store(s.deferred_show_pending, std::memory_order_relaxed);
  return out;
}

HotkeyCallback::HotkeyCallback(std::shared_ptr<ActionChannel> actions,
                               std::shared_ptr<SharedHotkeyState> state,
                               std::shared_ptr<HotkeyConfig> config, HookGlobals& globals,
                               const util::Clock& clock, PressHold press_hold)
    : actions_(std::move(actions)),
      state_(std::move(state)),
      config_(std::move(config)),
      globals_(&globals),
      clock_(&clock),
      press_hold_(std::move(press_hold)) {}

// The caller must hold `state_->mu`; the configuration lock is taken second. Reading the clock
// under both keeps `now` from running backwards between events, and sending under them keeps the
// two sources' actions in the order of their state changes.
bool HotkeyCallback::run_locked(const KeyEvent& event) {
  ConfigEventLock cfg(*config_);
  const Instant now = clock_->steady_now();
  StepResult r = handle_key_event(event, now, cfg.values(), state_->state, *globals_);
  // The recording keeps the microphone's audio from the press on, however long the
  // dispatcher takes to get to the start.
  if (press_hold_ && (r.has(HotkeyAction::StartRecording) || r.has(HotkeyAction::StartCommandRecording))) {
    // Called with the state's mutex held, which is not recursive, so the callback must not call
    // back into this object.
    press_hold_(now);
  }
  for (std::uint8_t i = 0; i < r.count; ++i) (void)actions_->send(r.actions[i]);
  return r.swallow;
}

// Skips the per-key bookkeeping of the two source-specific entry points, so it neither detects nor
// records duplicates.
bool HotkeyCallback::call(const KeyEvent& event) {
  std::lock_guard l(state_->mu);
  return run_locked(event);
}

// Ticks and codes of 256 and above have no slot in the per-key tables and go straight to the state
// machine.
bool HotkeyCallback::call_from_hook(const KeyEvent& event) {
  std::lock_guard l(state_->mu);
  const std::uint32_t vk = event.key.raw;
  if (event.kind == KeyEventKind::Tick || vk >= state_->hook_transition_at.size()) return run_locked(event);
  const std::size_t dir = event.kind == KeyEventKind::Press ? 1 : 0;
  const auto& polled = state_->poller_delivered_at[vk][dir];
  auto& hooked = state_->hook_transition_at[vk];
  // If the hook last reported the key at 100 ms and the poller delivered its press at 200 ms, a
  // hook press at 210 ms is stale. This must be worked out before `hooked` is overwritten.
  const bool stale = polled && (!hooked || *polled > *hooked);
  // Moved even for a stale event, so one poller delivery absorbs a single hook event; the next
  // repeat runs the state machine again.
  hooked = clock_->steady_now();
  if (stale) return state_->answered[vk][dir];
  const bool swallow = run_locked(event);
  state_->answered[vk][dir] = swallow;
  return swallow;
}

bool HotkeyCallback::call_from_poller(const KeyEvent& event, Instant since,
                                      const std::vector<std::uint32_t>& vks) {
  std::lock_guard l(state_->mu);
  for (std::uint32_t vk : vks) {
    if (vk < state_->hook_transition_at.size()) {
      const auto& at = state_->hook_transition_at[vk];
      // With a previous sample at 1000 ms, a hook event at 1010 ms drops this transition, while
      // one at 990 ms lets it through. One matching key is enough to drop it.
      if (at && *at >= since) return false;
    }
  }
  const bool swallow = run_locked(event);
  const std::size_t dir = event.kind == KeyEventKind::Press ? 1 : 0;
  for (std::uint32_t vk : vks) {
    if (vk < state_->poller_delivered_at.size()) {
      // Each listed key is marked, since the late hook event may come from either key of a two-key
      // trigger and needs this answer to be withheld consistently.
      state_->poller_delivered_at[vk][dir] = clock_->steady_now();
      state_->answered[vk][dir] = swallow;
    }
  }
  return swallow;
}

}  // namespace quilnex::hotkey
