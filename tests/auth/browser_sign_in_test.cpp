// The browser sign-in and its deep link, with a URL opener that plays the web site.
#include <gtest/gtest.h>

#include <limits>

#include "app/launch_routing.h"
#include "auth/flow_fixture.h"
#include "platform/instance.h"
#include "quilnex/deployment.h"
#include "servers/speech_server.h"
#include "support/files.h"

namespace quilnex::auth::testing {
namespace {

using ::quilnex::testing::RecordedRequest;
using ::quilnex::testing::Reply;
using ::quilnex::testing::ScopedEnv;

constexpr std::string_view kLib = "quilnex_lib";

TEST_F(AccountFlows, SignInAddresses) {
  struct Case {
    const char* site;  // nullptr: unset
    std::string provider;
    std::string url;
  };
  const std::string base = backend.base_url();
  const std::string def = deployment::kSiteUrl;
  const Case cases[] = {
      {nullptr, "email", def + "/auth/login?platform=desktop&provider=email&force_login=true"},
      {nullptr, "google", base + "/auth/v1/authorize?provider=google&redirect_to=https%3A%2F%2Fquilnex.invalid%2Fauth%2Fcallback"},
      {nullptr, "apple", base + "/auth/v1/authorize?provider=apple&redirect_to=https%3A%2F%2Fquilnex.invalid%2Fauth%2Fcallback"},
      {nullptr, "Google", def + "/auth/login?platform=desktop&provider=Google&force_login=true"},
      {nullptr, "", def + "/auth/login?platform=desktop&provider=&force_login=true"},
      {nullptr, "x&force_login=false", def + "/auth/login?platform=desktop&provider=x%26force_login%3Dfalse&force_login=true"},
      {nullptr, "a b", def + "/auth/login?platform=desktop&provider=a%20b&force_login=true"},
      {"https://s.example///", "email", "https://s.example/auth/login?platform=desktop&provider=email&force_login=true"},
      {"http://127.0.0.1:8080", "google", base + "/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A8080%2Fauth%2Fcallback"},
      {"https://s.example/sub/", "email", "https://s.example/sub/auth/login?platform=desktop&provider=email&force_login=true"},
      {"https://s.example/sub/", "google", base + "/auth/v1/authorize?provider=google&redirect_to=https%3A%2F%2Fs.example%2Fsub%2Fauth%2Fcallback"},
      {"", "email", "/auth/login?platform=desktop&provider=email&force_login=true"},
      {"", "google", base + "/auth/v1/authorize?provider=google&redirect_to=%2Fauth%2Fcallback"},
  };
  auto auth = make();
  for (const Case& c : cases) {
    ScopedEnv site("QUILNEX_SITE_URL", c.site);
    auto url = auth->login_url(c.provider);
    ASSERT_TRUE(url.ok()) << c.provider;
    EXPECT_EQ(*url, c.url) << (c.site ? c.site : "<unset>") << " " << c.provider;
  }
  ASSERT_EQ(def, "https://quilnex.invalid") << "the table's default-site rows assume this build value";

  // Without a backend address only the authorize form fails.
  auto blank = make(" //");
  EXPECT_EQ(blank->login_url("google").error().to_string(), "Auth error: Supabase URL not configured");
  EXPECT_TRUE(blank->login_url("email").ok());

  // The opener's failure is the command's text, and leaves nothing pending.
  host->opener = [](const std::string&) -> util::Result<void, std::string> {
    return util::unexpected(std::string("No application is registered as handling this file (os error 2)"));
  };
  auto started = start_browser_login(*auth, *host, "email");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "No application is registered as handling this file (os error 2)");
  EXPECT_FALSE(auth->consume_browser_sign_in());
  auto all = lines("quilnex_lib::auth");
  EXPECT_NE(std::find(all.begin(), all.end(),
                      "WARN The sign-in (email) cannot open the web browser: No application is registered as handling "
                      "this file (os error 2)"),
            all.end());
  host->opener = {};
  ASSERT_TRUE(start_browser_login(*auth, *host, "google").ok());
  EXPECT_EQ(host->urls_opened().back(), *auth->login_url("google"));
  EXPECT_TRUE(auth->consume_browser_sign_in());
  EXPECT_FALSE(auth->consume_browser_sign_in()) << "a pending sign-in is used once";
  EXPECT_FALSE(auth->is_logged_in()) << "starting changes no account state";
}

TEST(DeepLinkParams, Table) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> values;
    std::size_t query_pairs;
    bool fragment;
  };
  const Case cases[] = {
      {"quilnex://auth-success?a=1&a=2#a=3", {{"a", "2"}}, 2, true},
      {"quilnex://auth-success#k=1&k=2", {{"k", "1"}}, 0, true},
      {"quilnex://auth-success?v=a+b%20c#w=a+b%20c", {{"v", "a b c"}, {"w", "a+b c"}}, 1, true},
      {"quilnex://auth-success?access_token#refresh_token", {{"access_token", ""}}, 1, true},
      {"quilnex://auth-success?&&x=1&", {{"x", "1"}}, 1, false},
      {"quilnex://auth-success?e=%ZZ%4&f=%41", {{"e", "%ZZ%4"}, {"f", "A"}}, 2, false},
      {"quilnex://auth-success?bad=%FF", {{"bad", "\xEF\xBF\xBD"}}, 1, false},
      {"quilnex://auth-success#x==y&=z&", {{"x", "=y"}, {"", "z"}}, 0, true},
      {"quilnex://auth-success#", {}, 0, true},
      {"quilnex://auth-success?a%3Db=c", {{"a=b", "c"}}, 1, false},
  };
  for (const Case& c : cases) {
    auto p = parse_link_params(c.url);
    ASSERT_TRUE(p.ok()) << c.url;
    EXPECT_EQ(p->values, c.values) << c.url;
    EXPECT_EQ(p->query_pairs, c.query_pairs) << c.url;
    EXPECT_EQ(p->has_fragment, c.fragment) << c.url;
  }
  EXPECT_FALSE(parse_link_params("quilnex://auth-success:abc?x=1").ok());
  EXPECT_FALSE(parse_link_params("no scheme").ok());
  // A host is named only when it is one of the program's own; user information never.
  const std::pair<const char*, const char*> logged[] = {
      {"quilnex://auth-success?access_token=s#refresh_token=t", "quilnex://auth-success"},
      {"quilnex://auth-success#provider_token=s?x", "quilnex://auth-success"},
      {"quilnex://auth-success/", "quilnex://auth-success/"},
      {"quilnex://auth-success/secret-1?x#y", "quilnex://auth-success/<8 bytes>"},
      {"quilnex:secret-1", "quilnex:<8 bytes>"},
      {"secret-1", "<8 bytes>"},
      {"quilnex://auth-success%23access_token=secret-1", "quilnex://<36 bytes>"},
      {"quilnex://user:secret-1@auth-success/x", "quilnex://auth-success/<1 bytes>"},
      {"quilnex://secret-1@/x", "quilnex:///<1 bytes>"},
      {"quilnex://AUTH-SUCCESS", "quilnex://<12 bytes>"},
      {"https://auth-success/x", "https://<12 bytes>/<1 bytes>"},
      {"quilnex://", "quilnex://"},
      {"secret=1://auth-success", "<23 bytes>"},
  };
  for (const auto& [link, shown] : logged) EXPECT_EQ(link_for_log(link), shown) << link;
}

