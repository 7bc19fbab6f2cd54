/*
 * Answers the commands the pages call by name. invoke() looks the name up in a fixed table and
 * queues a job, on one serial worker for synchronous commands or on a pool for asynchronous ones;
 * the job decodes the arguments, runs the command's body and hands the answer to the reply
 * callback. Bodies read their arguments by position, which works because decoding yields one value
 * per declared argument, null for an optional one left out. Jobs use the table's context, so
 * destroying the table first lets the queued jobs finish.
 */
#include "app/commands.h"

#include <thread>

#include "analytics/analytics.h"
#include "app/log_files.h"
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
#include "util/utf.h"

namespace quilnex::app {
namespace {

namespace json = util::json;
using M = CommandMode;
using T = ArgType;
using Ctx = CommandContext;
using Args = DecodedArgs;

constexpr std::string_view kTarget = logging::targets::kProgram;

// Throws json::ReadError when `v` is not of the form.
void check_type(ArgType type, const json::Value& v) {
  // The parsed value is thrown away: this only tests the form, and the body parses the same JSON
  // again when it runs. A type used here must therefore be read by the same function in the body,
  // or a value could pass here and still be refused there.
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

// A default-made JSON value is null, which is what a page gets from a command that has nothing to
// return.
Answer null() { return json::Value(); }

// The words a page is answered with for a failure.
std::string answer_text(std::string words) { return words; }
// The two overloads let the answer helpers below take results whose error is either plain words or
// a util::Error.
std::string answer_text(const util::Error& e) { return e.text(); }

// Null, or the error of `r`.
template <class R>
Answer void_answer(R&& r) {
  if (!r) return util::unexpected(answer_text(std::forward<R>(r).error()));
  return null();
}

// The value of `r` as JSON, or its error.
template <class R>
Answer value_answer(R&& r) {
  // For values that a JSON value can be made from directly, such as text, numbers and booleans.
  // Types with fields of their own go through to_json_answer instead.
  if (!r) return util::unexpected(answer_text(std::forward<R>(r).error()));
  return json::Value(*r);
}
template <class R>
Answer to_json_answer(R&& r) {
  // The unqualified to_json below is found through the namespace of the value's type, so one
  // template serves the settings, templates, history and account types. A new type needs its
  // to_json beside it in its own namespace.
  if (!r) return util::unexpected(answer_text(std::forward<R>(r).error()));
  return to_json(*r);
}

json::Value array_of(const auto& list) {
  // Starts as an array, so an empty list is answered with [] and not with null.
  json::Value out = json::Value::array();
  for (const auto& e : list) out.push_back(to_json(e));
  return out;
}

// The account flows need the manager and the account wiring.
bool has_account(const Ctx& c) { return c.state->auth_manager && c.account; }
Answer not_logged_in() { return util::unexpected(std::string("Not logged in")); }

Answer island_layout_answer(util::Result<settings::IslandLayout, std::string> r) {
  if (!r) return util::unexpected(r.error());
  return settings::to_json(*r);
}

Answer browser_login(const Ctx& c, std::string_view provider) {
  if (!has_account(c)) return not_logged_in();
  return void_answer(auth::start_browser_login(*c.state->auth_manager, *c.account, provider));
}

template <class Flow>
Answer password_flow(const Ctx& c, const Args& a, Flow flow) {
  // The flow is a function taking the manager, the account wiring and two strings. The strings are
  // taken by position, so a command using this helper must declare its email first and its
  // password second.
  if (!has_account(c)) return not_logged_in();
  auto r = flow(*c.state->auth_manager, *c.account, a[0].as_string(), a[1].as_string());
  if (!r) return util::unexpected(r.error().to_string());
  return auth::to_json(*r);
}

// The fifty-three commands, each with its arguments (in the order of the body's parameters)
// and its body.
const std::vector<CommandSpec>& table() {
  // Built once, at the first call, and never changed afterwards. Pointers to its entries therefore
  // stay valid for the rest of the program, and queued jobs rely on that. In an argument's braces,
  // a third value of false makes it optional.
  static const std::vector<CommandSpec> specs = {
      // ---- settings and island ----
      {"get_settings", M::Sync, {}, [](const Ctx& c, const Args&) -> Answer {
         return settings::to_json(get_settings(*c.state));
       }},
      {"save_settings", M::Sync, {{"newSettings", T::Settings}}, [](const Ctx& c, const Args& a) -> Answer {
         return void_answer(save_settings(c.app, *c.state, settings::settings_from_json(a[0])));
       }},
      {"get_island_layout", M::Sync, {}, [](const Ctx& c, const Args&) -> Answer {
         // The lock taken here lasts until the whole expression is done, so the layout is turned
         // into JSON before anyone else can change it.
         return settings::to_json(c.state->settings.lock()->island_layout);
       }},
      {"save_island_layout", M::Sync, {{"islandLayout", T::IslandLayout}}, [](const Ctx& c, const Args& a) -> Answer {
         return island_layout_answer(
             persist_island_layout(*c.shell, c.state->settings, settings::island_layout_from_json(a[0]), c.store));
       }},
      {"reset_island_layout", M::Sync, {}, [](const Ctx& c, const Args&) -> Answer {
         // A reset is a save of a default-made layout, so it goes through the same steps as
         // save_island_layout and answers with a layout in the same way.
         return island_layout_answer(persist_island_layout(*c.shell, c.state->settings, settings::IslandLayout{}, c.store));
       }},
      {"capture_island_layout_from_window", M::Sync, {}, [](const Ctx& c, const Args&) -> Answer {
         return island_layout_answer(capture_island_layout_from_window(*c.shell, c.state->settings, c.store));
       }},
      // ---- hotwords ----
      {"get_hotwords", M::Sync, {}, [](const Ctx& c, const Args&) -> Answer {
         return array_of(settings::get_hotwords(c.state->settings));
       }},
      {"add_hotword", M::Sync, {{"term", T::String}, {"category", T::HotwordCategory}, {"scenes", T::HotwordScenes, false}},
       [](const Ctx& c, const Args& a) -> Answer {
         std::optional<std::vector<settings::HotwordScene>> scenes;
         // A list left out or given as null stays "not given", which add_hotword can tell from an
         // empty list: [] arrives as a list with no scenes in it.
         if (!a[2].is_null()) scenes = json::read_list<settings::HotwordScene>(a[2], settings::hotword_scene_from_json);
         return to_json_answer(settings::add_hotword(c.state->settings, a[0].as_string(),
                                                     settings::hotword_category_from_json(a[1]), scenes));
       }},
      {"update_hotword", M::Sync, {{"hotword", T::Hotword}}, [](const Ctx& c, const Args& a) -> Answer {
         return void_answer(settings::update_hotword(c.state->settings, settings::hotword_from_json(a[0])));
       }},
      {"delete_hotword", M::Sync, {{"id", T::String}}, [](const Ctx& c, const Args& a) -> Answer {
         return void_answer(settings::delete_hotword(c.state->settings, a[0].as_string()));
       }},
      {"sync_hotwords", M::Async, {}, [](const Ctx& c, const Args&) -> Answer {
         // Without an account this is no failure: the page gets a default-made result, so it can
         // ask for a sync without checking the login first.
         if (!has_account(c)) return settings::to_json(settings::HotwordSyncResult{});
         return to_json_answer(auth::sync_hotwords(*c.state->auth_manager, *c.account));
       }},
      // ---- onboarding and permissions ----
      {"get_onboarding_completed", M::Sync, {}, [](const Ctx& c, const Args&) -> Answer {
         return json::Value(get_onboarding_completed(*c.state));
       }},
      {"set_onboarding_completed", M::Sync, {{"completed", T::Bool}}, [](const Ctx& c, const Args& a) -> Answer {
         return void_answer(set_onboarding_completed(*c.state, a[0].as_bool(), c.store));
       }},
      {"set_onboarding_active", M::Sync, {{"active", T::Bool}}, [](const Ctx& c, const Args& a) -> Answer {
         // The comma operator makes the call first and then yields null, which lets a body whose
         // call returns nothing stay a single expression. The same form is used by the other such
         // commands below.
         return set_onboarding_active(*c.state, a[0].as_bool()), null();
       }},
      {"set_hotkey_suppressed", M::Sync, {{"suppressed", T::Bool}}, [](const Ctx& c, const Args& a) -> Answer {
         return set_hotkey_suppressed(*c.state, a[0].as_bool()), null();
       }},
      {"set_onboarding_command_instruction", M::Sync, {{"instruction", T::String}}, [](const Ctx& c, const Args& a) -> Answer {
         return set_onboarding_command_instruction(*c.state, a[0].as_string()), null();
       }},
      {"check_permissions", M::Sync, {}, [](const Ctx&, const Args&) -> Answer { return check_permissions(); }},
      {"request_accessibility_permission", M::Sync, {}, [](const Ctx&, const Args&) -> Answer {
         return json::Value(request_accessibility_permission());
       }},
      {"open_accessibility_settings", M::Sync, {}, [](const Ctx&, const Args&) -> Answer {
         return open_accessibility_settings(), null();
       }},
      // ---- recording and command mode ----
      {"start_recording", M::Sync, {}, [](const Ctx& c, const Args&) -> Answer {
         return void_answer(pipeline::start_recording(c.app, c.state));
       }},
      {"stop_recording", M::Async, {}, [](const Ctx& c, const Args&) -> Answer {
         // Asynchronous, so a long stop does not hold up the serial worker: a cancel_all sent
         // meanwhile is taken from the other queue and can run beside it. The two queues keep no
         // order between them.
         return value_answer(pipeline::stop_recording(c.app, c.state));
       }},
      {"get_recording_status", M::Sync, {}, [](const Ctx& c, const Args&) -> Answer {
         return json::Value(pipeline::get_recording_status(*c.state));
       }},
      {"get_app_context", M::Sync, {}, [](const Ctx& c, const Args&) -> Answer {
         return pipeline::get_app_context(*c.state);
       }},
      {"cancel_all", M::Sync, {}, [](const Ctx& c, const Args&) -> Answer { return pipeline::cancel_all(c.app, *c.state), null(); }},
      {"command_accept", M::Async, {}, [](const Ctx& c, const Args&) -> Answer {
         return void_answer(pipeline::command_accept(c.app, *c.state));
       }},
      {"command_discard", M::Sync, {}, [](const Ctx& c, const Args&) -> Answer {
         return pipeline::command_discard(c.app, *c.state), null();
       }},
      {"command_get_state", M::Sync, {}, [](const Ctx& c, const Args&) -> Answer {
         return pipeline::command_get_state(*c.state);
       }},
      // ---- audio ----
      {"get_audio_rms", M::Sync, {}, [](const Ctx& c, const Args&) -> Answer {
         // The access object is made anew for each request and holds its own handles on the
         // application and the state.
         return audio::capture::f32_json(audio::capture::get_audio_rms(audio_access(c.app, c.state)));
       }},
      {"list_audio_devices", M::Sync, {}, [](const Ctx&, const Args&) -> Answer {
         return audio::capture::microphones_to_json(audio::capture::list_input_devices());
       }},
      // ---- windows ----
      {"show_dashboard", M::Sync, {}, [](const Ctx& c, const Args&) -> Answer { return show_dashboard(*c.shell), null(); }},
      {"hide_dashboard", M::Sync, {}, [](const Ctx& c, const Args&) -> Answer { return hide_dashboard(*c.shell), null(); }},
      // ---- templates ----
      {"get_templates", M::Sync, {}, [](const Ctx&, const Args&) -> Answer { return array_of(templates::get_templates()); }},
      {"update_template", M::Sync, {{"id", T::String}, {"prompt", T::String}}, [](const Ctx&, const Args& a) -> Answer {
         return void_answer(templates::update_template(a[0].as_string(), a[1].as_string()));
       }},
      {"reset_template", M::Sync, {{"id", T::String}}, [](const Ctx&, const Args& a) -> Answer {
         return to_json_answer(templates::reset_template(a[0].as_string()));
       }},
      {"preview_full_prompt", M::Sync, {{"category", T::String}}, [](const Ctx&, const Args& a) -> Answer {
         return json::Value(templates::preview_full_prompt(a[0].as_string()));
       }},
      // ---- history ----
      {"get_history", M::Sync, {{"search", T::String, false}, {"limit", T::Int, false}, {"offset", T::Int, false}},
       [](const Ctx& c, const Args& a) -> Answer {
         std::optional<std::string> search;
         std::optional<std::int64_t> limit, offset;
         // Each of the three filters is passed on only if the page gave it, so "no limit given"
         // reaches the query as such and not as 0.
         if (!a[0].is_null()) search = a[0].as_string();
         if (!a[1].is_null()) limit = json::read_i64(a[1]);
         if (!a[2].is_null()) offset = json::read_i64(a[2]);
         // The lambda may capture these locals by reference because its result is what
         // with_history returns, so it has run before they go.
         return to_json_answer(c.state->with_history(
             [&](history::HistoryDb& db) { return history::get_history(db, search, limit, offset); }));
       }},
      {"delete_history_entry", M::Sync, {{"id", T::Int}}, [](const Ctx& c, const Args& a) -> Answer {
         const std::int64_t id = json::read_i64(a[0]);
         return value_answer(
             c.state->with_history([&](history::HistoryDb& db) { return history::delete_history_entry(db, id); }));
       }},
      {"clear_history", M::Sync, {}, [](const Ctx& c, const Args&) -> Answer {
         return void_answer(c.state->with_history([](history::HistoryDb& db) { return history::clear_history(db); }));
       }},
      {"get_stats_summary", M::Sync, {}, [](const Ctx& c, const Args&) -> Answer {
         return to_json_answer(
             c.state->with_history([](history::HistoryDb& db) { return history::get_stats_summary(db); }));
       }},
      // ---- account ----
      {"auth_is_logged_in", M::Sync, {}, [](const Ctx& c, const Args&) -> Answer {
         // Without a manager the right side is not evaluated and the answer is false, not an
         // error.
         return json::Value(c.state->auth_manager && c.state->auth_manager->is_logged_in());
       }},
      {"auth_get_current_user", M::Sync, {}, [](const Ctx& c, const Args&) -> Answer {
         // A program without a manager and a manager without a user give the page the same answer,
         // null.
         auto user = c.state->auth_manager ? c.state->auth_manager->current_user() : std::nullopt;
         return user ? auth::to_json(*user) : json::Value();
       }},
      {"auth_account_state", M::Sync, {}, [](const Ctx&, const Args&) -> Answer { return json::Value("registered"); }},
      {"auth_start_login", M::Async, {{"provider", T::String}}, [](const Ctx& c, const Args& a) -> Answer {
         // Here the page names the provider; the two commands that follow run the same flow with
         // the provider fixed.
         return browser_login(c, a[0].as_string());
       }},
      {"auth_login_google", M::Async, {}, [](const Ctx& c, const Args&) -> Answer { return browser_login(c, "google"); }},
      {"auth_login_email", M::Async, {}, [](const Ctx& c, const Args&) -> Answer { return browser_login(c, "email"); }},
      {"auth_login_password", M::Async, {{"email", T::String}, {"password", T::String}}, [](const Ctx& c, const Args& a) -> Answer {
         return password_flow(c, a, auth::login_password);
       }},
      {"auth_sign_up", M::Async, {{"email", T::String}, {"password", T::String}}, [](const Ctx& c, const Args& a) -> Answer {
         return password_flow(c, a, auth::sign_up);
       }},
      {"auth_sign_in_anonymous", M::Async, {}, [](const Ctx& c, const Args&) -> Answer {
         // Needs the manager only, not the account wiring, so the check is narrower than
         // has_account and answers with words of its own.
         if (!c.state->auth_manager) {
           return util::unexpected(std::string("Anonymous sign-in is no longer supported. Please log in."));
         }
         return to_json_answer(auth::sign_in_anonymous(*c.state->auth_manager));
       }},
      {"auth_logout", M::Async, {}, [](const Ctx& c, const Args&) -> Answer {
         // With no account there is nothing to sign out of, and that counts as success.
         if (!has_account(c)) return null();
         // Rejected only when the stored session could not be removed: the page then keeps
         // showing the user, who is still signed in on the next start.
         return void_answer(auth::auth_logout(*c.state->auth_manager, *c.account));
       }},
      {"get_access_token", M::Async, {}, [](const Ctx& c, const Args&) -> Answer {
         // The token comes from the manager alone, so the account wiring is not asked for. A
         // program without a manager answers with the same words as the manager's own "not logged
         // in" error.
         if (!c.state->auth_manager) return util::unexpected(auth::AuthError::not_logged_in().to_string());
         auto r = c.state->auth_manager->get_valid_access_token();
         if (!r) return util::unexpected(r.error().to_string());
         return json::Value(*r);
       }},
      // ---- analytics and log ----
      {"track_analytics_event", M::Sync, {{"event", T::String}, {"properties", T::Any}}, [](const Ctx&, const Args& a) -> Answer {
         // "properties" must be present but may be of any form, null included, and goes on exactly
         // as the page sent it.
         return analytics::track_analytics_event(a[0].as_string(), a[1]);
       }},
      {"get_log_path", M::Sync, {}, [](const Ctx&, const Args&) -> Answer { return json::Value(app::get_log_path()); }},
      {"open_log_dir", M::Sync, {}, [](const Ctx&, const Args&) -> Answer {
         // A failure is only logged; the page gets null either way and cannot tell the difference.
         if (auto r = app::open_log_dir(); !r) logging::debug(kTarget, "open_log_dir: {}", r.error());
         return null();
       }},
  };
  return specs;
}

}  // namespace

// The callbacks hold copies of the handles, not references to the parameters, so they can be kept
// and called after this function has returned.
audio::capture::ShellAccess audio_access(AppHandle app, SharedState state) {
  audio::capture::ShellAccess access;
  access.is_recording = [state] { return *state->is_recording.lock(); };
  access.with_audio_manager = [state](const std::function<void(audio::capture::AudioManager*)>& use) {
    // The slot stays locked while `use` runs, so the manager cannot be swapped out under it. `use`
    // gets null when there is no manager, and must not keep the pointer beyond the call.
    auto slot = state->lock_audio_manager();
    use(*slot ? &**slot : nullptr);
  };
  access.emit = [app](std::string_view e, const json::Value& p) { app->emit_event(e, p); };
  return access;
}

std::span<const CommandSpec> command_specs() { return table(); }

// The name must match exactly, letter case included. The result points into the fixed table and
// may be kept.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& s : table()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

util::Result<DecodedArgs, std::string> decode_args(const CommandSpec& spec, const json::Value& args) {
  DecodedArgs out;
  for (const ArgSpec& arg : spec.args) {
    // Arguments that are not a JSON object count as having no keys: a command without arguments
    // still runs, and one with a required argument is refused. Keys the command does not declare
    // are ignored.
    const json::Value* v = args.is_object() ? args.find(arg.key) : nullptr;
    // Null stands for "left out" only where the argument is optional. A null for a required one
    // goes on to the type check, which decides whether that type takes it.
    if (!v || (v->is_null() && !arg.required)) {
      if (arg.required) {
        return util::unexpected(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                            arg.key, spec.name, spec.name, arg.key));
      }
      // Holds the place of the argument left out, so the positions still match the declaration.
      // get_history called with only a limit of 20 decodes to null, 20, null, and the body finds
      // the limit at index 1.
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

// One serial worker for the synchronous commands, a few for the asynchronous ones; each
// takes the jobs of its channel in order. Closing the channels lets the workers finish what
// is queued, then end.
struct CommandTable::Workers {
  explicit Workers(std::size_t async_threads) {
    // The threads are started in the constructor's body, when both channels already exist. The
    // number of pool threads must be at least one, or nothing would take the asynchronous jobs.
    serial = std::thread([this] { drain(jobs); });
    for (std::size_t i = 0; i < async_threads; ++i) pool.emplace_back([this] { drain(async_jobs); });
  }
  ~Workers() {
    // Both channels are closed before the first join: a worker leaves its loop only once its
    // channel is closed, so joining first would wait forever.
    jobs.close();
    async_jobs.close();
    serial.join();
    for (std::thread& t : pool) t.join();
  }
  // Runs jobs with no handler of its own around them: an exception that leaves a job ends the
  // program.
  static void drain(util::Channel<std::function<void()>>& channel) {
    while (auto job = channel.recv()) (*job)();
  }
  util::Channel<std::function<void()>> jobs;
  util::Channel<std::function<void()>> async_jobs;
  std::thread serial;
  std::vector<std::thread> pool;
};

CommandTable::CommandTable(CommandContext context, std::size_t async_threads)
    : context_(std::move(context)), workers_(std::make_unique<Workers>(async_threads)) {}

// Defined here, where Workers is a complete type, as its unique_ptr requires. It waits until the
// queued commands have run and replied, so it must not be run from a command's own thread, which
// would then wait for itself.
CommandTable::~CommandTable() = default;

// Turns only json::ReadError into an answer. A body has to report every other failure through the
// Answer it returns.
Answer CommandTable::run_body(const CommandSpec& spec, const DecodedArgs& args) {
  try {
    return spec.body(context_, args);
  } catch (const json::ReadError& e) {
    // Decoding checked every argument; a body that reads further is refused the same way.
    return util::unexpected(fmt::format("invalid args for command `{}`: {}", spec.name, e.message));
  }
}

// Calls `reply` once for a command: at once on the caller's thread for an unknown name, otherwise
// later on a worker thread. The callback must therefore be ready to run on either.
void CommandTable::invoke(std::string_view name, json::Value args, Reply reply) {
  const CommandSpec* spec = find_command(name);
  if (!spec) {
    // The name comes from the page: a long one is shown cut, with its length.
    constexpr std::size_t kShown = 64;
    // The limit is in bytes, not characters: a name of 64 bytes is shown whole, one of 65 is cut
    // and followed by "(65 bytes)".
    if (name.size() <= kShown) {
      reply(util::unexpected(fmt::format("Command {} not found", name)));
    } else {
      reply(util::unexpected(
          fmt::format("Command {}… ({} bytes) not found", util::utf8_prefix(name, kShown), name.size())));
    }
    return;
  }
  // The job owns the arguments and the callback, and keeps the table entry instead of `name`,
  // whose text need not outlive this call. Decoding is done in the job too, so a refusal for bad
  // arguments waits its turn in the queue like any other answer.
  auto job = [this, spec, args = std::move(args), reply = std::move(reply)] {
    auto decoded = decode_args(*spec, args);
    if (!decoded) return reply(util::unexpected(decoded.error()));
    reply(run_body(*spec, *decoded));
  };
  // Synchronous commands share one worker and so run one at a time, in the order they were sent.
  // Asynchronous ones are started in order but may overlap and finish in another order.
  if (spec->mode == CommandMode::Async) {
    workers_->async_jobs.send(std::move(job));
  } else {
    workers_->jobs.send(std::move(job));
  }
}

}  // namespace quilnex::app
