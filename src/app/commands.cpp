#include "app/commands.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <thread>

#include "analytics/analytics.h"
#include "app/onboarding.h"
#include "app/settings_commands.h"
#include "app/shell_ui.h"
#include "app/url_opener.h"
#include "audio/capture.h"
#include "audio/visualizer.h"
#include "auth/account_host.h"
#include "auth/auth_manager.h"
#include "auth/flows.h"
#include "history/history.h"
#include "logging/logging.h"
#include "pipeline/pipeline.h"
#include "settings/hotword_ops.h"
#include "templates/templates.h"
#include "util/channel.h"
#include "util/json_read.h"

namespace quilnex::app {
namespace {

namespace json = util::json;
using M = CommandMode;
using T = ArgType;

constexpr std::string_view kTarget = "quilnex_lib";

const std::vector<CommandSpec>& table() {
  static const std::vector<CommandSpec> specs = {
      {"get_settings", M::Sync, {}},
      {"save_settings", M::Sync, {{"newSettings", T::Settings}}},
      {"get_island_layout", M::Sync, {}},
      {"save_island_layout", M::Sync, {{"islandLayout", T::IslandLayout}}},
      {"reset_island_layout", M::Sync, {}},
      {"capture_island_layout_from_window", M::Sync, {}},
      {"get_hotwords", M::Sync, {}},
      {"add_hotword", M::Sync, {{"term", T::String}, {"category", T::HotwordCategory}, {"scenes", T::HotwordScenes, false}}},
      {"update_hotword", M::Sync, {{"hotword", T::Hotword}}},
      {"delete_hotword", M::Sync, {{"id", T::String}}},
      {"sync_hotwords", M::Async, {}},
      {"get_onboarding_completed", M::Sync, {}},
      {"set_onboarding_completed", M::Sync, {{"completed", T::Bool}}},
      {"set_onboarding_active", M::Sync, {{"active", T::Bool}}},
      {"set_hotkey_suppressed", M::Sync, {{"suppressed", T::Bool}}},
      {"set_onboarding_command_instruction", M::Sync, {{"instruction", T::String}}},
      {"check_permissions", M::Sync, {}},
      {"request_accessibility_permission", M::Sync, {}},
      {"open_accessibility_settings", M::Sync, {}},
      {"start_recording", M::Sync, {}},
      {"stop_recording", M::Async, {}},
      {"get_recording_status", M::Sync, {}},
      {"get_app_context", M::Sync, {}},
      {"cancel_all", M::Sync, {}},
      {"command_accept", M::Async, {}},
      {"command_discard", M::Sync, {}},
      {"command_get_state", M::Sync, {}},
      {"get_audio_rms", M::Sync, {}},
      {"list_audio_devices", M::Sync, {}},
      {"show_dashboard", M::Sync, {}},
      {"hide_dashboard", M::Sync, {}},
      {"get_templates", M::Sync, {}},
      {"update_template", M::Sync, {{"id", T::String}, {"prompt", T::String}}},
      {"reset_template", M::Sync, {{"id", T::String}}},
      {"preview_full_prompt", M::Sync, {{"category", T::String}}},
      {"get_history", M::Sync, {{"search", T::String, false}, {"limit", T::Int, false}, {"offset", T::Int, false}}},
      {"delete_history_entry", M::Sync, {{"id", T::Int}}},
      {"clear_history", M::Sync, {}},
      {"get_stats_summary", M::Sync, {}},
      {"auth_is_logged_in", M::Sync, {}},
      {"auth_get_current_user", M::Sync, {}},
      {"auth_account_state", M::Sync, {}},
      {"auth_start_login", M::Async, {{"provider", T::String}}},
      {"auth_login_google", M::Async, {}},
      {"auth_login_email", M::Async, {}},
      {"auth_login_password", M::Async, {{"email", T::String}, {"password", T::String}}},
      {"auth_sign_up", M::Async, {{"email", T::String}, {"password", T::String}}},
      {"auth_sign_in_anonymous", M::Async, {}},
      {"auth_logout", M::Async, {}},
      {"get_access_token", M::Async, {}},
      {"track_analytics_event", M::Sync, {{"event", T::String}, {"properties", T::Any}}},
      {"get_log_path", M::Sync, {}},
      {"open_log_dir", M::Sync, {}},
  };
  return specs;
}

// Throws json::ReadError when `v` is not of the form.
void check_type(ArgType type, const json::Value& v) {
  switch (type) {
    case T::String: (void)json::read_string(v); break;
    case T::Bool: (void)json::read_bool(v); break;
    case T::Int: (void)json::read_i64(v); break;
    case T::Any: break;
    case T::Settings: (void)settings::settings_from_json(v); break;
    case T::IslandLayout: (void)settings::island_layout_from_json(v); break;
    case T::Hotword: (void)settings::hotword_from_json(v); break;
    case T::HotwordCategory: (void)settings::hotword_category_from_json(v); break;
    case T::HotwordScenes: (void)json::read_list<settings::HotwordScene>(v, settings::hotword_scene_from_json); break;
  }
}

Answer null() { return json::Value(); }

template <class R>
Answer void_answer(R&& r) {
  if (!r) return util::unexpected(std::string(std::forward<R>(r).error()));
  return null();
}

json::Value array_of(const auto& list) {
  json::Value out = json::Value::array();
  for (const auto& e : list) out.push_back(to_json(e));
  return out;
}

Answer need_account(const CommandContext& c) {
  if (!c.state->auth_manager || !c.account) return util::unexpected(std::string("Not logged in"));
  return null();
}

Answer run(const CommandContext& c, std::string_view name, const DecodedArgs& a) {
  AppState& s = *c.state;
  auto str = [&](std::size_t i) { return a[i].as_string(); };
  // ---- settings and island ----
  if (name == "get_settings") return settings::to_json(get_settings(s));
  if (name == "save_settings") return void_answer(save_settings(c.app, s, settings::settings_from_json(a[0])));
  if (name == "get_island_layout") return settings::to_json(s.settings.lock()->island_layout);
  if (name == "save_island_layout" || name == "reset_island_layout" || name == "capture_island_layout_from_window") {
    util::Result<settings::IslandLayout, std::string> r =
        name == "capture_island_layout_from_window"
            ? capture_island_layout_from_window(*c.shell, s.settings, c.store)
            : persist_island_layout(*c.shell, s.settings,
                                    name == "save_island_layout" ? settings::island_layout_from_json(a[0])
                                                                 : settings::IslandLayout{},
                                    c.store);
    if (!r) return util::unexpected(r.error());
    return settings::to_json(*r);
  }
  // ---- hotwords ----
  if (name == "get_hotwords") return array_of(settings::get_hotwords(s.settings));
  if (name == "add_hotword") {
    std::optional<std::vector<settings::HotwordScene>> scenes;
    if (!a[2].is_null()) scenes = json::read_list<settings::HotwordScene>(a[2], settings::hotword_scene_from_json);
    auto r = settings::add_hotword(s.settings, str(0), settings::hotword_category_from_json(a[1]), scenes);
    if (!r) return util::unexpected(r.error());
    return settings::to_json(*r);
  }
  if (name == "update_hotword") return void_answer(settings::update_hotword(s.settings, settings::hotword_from_json(a[0])));
  if (name == "delete_hotword") return void_answer(settings::delete_hotword(s.settings, str(0)));
  if (name == "sync_hotwords") {
    if (!s.auth_manager || !c.account) return settings::to_json(settings::HotwordSyncResult{});
    auto r = auth::sync_hotwords(*s.auth_manager, *c.account);
    if (!r) return util::unexpected(r.error());
    return settings::to_json(*r);
  }
  // ---- onboarding and permissions ----
  if (name == "get_onboarding_completed") return json::Value(get_onboarding_completed(s));
  if (name == "set_onboarding_completed") return void_answer(set_onboarding_completed(s, a[0].as_bool(), c.store));
  if (name == "set_onboarding_active") return set_onboarding_active(s, a[0].as_bool()), null();
  if (name == "set_hotkey_suppressed") return set_hotkey_suppressed(s, a[0].as_bool()), null();
  if (name == "set_onboarding_command_instruction") return set_onboarding_command_instruction(s, str(0)), null();
  if (name == "check_permissions") return check_permissions();
  if (name == "request_accessibility_permission") return json::Value(request_accessibility_permission());
  if (name == "open_accessibility_settings") return open_accessibility_settings(), null();
  // ---- recording and command mode ----
  if (name == "start_recording") return void_answer(pipeline::start_recording(c.app, c.state));
  if (name == "stop_recording") {
    auto r = pipeline::stop_recording(c.app, c.state);
    if (!r) return util::unexpected(r.error());
    return json::Value(*r);
  }
  if (name == "get_recording_status") return json::Value(pipeline::get_recording_status(s));
  if (name == "get_app_context") return pipeline::get_app_context(s);
  if (name == "cancel_all") return pipeline::cancel_all(c.app, s), null();
  if (name == "command_accept") return void_answer(pipeline::command_accept(c.app, s));
  if (name == "command_discard") return pipeline::command_discard(c.app, s), null();
  if (name == "command_get_state") return pipeline::command_get_state(s);
  // ---- audio ----
  if (name == "get_audio_rms") return audio::capture::f32_json(audio::capture::get_audio_rms(audio_access(c.app, c.state)));
  if (name == "list_audio_devices") return audio::capture::microphones_to_json(audio::capture::list_input_devices());
  // ---- windows ----
  if (name == "show_dashboard") return show_dashboard(*c.shell), null();
  if (name == "hide_dashboard") return hide_dashboard(*c.shell), null();
  // ---- templates ----
  if (name == "get_templates") return array_of(templates::get_templates());
  if (name == "update_template") return void_answer(templates::update_template(str(0), str(1)));
  if (name == "reset_template") {
    auto r = templates::reset_template(str(0));
    if (!r) return util::unexpected(r.error());
    return templates::to_json(*r);
  }
  if (name == "preview_full_prompt") return json::Value(templates::preview_full_prompt(str(0)));
  // ---- history ----
  if (name == "get_history") {
    std::optional<std::string> search;
    std::optional<std::int64_t> limit, offset;
    if (!a[0].is_null()) search = a[0].as_string();
    if (!a[1].is_null()) limit = json::read_i64(a[1]);
    if (!a[2].is_null()) offset = json::read_i64(a[2]);
    auto r = s.with_history([&](history::HistoryDb& db) { return history::get_history(db, search, limit, offset); });
    if (!r) return util::unexpected(r.error());
    return history::to_json(*r);
  }
  if (name == "delete_history_entry") {
    const std::int64_t id = json::read_i64(a[0]);
    auto r = s.with_history([&](history::HistoryDb& db) { return history::delete_history_entry(db, id); });
    if (!r) return util::unexpected(r.error());
    return json::Value(*r);
  }
  if (name == "clear_history") {
    return void_answer(s.with_history([](history::HistoryDb& db) { return history::clear_history(db); }));
  }
  if (name == "get_stats_summary") {
    auto r = s.with_history([](history::HistoryDb& db) { return history::get_stats_summary(db); });
    if (!r) return util::unexpected(r.error());
    return history::to_json(*r);
  }
  // ---- account ----
  if (name == "auth_is_logged_in") return json::Value(s.auth_manager && s.auth_manager->is_logged_in());
  if (name == "auth_get_current_user") {
    auto user = s.auth_manager ? s.auth_manager->current_user() : std::nullopt;
    return user ? auth::to_json(*user) : json::Value();
  }
  if (name == "auth_account_state") return json::Value("registered");
  if (name == "auth_sign_in_anonymous") {
    if (!s.auth_manager) return util::unexpected(std::string("Anonymous sign-in is no longer supported. Please log in."));
    auto r = auth::sign_in_anonymous(*s.auth_manager);
    if (!r) return util::unexpected(r.error());
    return auth::to_json(*r);
  }
  if (name == "get_access_token") {
    if (!s.auth_manager) return util::unexpected(auth::AuthError::not_logged_in().to_string());
    auto r = s.auth_manager->get_valid_access_token();
    if (!r) return util::unexpected(r.error().to_string());
    return json::Value(*r);
  }
  if (auto missing = need_account(c); !missing) {
    if (name == "auth_logout") return null();
    if (name.starts_with("auth_")) return missing;
  }
  if (name == "auth_start_login" || name == "auth_login_google" || name == "auth_login_email") {
    std::string provider = name == "auth_start_login" ? str(0) : name == "auth_login_google" ? "google" : "email";
    return void_answer(auth::start_browser_login(*s.auth_manager, *c.account, provider));
  }
  if (name == "auth_login_password" || name == "auth_sign_up") {
    auto r = name == "auth_sign_up" ? auth::sign_up(*s.auth_manager, *c.account, str(0), str(1))
                                    : auth::login_password(*s.auth_manager, *c.account, str(0), str(1));
    if (!r) return util::unexpected(r.error().to_string());
    return auth::to_json(*r);
  }
  if (name == "auth_logout") {
    // Rejected only when the stored session could not be removed: the page then keeps
    // showing the user, who is still signed in on the next start.
    if (auto r = auth::auth_logout(*s.auth_manager, *c.account); !r) return util::unexpected(r.error());
    return null();
  }
  // ---- analytics and log ----
  if (name == "track_analytics_event") return analytics::track_analytics_event(str(0), a[1]);
  if (name == "get_log_path") return json::Value(logging::get_log_path());
  if (name == "open_log_dir") {
    if (auto r = logging::open_log_dir(); !r) logging::debug(kTarget, "open_log_dir: {}", r.error());
    return null();
  }
  return util::unexpected(fmt::format("Command {} not found", name));
}

}  // namespace

audio::capture::ShellAccess audio_access(AppHandle app, SharedState state) {
  audio::capture::ShellAccess access;
  access.is_recording = [state] { return *state->is_recording.lock(); };
  access.with_audio_manager = [state](const std::function<void(audio::capture::AudioManager*)>& use) {
    auto slot = state->lock_audio_manager();
    use(*slot ? &**slot : nullptr);
  };
  access.emit = [app](std::string_view e, const json::Value& p) { app->emit_event(e, p); };
  return access;
}

std::span<const CommandSpec> command_specs() { return table(); }

const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& s : table()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

util::Result<DecodedArgs, std::string> decode_args(const CommandSpec& spec, const json::Value& args) {
  DecodedArgs out;
  for (const ArgSpec& arg : spec.args) {
    const json::Value* v = args.is_object() ? args.find(arg.key) : nullptr;
    if (!v || (v->is_null() && !arg.required)) {
      if (arg.required) {
        return util::unexpected(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                            arg.key, spec.name, spec.name, arg.key));
      }
      out.emplace_back();
      continue;
    }
    try {
      check_type(arg.type, *v);
    } catch (const json::ReadError& e) {
      return util::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", arg.key, spec.name, e.message));
    }
    out.push_back(*v);
  }
  return out;
}