TEST(DeepLinkParams, ExpiresIn) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"3600", 3600}, {"+5", 5}, {"-5", -5}, {"0", 0}, {"007", 7},
      {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"+-5", std::nullopt},
      {"--5", std::nullopt}, {"5x", std::nullopt}, {" 5", std::nullopt}, {"abc", std::nullopt},
      {"9223372036854775807", kMax}, {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", kMin}, {"-9223372036854775809", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_expires_in(text), value) << '"' << text << '"';
}

TEST(DeepLinkParams, Base64UrlIsStrict) {
  EXPECT_EQ(base64url_decode("eyJhIjoxfQ").value_or("<error>"), R"({"a":1})");
  EXPECT_EQ(base64url_decode("").value_or("<error>"), "");
  EXPECT_EQ(base64url_decode("-_8").value_or("<error>"), "\xFB\xFF");
  for (const char* bad : {"eyJhIjoxfQ==", "eyJhIjoxfQ=", "ab+c", "ab/c", "eyJhIjoxfR", "A", "ab c"}) {
    EXPECT_FALSE(base64url_decode(bad).ok()) << bad;
  }
  // Padding in a token's payload leaves the claims absent.
  ::quilnex::testing::LogCapture log;
  EXPECT_FALSE(decode_jwt_claims("h.eyJhIjoxfQ==.s"));
  EXPECT_FALSE(decode_jwt_claims("no-dots"));
  EXPECT_TRUE(decode_jwt_claims("h.eyJhIjoxfQ.s"));
}

