#include "app/run.h"

#include <cstdio>

#include "history/history.h"
#include "logging/logging.h"
#include "settings/settings.h"
#include "util/uuid.h"

namespace quilnex {
namespace {

constexpr std::string_view kTarget = "quilnex_lib";

}  // namespace

int run(int /*argc*/, char** /*argv*/) {
  logging::init_logging();

  auto loaded = settings::load_settings();
  settings::Settings current;
  if (loaded) {
    current = std::move(loaded).value();
  } else {
    logging::warn(kTarget, "Failed to load settings, using defaults: {}", loaded.error().to_string());
  }
  if (!current.device_id) {
    current.device_id = util::uuid_v4();
    if (auto stored = settings::store_settings(current); !stored) {
      logging::warn(kTarget, "Failed to save the new device id: {}", stored.error().to_string());
    }
  }

  auto history_db = history::open_history_db();
  if (!history_db) {
    std::string fatal = "Failed to open history database: " + history_db.error();
    logging::error(kTarget, "{}", fatal);
    logging::flush();
    std::fprintf(stderr, "%s\n", fatal.c_str());
    return 1;
  }

  logging::info(kTarget, "Start-up steps so far are done (logging, settings, history); the desktop shell is not built yet");
  logging::flush();
  return 0;
}

}  // namespace quilnex
