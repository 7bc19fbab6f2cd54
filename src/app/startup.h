// The program's start-up, in its order: the single-instance check first (a second launch
// hands its arguments over and ends before it touches the log, the microphone, the
// database or the settings), then logging, the desktop session (no X server: the program
// ends with a message naming DISPLAY), settings, the account, analytics, the shared state
// and finally the desktop shell. The microphone's prewarm and the history database's
// opening start once the shared state exists and run beside the shell's start; the shell
// waits for the database (its failure ends the program) before it shows anything.
//
// Every step is a function the caller supplies, so tests can watch the order with
// stand-ins; `real_startup_deps` gives the program's own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "audio/manager.h"
#include "history/history.h"
#include "platform/instance.h"
#include "settings/settings.h"
#include "util/json.h"
#include "util/result.h"

namespace quilnex::app {

// What start-up hands the shell.
struct Started {
  SharedState state;
  std::unique_ptr<platform::InstanceListener> listener;
  std::vector<std::string> args;
  // Waits for the history database's opening (at most the state's startup_wait); the error
  // is the fatal text the program ends with.
  std::function<util::Result<void, std::string>()> history_opened{};
};

struct StartupDeps {
  std::function<util::Result<platform::InstanceClaim, std::string>(const std::vector<std::string>& args)> claim_instance;
  std::function<void()> init_logging;
  // Whether the desktop session can serve the program: the error ends start-up.
  std::function<util::Result<void, std::string>()> check_desktop;
  std::function<util::Result<settings::Settings, settings::SettingsError>()> load_settings;
  std::function<util::Result<audio::capture::AudioManager, std::string>(const std::optional<std::string>& mic)> open_audio;
  std::function<util::Result<std::unique_ptr<history::HistoryDb>>()> open_history_db;
  std::function<std::shared_ptr<auth::AuthManager>()> create_auth;
  std::function<util::Result<void, std::string>(const settings::Settings&)> store_settings;
  std::function<std::string()> new_device_id;
  std::function<void(const std::string& device_id, bool enabled)> analytics_init;
  std::function<void(std::string_view event, util::json::Value properties)> analytics_capture;
  // Builds the windows, sets them up and runs the main loop; answers the exit code.
  std::function<int(Started)> run_shell;
  // Writes a fatal message where the user sees it.
  std::function<void(const std::string&)> report_fatal;
  // Writes a launch's warning where the user sees it (the launch has no log of its own).
  std::function<void(const std::string&)> report_warning;
  // Runs a job on a thread of its own (the prewarm, the database's opening).
  std::function<void(std::function<void()>)> spawn;
};

StartupDeps real_startup_deps();

// Runs start-up; answers the process's exit code.
int run_startup(const std::vector<std::string>& args, const StartupDeps& deps);

// Runs the job on a detached thread of its own; a thread that cannot be started is fatal
// ("failed to spawn thread").
void spawn_detached(std::function<void()> job);

// Logs the fatal text, flushes the log and hands the text to `report`; answers 1, the exit
// code.
int end_start_up(const std::string& fatal, const std::function<void(const std::string&)>& report);

}  // namespace quilnex::app