class DeepLinkSignIn : public AccountFlows {
 protected:
  ::quilnex::testing::SpeechServer speech;
  std::vector<std::function<void()>> main_jobs;

  DeepLinkSignIn() { host->settings_.lock()->quilnex_server_url = speech.base_url(); }

  // The opener plays the web site: the user signs in there and the browser opens the
  // site's quilnex:// link, which reaches the program as a deep-link event.
  void site_signs_in(const std::shared_ptr<AuthManager>& auth) {
    host->opener = [this, auth](const std::string& url) -> util::Result<void, std::string> {
      EXPECT_NE(url.find("/auth/login?platform=desktop&provider=email"), std::string::npos) << url;
      const std::string link = ::quilnex::testing::BackendServer::success_link(backend.issue_session("li@example.com"));
      const util::json::Value payload(util::json::Array{util::json::Value(link)});
      on_deep_link_event(util::json::write(payload), auth, host,
                         [this](std::function<void()> job) { main_jobs.push_back(std::move(job)); });
      return {};
    };
  }
  void run_main_jobs() {
    auto jobs = std::move(main_jobs);
    main_jobs.clear();
    for (auto& j : jobs) j();
    host->join_all();
  }
};

TEST_F(DeepLinkSignIn, AcceptedLinkSignsInTheBackendsUserThenRunsTheFollowUps) {
  auto auth = make();
  host->cache_speech_session({"someone-elses", "ws://old"});
  site_signs_in(auth);
  ASSERT_TRUE(start_browser_login(*auth, *host, "email").ok());
  run_main_jobs();

  const UserInfo expected{user_id, "li@example.com", "李雷", std::nullopt, AccountState::Registered};
  EXPECT_TRUE(auth->is_logged_in());
  EXPECT_EQ(auth->current_user(), expected);
  EXPECT_EQ(store->load_user_info(), expected);
  ASSERT_TRUE(store->load_tokens());
  EXPECT_TRUE(backend.token_valid(store->load_tokens()->access_token));
  EXPECT_EQ(store->load_tokens()->expires_at, kNow + 3600);

  auto events = host->events_seen();
  const std::string ready = "auth-user-ready " + expected.serialize();
  ASSERT_EQ(events.size(), 5u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], "<speech session cached>");  // the test's own set-up
  EXPECT_EQ(events[1], ready);
  EXPECT_EQ(events[2], "hotword-sync-needed");
  // The two follow-ups run side by side: the backend's record again, and a new speech
  // session for this user.
  std::multiset<std::string> followups(events.begin() + 3, events.end());
  EXPECT_EQ(followups, (std::multiset<std::string>{ready, "<speech session cached>"}));
  EXPECT_EQ(host->dashboard_shown, 1);
  EXPECT_EQ(host->speech_cleared, 1) << "the cached session belonged to nobody signed in";
  ASSERT_TRUE(host->speech);
  auto boots = speech.http().requests();
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_EQ(boots[0].header("X-User-Id"), user_id);
  // The link's token was checked, then the follow-up fetched the record again.
  EXPECT_EQ(count("/auth/v1/user"), 2u);

  EXPECT_EQ(analytics_events(), (std::vector<std::string>{
                                    R"(login_succeeded {"provider":"oauth","has_email":true,"has_display_name":true})"}));
  EXPECT_EQ(util::json::write(person()), R"({"is_logged_in":true,"supabase_user_id":")" + user_id + "\"}");

  // No secret of the link reached the log.
  const std::string text = log.text();
  auto tokens = *store->load_tokens();
  EXPECT_EQ(text.find(tokens.access_token), std::string::npos);
  EXPECT_EQ(text.find(tokens.refresh_token), std::string::npos);
  EXPECT_EQ(text.find("provider-secret"), std::string::npos);
  auto all = lines(kLib);
  EXPECT_NE(std::find(all.begin(), all.end(), "INFO [auth-deeplink] url prefix: quilnex://auth-success"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(),
                      R"(INFO [auth-deeplink] all params keys: ["access_token", "expires_in", "provider_token", "refresh_token", "token_type"])"),
            all.end());

  // The pending sign-in is used up: the same kind of link again signs nobody in.
  const auto before = *store->load_tokens();
  handle_auth_deeplink(::quilnex::testing::BackendServer::success_link(backend.issue_session("li@example.com")), auth,
                       host);
  host->join_all();
  EXPECT_EQ(store->load_tokens(), before);
  events = host->events_seen();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[5], R"(auth-link-refused {"reason":"expired"})");
}

