// Password sign-in and sign-up, and the user record, against the local backend.
#include <gtest/gtest.h>

#include "auth/flow_fixture.h"

namespace quilnex::auth::testing {
namespace {

using ::quilnex::testing::RecordedRequest;
using ::quilnex::testing::Reply;

// A whole session as the backend would answer it: both tokens, a lifetime and a user with an id.
// The tests here use it for the 299 row, for the 300 row that must hide its tokens, and for a
// sign-up that succeeds.
constexpr std::string_view kSession =
    R"({"access_token":"a2","refresh_token":"r2","expires_in":3600,"user":{"id":"u-9","email":"x@example.com"}})";

// Results are discarded on purpose, because most of these credentials belong to no account and
// only the request as sent matters.
TEST_F(AccountFlows, PasswordRequestCarriesTheCredentialsEscaped) {
  struct Case {
    std::string email, password, body;
  };
  const Case cases[] = {
      {"li@example.com", "pw-1", R"({"email":"li@example.com","password":"pw-1"})"},
      {"", "", R"({"email":"","password":""})"},
      {"a\"b@x", "back\\slash", R"({"email":"a\"b@x","password":"back\\slash"})"},
      {"tab\t@x", std::string("nl\n\x01") + "end", R"({"email":"tab\t@x","password":"nl\n\u0001end"})"},
      {"李雷@例子.中国", "密码", R"({"email":"李雷@例子.中国","password":"密码"})"},
  };
  auto auth = make();
  for (const Case& c : cases) {
    // The body is checked twice, here as built and below as received, so a failure shows whether
    // building or sending changed it.
    EXPECT_EQ(credentials_body(c.email, c.password), c.body);
    (void)login_password(*auth, *host, c.email, c.password);
    // The newest request to this path belongs to the current row, since the backend keeps the
    // requests of earlier rows too.
    const RecordedRequest sent = backend.requests_to("/auth/v1/token").back();
    EXPECT_EQ(sent.target, "/auth/v1/token?grant_type=password");
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.header("apikey"), "anon-key");
    // Counting finds a header that was sent twice, which a lookup by name would not show. No
    // Authorization header may appear, because there is no session yet to vouch for.
    std::size_t content_types = 0, authorizations = 0;
    for (const auto& [k, v] : sent.headers) {
      if (k == "Content-Type") ++content_types;
      if (k == "Authorization") ++authorizations;
    }
    EXPECT_EQ(content_types, 1u) << sent.raw;
    EXPECT_EQ(authorizations, 0u) << sent.raw;
  }
  (void)sign_up(*auth, *host, "new@example.com", "p\"w");
  EXPECT_EQ(backend.requests_to("/auth/v1/signup").back().body, R"({"email":"new@example.com","password":"p\"w"})");
}

// The order of the set-up matters. The logout raises the logged-out flag, so that its clearing by
// the sign-in can be seen, and the speech session is cached afterwards, so that it is certainly
// there when the sign-in starts.
TEST_F(AccountFlows, PasswordSignInStoresTheSessionAndClearsAnotherUsersSpeechSession) {
  auto auth = make();
  auth->logout();
  ASSERT_TRUE(auth->logged_out());
  host->cache_speech_session({"old-session", "ws://old"});

  auto user = login_password(*auth, *host, "li@example.com", "pw-1");
  ASSERT_TRUE(user.ok()) << user.error().to_string();
  EXPECT_EQ(*user, (UserInfo{user_id, "li@example.com", "李雷", std::nullopt, AccountState::Registered}));
  EXPECT_FALSE(auth->logged_out());
  EXPECT_TRUE(auth->is_logged_in());
  EXPECT_EQ(store->load_user_info(), *user);
  ASSERT_TRUE(store->load_tokens());
  // The backend gives a lifetime, but the store holds a point in time: the fixture's kNow plus
  // 3600 seconds.
  EXPECT_EQ(store->load_tokens()->expires_at, kNow + 3600);
  EXPECT_TRUE(backend.token_valid(store->load_tokens()->access_token));
  EXPECT_FALSE(host->speech) << "the session was not this user's";
  // The one event comes from cache_speech_session above; an event sent by the sign-in itself would
  // make it two.
  EXPECT_TRUE(host->events_seen().size() == 1) << "no account event, only the cache set-up";

  // The same user again keeps a speech session made for them.
  host->cache_speech_session({"mine", "ws://mine"});
  // There is no logout in between, so the manager still knows the previous user and can tell that
  // the id is unchanged.
  ASSERT_TRUE(login_password(*auth, *host, "li@example.com", "pw-1").ok());
  EXPECT_TRUE(host->speech);
}

