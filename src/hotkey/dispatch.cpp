/*
 * Turns hotkey actions into calls on a DispatchTarget, which records, shows the island and emits
 * events. run_hotkey_loop receives actions one at a time and gives each to the Dispatcher, where
 * handle first drops it if hotkeys are suppressed. Both kinds of start hold the early samples,
 * refuse while processing, save the foreground window and check the scene before they record.
 * Stops run through spawn_, by default on a thread of their own, so the loop can go on to the next
 * action.
 */
#include "hotkey/dispatch.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "logging/logging.h"
#include "util/guarded.h"
#include "util/utf.h"

namespace quilnex::hotkey {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = logging::targets::kProgram;

// The detached thread outlives this call, so it owns `body`. The inner catch is needed because an
// exception that leaves a thread's function terminates the program. Failing to create the thread
// is fatal.
void spawn_detached(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        logging::error(kTarget, "[hotkey-dispatch] stop thread failed: {}", e.what());
      }
    }).detach();
  } catch (const std::system_error&) {
    util::fatal("failed to spawn thread");
  }
}

}  // namespace

// Builds the payload of command-mode-started. Only the preview is trimmed: a target of two spaces
// gives has_target_text true with an empty preview, while no target gives false and null.
util::json::Value command_target_state(const std::optional<std::string>& target) {
  util::json::Value o = util::json::Value::object();
  o.set("has_target_text", target.has_value());
  o.set("target_text_preview",
        target ? util::json::Value(std::string(util::trim_unicode_white_space(*target)))
               : util::json::Value(nullptr));
  o.set("target_source", target ? "selected_text" : "");
  return o;
}

// `spawn` replaces the way stops are run; an empty function selects spawn_detached.
Dispatcher::Dispatcher(std::shared_ptr<DispatchTarget> target,
                       std::function<void(std::function<void()>)> spawn)
    : target_(std::move(target)), spawn_(spawn ? std::move(spawn) : spawn_detached) {}

// Having no foreground window counts as not focused.
bool Dispatcher::is_self_focused() {
  const auto fg = target_->foreground_window();
  if (!fg) return false;
  const auto own = target_->own_windows();
  return std::find(own.begin(), own.end(), *fg) != own.end();
}

// The boundary for exceptions: a failing action is logged and run_hotkey_loop carries on with the
// next one.
void Dispatcher::handle_hotkey_action(HotkeyAction action) {
  try {
    handle(action);
  } catch (const std::exception& e) {
    logging::error(kTarget, "[hotkey-dispatch] {} failed: {}", to_string(action), e.what());
  } catch (...) {
    logging::error(kTarget, "[hotkey-dispatch] {} failed", to_string(action));
  }
}

// Clears the mode, the pending result and the target together, so none of them is left for the
// next recording.
void Dispatcher::leave_command_mode() {
  target_->set_command_mode(false);
  target_->clear_pending_command_result();
  target_->set_command_target(std::nullopt, "");
}

// Tells whether a start may go on. During onboarding both blocking verdicts are logged and
// overridden. Otherwise Blocked shows the island with the reason for 1.5 seconds, while
// SilentBlock leaves only a log line. `command` affects nothing but the log text.
bool Dispatcher::scene_allows(std::string_view what, bool command) {
  const DispatchSettings s = target_->settings();
  const bool onboarding = target_->onboarding_active();
  const SceneCheck check = target_->check_input_scene(s.activation_policy);
  switch (check.verdict) {
    case SceneVerdict::Allowed: return true;
    case SceneVerdict::Blocked:
      if (onboarding) {
        logging::info(kTarget, "Hotkey: {} Blocked bypassed (onboarding active): {}", what,
                      check.reason);
        return true;
      }
      if (command) {
        logging::info(kTarget, "Hotkey: {} blocked by activation policy: {}", what, check.reason);
      } else {
        logging::info(kTarget, "Hotkey: {} blocked by activation policy ({}): {}", what,
                      settings::log_name(s.activation_policy), check.reason);
      }
      target_->show_island();
      target_->emit("recording-blocked", util::json::Value(check.reason));
      target_->hide_island_delayed(1500ms);
      return false;
    case SceneVerdict::SilentBlock:
      if (onboarding) {
        logging::info(kTarget, "Hotkey: {} SilentBlock bypassed (onboarding active)", what);
        return true;
      }
      logging::info(kTarget, "Hotkey: {} silently blocked (self-focused)", what);
      return false;
  }
  // Reached only by a verdict that is none of the cases above; it counts as a refusal.
  return false;
}

