#include "app/startup.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "analytics/analytics.h"
#include "app/log_files.h"
#include "auth/auth_manager.h"
#include "logging/logging.h"
#include "platform/desktop_shell.h"
#include "quilnex/version.h"
#include "util/utf.h"
#include "util/uuid.h"

namespace quilnex::app {
namespace {
constexpr std::string_view kTarget = logging::targets::kProgram;

// QUILNEX_SPEECH_SERVER_URL stands in for the built-in speech server for this run (scripts/start
// sets it to the local speech server it starts when the build names none); the settings
// keep the built-in address, so a later run without it is not left pointing at a server
// that has gone.
void take_speech_server_override(const settings::Settings& current) {
  const char* value = getenv("QUILNEX_SPEECH_SERVER_URL");
  if (value == nullptr || *value == '\0') return;
  if (!util::is_valid_utf8(value)) {
    logging::warn(kTarget, "QUILNEX_SPEECH_SERVER_URL is not valid UTF-8 and is not used");
    return;
  }
  settings::set_speech_server_override(std::string(value));
  // Addresses are logged without their query and fragment.
  auto shown = [](std::string_view url) { return url.substr(0, url.find_first_of("?#")); };
  if (current.quilnex_server_url == settings::builtin_server_url()) {
    logging::info(kTarget, "Speech server for this run: {} (QUILNEX_SPEECH_SERVER_URL, in place of the built-in {})",
                  shown(value), shown(settings::builtin_server_url()));
  } else {
    logging::info(kTarget, "QUILNEX_SPEECH_SERVER_URL ({}) is not used: the setting quilnex_server_url names {}",
                  shown(value), shown(current.quilnex_server_url));
  }
}
}  // namespace

int run_startup(const std::vector<std::string>& args, const StartupDeps& d) {
  // A reader of standard output that went away (quilnex | head -1) must not end the
  // program: writes to it then fail with EPIPE, which the log drops.
  ::signal(SIGPIPE, SIG_IGN);
  // Ctrl+Z (or a background read or write) in the terminal that started the program must
  // not stop it: a stopped program cannot answer for the keys it holds.
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(sig, SIG_IGN);
  // A second launch hands its arguments over before any other step.
  // A launch that cannot make sure it is the only instance never runs the program.
  auto claim = d.claim_instance(args);
  if (!claim) {
    d.report_fatal(claim.error());
    return 1;
  }
  if (claim->handed_over) {
    // The running instance was told, but the launch's arguments did not reach it.
    if (!claim->warning.empty()) {
      d.report_warning(claim->warning);
      return 1;
    }
    return 0;
  }
  std::unique_ptr<platform::InstanceListener> listener = std::move(claim->listener);

  d.init_logging();
  if (!claim->warning.empty()) logging::warn(kTarget, "{}", claim->warning);

  if (auto desktop = d.check_desktop(); !desktop) return end_start_up(desktop.error(), d.report_fatal);

  settings::Settings current;
  // An unreadable settings file that could not be moved aside must not be replaced.
  bool may_store_settings = true;
  if (auto loaded = d.load_settings(); loaded) {
    current = std::move(loaded).value();
  } else {
    logging::warn(kTarget, "Failed to load settings, using defaults: {}", loaded.error().to_string());
    may_store_settings = !loaded.error().file_left_in_place;
  }

  take_speech_server_override(current);

  auto auth_manager = d.create_auth();

  bool first_launch = false;
  if (!current.device_id) {
    current.device_id = d.new_device_id();
    first_launch = true;
    logging::info(kTarget, "[Analytics] Generated new device_id: {}", current.device_id->substr(0, 8));
    if (!may_store_settings) {
      logging::warn(kTarget, "The new device id is not saved: the unreadable settings file is left as it is");
    } else if (auto stored = d.store_settings(current); !stored) {
      logging::warn(kTarget, "Failed to save the new device id: {}", stored.error());
    }
  }
  d.analytics_init(current.device_id.value_or(""), current.analytics_enabled);
  util::json::Value opened = util::json::Value::object();
  opened.set("is_first_launch", first_launch);
  d.analytics_capture("app_opened", std::move(opened));

  const std::optional<std::string> microphone = current.selected_microphone;
  auto state = std::make_shared<AppState>(std::move(current), std::move(auth_manager), nullptr, std::nullopt);

  // The microphone's prewarm and the history database's opening run beside the desktop's
  // start; whoever needs either waits for it (AppState::lock_audio_manager, with_history).
  state->audio_prewarm.begin();
  state->history_opening.begin();
  d.spawn([state, open_audio = d.open_audio, microphone] {
    if (auto m = open_audio(microphone); m) {
      logging::info(kTarget, "Audio device prewarmed successfully");
      // A recording that gave up waiting may have made its own manager meanwhile.
      if (auto slot = state->audio_manager.lock(); !*slot) slot->emplace(std::move(m).value());
    } else {
      logging::warn(kTarget, "Failed to prewarm audio device (will retry on first recording): {}", m.error());
    }
    state->audio_prewarm.end();
  });
  auto history_error = std::make_shared<std::string>();
  d.spawn([state, open_history_db = d.open_history_db, history_error] {
    if (auto db = open_history_db(); db) {
      state->history_db = std::move(db).value();
    } else {
      *history_error = "Failed to open history database: " + db.error().text();
    }
    state->history_opening.end();
  });

  Started started{state, std::move(listener), args};
  started.history_opened = [state, history_error]() -> util::Result<void, std::string> {
    if (!state->history_opening.wait(state->hooks.startup_wait)) {
      return util::unexpected(fmt::format("Failed to open history database: still opening after {} ms",
                                          state->hooks.startup_wait.count()));
    }
    if (!state->history_db) return util::unexpected(*history_error);
    return {};
  };
  return d.run_shell(std::move(started));
}

void spawn_detached(std::function<void()> job) {
  try {
    std::thread(std::move(job)).detach();
  } catch (const std::system_error&) {
    util::fatal("failed to spawn thread");
  }
}

int end_start_up(const std::string& fatal, const std::function<void(const std::string&)>& report) {
  logging::error(kTarget, "{}", fatal);
  logging::flush();
  report(fatal);
  return 1;
}

StartupDeps real_startup_deps() {
  StartupDeps d;
  d.claim_instance = [](const std::vector<std::string>& args) -> util::Result<platform::InstanceClaim, std::string> {
    auto places = platform::instance_places();
    if (!places) return util::unexpected(places.error());
    return platform::claim_instance(*places, args);
  };
  d.init_logging = [] { app::init_logging(); };
  d.check_desktop = [] { return platform::check_desktop_session(); };
  d.load_settings = [] { return settings::load_settings(); };
  d.open_audio = [](const std::optional<std::string>& mic) -> util::Result<audio::capture::AudioManager, std::string> {
    auto m = audio::capture::AudioManager::create(mic);
    if (!m) return util::unexpected(m.error().to_string());
    return std::move(m).value();
  };
  d.open_history_db = [] { return history::open_history_db(); };
  d.create_auth = [] { return auth::AuthManager::create(); };
  d.store_settings = [](const settings::Settings& s) -> util::Result<void, std::string> {
    if (auto r = settings::store_settings(s); !r) return util::unexpected(r.error().to_string());
    return {};
  };
  d.new_device_id = [] { return util::uuid_v4(); };
  d.analytics_init = [](const std::string& id, bool enabled) {
    analytics::init(analytics::api_host_from_environment(), analytics::api_key_from_environment(), id,
                    generated::kAppVersion, analytics::locale_from_environment(), enabled);
  };
  d.analytics_capture = [](std::string_view e, util::json::Value p) { analytics::capture(e, std::move(p)); };
  d.report_fatal = [](const std::string& m) { std::fprintf(stderr, "%s\n", m.c_str()); };
  // A launch that hands over never opens the running instance's log: its line goes to its
  // own standard error, in the log's form.
  d.report_warning = [](const std::string& m) {
    std::fprintf(stderr, "%s\n",
                 logging::format_log_line(std::chrono::system_clock::now(), logging::Level::Warn, kTarget, m).c_str());
  };
  d.spawn = spawn_detached;
  return d;
}

}  // namespace quilnex::app
