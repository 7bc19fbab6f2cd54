// A refused account request quotes the backend's answer in its error text (which the
// sign-in page shows) and in the log, but never what the request carried: the password,
// the tokens, the key.
#include <gtest/gtest.h>

#include "auth/backend_request.h"
#include "auth/flow_fixture.h"

namespace quilnex::auth::testing {
namespace {

using ::quilnex::testing::RecordedRequest;
using ::quilnex::testing::Reply;

// An answer that echoes everything the request carried, as a misbehaving server or proxy
// might: its body, its key and its bearer token.
Reply echo_as_text(const RecordedRequest& r) {
  return Reply::with_body(400, "text/plain",
                          "rejected " + r.body + " apikey=" + r.header("apikey").value_or("") +
                              " authorization: " + r.header("authorization").value_or(""));
}
Reply echo_as_json(const RecordedRequest& r) {
  return Reply::json(400, R"({"msg":"rejected","request":)" + (r.body.empty() ? std::string("null") : r.body) + "}");
}

// Every place the text of a failure can reach.
std::string seen(const std::string& error, ::quilnex::testing::LogCapture& log) {
  return error + "\n" + log.text();
}

void expect_none_of(const std::string& text, std::initializer_list<std::string> secrets) {
  for (const std::string& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << "'" << s << "' in:\n" << text;
}

TEST_F(AccountFlows, RefusedSignInsQuoteTheAnswerWithoutTheCredentials) {
  struct Case {
    const char* name;
    Reply (*answer)(const RecordedRequest&);
    bool sign_up;
    std::string password;
    std::string error;
  };
  const Case cases[] = {
      {"sign-in, echoed as text", echo_as_text, false, "correct-horse-battery",
       R"(Auth error: Login failed (400 Bad Request): rejected {"email":"li@example.com","password":"***"} apikey=*** authorization: )"},
      {"sign-up, echoed as text", echo_as_text, true, "correct-horse-battery",
       R"(Auth error: Signup failed (400 Bad Request): rejected {"email":"li@example.com","password":"***"} apikey=*** authorization: )"},
      // A short password, echoed in a JSON member named for it.
      {"sign-in, a short password echoed as JSON", echo_as_json, false, "pw-1",
       R"(Auth error: Login failed (400 Bad Request): {"msg":"rejected","request":{"email":"li@example.com","password":"***"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = make();
    backend.script([&](const RecordedRequest& r) -> std::optional<Reply> { return c.answer(r); });
    auto user = c.sign_up ? sign_up(*auth, *host, "li@example.com", c.password)
                          : login_password(*auth, *host, "li@example.com", c.password);
    ASSERT_FALSE(user.ok());
    EXPECT_EQ(user.error().to_string(), c.error);
    expect_none_of(seen(user.error().to_string(), log), {c.password, "anon-key"});
    backend.script({});
  }
}

TEST_F(AccountFlows, ARefusedRefreshAndSignOutQuoteTheAnswerWithoutTheTokens) {
  for (auto answer : {echo_as_text, echo_as_json}) {
    auto auth = make();
    auto session = sign_in(*auth, 0);
    backend.script([&](const RecordedRequest& r) -> std::optional<Reply> { return answer(r); });
    auto token = auth->get_valid_access_token();
    ASSERT_FALSE(token.ok());
    EXPECT_TRUE(token.error().to_string().starts_with("Token refresh failed: ")) << token.error().to_string();
    EXPECT_NE(token.error().to_string().find("***"), std::string::npos) << token.error().to_string();
    expect_none_of(seen(token.error().to_string(), log), {session.refresh_token, session.access_token, "anon-key"});

    // The sign-out sends the access token; the backend refuses it and echoes the request.
    ASSERT_TRUE(auth_logout(*auth, *host).ok());
    expect_none_of(log.text(), {session.refresh_token, session.access_token, "anon-key"});
    EXPECT_NE(log.text().find("remote_logout non-2xx response: status=400 Bad Request body="), std::string::npos);
    backend.script({});
  }
}

TEST(QuoteErrorBody, MasksTokenAndPasswordMembersAndWhatTheRequestCarried) {
  struct Case {
    const char* name;
    std::string body;
    std::string quoted;
  };
  const Case cases[] = {
      {"JSON members at any depth, in any case",
       R"({"Access_Token":"a","x":[{"PASSWORD":"p"}],"msg":"ok"})",
       R"({"Access_Token":"***","x":[{"PASSWORD":"***"}],"msg":"ok"})"},
      {"a known secret anywhere", "refresh abcdefgh-1234 was used", "refresh *** was used"},
      {"bearer and token= values", "Bearer eyJabc.def token=xyz&next=1", "Bearer *** token=***&next=1"},
      {"a text that is not JSON stays as it is", "<html>busy</html>", "<html>busy</html>"},
      {"an empty body", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api::quilnex::quote_error_body(c.body, {"abcdefgh-1234", ""}), c.quoted) << c.name;
  }
}

}  // namespace
}  // namespace quilnex::auth::testing
