// The hotkey dispatcher: turns the key state machine's actions into recordings, command
// mode, island operations and events, on a thread of its own.
//
// `DispatchTarget` is everything the dispatcher calls of the application: the shared
// state's flags, the dictation pipeline, the island and the pages. The application
// implements it over AppState; tests use a recording fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hotkey/keys.h"
#include "hotkey/listener.h"
#include "settings/settings.h"
#include "util/json.h"

namespace quilnex::hotkey {

enum class SceneVerdict { Allowed, SilentBlock, Blocked };

// The input-scene check's outcome; `reason` only with Blocked.
struct SceneCheck {
  SceneVerdict verdict = SceneVerdict::Allowed;
  std::string reason;
};

// The settings the dispatcher reads.
struct DispatchSettings {
  settings::ActivationPolicy activation_policy = settings::ActivationPolicy::Smart;
  bool command_mode_enabled = true;
  settings::CommandActivationMode command_activation = settings::CommandActivationMode::DoubleTap;
};

class DispatchTarget {
 public:
  virtual ~DispatchTarget() = default;

  // The shared state's flags and command-mode fields.
  virtual bool is_recording() = 0;
  virtual bool is_processing() = 0;
  virtual bool is_command_mode() = 0;
  virtual void set_command_mode(bool on) = 0;
  virtual bool onboarding_active() = 0;
  virtual bool hotkey_suppressed() = 0;
  virtual void clear_pending_command_result() = 0;
  virtual void set_command_target(std::optional<std::string> text, std::string source) = 0;
  virtual DispatchSettings settings() = 0;

  // The pipeline.
  // Saves the foreground window and cursor as the paste target and makes the foreground
  // window the one the focus context describes.
  virtual void save_foreground_window() = 0;
  virtual SceneCheck check_input_scene(settings::ActivationPolicy policy) = 0;
  // The focus context's detection; answers the focused element's selected text, if any.
  virtual std::optional<std::string> detect_selected_text() = 0;
  // The copy-keystroke fallback.
  virtual std::optional<std::string> capture_selected_text() = 0;
  // A recording start is on its way: the microphone's samples are kept from the trigger
  // press on (where the keyboard hook read it, when it began keeping them there; otherwise
  // from now on), so that the recording begins at the press, not after the checks and the
  // context detection. The next start takes them; `drop_held_samples` drops them.
  virtual void hold_samples() = 0;
  virtual void drop_held_samples() = 0;
  // Starts a recording; a failure of kind Busy says that one already runs.
  virtual util::Result<void> start_recording(bool show_ui) = 0;
  virtual void cancel_recording() = 0;
  // Stop and process to the end; the dispatcher calls these on a thread of their own.
  virtual void stop_recording() = 0;
  virtual void stop_command_recording() = 0;

  // The island and the pages.
  virtual void show_island() = 0;
  virtual void hide_island() = 0;
  virtual void hide_island_delayed(std::chrono::milliseconds delay) = 0;
  // `payload` null for events without one; a failed emission is the target's to ignore.
  virtual void emit(std::string_view event, const util::json::Value& payload) = 0;

  // Native ids of the foreground window (none when there is none) and of our own two
  // windows, the island and the dashboard (those that exist).
  virtual std::optional<std::uint64_t> foreground_window() = 0;
  virtual std::vector<std::uint64_t> own_windows() = 0;
};

class Dispatcher {
 public:
  // `spawn` runs a stop on a thread of its own (a detached thread unless replaced).
  explicit Dispatcher(std::shared_ptr<DispatchTarget> target,
                      std::function<void(std::function<void()>)> spawn = {});

  // Handles one action to its end. A failure is logged; it never ends the caller's loop.
  void handle_hotkey_action(HotkeyAction action);

  // The foreground window is the island or the dashboard.
  bool is_self_focused();

 private:
  void handle(HotkeyAction action);
  void start_recording();
  void start_command_recording();
  void leave_command_mode();
  // The input-scene check of a start; false when the start must stop here.
  bool scene_allows(std::string_view what, bool command);

  std::shared_ptr<DispatchTarget> target_;
  std::function<void(std::function<void()>)> spawn_;
};

// The "command-mode-started" payload for a captured target text (none: nothing captured).
util::json::Value command_target_state(const std::optional<std::string>& target);

// The dispatch thread's body: starts the hotkey listener and handles its actions one at a
// time for as long as the process lives. `deps.pass_everything` should point at the
// `hotkey_suppressed` flag, so nothing is withheld while it is set.
[[noreturn]] void run_hotkey_loop(std::shared_ptr<DispatchTarget> target,
                                  std::shared_ptr<HotkeyConfig> config, ListenerDeps deps);

}  // namespace quilnex::hotkey
