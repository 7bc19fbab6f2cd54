// The settings page's two commands: read the whole settings record, and save it whole,
// which also updates the live hotkeys, the analytics switch, the island's place and the
// microphone.
#pragma once

#include <string>

#include "state/app_state.h"
#include "settings/settings.h"
#include "util/result.h"

namespace quilnex {

// A copy of the in-memory settings.
settings::Settings get_settings(AppState& state);

// Stores the page's settings and applies them. The fields that other parts of the program
// change behind the page's back (the hotword list, the device id and the finished
// onboardings) keep their in-memory values: the page's copy of them may be stale. Every
// step runs even when an earlier one failed; the first failure's text is answered.
util::Result<void, std::string> save_settings(const AppHandle& app, AppState& state, settings::Settings new_settings);

}  // namespace quilnex
