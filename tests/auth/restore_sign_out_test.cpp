// The start-up session restore and sign-out, against the local backend.
#include <gtest/gtest.h>

#include <filesystem>

#include "auth/flow_fixture.h"
#include "servers/speech_server.h"
#include "support/files.h"

namespace quilnex::auth::testing {
namespace {

using ::quilnex::testing::RecordedRequest;
using ::quilnex::testing::Reply;
using ::quilnex::testing::ScopedEnv;

// The tests filter the captured log by these two targets. The "Session restored" and
// "fetch_user_info" lines are looked for under kAuth, while the closing "session" lines, such as
// "Auth session restored successfully", are picked up under kLib.
constexpr std::string_view kAuth = "quilnex_lib::auth";
constexpr std::string_view kLib = "quilnex_lib";

// Adds a local speech server to the account fixture. The constructor writes its address into the
// host's settings before a test body runs, so a successful restore has somewhere to fetch a speech
// session from.
class SessionRestore : public AccountFlows {
 protected:
  ::quilnex::testing::SpeechServer speech;
  SessionRestore() { host->settings_.lock()->quilnex_server_url = speech.base_url(); }
};

// Each case stores a session through one manager, builds a second one, runs the restore on it and
// compares log, requests, events and identity with the table row.
TEST_F(SessionRestore, OutcomeTable) {
  // The offline cases rely on nothing listening on this loopback port: the request then fails
  // while connecting, which the restore treats as transient, unlike an answer from the server.
  const std::string offline = "http://127.0.0.1:1";
  struct Case {
    const char* name;
    bool stored = true;           // tokens stored by an earlier run
    bool cached_user = true;      // user.json stored too
    // Lifetime in seconds handed to sign_in. The default of 3600 is far from the refresh limit, so
    // a row that leaves it alone expects no token request.
    std::int64_t expires_in = 3600;
    std::string backend_url{};    // empty: the local backend
    // Also receives the manager under test, so a row can change its state while a request is in
    // flight. Returning nullopt leaves the answer to the backend itself.
    std::function<std::optional<Reply>(const RecordedRequest&, AuthManager&)> script{};
    bool restored = false;
    std::vector<std::string> lines{};  // the restore's own lines, in order
    std::vector<std::string> requests{};
    std::string remaining_user{};  // the session's user id afterwards
  };
  const std::string online = "INFO Session restored (online) for: li@example.com";
  const std::string cached = "INFO Session restored (offline/local) for: li@example.com";
  const std::string none = "INFO No existing session found; user must log in";
  const std::string ok = "INFO Auth session restored successfully";
  // The 61 and 60 second rows pin the refresh limit: with 61 s left only the user is fetched, with
  // 60 s left the token is refreshed first and the user fetched after it.
  const std::vector<Case> cases = {
      {.name = "no stored tokens", .stored = false, .lines = {none}},
      {.name = "online, token valid for 61 s", .expires_in = 61, .restored = true, .lines = {online, ok},
       .requests = {"/auth/v1/user"}, .remaining_user = user_id},
      {.name = "online, token due at 60 s", .expires_in = 60, .restored = true, .lines = {online, ok},
       .requests = {"/auth/v1/token", "/auth/v1/user"}, .remaining_user = user_id},
      {.name = "offline with a cached user", .expires_in = 0, .backend_url = offline, .restored = true,
       .lines = {"WARN Token refresh failed: Token refresh failed: error sending request for url (" + offline +
                     "/auth/v1/token?grant_type=refresh_token)",
                 "INFO Transient refresh failure, trying local cache", cached, ok},
       .remaining_user = user_id},
      {.name = "user fetch refused, cached user",
       .script = [](const RecordedRequest& r, AuthManager&) -> std::optional<Reply> {
         // A refused user fetch does not end the session: the tokens stay and the cached user
         // takes over, so the row still expects a restore.
         if (r.target == "/auth/v1/user") return Reply::json(401, R"({"msg":"no"})");
         return std::nullopt;
       },
       .restored = true,
       .lines = {"WARN fetch_user_info failed: Auth error: Failed to fetch user info, trying local cache", cached, ok},
       .requests = {"/auth/v1/user"}, .remaining_user = user_id},
      {.name = "offline without a cached user", .cached_user = false, .expires_in = 0, .backend_url = offline,
       .lines = {"WARN Token refresh failed: Token refresh failed: error sending request for url (" + offline +
                     "/auth/v1/token?grant_type=refresh_token)",
                 "INFO Transient refresh failure, trying local cache",
                 "WARN No cached user info available, session restore failed", none}},
      {.name = "refresh rejected",
       .expires_in = 0,
       .script = [](const RecordedRequest& r, AuthManager&) -> std::optional<Reply> {
         // The target carries a query, hence the prefix test. A 401 to the refresh itself is
         // final: user.json exists in this row, yet the restore must not fall back to it.
         if (r.target.starts_with("/auth/v1/token")) return Reply::json(401, R"({"msg":"revoked"})");
         return std::nullopt;
       },
       .lines = {R"(WARN Token refresh failed: Token refresh failed: {"msg":"revoked"})",
                 "INFO Session invalidated by server, not restoring from cache", none},
       .requests = {"/auth/v1/token"}},
      {.name = "signed out during the restore",
       .script = [](const RecordedRequest& r, AuthManager& a) -> std::optional<Reply> {
         // Signs out while the restore waits for this very reply, then lets the backend answer
         // normally. The restore must not bring the session back from that answer or from the
         // cache. A lock held across the request and needed by logout would hang here.
         if (r.target == "/auth/v1/user") a.logout();
         return std::nullopt;
       },
       .lines = {"WARN fetch_user_info failed: Not logged in, trying local cache",
                 "WARN No cached user info available, session restore failed", none},
       .requests = {"/auth/v1/user"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The analytics client is process-wide. Without a fresh one, an identity left by the previous
    // case would show up in the person() check below.
    analytics::testing::reset_process_client();
    analytics::init(analytics_server.base_url(), "phc_test", "device-1", "0.1.0", "zh-CN", true);
    (void)store->clear();
    // The first manager only puts the session into the store. Removing user.json afterwards leaves
    // tokens without a cached user, a state that signing in does not produce by itself.
    if (c.stored) {
      auto earlier = make();
      sign_in(*earlier, c.expires_in);
      if (!c.cached_user) std::filesystem::remove(data / "auth" / "user.json");
    }
    auto auth = make(c.backend_url);
    // Installed after the sign-in above, so that only the restore meets the scripted answers. The
    // lambda refers to this iteration's case and manager, so it has to be taken out again before
    // the iteration ends.
    backend.script([&](const RecordedRequest& r) { return c.script ? c.script(r, *auth) : std::nullopt; });
    // Servers and log keep growing over all cases. These marks, taken after the sign-in, let the
    // checks look only at what the restore adds.
    const std::size_t requests_before = backend.requests().size();
    const std::size_t boots_before = speech.http().requests().size();
    const std::size_t lines_before = log.text().size();
    host->events.clear();

    // The checks follow at once without waiting, so the speech bootstrap must be finished when
    // this call returns.
    startup_session_restore(auth, host);
    backend.script({});

    std::vector<std::string> restore_lines;
    for (const std::string& l : log_lines(log.text().substr(lines_before), kAuth)) {
      // First keeps lines on the restore's subject, then drops the refresh's own details. "WARN
      // Token refresh failed: ..." stays, for instance, while "ERROR Token refresh failed (" is
      // left out.
      if (l.find("Session") != std::string::npos || l.find("refresh") != std::string::npos ||
          l.find("cache") != std::string::npos || l.find("fetch_user_info") != std::string::npos) {
        if (l.find("Access token expiring") == std::string::npos && l.find("Token refreshed") == std::string::npos &&
            l.find("Definitive") == std::string::npos && l.find("ERROR Token refresh failed (") == std::string::npos) {
          restore_lines.push_back(l);
        }
      }
    }
    // Appended after the auth lines, which is why the final verdict stands last in each row's
    // list. The speech prewarm also writes about sessions and is skipped.
    for (const std::string& l : log_lines(log.text().substr(lines_before), kLib)) {
      if (l.find("session") != std::string::npos && !l.starts_with("INFO [Prewarm]")) restore_lines.push_back(l);
    }
    EXPECT_EQ(restore_lines, c.lines);

    std::vector<std::string> paths;
    auto all = backend.requests();
    // Cuts the query, so "/auth/v1/token?grant_type=refresh_token" compares as "/auth/v1/token".
    // Without a '?' find gives npos and substr keeps the whole target.
    for (std::size_t i = requests_before; i < all.size(); ++i) paths.push_back(all[i].target.substr(0, all[i].target.find('?')));
    EXPECT_EQ(paths, c.requests);

    EXPECT_EQ(auth->is_logged_in(), c.restored);
    EXPECT_EQ(auth->current_user_id(), c.remaining_user);
    // Store and memory must agree. A failed restore leaves no tokens behind, even in the row that
    // was merely offline without a cached user.
    EXPECT_EQ(store->load_tokens().has_value(), c.restored);
    const auto boots = speech.http().requests();
    if (c.restored) {
      // The order counts: the interface hears of the restored session before the speech session is
      // cached.
      EXPECT_EQ(host->events_seen(), (std::vector<std::string>{"auth-restored", "hotword-sync-needed",
                                                                "<speech session cached>"}));
      EXPECT_EQ(util::json::write(person()), R"({"is_logged_in":true,"supabase_user_id":")" + user_id + "\"}");
      // Must be an ASSERT, since back() on an empty list would be undefined.
      ASSERT_EQ(boots.size(), boots_before + 1);
      EXPECT_EQ(boots.back().header("X-User-Id"), user_id);
      EXPECT_TRUE(auth->full_hotword_pull_requested());
    } else {
      // A restore that fails is silent to the rest of the program: no event, no identified person,
      // no speech request.
      EXPECT_TRUE(host->events_seen().empty());
      EXPECT_EQ(util::json::write(person()), "{}") << "nobody identified";
      EXPECT_EQ(boots.size(), boots_before);
    }
  }
}

TEST_F(SessionRestore, NoSpeechServerMeansNoBootstrap) {
  // The speech server of the fixture keeps running, so an empty request list shows that the
  // cleared setting stopped the bootstrap. The session itself is still restored.
  host->settings_.lock()->quilnex_server_url.clear();
  auto earlier = make();
  sign_in(*earlier);
  auto auth = make();
  startup_session_restore(auth, host);
  EXPECT_EQ(host->events_seen(), (std::vector<std::string>{"auth-restored", "hotword-sync-needed"}));
  EXPECT_TRUE(speech.http().requests().empty());
  for (const std::string& l : lines(kLib)) EXPECT_EQ(l.find("[Prewarm]"), std::string::npos) << l;
}

// What happens to the remote call may change the log line and the request count, but the local
// outcome is the same in every row.
TEST_F(AccountFlows, SignOutAlwaysSignsOutLocally) {
  const std::string nowhere = "http://127.0.0.1:1";
  struct Case {
    const char* name;
    std::string backend_url;  // empty: the local backend
    bool signed_in = true;
    int status = 0;  // a scripted answer; 0: the backend's own
    // Compared as a prefix, so the unreachable row can leave out the transport's error text.
    std::string line;
  };
  // The blank address of two spaces is not empty, so it does not select the local backend, yet
  // sign-out must treat it as not configured.
  const Case cases[] = {
      {"the backend answers 204", "", true, 0, "INFO [logout] remote_logout succeeded (status=204 No Content)"},
      {"the backend answers 401", "", true, 401,
       R"(WARN [logout] remote_logout non-2xx response: status=401 Unauthorized body={"msg":"expired"})"},
      {"the backend is unreachable", nowhere, true, 0, "WARN [logout] remote_logout request failed: "},
      {"nobody signed in", "", false, 0, "INFO [logout] remote_logout skipped (no local access token)"},
      {"no backend address", "  ", true, 0, "INFO [logout] remote_logout skipped (supabase url not configured)"},
  };
  // The trailing slash is deliberate: the opened address below must have a single slash before
  // "auth".
  ScopedEnv site("QUILNEX_SITE_URL", "https://site.example/");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    analytics::testing::reset_process_client();
    analytics::init(analytics_server.base_url(), "phc_test", "device-1", "0.1.0", "zh-CN", true);
    auto auth = make(c.backend_url);
    std::optional<::quilnex::testing::BackendServer::Session> session;
    if (c.signed_in) session = sign_in(*auth);
    // Identity and speech session are set even when nobody signs in, so each row has something for
    // the sign-out to clear.
    analytics::identify(user_id);
    host->cache_speech_session({"s", "ws://s"});
    if (c.status) {
      backend.script([&](const RecordedRequest&) -> std::optional<Reply> { return Reply::json(c.status, R"({"msg":"expired"})"); });
    }
    const std::size_t logout_requests = count("/auth/v1/logout");
    const std::size_t before = log.text().size();

    auto result = auth_logout(*auth, *host);
    backend.script({});

    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(auth->is_logged_in());
    EXPECT_TRUE(auth->logged_out());
    EXPECT_FALSE(store->load_tokens());
    EXPECT_FALSE(store->load_user_info());
    EXPECT_FALSE(host->speech);
    EXPECT_EQ(util::json::write(person()), R"({"is_logged_in":false})");
    EXPECT_EQ(host->urls_opened().back(), "https://site.example/auth/logout?silent=true");
    auto these = log_lines(log.text().substr(before), kAuth);
    EXPECT_TRUE(std::any_of(these.begin(), these.end(), [&](const std::string& l) { return l.starts_with(c.line); }))
        << ::testing::PrintToString(these);
    // A request can reach the local backend only with a token to send and with its address in use;
    // the unreachable and blank rows expect none.
    const bool sent = c.signed_in && c.backend_url.empty();
    EXPECT_EQ(count("/auth/v1/logout") - logout_requests, sent ? 1u : 0u);
    // Only the backend's own handling revokes the token, so a row with a scripted answer cannot
    // check that.
    if (sent && c.status == 0) {
      auto r = backend.requests_to("/auth/v1/logout").back();
      EXPECT_EQ(r.target, "/auth/v1/logout?scope=local");
      EXPECT_EQ(r.header("apikey"), "anon-key");
      EXPECT_EQ(r.header("Authorization"), "Bearer " + session->access_token);
      EXPECT_FALSE(backend.token_valid(session->access_token));
    }
  }

  // The web site's logout page with an empty site address; an opener failure is only
  // logged.
  ScopedEnv empty("QUILNEX_SITE_URL", "");
  // Nobody is signed in for this last part, and the opener refuses. Sign-out still succeeds, and
  // the empty site address leaves just the path.
  host->opener = [](const std::string&) -> util::Result<void, std::string> {
    return util::unexpected(std::string("URL not allowed: (none)"));
  };
  auto auth = make();
  EXPECT_TRUE(auth_logout(*auth, *host).ok());
  EXPECT_EQ(host->urls_opened().back(), "/auth/logout?silent=true");
  auto all = lines(kLib);
  EXPECT_NE(std::find(all.begin(), all.end(), "WARN [logout] open_url failed (non-critical): URL not allowed: (none)"),
            all.end());
}

TEST_F(AccountFlows, SignOutEmptiesATokenFileThatWillNotGoAway) {
  auto auth = make();
  sign_in(*auth);
  // Three failures use up all the attempts the store makes to delete the file. Emptying it then
  // counts as enough for sign-out to succeed.
  files->unlink_failures = {{"tokens.json", 3}};
  ASSERT_TRUE(auth_logout(*auth, *host).ok());
  EXPECT_EQ(::quilnex::testing::read_all(data / "auth" / "tokens.json"), "");
  EXPECT_FALSE(store->load_tokens());
  EXPECT_FALSE(auth->is_logged_in());

  // When even emptying it fails, the sign-out says so (the session is gone from memory
  // all the same).
  auto again = make();
  sign_in(*again);
  // Set anew for the second sign-out, this time with emptying blocked as well. The reported cause
  // is still that of the failed removal.
  files->unlink_failures = {{"tokens.json", 3}};
  files->truncate_fails = {"tokens.json"};
  auto failed = auth_logout(*again, *host);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "Failed to remove the stored session: TokenStore clear errors: Failed to remove tokens file after 3 "
            "attempts: Device or resource busy");
  EXPECT_FALSE(again->is_logged_in());
  EXPECT_FALSE(host->speech);
}

}  // namespace
}  // namespace quilnex::auth::testing