struct CommandTable::Workers {
  explicit Workers(std::size_t threads) : pool(threads) {
    serial = std::thread([this] {
      while (auto job = jobs.recv()) (*job)();
    });
  }
  ~Workers() {
    jobs.close();
    serial.join();
    pool.join();
  }
  boost::asio::thread_pool pool;
  util::Channel<std::function<void()>> jobs;
  std::thread serial;
};

CommandTable::CommandTable(CommandContext context, std::size_t async_threads)
    : context_(std::move(context)), workers_(std::make_unique<Workers>(async_threads)) {}

CommandTable::~CommandTable() = default;

Answer CommandTable::run_body(const CommandSpec& spec, const DecodedArgs& args) {
  try {
    return run(context_, spec.name, args);
  } catch (const json::ReadError& e) {
    // Decoding checked every argument; a body that reads further is refused the same way.
    return util::unexpected(fmt::format("invalid args for command `{}`: {}", spec.name, e.message));
  }
}

void CommandTable::invoke(std::string_view name, json::Value args, Reply reply) {
  const CommandSpec* spec = find_command(name);
  if (!spec) {
    reply(util::unexpected(fmt::format("Command {} not found", name)));
    return;
  }
  auto job = [this, spec, args = std::move(args), reply = std::move(reply)] {
    auto decoded = decode_args(*spec, args);
    if (!decoded) return reply(util::unexpected(decoded.error()));
    reply(run_body(*spec, *decoded));
  };
  if (spec->mode == CommandMode::Async) {
    boost::asio::post(workers_->pool, std::move(job));
  } else {
    workers_->jobs.send(std::move(job));
  }
}

}  // namespace quilnex::app
