#include "app/run.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "analytics/analytics.h"
#include "audio/manager.h"
#include "auth/auth_manager.h"
#include "history/history.h"
#include "logging/logging.h"
#include "settings/settings.h"
#include "util/uuid.h"

namespace quilnex {
namespace {

constexpr std::string_view kTarget = "quilnex_lib";
constexpr const char* kAppVersion = "0.1.0";

}  // namespace

int run(int /*argc*/, char** /*argv*/) {
  // A reader of standard output that went away (quilnex | head -1) must not end the
  // program: writes to it then fail with EPIPE, which the log drops.
  ::signal(SIGPIPE, SIG_IGN);
  logging::init_logging();

  auto loaded = settings::load_settings();
  settings::Settings current;
  // An unreadable settings file that could not be moved aside must not be replaced.
  bool may_store_settings = true;
  if (loaded) {
    current = std::move(loaded).value();
  } else {
    logging::warn(kTarget, "Failed to load settings, using defaults: {}", loaded.error().to_string());
    may_store_settings = !loaded.error().file_left_in_place;
  }

  // The microphone is opened at start so that the first recording loses no word.
  std::optional<audio::capture::AudioManager> audio_manager;
  if (auto m = audio::capture::AudioManager::create(current.selected_microphone); m) {
    logging::info(kTarget, "Audio device prewarmed successfully");
    audio_manager.emplace(std::move(m).value());
  } else {
    logging::warn(kTarget, "Failed to prewarm audio device (will retry on first recording): {}", m.error().to_string());
  }

  auto history_db = history::open_history_db();
  if (!history_db) {
    std::string fatal = "Failed to open history database: " + history_db.error();
    logging::error(kTarget, "{}", fatal);
    logging::flush();
    std::fprintf(stderr, "%s\n", fatal.c_str());
    return 1;
  }

  auto auth_manager = auth::AuthManager::create();

  bool first_launch = false;
  if (!current.device_id) {
    current.device_id = util::uuid_v4();
    first_launch = true;
    logging::info(kTarget, "[Analytics] Generated new device_id: {}", current.device_id->substr(0, 8));
    if (!may_store_settings) {
      logging::warn(kTarget, "The new device id is not saved: the unreadable settings file is left as it is");
    } else if (auto stored = settings::store_settings(current); !stored) {
      logging::warn(kTarget, "Failed to save the new device id: {}", stored.error().to_string());
    }
  }
  analytics::init(analytics::api_host_from_environment(), analytics::api_key_from_environment(),
                  current.device_id.value_or(""), kAppVersion, analytics::locale_from_environment(),
                  current.analytics_enabled);
  util::json::Value opened = util::json::Value::object();
  opened.set("is_first_launch", first_launch);
  analytics::capture("app_opened", std::move(opened));

  logging::info(kTarget,
                "Start-up steps so far are done (logging, settings, audio, history, account, analytics); "
                "the desktop shell is not built yet");
  logging::flush();
  // Background threads (audio, analytics) must never meet static destructors.
  _exit(0);
}

}  // namespace quilnex
