/*
 * Carries the hotkey dispatcher's calls over to the shared state, the dictation pipeline, text
 * injection, context detection and the window system. Queries read the shared state afresh,
 * through a lock or an atomic load, and the lock guards last no longer than the call. Where the
 * two sides use different types, the methods convert them, turning "nothing there" values such as
 * window 0 or an empty selection into an empty optional.
 */
#include "app/dispatch_target.h"

#include "context/context.h"
#include "injection/injection.h"
#include "pipeline/pipeline.h"
#include "platform/window_system.h"

namespace quilnex::app {

bool AppDispatchTarget::is_recording() { return *state_->is_recording.lock(); }
bool AppDispatchTarget::is_processing() { return *state_->is_processing.lock(); }
bool AppDispatchTarget::is_command_mode() { return state_->is_command_mode.load(); }
// The two directions differ: switching on goes through the pipeline, while switching off clears
// just the flag and leaves the command target and any pending result as they are.
void AppDispatchTarget::set_command_mode(bool on) {
  if (on) {
    pipeline::enter_command_mode(*state_);
  } else {
    state_->is_command_mode.store(false);
  }
}
bool AppDispatchTarget::onboarding_active() { return state_->onboarding_active.load(); }
bool AppDispatchTarget::hotkey_suppressed() { return state_->hotkey_suppressed.load(); }
void AppDispatchTarget::clear_pending_command_result() { state_->pending_command_result.lock()->reset(); }

// Each guard ends with its own statement, so the two locks are never held together. Passing no
// text overwrites an earlier target with an empty optional.
void AppDispatchTarget::set_command_target(std::optional<std::string> text, std::string source) {
  *state_->command_target_text.lock() = std::move(text);
  *state_->command_target_source.lock() = std::move(source);
}

hotkey::DispatchSettings AppDispatchTarget::settings() {
  // One guard covers all three reads, so the returned values belong together.
  auto s = state_->settings.lock();
  return hotkey::DispatchSettings{s->activation_policy, s->command_mode_enabled, s->command_activation};
}

void AppDispatchTarget::save_foreground_window() {
  injection::save_foreground_window();
  // Must follow the save above, because it copies the window just recorded there; pasting and
  // context detection then refer to the same window.
  context::CONTEXT_TARGET_WINDOW.store(injection::saved_paste_target().window);
}

// Translates the context module's verdict into the dispatcher's own type. The reason text travels
// with Blocked alone; the other two verdicts carry an empty one.
hotkey::SceneCheck AppDispatchTarget::check_input_scene(settings::ActivationPolicy policy) {
  context::SceneCheck c = context::check_input_scene(policy);
  switch (c.kind) {
    case context::SceneCheck::Kind::Allowed: return {hotkey::SceneVerdict::Allowed, {}};
    case context::SceneCheck::Kind::SilentBlock: return {hotkey::SceneVerdict::SilentBlock, {}};
    case context::SceneCheck::Kind::Blocked: return {hotkey::SceneVerdict::Blocked, c.reason};
  }
  return {};
}

std::optional<std::string> AppDispatchTarget::detect_selected_text() {
  context::AppContext c = context::detect_context();
  // A missing snapshot and an empty selection give the same answer, so a caller that gets a value
  // can rely on it being non-empty.
  if (c.snapshot && !c.snapshot->selected_text.empty()) return c.snapshot->selected_text;
  return std::nullopt;
}

std::optional<std::string> AppDispatchTarget::capture_selected_text() { return injection::capture_selected_text(); }

void AppDispatchTarget::hold_samples() {
  auto audio = state_->lock_audio_manager();
  // The audio manager may not exist yet, in which case the call does nothing. The lock stays held
  // during the call, so the manager can't be swapped out meanwhile.
  if (*audio) (*audio)->hold_samples();
}

void AppDispatchTarget::drop_held_samples() {
  auto audio = state_->lock_audio_manager();
  if (*audio) (*audio)->drop_held_samples();
}

util::Result<void> AppDispatchTarget::start_recording(bool show_ui) {
  return pipeline::do_start_recording(app_, state_, show_ui);
}

void AppDispatchTarget::cancel_recording() { state_->cancel_recording(app_); }
void AppDispatchTarget::stop_recording() { pipeline::hotkey_stop_thread(app_, state_); }
void AppDispatchTarget::stop_command_recording() { pipeline::command_stop_thread(app_, state_); }
// The namespace is spelled out because the plain name would find this member function first and
// hide the free one.
void AppDispatchTarget::show_island() { quilnex::show_island(app_, *state_); }
void AppDispatchTarget::hide_island() { app_->hide_island(); }

void AppDispatchTarget::hide_island_delayed(std::chrono::milliseconds delay) {
  // The delay must not be negative: the cast to unsigned would turn -1 ms into 2^64 - 1.
  quilnex::hide_island_delayed(app_, *state_, static_cast<std::uint64_t>(delay.count()));
}

void AppDispatchTarget::emit(std::string_view event, const util::json::Value& payload) {
  app_->emit_event(event, payload);
}

std::optional<std::uint64_t> AppDispatchTarget::foreground_window() {
  platform::WindowId w = platform::windows()->foreground_window();
  if (w == 0) return std::nullopt;
  return w;
}

std::vector<std::uint64_t> AppDispatchTarget::own_windows() {
  std::vector<std::uint64_t> out;
  // A label without a native window is skipped, so the list holds from zero to two ids, the
  // island's first.
  for (std::string_view label : {kIslandLabel, kDashboardLabel}) {
    if (auto id = shell_->native_window(label)) out.push_back(*id);
  }
  return out;
}

}  // namespace quilnex::app