// Each row replaces the backend's answer and compares the full error text, because that text is
// what the caller gets to show.
TEST_F(AccountFlows, PasswordAnswersAndTheirTexts) {
  struct Case {
    const char* name;
    // Returning nullopt passes the request on, so the wrong-password row checks the backend's own
    // refusal and not a scripted one.
    std::function<std::optional<Reply>()> answer;  // nullopt: the real backend answers
    std::string email, password;
    std::string error;  // empty: signed in
  };
  // The first two rows fix the upper edge of success: 299 signs in, 300 is an error although its
  // body is a valid session. A refused status quotes the body with its token values masked, while
  // a success that cannot be decoded gives only a fixed text, without the body or the position of
  // the problem.
  const Case cases[] = {
      {"299 counts", [] { return Reply::json(299, kSession); }, "x", "y", ""},
      {"300 does not, and its tokens are not shown", [] { return Reply::json(300, kSession); }, "x", "y",
       R"(Auth error: Login failed (300 Multiple Choices): {"access_token":"***","refresh_token":"***","expires_in":3600,"user":{"id":"u-9","email":"x@example.com"}})"},
      {"400 with an empty body", [] { return Reply::with_body(400, "application/json", ""); }, "x", "y",
       "Auth error: Login failed (400 Bad Request): "},
      {"an unknown status", [] { return Reply::json(599, "x"); }, "x", "y",
       "Auth error: Login failed (599 <unknown status code>): x"},
      {"200 that is not JSON", [] { return Reply::with_body(200, "text/html", "<html>"); }, "x", "y",
       "Auth error: error decoding response body"},
      {"200 without user", [] { return Reply::json(200, R"({"access_token":"a","refresh_token":"r","expires_in":1})"); },
       "x", "y", "Auth error: error decoding response body"},
      {"wrong password", [] { return std::nullopt; }, "li@example.com", "nope",
       R"(Auth error: Login failed (400 Bad Request): {"code":400,"error_code":"invalid_credentials","msg":"Invalid login credentials"})"},
  };
  for (const Case& c : cases) {
    auto auth = make();
    backend.script([&](const RecordedRequest&) { return c.answer(); });
    auto user = login_password(*auth, *host, c.email, c.password);
    if (c.error.empty()) {
      ASSERT_TRUE(user.ok()) << c.name << ": " << user.error().to_string();
      EXPECT_EQ(user->id, "u-9");
    } else {
      ASSERT_FALSE(user.ok()) << c.name;
      EXPECT_EQ(user.error().to_string(), c.error) << c.name;
    }
    // The script goes first, so that anything the logout sends is not given this row's answer. The
    // logout then lets the next row start without a session.
    backend.script({});
    auth->logout();
  }

  // No backend at all, and none configured.
  const std::string nowhere = "http://127.0.0.1:1";
  auto unreachable = make(nowhere);
  auto failed = login_password(*unreachable, *host, "x", "y");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(),
            "Network error: error sending request for url (" + nowhere + "/auth/v1/token?grant_type=password)");
  // An address of blanks counts as none at all. The logout raises the flag first, otherwise the
  // last check of this test would hold without the sign-in doing anything.
  auto blank = make("  ");
  blank->logout();
  auto none = login_password(*blank, *host, "x", "y");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "Auth error: Supabase URL not configured");
  EXPECT_FALSE(blank->logged_out()) << "the flag is cleared even so";
}

// A successful status is not enough for a sign-up, since the backend may accept the account and
// still hold back the session until the address is confirmed.
TEST_F(AccountFlows, SignUpAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: signed in
  };
  const std::string confirm = "Auth error: Signup succeeded but email confirmation may be required";
  // A missing or null token, lifetime or user leads to the confirmation message, because the
  // answer is well formed but holds no complete session. A user object without an id is different:
  // it breaks the record's format and is reported as a decoding error.
  const Case cases[] = {
      {"a whole session", std::string(kSession), ""},
      {"an empty object", "{}", confirm},
      {"a user without tokens", R"({"user":{"id":"u"}})", confirm},
      {"tokens without expires_in", R"({"access_token":"a","refresh_token":"r","user":{"id":"u"}})", confirm},
      {"no refresh token", R"({"access_token":"a","expires_in":1,"user":{"id":"u"}})", confirm},
      {"no user", R"({"access_token":"a","refresh_token":"r","expires_in":1})", confirm},
      {"null members", R"({"access_token":null,"refresh_token":"r","expires_in":1,"user":{"id":"u"}})", confirm},
      {"a user without id", R"({"access_token":"a","refresh_token":"r","expires_in":1,"user":{"email":"e"}})",
       "Auth error: error decoding response body"},
  };
  for (const Case& c : cases) {
    auto auth = make();
    backend.script([&](const RecordedRequest&) -> std::optional<Reply> { return Reply::json(200, c.body); });
    auto user = sign_up(*auth, *host, "n@example.com", "pw");
    if (c.error.empty()) {
      ASSERT_TRUE(user.ok()) << c.name << ": " << user.error().to_string();
      EXPECT_TRUE(auth->is_logged_in());
    } else {
      ASSERT_FALSE(user.ok()) << c.name;
      EXPECT_EQ(user.error().to_string(), c.error) << c.name;
      // The message alone would not prove this: a partial answer such as an access token without a
      // refresh token must not reach the store.
      EXPECT_FALSE(store->load_tokens()) << c.name;
    }
    backend.script({});
    // The first row stores a real session. Without this sign-out its tokens would still be there
    // when later rows expect an empty store.
    auth->logout();
  }

  // The real backend: a new account signs in at once, an existing one is refused, and
  // with e-mail confirmation on nothing is stored.
  auto auth = make();
  auto made = sign_up(*auth, *host, "new@example.com", "pw-2");
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(made->email, "new@example.com");
  // The password is the right one, yet the sign-up is refused and does not turn into a sign-in.
  auto again = sign_up(*auth, *host, "new@example.com", "pw-2");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(),
            R"(Auth error: Signup failed (422 Unprocessable Entity): {"code":422,"error_code":"user_already_exists","msg":"User already registered"})");
  // The successful sign-up above left a session, which would make the final is_logged_in check
  // fail.
  auth->logout();
  backend.set_confirm_email(true);
  auto pending = sign_up(*auth, *host, "later@example.com", "pw-3");
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().to_string(), confirm);
  EXPECT_FALSE(auth->is_logged_in());
}