namespace {

// Keeps the samples from the trigger press on for the start that follows, and drops them
// unless the start took them.
class HeldStart {
 public:
  // Holding begins on construction, so the object has to be created before anything in a start
  // that can return.
  explicit HeldStart(DispatchTarget& target) : target_(target) { target_.hold_samples(); }
  ~HeldStart() {
    if (!started_) target_.drop_held_samples();
  }
  HeldStart(const HeldStart&) = delete;
  HeldStart& operator=(const HeldStart&) = delete;
  void started() { started_ = true; }

 private:
  DispatchTarget& target_;
  bool started_ = false;
};

}  // namespace

void Dispatcher::start_recording() {
  // Every return before held.started() drops the samples through the destructor, including a
  // refusal and a failed start.
  HeldStart held(*target_);
  if (target_->is_processing()) {
    logging::info(kTarget, "Hotkey: StartRecording blocked (still processing previous)");
    target_->show_island();
    target_->emit("still-processing", nullptr);
    return;
  }
  // Command mode can still be set from an earlier action; an ordinary recording must not begin
  // with it.
  if (target_->is_command_mode()) {
    logging::info(kTarget, "Hotkey: StartRecording clearing stale is_command_mode");
    leave_command_mode();
  }
  logging::info(kTarget, "Hotkey: StartRecording");
  // Done before scene_allows, which may show the island.
  target_->save_foreground_window();
  if (!scene_allows("StartRecording", false)) return;
  // Only logged; the recording goes on.
  if (is_self_focused()) {
    logging::info(kTarget, "Hotkey: recording with Quilnex self-focused (will inject into own window)");
  }
  const DispatchSettings s = target_->settings();
  // In double-tap mode the first tap may turn into a command, so the recording starts without its
  // UI. The RecordingConfirmed case in handle, or the Busy branch of start_command_recording,
  // shows the island later.
  bool show_ui = true;
  if (s.command_mode_enabled && s.command_activation == settings::CommandActivationMode::DoubleTap) {
    logging::info(kTarget, "Hotkey: StartRecording (double-tap mode: UI deferred)");
    show_ui = false;
  }
  if (auto started = target_->start_recording(show_ui); !started) {
    logging::error(kTarget, "Failed to start recording from hotkey: {}", started.error());
    target_->show_island();
    target_->emit("recording-error", util::json::Value(started.error().text()));
    target_->hide_island_delayed(3000ms);
    return;
  }
  held.started();
}

void Dispatcher::start_command_recording() {
  HeldStart held(*target_);
  logging::info(kTarget, "[hotkey-dispatch] >>> StartCommandRecording entry");
  if (target_->is_processing()) {
    logging::info(kTarget, "Hotkey: StartCommandRecording blocked (still processing previous)");
    target_->show_island();
    target_->emit("still-processing", nullptr);
    return;
  }
  logging::info(kTarget, "Hotkey: StartCommandRecording");
  target_->save_foreground_window();
  if (!scene_allows("StartCommandRecording", true)) return;
  // Set only once the scene allows the start, and before recording begins. A real failure below
  // takes it back; Busy leaves it on.
  target_->set_command_mode(true);

  // Detection is tried first and the Ctrl+C capture only when it finds nothing or an empty text.
  // The capture's result then replaces `text` entirely, so a capture without a result leaves no
  // target.
  std::optional<std::string> text = target_->detect_selected_text();
  // An empty selection is none.
  if (!text || text->empty()) {
    text = target_->capture_selected_text();
    if (text) {
      logging::info(kTarget, "Command mode: got selected text via Ctrl+C fallback ({} chars)",
                    util::utf8_char_count(*text));
    } else {
      logging::info(kTarget, "Command mode: no target text");
    }
  }
  if (text) {
    logging::info(kTarget, "Command mode: target = selected text ({} chars)",
                  util::utf8_char_count(*text));
    target_->set_command_target(text, "selected_text");
  } else {
    target_->set_command_target(std::nullopt, "");
  }
  // Emitted before recording starts, so it precedes the recording-started or recording-error sent
  // from here.
  target_->emit("command-mode-started", command_target_state(text));

  auto started = target_->start_recording(true);
  if (started) {
    held.started();
    return;
  }
  // Busy is no failure here: the first tap's recording is already running and carries on as the
  // command's. Its UI was deferred, so the island and the event come now. `held` is not marked as
  // started, so the samples held for this second start are dropped.
  if (started.error().is(util::ErrorKind::Busy)) {
    logging::info(kTarget, "Command recording: recording already active (double-tap upgrade)");
    target_->show_island();
    target_->emit("recording-started", nullptr);
    return;
  }
  logging::error(kTarget, "Failed to start command recording: {}", started.error());
  target_->set_command_mode(false);
  target_->show_island();
  target_->emit("recording-error", util::json::Value(started.error().text()));
  target_->hide_island_delayed(3000ms);
}

