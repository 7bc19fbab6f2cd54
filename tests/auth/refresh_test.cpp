// The access token and its refresh, against the local backend.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "auth/flow_fixture.h"

namespace quilnex::auth::testing {
namespace {

using ::quilnex::testing::RecordedRequest;
using ::quilnex::testing::Reply;

// Passed to lines() wherever a test here checks what was logged.
constexpr std::string_view kAuth = "quilnex_lib::auth";
// The path without its query. Scripts compare it as a prefix, because a request's target also
// carries ?grant_type=.
constexpr std::string_view kTokenPath = "/auth/v1/token";

// Ignores case, as HTTP header names do, so a second copy of a header in another spelling is
// counted too.
std::size_t header_count(const RecordedRequest& r, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [k, v] : r.headers) {
    // The sizes are compared first because this form of std::equal reads as many characters from
    // name as k has. The casts are needed because std::tolower is undefined for negative char
    // values.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      ++n;
    }
  }
  return n;
}

// A token is handed out without a request only while more than 60 seconds remain.
TEST_F(AccountFlows, FreshTokenIsHandedOutAndADueOneIsRefreshed) {
  struct Case {
    const char* name;
    std::int64_t expires_in;
    bool refreshes;
  };
  // The edge lies between 61 and 60: exactly 60 seconds left already refreshes. The largest and
  // smallest lifetimes must come out as fresh and due, so the arithmetic on the expiry must not
  // wrap round.
  const Case cases[] = {
      {"61 s left", 61, false},
      {"60 s left", 60, true},
      {"59 s left", 59, true},
      {"expired", -30, true},
      {"the largest expiry", std::numeric_limits<std::int64_t>::max(), false},
      {"the smallest expiry", std::numeric_limits<std::int64_t>::min(), true},
  };
  for (const Case& c : cases) {
    auto auth = make();
    auto session = sign_in(*auth, c.expires_in);
    // The backend counts requests over all rows, so each row looks at the difference.
    const std::size_t before = count(kTokenPath);
    auto token = auth->get_valid_access_token();
    ASSERT_TRUE(token.ok()) << c.name << ": " << token.error().to_string();
    EXPECT_EQ(count(kTokenPath) - before, c.refreshes ? 1u : 0u) << c.name;
    if (c.refreshes) {
      // The caller must get the new token, and the manager must hold the same one with an expiry
      // counted again from kNow.
      EXPECT_NE(*token, session.access_token) << c.name;
      EXPECT_EQ(auth->current_tokens()->access_token, *token) << c.name;
      EXPECT_EQ(auth->current_tokens()->expires_at, kNow + 3600) << c.name;
      EXPECT_TRUE(backend.token_valid(*token)) << c.name;
    } else {
      EXPECT_EQ(*token, session.access_token) << c.name;
    }
  }
  // The refresh request as sent.
  auto sent = backend.requests_to(kTokenPath).back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(sent.header("apikey"), "anon-key");
  EXPECT_EQ(header_count(sent, "Content-Type"), 1u);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(header_count(sent, "Authorization"), 0u);
  // Only the start of the body is compared, since the rest of the refresh token differs from
  // session to session.
  EXPECT_TRUE(sent.body.starts_with(R"({"refresh_token":"rt-)")) << sent.body;
}

TEST_F(AccountFlows, ConcurrentCallersShareOneRefresh) {
  auto auth = make();
  sign_in(*auth, 10);
  // The answer waits until both callers have asked, so that the second finds the first's
  // refresh under way.
  std::atomic<int> asked{0};
  // The wait is bounded at 200 times 5 ms, about a second, so a thread that never starts cannot
  // hang the test. The extra 50 ms are needed because asked goes up just before the call, when the
  // second caller may not yet have reached the refresh.
  backend.script([&](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.target.starts_with(kTokenPath)) {
      for (int i = 0; i < 200 && asked.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  });
  // Both start as errors, so a thread that stored no result would fail the check below.
  util::Result<std::string, AuthError> a = util::unexpected(AuthError{}), b = util::unexpected(AuthError{});
  std::thread t1([&] { ++asked; a = auth->get_valid_access_token(); });
  std::thread t2([&] { ++asked; b = auth->get_valid_access_token(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  // Equal tokens alone could come from a second caller that arrived late; the single request shows
  // that they shared the work.
  EXPECT_EQ(count(kTokenPath), 1u);
}

// A clock that runs `hook` once, at its `at`-th reading of the time.
class HookClock final : public util::Clock {
 public:
  // Keeps a reference, so the inner clock must outlive this one.
  explicit HookClock(const util::Clock& inner) : inner_(inner) {}
  std::chrono::system_clock::time_point now() const override {
    // Counting starts at 1, so with at left at 0 the hook does not run. The hook runs on the
    // reading thread before the time is returned. It may read this clock itself: those readings
    // get higher numbers and do not start it again.
    if (++reads == at && hook) hook();
    return inner_.now();
  }
  std::chrono::steady_clock::time_point steady_now() const override { return inner_.steady_now(); }
  // Mutable because now() is const, and atomic because readings may come from several threads.
  mutable std::atomic<int> reads{0};
  int at = 0;
  std::function<void()> hook;

 private:
  const util::Clock& inner_;
};

TEST_F(AccountFlows, ACallerThatFoundTheTokenDueLooksAgainBeforeRefreshing) {
  HookClock hooked(clock);
  // Built by hand, because the manager has to take its time from the hooked clock.
  auto auth = std::make_shared<AuthManager>(
      BackendConfig{backend.base_url(), "anon-key"},
      AuthManager::Parts{.store = store, .http = make_auth_http_client(), .clock = &hooked});
  sign_in(*auth, 10);
  // Between this caller's first look (token due) and its turn to refresh, another refresh
  // finishes and stores a new session.
  auto newer = backend.issue_session("li@example.com");
  // The sign-in has used up some readings already, so the count starts from there. If it stands at
  // 3, reading 4 finds the token due and reading 5 stores the newer session before the second
  // look. This relies on get_valid_access_token reading the time once per look; another reading
  // added there would move the hook.
  hooked.at = hooked.reads.load() + 2;
  hooked.hook = [&] { ASSERT_EQ(auth->handle_oauth_callback(newer.access_token, newer.refresh_token, 3600), std::nullopt); };
  auto token = auth->get_valid_access_token();
  ASSERT_TRUE(token.ok()) << token.error().to_string();
  EXPECT_EQ(*token, newer.access_token);
  // The newer session arrived through the callback, so any request to the token path would be a
  // needless refresh.
  EXPECT_EQ(count(kTokenPath), 0u) << "no second refresh";
}

// A failed refresh ends the session only when the backend has clearly rejected it. Other failures
// may pass, and signing out for them would cost the user a working session.
TEST_F(AccountFlows, RefreshAnswersDecideOverTheSession) {
  struct Case {
    const char* name;
    std::function<Reply()> answer;
    bool logs_out;
    std::string error;  // after "Token refresh failed: "
  };
  const std::string used = R"({"code":400,"error_code":"refresh_token_already_used","msg":"Already Used"})";
  // The definite rejections are 401, 403 even with an empty body, and a 400 whose error code says
  // the refresh token was already used. Another 400, a 500 and a 200 that cannot be decoded keep
  // the session. Unlike the password sign-in, the decoding error here includes its cause and
  // position.
  const Case cases[] = {
      {"401", [] { return Reply::json(401, R"({"msg":"expired"})"); }, true, R"({"msg":"expired"})"},
      {"403 with an empty body", [] { return Reply::with_body(403, "application/json", ""); }, true, ""},
      {"400 naming a used refresh token", [&] { return Reply::json(400, used); }, true, used},
      {"another 400", [] { return Reply::json(400, R"({"msg":"bad"})"); }, false, R"({"msg":"bad"})"},
      {"500", [] { return Reply::json(500, "oops"); }, false, "oops"},
      {"200 without user", [] { return Reply::json(200, R"({"access_token":"a","refresh_token":"r","expires_in":5})"); },
       false, "error decoding response body: missing field `user` at line 1 column 55"},
  };
  for (const Case& c : cases) {
    auto auth = make();
    // A lifetime of 0 makes the token due at once, so the next call has to refresh.
    auto session = sign_in(*auth, 0);
    backend.script([&](const RecordedRequest& r) -> std::optional<Reply> {
      // Only the token path gets the scripted answer; other requests go to the backend as usual.
      if (r.target.starts_with(kTokenPath)) return c.answer();
      return std::nullopt;
    });
    auto token = auth->get_valid_access_token();
    ASSERT_FALSE(token.ok()) << c.name;
    EXPECT_EQ(token.error().to_string(), "Token refresh failed: " + c.error) << c.name;
    EXPECT_EQ(auth->is_logged_in(), !c.logs_out) << c.name;
    EXPECT_EQ(store->load_tokens().has_value(), !c.logs_out) << c.name;
    EXPECT_EQ(auth->logged_out(), c.logs_out) << c.name;
    // The session kept must still be the old one, with nothing taken over from the failed answer.
    if (!c.logs_out) {
      EXPECT_EQ(auth->current_tokens()->access_token, session.access_token) << c.name;
    }
    backend.script({});
  }
  auto all = lines(kAuth);
  EXPECT_NE(std::find(all.begin(), all.end(), "ERROR Token refresh failed (403 Forbidden): "), all.end());
  // One line for each of the three rows that log out, and none for the others.
  EXPECT_EQ(std::count(all.begin(), all.end(), "WARN Definitive auth rejection, logging out"), 3);
}

// Without an answer nothing is known about the refresh token, so the session stays and a later
// call can try again.
TEST_F(AccountFlows, RefreshWithoutAnAnswerKeepsTheSession) {
  auto auth = make();
  auto session = sign_in(*auth, 0);
  // The connection closes without an answer.
  backend.script([](const RecordedRequest&) -> std::optional<Reply> { return Reply{}; });
  auto token = auth->get_valid_access_token();
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().to_string(), "Token refresh failed: error sending request for url (" + backend.base_url() +
                                           "/auth/v1/token?grant_type=refresh_token)");
  EXPECT_TRUE(auth->is_logged_in());
  EXPECT_EQ(auth->current_tokens()->access_token, session.access_token);
}

// A refresh belongs to the session it was started for. If that session has been replaced by the
// time the answer arrives, neither new tokens nor a rejection may be applied.
TEST_F(AccountFlows, StaleRefreshCannotTouchANewerSession) {
  struct Case {
    const char* name;
    int status;  // the refresh's answer
  };
  for (const Case& c : {Case{"accepted refresh", 200}, Case{"rejected refresh", 401}}) {
    auto auth = make();
    sign_in(*auth, 0);
    std::optional<::quilnex::testing::BackendServer::Session> newer;
    // The newer session is put in place inside the handler, so it is certain to come after the
    // request and before its answer. In the 200 row the backend then answers the old refresh token
    // itself.
    backend.script([&](const RecordedRequest& r) -> std::optional<Reply> {
      if (!r.target.starts_with(kTokenPath)) return std::nullopt;
      // The user signs in again while the refresh is under way.
      newer = backend.issue_session("li@example.com");
      EXPECT_EQ(auth->handle_oauth_callback(newer->access_token, newer->refresh_token, 3600), std::nullopt);
      if (c.status == 401) return Reply::json(401, R"({"msg":"expired"})");
      return std::nullopt;
    });
    auto token = auth->get_valid_access_token();
    backend.script({});
    // Shows that the script ran; without it the checks below would have no newer session to
    // compare with.
    ASSERT_TRUE(newer);
    EXPECT_TRUE(auth->is_logged_in()) << c.name;
    EXPECT_EQ(auth->current_tokens()->access_token, newer->access_token) << c.name;
    EXPECT_EQ(store->load_tokens()->access_token, newer->access_token) << c.name;
    // An accepted but outdated refresh still gives the caller a usable token, that of the newer
    // session. For the rejected one only the session is checked, not what the caller gets.
    if (c.status == 200) {
      ASSERT_TRUE(token.ok()) << c.name;
      EXPECT_EQ(*token, newer->access_token) << c.name;
    }
  }
}

TEST_F(AccountFlows, SignedOutOrUnconfiguredSendsNothing) {
  auto auth = make();
  // A plain-http backend works, with a warning at start-up.
  auto at_start = lines(kAuth);
  EXPECT_NE(std::find(at_start.begin(), at_start.end(),
                      "WARN The backend address " + backend.base_url() +
                          " is not https: passwords and tokens travel unencrypted"),
            at_start.end());
  // Taken after the start-up warning, so that only lines written by the call below would change
  // the number. Being signed out is an ordinary state and not worth a log entry.
  const std::size_t logged = lines(kAuth).size();
  auto token = auth->get_valid_access_token();
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().to_string(), "Not logged in");
  EXPECT_EQ(lines(kAuth).size(), logged) << "no log line";

  // Blanks and a lone slash leave no address, so this counts as not configured. The sign-in helper
  // still works, and its expired token forces the refresh that has nowhere to go.
  auto unconfigured = make(" / ");
  sign_in(*unconfigured, 0);
  auto t = unconfigured->get_valid_access_token();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().to_string(), "Token refresh failed: Supabase URL not configured");
  EXPECT_EQ(count(kTokenPath), 0u);
}

}  // namespace
}  // namespace quilnex::auth::testing