// Nothing is created here: the call either returns the user already signed in or refuses. Its
// error compares directly with a plain text, without the prefix that account errors carry
// elsewhere.
TEST_F(AccountFlows, AnonymousSignInAnswersOnlyTheSignedInUser) {
  auto auth = make();
  auto refused = sign_in_anonymous(*auth);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Anonymous sign-in is no longer supported. Please log in.");
  sign_in(*auth);
  auto user = sign_in_anonymous(*auth);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(*user, auth->current_user());
  // Neither the refusal nor the answer may cost a request to the token endpoint.
  EXPECT_EQ(count("/auth/v1/token"), 0u);
}

// The fetch is checked for its request, for how the answer becomes a UserInfo, and for what
// happens to the session when it fails.
TEST_F(AccountFlows, UserRecordFetch) {
  auto auth = make();
  EXPECT_EQ(fetch_user_info(*auth).error().to_string(), "Not logged in");
  auto session = sign_in(*auth);
  // Tokens without a user: the fetch gives the session its user.
  {
    auto s = store->load_tokens();
    ASSERT_TRUE(s);
  }
  auto user = fetch_user_info(*auth);
  ASSERT_TRUE(user.ok()) << user.error().to_string();
  EXPECT_EQ(*user, (UserInfo{user_id, "li@example.com", "李雷", std::nullopt, AccountState::Registered}));
  const RecordedRequest sent = backend.requests_to("/auth/v1/user").back();
  EXPECT_EQ(sent.header("apikey"), "anon-key");
  // The user endpoint needs both the key and the session's own access token; the password sign-in
  // sends the key alone.
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + session.access_token);

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
    std::optional<UserInfo> user;
  };
  // The display name comes from full_name, and a metadata key called name is ignored. A missing
  // e-mail becomes an empty string, while a missing name or avatar stays empty as an optional. The
  // rows leave out the last UserInfo member, so its default is compared. Column 13 in the last row
  // is the closing brace of {"email":"e"}.
  const Case cases[] = {
      {"no e-mail, no metadata", R"({"id":"u1"})", 200, "", UserInfo{"u1", "", std::nullopt, std::nullopt}},
      {"full name only", R"({"id":"u2","email":"e","user_metadata":{"full_name":"F"}})", 200, "",
       UserInfo{"u2", "e", "F", std::nullopt}},
      {"name is not read", R"({"id":"u3","user_metadata":{"name":"N","avatar_url":"http://a"}})", 200, "",
       UserInfo{"u3", "", std::nullopt, "http://a"}},
      {"401 with a body", R"({"msg":"bad jwt"})", 401, "Auth error: Failed to fetch user info", std::nullopt},
      {"200 without id", R"({"email":"e"})", 200, "Auth error: missing field `id` at line 1 column 13", std::nullopt},
  };
  // All rows share one manager, so each success replaces the user of the row before. When the
  // failing rows run, the user to be kept is u3.
  for (const Case& c : cases) {
    backend.script([&](const RecordedRequest&) -> std::optional<Reply> { return Reply::json(c.status, c.body); });
    const std::optional<UserInfo> before = auth->current_user();
    auto got = fetch_user_info(*auth);
    if (c.user) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.user) << c.name;
      EXPECT_EQ(auth->current_user(), *c.user) << c.name;
      EXPECT_EQ(store->load_user_info(), *c.user) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().to_string(), c.error) << c.name;
      EXPECT_EQ(auth->current_user(), before) << c.name;
      // Even a 401 leaves the session in place here; this fetch reports the failure and does not
      // sign out.
      EXPECT_TRUE(auth->is_logged_in()) << c.name;
    }
  }

  // A sign-out while the request is under way: the answer is not stored.
  backend.script([&](const RecordedRequest&) -> std::optional<Reply> {
    // This runs inside the backend's handler, so the session is gone before the answer is made.
    // The fetch has to look at the session again when the answer arrives, or it would write a user
    // back into a signed-out store.
    auth->logout();
    return std::nullopt;
  });
  auto late = fetch_user_info(*auth);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().to_string(), "Not logged in");
  EXPECT_FALSE(auth->is_logged_in());
  EXPECT_FALSE(auth->current_user());
  EXPECT_FALSE(store->load_user_info());
}

}  // namespace
}  // namespace quilnex::auth::testing
