/*
 * Checks the command table that turns a name and JSON arguments into an answer: which commands it
 * knows, how arguments are refused before a body runs, what the bodies answer and how calls are
 * scheduled. Table wraps the callback-based invoke so that a test can treat it as a plain call,
 * and CommandsFixture supplies fresh application state, a fake shell and a settings store that
 * records what it is given. The last test blocks the backend and the settings store on purpose, to
 * show that synchronous commands queue behind each other while asynchronous ones pass them by.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "auth/account_host.h"
#include "auth/auth_manager.h"
#include "auth/fakes.h"
#include "platform/fake/shell.h"
#include "support/app_fixture.h"

namespace quilnex::app {
namespace {

namespace json = util::json;

// Runs commands and waits for each answer.
struct Table {
  explicit Table(CommandContext c) : table(std::move(c)) {}
  // Turns the callback into a return value through a promise. A late answer is reported after ten
  // seconds, but f.get() goes on waiting, so p still exists when the callback fills it.
  Answer call(std::string_view name, std::string_view args_json = "{}") {
    auto args = json::parse(args_json);
    EXPECT_TRUE(args.ok()) << args_json;
    std::promise<Answer> p;
    auto f = p.get_future();
    table.invoke(name, *args, [&p](Answer a) { p.set_value(std::move(a)); });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
    return f.get();
  }
  // Hands back the answer as JSON text. When the command failed, the failure is recorded and an
  // empty string is returned, so the test goes on without reading a value that is not there.
  std::string ok(std::string_view name, std::string_view args_json = "{}") {
    Answer a = call(name, args_json);
    EXPECT_TRUE(a.ok()) << name << ": " << (a.ok() ? "" : a.error());
    return a.ok() ? json::write(*a) : std::string();
  }
  std::string err(std::string_view name, std::string_view args_json = "{}") {
    Answer a = call(name, args_json);
    EXPECT_FALSE(a.ok()) << name << " answered " << (a.ok() ? json::write(*a) : "");
    return a.ok() ? std::string() : a.error();
  }
  CommandTable table;
};

struct CommandsFixture : ::testing::Test {
  testing::AppFixture fx;
  std::shared_ptr<platform::fake::FakeShell> shell = std::make_shared<platform::fake::FakeShell>();
  std::vector<settings::Settings> stored;
  std::optional<std::string> store_error;
  // Declared last because its context takes fx and shell, which must be built first, and its store
  // writes to stored and reads store_error. Members are destroyed in reverse, so the table goes
  // before what it uses. The account host is null, since no test on this fixture signs in.
  Table t{CommandContext{fx.app, fx.state, shell, nullptr,
                         [this](const settings::Settings& s) -> util::Result<void, std::string> {
                           // Recording comes before the failure check, so stored counts attempts,
                           // including the ones that fail.
                           stored.push_back(s);
                           if (store_error) return util::unexpected(*store_error);
                           return {};
                         }}};
};

TEST(CommandSpecs, EveryNameModeAndKey) {
  struct Row {
    const char* name;
    CommandMode mode;
    std::vector<std::string> required;
    std::vector<std::string> optional;
  };
  using M = CommandMode;
  // The rows are compared with the specs by position, so a command added in the middle belongs at
  // the same place here. Keys stand in parameter order within each list.
  const std::vector<Row> want = {
      {"get_settings", M::Sync, {}, {}},
      {"save_settings", M::Sync, {"newSettings"}, {}},
      {"get_island_layout", M::Sync, {}, {}},
      {"save_island_layout", M::Sync, {"islandLayout"}, {}},
      {"reset_island_layout", M::Sync, {}, {}},
      {"capture_island_layout_from_window", M::Sync, {}, {}},
      {"get_hotwords", M::Sync, {}, {}},
      {"add_hotword", M::Sync, {"term", "category"}, {"scenes"}},
      {"update_hotword", M::Sync, {"hotword"}, {}},
      {"delete_hotword", M::Sync, {"id"}, {}},
      {"sync_hotwords", M::Async, {}, {}},
      {"get_onboarding_completed", M::Sync, {}, {}},
      {"set_onboarding_completed", M::Sync, {"completed"}, {}},
      {"set_onboarding_active", M::Sync, {"active"}, {}},
      {"set_hotkey_suppressed", M::Sync, {"suppressed"}, {}},
      {"set_onboarding_command_instruction", M::Sync, {"instruction"}, {}},
      {"check_permissions", M::Sync, {}, {}},
      {"request_accessibility_permission", M::Sync, {}, {}},
      {"open_accessibility_settings", M::Sync, {}, {}},
      {"start_recording", M::Sync, {}, {}},
      {"stop_recording", M::Async, {}, {}},
      {"get_recording_status", M::Sync, {}, {}},
      {"get_app_context", M::Sync, {}, {}},
      {"cancel_all", M::Sync, {}, {}},
      {"command_accept", M::Async, {}, {}},
      {"command_discard", M::Sync, {}, {}},
      {"command_get_state", M::Sync, {}, {}},
      {"get_audio_rms", M::Sync, {}, {}},
      {"list_audio_devices", M::Sync, {}, {}},
      {"show_dashboard", M::Sync, {}, {}},
      {"hide_dashboard", M::Sync, {}, {}},
      {"get_templates", M::Sync, {}, {}},
      {"update_template", M::Sync, {"id", "prompt"}, {}},
      {"reset_template", M::Sync, {"id"}, {}},
      {"preview_full_prompt", M::Sync, {"category"}, {}},
      {"get_history", M::Sync, {}, {"search", "limit", "offset"}},
      {"delete_history_entry", M::Sync, {"id"}, {}},
      {"clear_history", M::Sync, {}, {}},
      {"get_stats_summary", M::Sync, {}, {}},
      {"auth_is_logged_in", M::Sync, {}, {}},
      {"auth_get_current_user", M::Sync, {}, {}},
      {"auth_account_state", M::Sync, {}, {}},
      {"auth_start_login", M::Async, {"provider"}, {}},
      {"auth_login_google", M::Async, {}, {}},
      {"auth_login_email", M::Async, {}, {}},
      {"auth_login_password", M::Async, {"email", "password"}, {}},
      {"auth_sign_up", M::Async, {"email", "password"}, {}},
      {"auth_sign_in_anonymous", M::Async, {}, {}},
      {"auth_logout", M::Async, {}, {}},
      {"get_access_token", M::Async, {}, {}},
      {"track_analytics_event", M::Sync, {"event", "properties"}, {}},
      {"get_log_path", M::Sync, {}, {}},
      {"open_log_dir", M::Sync, {}, {}},
  };
  auto specs = command_specs();
  ASSERT_EQ(specs.size(), 53u);
  ASSERT_EQ(want.size(), specs.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const CommandSpec& s = specs[i];
    EXPECT_EQ(s.name, want[i].name);
    EXPECT_EQ(s.mode, want[i].mode) << s.name;
    std::vector<std::string> required, optional;
    for (const ArgSpec& a : s.args) (a.required ? required : optional).emplace_back(a.key);
    EXPECT_EQ(required, want[i].required) << s.name;
    EXPECT_EQ(optional, want[i].optional) << s.name;
    // Both bounds are reached: cancel_all has 10 characters and set_onboarding_command_instruction
    // has 34.
    EXPECT_GE(s.name.size(), 10u);
    EXPECT_LE(s.name.size(), 34u);
  }
}

TEST_F(CommandsFixture, UnknownNamesAndMissingKeysAreRefusedBeforeAnyBody) {
  for (const CommandSpec& s : command_specs()) {
    // Names must match exactly: for get_settings the variants are Get_settings and get_setting,
    // and neither may find a command.
    std::string upper(s.name);
    upper[0] = static_cast<char>(std::toupper(upper[0]));
    std::string shorter(s.name.substr(0, s.name.size() - 1));
    EXPECT_EQ(t.err(upper), "Command " + upper + " not found");
    EXPECT_EQ(t.err(shorter), "Command " + shorter + " not found");
    // An empty object would run the body of a command without arguments, or of get_history, whose
    // keys are all optional, so those are left out.
    if (s.args.empty() || !s.args[0].required) continue;
    // Only the first missing key is reported: add_hotword without arguments complains of term and
    // is silent on category.
    EXPECT_EQ(t.err(s.name), fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                         s.args[0].key, s.name, s.name, s.args[0].key));
  }
  EXPECT_TRUE(stored.empty());
  // A page's 8 MB name is not sent back whole.
  const std::string huge = "open_url" + std::string(8u << 20, 'x');
  // The message quotes the first 64 bytes and the full length, here 8 + 8388608 = 8388616 bytes.
  EXPECT_EQ(t.err(huge), fmt::format("Command {}… ({} bytes) not found", huge.substr(0, 64), huge.size()));
}

TEST_F(CommandsFixture, ArgumentsAreDecodedInParameterOrder) {
  // The first argument's wrong form is reported, although the second is missing too.
  EXPECT_EQ(t.err("add_hotword", R"({"term":5})"),
            "invalid args `term` for command `add_hotword`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(t.err("add_hotword", R"({"term":"x"})"),
            "invalid args `category` for command `add_hotword`: command add_hotword missing required key category");
  EXPECT_TRUE(t.err("add_hotword", R"({"term":"x","category":"nope"})").starts_with("invalid args `category` for command `add_hotword`: unknown variant `nope`"));
  // A key holding null counts as present, so this is a type error and not a missing key.
  EXPECT_TRUE(t.err("set_onboarding_active", R"({"active":null})").starts_with("invalid args `active` for command `set_onboarding_active`: invalid type: null"));

  // Starting from a complete default object leaves hotkey_trigger as the one faulty field, so the
  // error can come from nothing else.
  settings::Settings bad;
  json::Value v = settings::to_json(bad);
  v.set("hotkey_trigger", "Hyper");
  std::string args = "{\"newSettings\":" + json::write(v) + "}";
  std::string e = t.err("save_settings", args);
  EXPECT_TRUE(e.starts_with("invalid args `newSettings` for command `save_settings`: unknown variant `Hyper`")) << e;
  EXPECT_TRUE(stored.empty());
  // Decoding fails as a whole before the state is touched, so the live trigger keeps its value.
  EXPECT_EQ(fx.state->settings.lock()->hotkey_trigger, settings::TriggerKey::AltRight);

  // Optional arguments accept a missing key or null; properties must be present but may be null.
  EXPECT_EQ(t.ok("get_history", R"({"search":null,"limit":100,"offset":0})"), t.ok("get_history"));
  EXPECT_EQ(t.ok("track_analytics_event", R"({"event":"x","properties":null})"), "null");
  EXPECT_EQ(t.err("track_analytics_event", R"({"event":"x"})"),
            "invalid args `properties` for command `track_analytics_event`: command track_analytics_event missing required key properties");
}

TEST_F(CommandsFixture, BodiesAnswerWithThePartsTexts) {
  EXPECT_EQ(t.err("add_hotword", R"({"term":"  ","category":"other"})"), "热词不能为空");
  EXPECT_EQ(t.ok("check_permissions"), R"({"accessibility":true,"is_macos":false})");
  EXPECT_EQ(t.ok("request_accessibility_permission"), "true");
  // The account state reads registered although nobody is signed in, as the next two answers show,
  // so it does not stand for a session.
  EXPECT_EQ(t.ok("auth_account_state"), "\"registered\"");
  EXPECT_EQ(t.ok("auth_is_logged_in"), "false");
  EXPECT_EQ(t.ok("auth_get_current_user"), "null");
  EXPECT_EQ(t.err("auth_sign_in_anonymous"), "Anonymous sign-in is no longer supported. Please log in.");
  EXPECT_EQ(t.err("update_hotword", R"({"hotword":{"id":"nope","term":"a","category":"other","scenes":[],"enabled":true,"created_at":"","updated_at":"","needs_sync":false}})"),
            "热词不存在: nope");
  EXPECT_EQ(t.err("reset_template", R"({"id":"poem"})"), "Unknown template id: poem");
  // An unknown history id gives an ordinary false, whereas an unknown hotword or template id is an
  // error.
  EXPECT_EQ(t.ok("delete_history_entry", R"({"id":12345})"), "false");
  EXPECT_EQ(t.ok("get_audio_rms"), "0.0");
  EXPECT_EQ(t.ok("sync_hotwords"), R"({"pushed":0,"pulled":0})");
  EXPECT_EQ(t.ok("reset_island_layout"),
            R"({"mode":"top-center","dock_edge":"top","dock_offset":0.0,"freeform_position":null,"snap_enabled":true})");
  EXPECT_EQ(t.err("capture_island_layout_from_window"), "Island window not found");
  EXPECT_EQ(t.ok("get_recording_status"), "false");
  EXPECT_EQ(t.ok("get_app_context"), "null");
  EXPECT_EQ(t.err("stop_recording"), "Not recording");
  EXPECT_EQ(t.err("command_accept"), "No pending command result");
  EXPECT_EQ(t.ok("command_get_state"),
            R"({"has_pending_result":false,"has_target_text":false,"is_command_mode":false,"target_source":""})");
  // Set last, because from here on each attempt to store fails. The store's text must reach the
  // caller unchanged.
  store_error = "IO error: disk full";
  EXPECT_EQ(t.err("set_onboarding_completed", R"({"completed":true})"), "IO error: disk full");
}

TEST_F(CommandsFixture, OnboardingSwitchOffClearsWhatTheFlowLeft) {
  // Seeds the leftovers of a command flow, so that the later checks can tell what was cleared from
  // what was empty anyway.
  fx.state->is_command_mode.store(true);
  *fx.state->command_target_text.lock() = "selected";
  *fx.state->command_target_source.lock() = "uia";
  *fx.state->pending_command_result.lock() = "result";
  t.ok("set_onboarding_active", R"({"active":true})");
  EXPECT_TRUE(fx.state->onboarding_active.load());
  // Switching on clears nothing; the cleanup belongs to switching off.
  EXPECT_TRUE(fx.state->is_command_mode.load());
  t.ok("set_hotkey_suppressed", R"({"suppressed":true})");
  t.ok("set_onboarding_command_instruction", R"({"instruction":"翻译成英文"})");
  EXPECT_EQ(*fx.state->onboarding_command_instruction.lock(), "翻译成英文");
  t.ok("set_onboarding_active", R"({"active":false})");
  EXPECT_FALSE(fx.state->is_command_mode.load());
  EXPECT_FALSE(fx.state->hotkey_suppressed.load());
  EXPECT_FALSE(*fx.state->command_target_text.lock());
  EXPECT_EQ(*fx.state->command_target_source.lock(), "");
  EXPECT_EQ(*fx.state->onboarding_command_instruction.lock(), "");
  // The pending result is the one seeded value that survives the cleanup.
  EXPECT_EQ(*fx.state->pending_command_result.lock(), "result");
  EXPECT_NE(fx.log.text().find("[onboarding] cleanup done: is_command_mode true -> false, hotkey_suppressed -> false"),
            std::string::npos);
  t.ok("set_onboarding_command_instruction", R"({"instruction":""})");
  EXPECT_NE(fx.log.text().find("[onboarding] set_onboarding_command_instruction = \"\""), std::string::npos);

  // Signed out: the legacy flag answers; completing records nothing but still stores.
  EXPECT_EQ(t.ok("get_onboarding_completed"), "false");
  fx.state->settings.lock()->onboarding_completed = true;
  EXPECT_EQ(t.ok("get_onboarding_completed"), "true");
  t.ok("set_onboarding_completed", R"({"completed":true})");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].onboarding_completed_users.empty());
}

// The account's view of the application, enough for a password sign-in.
struct QuietHost final : auth::AccountHost {
  settings::SharedSettings s{"settings"};
  util::Result<void, std::string> emit(std::string_view, const json::Value&) override { return {}; }
  util::Result<void, std::string> open_url(const std::string&) override { return {}; }
  auth::DashboardShown show_dashboard() override { return {}; }
  settings::SharedSettings& settings() override { return s; }
  void cache_speech_session(const api::quilnex::StreamSession&) override {}
  void clear_speech_session() override {}
  void spawn(std::function<void()> job) override { std::thread(std::move(job)).detach(); }
};

TEST(CommandTableThreads, SlowAsyncDoesNotHoldSyncAndAWaitingSyncDoesNotHoldTheCaller) {
  // A backend that answers only when the test lets it.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The handler takes the place of the network: it holds the request until release is set, then
  // answers with an error, so the sign-in ends in a failure.
  auto http = std::make_shared<auth::HttpClient>(
      std::chrono::milliseconds(1000), std::chrono::milliseconds(1000), [&](const util::http::Request&) -> auth::HttpResult {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return release; });
        return util::unexpected(util::http::Error{util::http::ErrorKind::Other, "refused"});
      });
  auto store = std::make_shared<auth::testing::FakeTokenStore>();
  auto manager = std::make_shared<auth::AuthManager>(auth::BackendConfig{"http://127.0.0.1:9", "key"},
                                                     auth::AuthManager::Parts{store, http});
  testing::AppFixture fx({}, manager);
  // A promise can be set once, so this test may reach the settings store a single time; a second
  // set_value would throw.
  std::promise<void> store_entered;
  std::promise<void> store_release;
  auto store_wait = store_release.get_future().share();
  // Declared after the promises and the shared future, because its store callback uses them by
  // reference and must be gone first.
  Table t{CommandContext{fx.app, fx.state, std::make_shared<platform::fake::FakeShell>(), std::make_shared<QuietHost>(),
                         [&](const settings::Settings&) -> util::Result<void, std::string> {
                           store_entered.set_value();
                           store_wait.wait();
                           return {};
                         }}};

  std::promise<Answer> slow;
  // Started and left hanging: its callback fills slow much later, after the backend is released at
  // the end.
  t.table.invoke("auth_login_password", *json::parse(R"({"email":"a@b.c","password":"pw"})"),
                 [&](Answer a) { slow.set_value(std::move(a)); });
  // Synchronous commands answer while the sign-in waits for the backend.
  EXPECT_EQ(t.ok("auth_account_state"), "\"registered\"");
  EXPECT_EQ(t.ok("get_island_layout").substr(0, 8), "{\"mode\":");

  // A synchronous body that waits: the caller returns at once, later synchronous calls
  // queue behind it in order, asynchronous ones still run.
  std::vector<std::string> order;
  std::mutex order_mu;
  std::promise<void> both;
  int answered = 0;
  auto note = [&](std::string what) {
    // The text is copied since the parameter dies when note returns, while the rest are locals of
    // the test and are used by reference.
    return [&, what](Answer) {
      std::lock_guard l(order_mu);
      order.push_back(what);
      // The count changes under order_mu, so just one callback sees 2 and the promise is set once.
      if (++answered == 2) both.set_value();
    };
  };
  t.table.invoke("set_onboarding_completed", *json::parse(R"({"completed":true})"), note("first"));
  t.table.invoke("get_log_path", json::Value::object(), note("second"));
  // Both calls returned although the first body is about to wait.
  store_entered.get_future().wait();
  std::promise<Answer> async_meanwhile;
  // The sign-in is now stuck on the backend and the first command in the store, and this
  // asynchronous call must still get through.
  t.table.invoke("get_access_token", json::Value::object(), [&](Answer a) { async_meanwhile.set_value(std::move(a)); });
  auto got = async_meanwhile.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(got.get().error(), "Not logged in");
  {
    std::lock_guard l(order_mu);
    // An empty list shows that get_log_path, which has nothing to wait for itself, did not
    // overtake the blocked command.
    EXPECT_TRUE(order.empty());
  }
  store_release.set_value();
  both.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));

  {
    std::lock_guard l(mu);
    // Setting the flag under mu closes the gap between the handler's check of the predicate and
    // its sleep, where a notification would be lost.
    release = true;
  }
  cv.notify_all();
  auto answer = slow.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(answer.get().ok());
}

}  // namespace
}  // namespace quilnex::app