TEST_F(DeepLinkSignIn, LinkArrivesThroughTheSecondLaunchRoute) {
  // The running instance listens; the browser opens the site's link with a second launch
  // of the program, which hands it over and ends.
  const auto dir = tmp.path() / "runtime" / "quilnex";
  auto claim = platform::claim_instance(dir, {"quilnex"});
  ASSERT_TRUE(claim.ok()) << claim.error();
  ASSERT_TRUE(claim->listener);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> forwarded;
  claim->listener->start([&](std::vector<std::string> args) {
    app::single_instance_callback(args, app::LaunchActions{
                                            .forward_auth_link =
                                                [&](std::string link) {
                                                  std::lock_guard l(mu);
                                                  forwarded.push_back(std::move(link));
                                                  cv.notify_all();
                                                },
                                            .show_dashboard = [] {},
                                        });
  });
  auto auth = make();
  host->opener = [&](const std::string&) -> util::Result<void, std::string> {
    const std::string link = ::quilnex::testing::BackendServer::success_link(backend.issue_session("li@example.com"));
    auto second = platform::claim_instance(dir, {"quilnex", link});
    EXPECT_TRUE(second.ok() && second->handed_over);
    return {};
  };
  ASSERT_TRUE(start_browser_login(*auth, *host, "email").ok());
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !forwarded.empty(); }));
  }
  // The main thread's job.
  handle_auth_deeplink(forwarded[0], auth, host);
  host->join_all();
  EXPECT_TRUE(auth->is_logged_in());
  EXPECT_EQ(auth->current_user_id(), user_id);
  auto events = host->events_seen();
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("auth-user-ready "));
  EXPECT_EQ(events[1], "hotword-sync-needed");
  const auto tokens = *store->load_tokens();
  EXPECT_EQ(log.text().find(tokens.access_token), std::string::npos);
}

