/*
 * Keeps the onboarding switches in AppState and the completion record in the settings. The
 * switches are separate atomics and locked values, changed one after another rather than as one
 * step. The record is read and written under the settings lock, keyed by the id of the user the
 * auth manager reports. The permission functions touch no state.
 */
#include "app/onboarding.h"

#include "auth/auth_manager.h"
#include "logging/logging.h"

namespace quilnex::app {
namespace {
constexpr std::string_view kTarget = logging::targets::kProgram;
}

void set_onboarding_active(AppState& state, bool active) {
  logging::info(kTarget, "[onboarding] set_onboarding_active = {}, current is_command_mode = {}", active,
                state.is_command_mode.load());
  state.onboarding_active.store(active);
  if (active) return;
  // exchange clears the flag and yields its former value, which the closing log line reports.
  const bool was_command_mode = state.is_command_mode.exchange(false);
  *state.command_target_text.lock() = std::nullopt;
  state.command_target_source.lock()->clear();
  state.onboarding_command_instruction.lock()->clear();
  state.hotkey_suppressed.store(false);
  logging::info(kTarget, "[onboarding] cleanup done: is_command_mode {} -> false, hotkey_suppressed -> false",
                was_command_mode);
}

void set_hotkey_suppressed(AppState& state, bool suppressed) {
  logging::info(kTarget, "[onboarding] set_hotkey_suppressed = {}", suppressed);
  state.hotkey_suppressed.store(suppressed);
}

void set_onboarding_command_instruction(AppState& state, const std::string& instruction) {
  std::string quoted;
  // Quoting as a JSON string escapes line breaks, so an instruction of several lines stays on one
  // log line.
  util::json::append_string(quoted, instruction);
  logging::info(kTarget, "[onboarding] set_onboarding_command_instruction = {}", quoted);
  *state.onboarding_command_instruction.lock() = instruction;
}

bool get_onboarding_completed(AppState& state) {
  auto settings = state.settings.lock();
  // Without an auth manager the program counts as signed out.
  std::optional<auth::UserInfo> user = state.auth_manager ? state.auth_manager->current_user() : std::nullopt;
  if (user) {
    auto it = settings->onboarding_completed_users.find(user->id);
    // A signed-in user with no entry counts as not completed, even if the legacy flag is true.
    return it != settings->onboarding_completed_users.end() && it->second;
  }
  return settings->onboarding_completed.value_or(false);
}

util::Result<void, std::string> set_onboarding_completed(AppState& state, bool completed, const StoreSettings& store) {
  auto settings = state.settings.lock();
  std::optional<auth::UserInfo> user = state.auth_manager ? state.auth_manager->current_user() : std::nullopt;
  if (user) settings->onboarding_completed_users[user->id] = completed;
  // If this store fails, a new entry stays in memory and get_onboarding_completed already reports
  // it.
  return store(*settings);
}

util::json::Value check_permissions() {
  util::json::Value v = util::json::Value::object();
  v.set("accessibility", true);
  v.set("is_macos", false);
  return v;
}

bool request_accessibility_permission() { return true; }

void open_accessibility_settings() {
  logging::debug(logging::targets::kPermissions, "No accessibility settings to open on this platform");
}

}  // namespace quilnex::app
