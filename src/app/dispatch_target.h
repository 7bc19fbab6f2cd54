// What the hotkey dispatcher calls of the running application: the shared state's flags,
// the dictation pipeline, the island and the pages.
#pragma once

#include <memory>

#include "state/app_state.h"
#include "hotkey/dispatch.h"
#include "platform/shell.h"

namespace quilnex::app {

// Keeps no recording or mode state of its own, just handles to the objects that do. Two queries in
// a row can therefore give different answers if another thread changes the state between them.
class AppDispatchTarget final : public hotkey::DispatchTarget {
 public:
  // All three handles must be non-null, since the methods dereference them without a check.
  AppDispatchTarget(AppHandle app, SharedState state, std::shared_ptr<platform::Shell> shell)
      : app_(std::move(app)), state_(std::move(state)), shell_(std::move(shell)) {}

  bool is_recording() override;
  bool is_processing() override;
  bool is_command_mode() override;
  void set_command_mode(bool on) override;
  bool onboarding_active() override;
  bool hotkey_suppressed() override;
  void clear_pending_command_result() override;
  void set_command_target(std::optional<std::string> text, std::string source) override;
  hotkey::DispatchSettings settings() override;
  void save_foreground_window() override;
  hotkey::SceneCheck check_input_scene(settings::ActivationPolicy policy) override;
  // Reads the selection out of the detected application context, whereas capture_selected_text
  // below asks the injection module for it.
  std::optional<std::string> detect_selected_text() override;
  std::optional<std::string> capture_selected_text() override;
  void hold_samples() override;
  void drop_held_samples() override;
  util::Result<void> start_recording(bool show_ui) override;
  void cancel_recording() override;
  void stop_recording() override;
  void stop_command_recording() override;
  void show_island() override;
  void hide_island() override;
  void hide_island_delayed(std::chrono::milliseconds delay) override;
  void emit(std::string_view event, const util::json::Value& payload) override;
  std::optional<std::uint64_t> foreground_window() override;
  std::vector<std::uint64_t> own_windows() override;

 private:
  // The recording calls pass this handle and the state handle on to the pipeline, not references
  // to what they point to.
  AppHandle app_;
  SharedState state_;
  // Needed just by own_windows, to look up the native windows behind the page labels.
  std::shared_ptr<platform::Shell> shell_;
};

}  // namespace quilnex::app