TEST_F(DeepLinkSignIn, LinksThatSignNobodyIn) {
  struct Case {
    const char* name;
    std::function<void(AuthManager&)> before;  // what happened before the link came
    bool valid_token;
    std::vector<std::string> analytics;
    std::string refusal;
  };
  const Case cases[] = {
      {"nobody started a sign-in", [](AuthManager&) {}, true, {}, R"(auth-link-refused {"reason":"expired"})"},
      {"the sign-in was started 5 minutes ago",
       [this](AuthManager& a) {
         a.begin_browser_sign_in();
         clock.advance(std::chrono::minutes(5));
       },
       true, {}, R"(auth-link-refused {"reason":"expired"})"},
      {"the backend refuses the token", [](AuthManager& a) { a.begin_browser_sign_in(); }, false,
       {R"(login_failed {"provider":"oauth","error_code":"Auth error: Failed to fetch user info"})"},
       R"(auth-link-refused {"reason":"rejected"})"},
  };
  for (const Case& c : cases) {
    analytics::testing::reset_process_client();
    analytics::init(analytics_server.base_url(), "phc_test", "device-1", "0.1.0", "zh-CN", true);
    auto auth = make();
    c.before(*auth);
    const int shown = host->dashboard_shown;
    auto session = backend.issue_session("li@example.com");
    if (!c.valid_token) session.access_token = "h.eyJzdWIiOiJtYWxsb3J5In0.forged";
    handle_auth_deeplink(::quilnex::testing::BackendServer::success_link(session), auth, host);
    host->join_all();
    EXPECT_FALSE(auth->is_logged_in()) << c.name;
    EXPECT_FALSE(store->load_tokens()) << c.name;
    EXPECT_EQ(host->events_seen(), std::vector<std::string>{c.refusal}) << c.name;
    host->events.clear();
    EXPECT_EQ(analytics_events(), c.analytics) << c.name;
    // Only a link the backend accepted uses up the pending sign-in.
    EXPECT_EQ(auth->browser_sign_in_pending(), !c.valid_token) << c.name;
    EXPECT_EQ(host->dashboard_shown - shown, c.valid_token ? 1 : 0) << c.name << ": only brought forward";
  }
}

// A sign-in whose session cannot be stored signs the user in for this run and tells the
// pages so, instead of a lasting success or a refusal.
TEST_F(DeepLinkSignIn, ASessionThatCannotBeStoredSignsInForThisRunOnly) {
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"a full disk", [this] { files->write_errors["tokens.json"] = ENOSPC; }},
      {"a data folder that cannot be written", [this] { files->mkdir_error = EACCES; }},
      {"a key file that cannot be read",
       [this] {
         std::filesystem::remove_all(data / "protection.key");
         std::filesystem::create_directories(data / "protection.key");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto auth = make();
    auth->begin_browser_sign_in();
    auto session = backend.issue_session("li@example.com");
    handle_auth_deeplink(::quilnex::testing::BackendServer::success_link(session), auth, host);
    host->join_all();
    EXPECT_TRUE(auth->is_logged_in());
    EXPECT_EQ(auth->current_user_id(), user_id);
    ASSERT_TRUE(auth->current_tokens());
    EXPECT_EQ(auth->current_tokens()->refresh_token, session.refresh_token);
    EXPECT_FALSE(store->load_tokens());
    auto events = host->events_seen();
    ASSERT_GE(events.size(), 3u);
    EXPECT_TRUE(events[0].starts_with("auth-user-ready ")) << events[0];
    EXPECT_EQ(events[1], "hotword-sync-needed");
    EXPECT_EQ(events[2], "auth-session-not-kept");
    host->events.clear();
    files->write_errors.clear();
    files->mkdir_error = 0;
    std::filesystem::remove_all(data / "protection.key");
  }
}

TEST_F(DeepLinkSignIn, ARefusedLinkLeavesThePendingSignInForTheRealOne) {
  auto auth = make();
  auth->begin_browser_sign_in();
  // A forged link first, then one while the backend cannot be reached for a moment.
  auto forged = backend.issue_session("li@example.com");
  forged.access_token = "h.eyJzdWIiOiJtYWxsb3J5In0.forged";
  handle_auth_deeplink(::quilnex::testing::BackendServer::success_link(forged), auth, host);
  host->join_all();
  backend.script([](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.target == "/auth/v1/user") return Reply::json(503, R"({"msg":"unavailable"})");
    return std::nullopt;
  });
  handle_auth_deeplink(::quilnex::testing::BackendServer::success_link(backend.issue_session("li@example.com")), auth,
                       host);
  host->join_all();
  backend.script({});
  EXPECT_FALSE(auth->is_logged_in());
  EXPECT_EQ(host->events_seen(), std::vector<std::string>(2, R"(auth-link-refused {"reason":"rejected"})"));

  handle_auth_deeplink(::quilnex::testing::BackendServer::success_link(backend.issue_session("li@example.com")), auth,
                       host);
  host->join_all();
  EXPECT_TRUE(auth->is_logged_in());
  EXPECT_EQ(auth->current_user_id(), user_id);
  EXPECT_FALSE(auth->browser_sign_in_pending());
}

