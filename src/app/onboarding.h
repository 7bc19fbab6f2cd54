// The onboarding flow's switches and its per-user completion record, and the permission
// commands (nothing needs granting on this platform).
#pragma once

#include <string>

#include "state/app_state.h"
#include "app/island.h"
#include "util/json.h"
#include "util/result.h"

namespace quilnex::app {

// Switching off also leaves command mode and clears the target text, its source, the
// onboarding instruction and the hotkey suppression; a pending command result stays.
void set_onboarding_active(AppState& state, bool active);
void set_hotkey_suppressed(AppState& state, bool suppressed);
void set_onboarding_command_instruction(AppState& state, const std::string& instruction);
// The signed-in user's record, or the legacy flag when nobody is signed in.
bool get_onboarding_completed(AppState& state);
// Records it for the signed-in user (nothing without one) and stores the settings.
util::Result<void, std::string> set_onboarding_completed(AppState& state, bool completed, const StoreSettings& store);

// {"accessibility": true, "is_macos": false}
util::json::Value check_permissions();
bool request_accessibility_permission();
void open_accessibility_settings();

}  // namespace quilnex::app
