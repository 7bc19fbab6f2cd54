// What the backend answers is taken in only up to a bound: an endless or huge accepted
// answer ends with a read error naming the limit, a refused answer is quoted in at most
// 1 KiB of valid UTF-8 without what the request carried, and a session with empty
// credentials signs nobody in.
#include <gtest/gtest.h>

#include "auth/flow_fixture.h"
#include "util/http.h"
#include "util/utf.h"

namespace quilnex::auth::testing {
namespace {

using ::quilnex::testing::RecordedRequest;
using ::quilnex::testing::Reply;

constexpr std::string_view kPasswordGrant = "/auth/v1/token?grant_type=password";
constexpr std::string_view kRefreshGrant = "/auth/v1/token?grant_type=refresh_token";
const std::string kTooLarge = "the answer's body is larger than " + std::to_string(util::http::kMaxAnswerBytes) + " bytes";

Reply endless_json(int status) { return Reply::repeated(status, "application/json", R"({"a":1},)"); }
Reply huge_json(int status, std::uint64_t bytes) {
  return Reply::repeated(status, "application/json", R"({"a":1},)", bytes);
}

class BoundedAnswers : public AccountFlows {
 protected:
  // Answers the requests to `target` (path and query) with `reply`, the rest as usual.
  void answer(std::string_view target, std::function<Reply(const RecordedRequest&)> reply) {
    backend.script([target = std::string(target), reply](const RecordedRequest& r) -> std::optional<Reply> {
      if (r.target == target) return reply(r);
      return std::nullopt;
    });
  }
  // A manager whose requests' time-outs run on the test's clock as well.
  std::shared_ptr<AuthManager> make_on_the_clock() {
    return std::make_shared<AuthManager>(
        BackendConfig{backend.base_url(), "anon-key"},
        AuthManager::Parts{.store = store, .http = make_auth_http_client(clock), .clock = &clock});
  }
};

TEST_F(BoundedAnswers, EndlessAndOversizedAcceptedAnswersEndWithTheLimit) {
  struct Case {
    const char* name;
    std::string_view target;
    Reply (*reply)();
  };
  const Case cases[] = {
      {"sign-in, endless", kPasswordGrant, [] { return endless_json(200); }},
      {"sign-in, 100 MiB", kPasswordGrant, [] { return huge_json(200, 100ull << 20); }},
      {"refresh, endless", kRefreshGrant, [] { return endless_json(200); }},
      {"refresh, 100 MiB", kRefreshGrant, [] { return huge_json(200, 100ull << 20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = make();
    std::string error;
    if (c.target == kPasswordGrant) {
      answer(c.target, [&](const RecordedRequest&) { return c.reply(); });
      auto user = login_password(*auth, *host, "li@example.com", "pw-1");
      ASSERT_FALSE(user.ok());
      error = user.error().to_string();
      EXPECT_EQ(error, "Auth error: error decoding response body: " + kTooLarge);
      EXPECT_FALSE(auth->is_logged_in());
    } else {
      auto session = sign_in(*auth, 0);
      answer(c.target, [&](const RecordedRequest&) { return c.reply(); });
      auto token = auth->get_valid_access_token();
      ASSERT_FALSE(token.ok());
      error = token.error().to_string();
      EXPECT_EQ(error, "Token refresh failed: error decoding response body: " + kTooLarge);
      // Not a rejection: the session stays for the next try.
      EXPECT_EQ(auth->current_tokens()->access_token, session.access_token);
    }
    backend.script({});
  }
}

TEST_F(BoundedAnswers, RefusedAnswersAreQuotedInAtMostOneKibibyteOfValidText) {
  struct Case {
    const char* name;
    std::function<Reply(const RecordedRequest&)> reply;
    std::string quote;  // what follows "Login failed (400 Bad Request): ", or "" to check the bounds only
  };
  const std::string latin1 = "Mot de passe erron\xe9 pour l'utilisateur";
  const Case cases[] = {
      {"50 MiB", [](const RecordedRequest&) { return Reply::repeated(400, "text/plain", "busy ", 50ull << 20); }, ""},
      {"endless", [](const RecordedRequest&) { return Reply::repeated(400, "text/plain", "busy "); }, ""},
      {"Latin-1", [&](const RecordedRequest&) { return Reply::with_body(400, "text/plain; charset=iso-8859-1", latin1); },
       "Mot de passe erron\xef\xbf\xbd pour l'utilisateur"},
      // A short password is masked by value too.
      {"a 4-byte password echoed",
       [](const RecordedRequest&) { return Reply::with_body(400, "text/plain", "wrong password pw-1 for li@example.com"); },
       "wrong password *** for li@example.com"},
      {"a 4-byte password echoed in JSON",
       [](const RecordedRequest&) { return Reply::json(400, R"({"msg":"wrong password pw-1","hint":"pw-1?"})"); },
       R"({"msg":"wrong password ***","hint":"***?"})"},
  };
  const std::string prefix = "Auth error: Login failed (400 Bad Request): ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = make();
    answer(kPasswordGrant, c.reply);
    auto user = login_password(*auth, *host, "li@example.com", "pw-1");
    ASSERT_FALSE(user.ok());
    const std::string error = user.error().to_string();
    ASSERT_TRUE(error.starts_with(prefix)) << error.substr(0, 300);
    const std::string quote = error.substr(prefix.size());
    EXPECT_LE(quote.size(), 1024u);
    EXPECT_TRUE(util::is_valid_utf8(error));
    EXPECT_EQ(error.find("pw-1"), std::string::npos);
    EXPECT_EQ(log.text().find("pw-1"), std::string::npos);
    if (!c.quote.empty()) {
      EXPECT_EQ(quote, c.quote);
    }
    backend.script({});
  }
}

TEST_F(BoundedAnswers, RefusedRefreshUserAndSignOutAnswersAreBoundedToo) {
  auto auth = make();
  auto session = sign_in(*auth, 0);
  answer(kRefreshGrant, [](const RecordedRequest&) { return Reply::repeated(500, "text/plain", "\xe9rreur ", 50ull << 20); });
  auto token = auth->get_valid_access_token();
  ASSERT_FALSE(token.ok());
  const std::string prefix = "Token refresh failed: ";
  ASSERT_TRUE(token.error().to_string().starts_with(prefix));
  EXPECT_LE(token.error().to_string().size() - prefix.size(), 1024u);
  EXPECT_TRUE(util::is_valid_utf8(token.error().to_string()));

  // The sign-out's refused answer reaches only the log, quoted the same way.
  answer("/auth/v1/logout?scope=local", [](const RecordedRequest&) { return Reply::repeated(400, "text/plain", "x"); });
  ASSERT_TRUE(auth_logout(*auth, *host).ok());
  const std::string marker = "remote_logout non-2xx response: status=400 Bad Request body=";
  const std::string text = log.text();
  const std::size_t at = text.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::size_t end = text.find('\n', at);
  EXPECT_EQ(end - at - marker.size(), 1024u);
}

// Once a refusal's status is in, it is the refusal, even when its body comes at one byte a
// second, past the client's time-out: read as an empty body, not as a failure to send.
TEST_F(BoundedAnswers, ARefusalWhoseBodyStallsIsStillTheRefusal) {
  const std::string body = R"({"code":400,"error_code":"invalid_credentials","msg":"Invalid login credentials"})";
  // The status and headers at once, then the body a byte a second; the client's time-out
  // runs out once the status is in.
  auto stalled_refusal = [&](int status) {
    Reply r = Reply::trickled(status, "application/json", body, std::chrono::seconds(1));
    r.pieces[1].delay_before = {};
    r.pieces[1].before = [this] { clock.advance(kAuthTotalTimeout); };
    return r;
  };
  {
    auto auth = make_on_the_clock();
    answer(kPasswordGrant, [&](const RecordedRequest&) { return stalled_refusal(400); });
    auto user = login_password(*auth, *host, "li@example.com", "pw-1");
    ASSERT_FALSE(user.ok());
    EXPECT_EQ(user.error().to_string(), "Auth error: Login failed (400 Bad Request): ");
    backend.script({});
  }
  // A 401 to the refresh is a definitive rejection: the session is signed out.
  auto auth = make_on_the_clock();
  sign_in(*auth, 0);
  answer(kRefreshGrant, [&](const RecordedRequest&) { return stalled_refusal(401); });
  auto token = auth->get_valid_access_token();
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().to_string(), "Token refresh failed: ");
  EXPECT_FALSE(auth->is_logged_in());
  EXPECT_TRUE(auth->logged_out());
  EXPECT_FALSE(store->load_tokens().has_value());
  auto all = lines("quilnex_lib::auth");
  EXPECT_NE(std::find(all.begin(), all.end(), "ERROR Token refresh failed (401 Unauthorized): "), all.end());
  backend.script({});
}

TEST_F(BoundedAnswers, EmptyCredentialsAreNoSession) {
  // A password grant whose tokens or user id are empty.
  const char* answers[] = {
      R"({"access_token":"","refresh_token":"r","expires_in":3600,"user":{"id":"u1","email":"li@example.com"}})",
      R"({"access_token":"a","refresh_token":"","expires_in":3600,"user":{"id":"u1","email":"li@example.com"}})",
      R"({"access_token":"a","refresh_token":"r","expires_in":3600,"user":{"id":"","email":"li@example.com"}})",
      R"({"access_token":"","refresh_token":"","expires_in":3600,"user":{"id":""}})",
  };
  for (const char* body : answers) {
    SCOPED_TRACE(body);
    for (bool sign_up_instead : {false, true}) {
      auto auth = make();
      answer(sign_up_instead ? "/auth/v1/signup" : kPasswordGrant,
             [&](const RecordedRequest&) { return Reply::json(200, body); });
      auto user = sign_up_instead ? sign_up(*auth, *host, "li@example.com", "pw-1")
                                  : login_password(*auth, *host, "li@example.com", "pw-1");
      ASSERT_FALSE(user.ok());
      EXPECT_EQ(user.error().to_string(), "Auth error: error decoding response body");
      EXPECT_FALSE(auth->is_logged_in());
      EXPECT_FALSE(store->load_tokens().has_value());
      backend.script({});
    }
  }

  // A refresh answered with an empty access token fails and keeps the session.
  auto auth = make();
  auto session = sign_in(*auth, 0);
  answer(kRefreshGrant, [](const RecordedRequest&) {
    return Reply::json(200, R"({"access_token":"","refresh_token":"r2","expires_in":3600,"user":{"id":"u1"}})");
  });
  auto token = auth->get_valid_access_token();
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(token.error().to_string().starts_with("Token refresh failed: error decoding response body: "))
      << token.error().to_string();
  EXPECT_EQ(auth->current_tokens()->access_token, session.access_token);
  EXPECT_EQ(store->load_tokens()->access_token, session.access_token);
}

}  // namespace
}  // namespace quilnex::auth::testing