TEST_F(DeepLinkSignIn, TheLogNamesAtMostAFewParametersAndNoTokenInAKeyOrThePath) {
  auto auth = make();
  auth->begin_browser_sign_in();
  const std::string secret = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl";
  std::string link = "quilnex://auth-success/" + secret + "?" + secret + "&access_token=a&refresh_token=r";
  for (int i = 0; i < 200000; ++i) link += "&k" + std::to_string(i) + "=v";
  link += "#expires_in=3600";
  handle_auth_deeplink(link, auth, host);
  host->join_all();
  const std::string text = log.text();
  EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_EQ(text.find(secret.substr(0, 12)), std::string::npos);
  auto all = lines(kLib);
  auto keys = std::find_if(all.begin(), all.end(),
                           [](const std::string& l) { return l.starts_with("INFO [auth-deeplink] all params keys: "); });
  ASSERT_NE(keys, all.end());
  EXPECT_LE(keys->size(), 400u);
  EXPECT_TRUE(keys->ends_with(", … 199988 more]")) << *keys;
  EXPECT_NE(keys->find("\"access_token\", \"expires_in\", <49 bytes>"), std::string::npos) << *keys;
  EXPECT_NE(std::find(all.begin(), all.end(), "INFO [auth-deeplink] url prefix: quilnex://auth-success/<49 bytes>"),
            all.end());
  for (const std::string& l : all) EXPECT_LE(l.size(), 1000u) << l.substr(0, 200);
}

TEST_F(DeepLinkSignIn, LinkWithoutTheSessionIsRefusedAndKeepsThePendingSignIn) {
  auto auth = make();
  auth->begin_browser_sign_in();
  for (const char* link : {"quilnex://auth-success#access_token=a&refresh_token=r",
                           "quilnex://auth-success#access_token=a&refresh_token=r&expires_in=soon",
                           "quilnex://auth-success?access_token=a&expires_in=1"}) {
    handle_auth_deeplink(link, auth, host);
  }
  host->join_all();
  EXPECT_EQ(analytics_events(),
            std::vector<std::string>(3, R"(login_failed {"provider":"google","error_code":"missing_oauth_params"})"));
  auto all = lines(kLib);
  EXPECT_NE(std::find(all.begin(), all.end(),
                      "ERROR Missing required OAuth parameters in deep-link. access_token=true, refresh_token=true, "
                      "expires_in=true"),
            all.end());
  EXPECT_EQ(host->dashboard_shown, 0);
  EXPECT_TRUE(auth->consume_browser_sign_in()) << "a broken link does not spoil the user's sign-in";
}

TEST_F(DeepLinkSignIn, DeepLinkEventsOtherThanSignInAreOnlyLogged) {
  auto auth = make();
  std::vector<std::function<void()>> posted;
  auto post = [&](std::function<void()> job) { posted.push_back(std::move(job)); };
  on_deep_link_event(R"(["quilnex://other?x=1","QUILNEX://auth-success#a=1","quilnex://auth-successful#b=2"])", auth,
                     host, post);
  EXPECT_EQ(posted.size(), 1u) << "the byte prefix test only";
  on_deep_link_event(R"({"not":"an array"})", auth, host, post);
  on_deep_link_event("[]", auth, host, post);
  EXPECT_EQ(posted.size(), 1u);
  auto all = lines(kLib);
  EXPECT_NE(std::find(all.begin(), all.end(), "ERROR Failed to parse deep-link payload as JSON array"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(),
                      R"(INFO [auth-deeplink] deep-link://new-url event, payload=["quilnex://<5 bytes>","QUILNEX://<12 bytes>","quilnex://<15 bytes>"])"),
            all.end())
      << ::testing::PrintToString(all);
}

}  // namespace
}  // namespace quilnex::auth::testing