void Dispatcher::handle(HotkeyAction action) {
  {
    const bool recording = target_->is_recording();
    const bool processing = target_->is_processing();
    logging::info(kTarget,
                  "[hotkey-dispatch] event={}, is_command_mode={}, is_recording={}, "
                  "is_processing={}, hotkey_suppressed={}, onboarding_active={}",
                  to_string(action), target_->is_command_mode(), recording, processing,
                  target_->hotkey_suppressed(), target_->onboarding_active());
  }
  // Suppression applies to every action, stops and cancels included; it is checked before any of
  // them is looked at.
  if (target_->hotkey_suppressed()) {
    logging::debug(kTarget, "Hotkey: suppressed (hotkey_suppressed=true), ignoring {}",
                   to_string(action));
    // The hook may have begun keeping the audio of this start before the suppression.
    if (action == HotkeyAction::StartRecording || action == HotkeyAction::StartCommandRecording) {
      target_->drop_held_samples();
    }
    return;
  }
  switch (action) {
    case HotkeyAction::StartRecording: start_recording(); break;
    case HotkeyAction::RecordingConfirmed:
      // The recording may have failed to start or ended before its confirmation arrives; the
      // island must not appear then.
      if (target_->is_recording()) {
        logging::info(kTarget, "Hotkey: RecordingConfirmed (showing island)");
        target_->show_island();
        target_->emit("recording-started", nullptr);
      } else {
        logging::debug(kTarget, "Hotkey: RecordingConfirmed ignored (not recording)");
      }
      break;
    case HotkeyAction::StopRecording:
      if (target_->is_recording()) {
        logging::info(kTarget, "Hotkey: StopRecording");
        // The lambda holds its own shared_ptr, so the target stays alive until the stop has
        // finished, even if the Dispatcher is gone. The loop can meanwhile handle a later action.
        spawn_([t = target_] { t->stop_recording(); });
      } else {
        logging::debug(kTarget, "Hotkey: StopRecording ignored (not recording)");
      }
      break;
    case HotkeyAction::StopCommandRecording:
      if (target_->is_recording()) {
        logging::info(kTarget, "Hotkey: StopCommandRecording");
        spawn_([t = target_] { t->stop_command_recording(); });
      } else {
        logging::debug(kTarget, "Hotkey: StopCommandRecording ignored (not recording)");
      }
      break;
    case HotkeyAction::CancelRecording:
      logging::info(kTarget, "Hotkey: CancelRecording (discarding audio)");
      target_->cancel_recording();
      break;
    case HotkeyAction::LongRecordStarted:
      logging::info(kTarget, "Hotkey: LongRecordStarted");
      target_->emit("long-record-started", nullptr);
      break;
    case HotkeyAction::StartCommandRecording: start_command_recording(); break;
    case HotkeyAction::CancelCommandRecording:
      logging::info(kTarget, "Hotkey: CancelCommandRecording");
      target_->set_command_mode(false);
      target_->cancel_recording();
      target_->emit("command-mode-cancelled", nullptr);
      break;
    case HotkeyAction::EscapeCancel:
      logging::info(kTarget, "Hotkey: EscapeCancel (global ESC)");
      // Escape can arrive in any state, so recording and command mode are checked separately. With
      // neither active, it just hides the island.
      if (target_->is_recording()) target_->cancel_recording();
      if (target_->is_command_mode()) {
        leave_command_mode();
        target_->emit("command-mode-cancelled", nullptr);
      }
      target_->hide_island();
      break;
  }
}

// Never returns, so it needs a thread of its own. The listener is a local that lives as long as
// the loop, and actions are handled on the calling thread in the order received.
void run_hotkey_loop(std::shared_ptr<DispatchTarget> target, std::shared_ptr<HotkeyConfig> config,
                     ListenerDeps deps) {
  HotkeyListener listener;
  listener.start(std::move(config), std::move(deps));
  Dispatcher dispatcher(std::move(target));
  // An action is handled as soon as it arrives; with none queued the thread sleeps (the
  // bound only keeps the wait finite, nothing happens when it passes).
  for (;;) {
    if (auto action = listener.recv_action_for(1h)) dispatcher.handle_hotkey_action(*action);
  }
}

}  // namespace quilnex::hotkey
