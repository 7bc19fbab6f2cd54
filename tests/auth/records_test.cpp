/*
 * Checks how account records are written as JSON and read back, without a backend or a store.
 * Written text is compared character by character and then read again, which must give an equal
 * record. Reading is tested from two sides: what the format tolerates, such as unknown keys and
 * null optionals, and what it refuses. Refusals are compared with their full message, including
 * line and column, so a change to the JSON reader that only moves a position also fails here.
 */
#include "auth/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace quilnex::auth {
namespace {

// Member order and spacing are part of the comparison, so reordering the members in serialize()
// breaks this test even though the JSON would mean the same.
TEST(AccountRecords, WrittenFormsAndRoundTrips) {
  // The two absent optionals must be written as null and not left out.
  UserInfo plain{"u-1", "a@example.com", std::nullopt, std::nullopt, AccountState::Registered};
  EXPECT_EQ(plain.serialize(),
            R"({"id":"u-1","email":"a@example.com","display_name":null,"avatar_url":null,)"
            R"("account_state":"registered"})");

  UserInfo rich{"", "", "张三 \"Q\" \\ \n\t\x01", "https://x/a.png?s=1", AccountState::Registered};
  EXPECT_EQ(rich.serialize(),
            R"({"id":"","email":"","display_name":"张三 \"Q\" \\ \n\t\u0001",)"
            R"("avatar_url":"https://x/a.png?s=1","account_state":"registered"})");

  for (const UserInfo& u : {plain, rich}) {
    auto back = UserInfo::deserialize(u.serialize());
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, u);
  }

  AuthTokens minus{"acc", "ref", -1};
  EXPECT_EQ(minus.serialize(), R"({"access_token":"acc","refresh_token":"ref","expires_at":-1})");
  // The extremes guard against an expiry passing through a double, which cannot hold the largest
  // 64-bit integer exactly and would bring back a different number.
  for (std::int64_t at : {std::int64_t{-1}, std::int64_t{0}, std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max()}) {
    AuthTokens t{"a.b.c", "", at};
    auto back = AuthTokens::deserialize(t.serialize());
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, t);
  }
}

TEST(AccountRecords, LenientWhereTheFormatAllows) {
  // No account_state, the object form of it, unknown keys of every kind, blanks around.
  auto u = UserInfo::deserialize(
      " \n{\"email\":\"e\",\"x\":{\"deep\":[1,{\"y\":null}]},\"ID\":7,\"id\":\"i\"}\r\n");
  ASSERT_TRUE(u.ok()) << u.error().to_string();
  // The key ID differs from id in case, so it is an unknown key: its number neither fills the id
  // nor causes a type error. The absent account_state reads as Registered.
  EXPECT_EQ(*u, (UserInfo{"i", "e", std::nullopt, std::nullopt, AccountState::Registered}));
  auto object_form = UserInfo::deserialize(R"({"id":"i","email":"e","account_state":{"registered":null}})");
  ASSERT_TRUE(object_form.ok()) << object_form.error().to_string();

  auto grant = SupabaseTokenResponse::deserialize(
      R"({"access_token":"a","token_type":"bearer","refresh_token":"r","expires_in":-5,)"
      R"("user":{"id":"i","aud":"authenticated","user_metadata":{"full_name":"N","avatar_url":null}}})");
  ASSERT_TRUE(grant.ok()) << grant.error().to_string();
  // A negative lifetime is read as it stands; the record does not judge its range. The unknown
  // keys token_type and aud are skipped at both levels.
  EXPECT_EQ(grant->expires_in, -5);
  EXPECT_FALSE(grant->user.email.has_value());
  ASSERT_TRUE(grant->user.user_metadata.has_value());
  EXPECT_EQ(grant->user.user_metadata->full_name, "N");
  EXPECT_FALSE(grant->user.user_metadata->avatar_url.has_value());

  for (const char* meta : {R"({"id":"i","user_metadata":null})", R"({"id":"i","user_metadata":{}})"}) {
    auto user = SupabaseUser::deserialize(meta);
    ASSERT_TRUE(user.ok()) << meta;
    // Null metadata may be read as no metadata or as metadata with nothing in it. The check
    // accepts both, since neither gives a name or an avatar.
    EXPECT_FALSE(user->user_metadata && (user->user_metadata->full_name || user->user_metadata->avatar_url));
  }

  // Every member of a sign-up answer is optional, and null means the same as absent. That is how
  // an account still waiting for confirmation can be read without an error.
  auto empty_signup = SupabaseSignupResponse::deserialize("{}");
  ASSERT_TRUE(empty_signup.ok());
  EXPECT_EQ(*empty_signup, SupabaseSignupResponse{});
  auto null_signup = SupabaseSignupResponse::deserialize(
      R"({"access_token":null,"refresh_token":null,"expires_in":null,"user":null})");
  ASSERT_TRUE(null_signup.ok());
  EXPECT_EQ(*null_signup, SupabaseSignupResponse{});
}

// Each row pairs a text with the one message it must produce, which also fixes which problem is
// reported first when there are several.
TEST(AccountRecords, ReadingFailuresNameTheProblemAndPlace) {
  using Reader = std::function<std::string(std::string_view)>;
  // A text that reads without an error yields "<read>", so a row that wrongly succeeds fails with
  // a clear difference and error() is not called on a success.
  auto error_of = [](auto result) { return result.ok() ? std::string("<read>") : result.error().to_string(); };
  const Reader user = [&](std::string_view t) { return error_of(UserInfo::deserialize(t)); };
  const Reader tokens = [&](std::string_view t) { return error_of(AuthTokens::deserialize(t)); };
  const Reader grant = [&](std::string_view t) { return error_of(SupabaseTokenResponse::deserialize(t)); };
  const Reader signup = [&](std::string_view t) { return error_of(SupabaseSignupResponse::deserialize(t)); };
  const Reader backend_user = [&](std::string_view t) { return error_of(SupabaseUser::deserialize(t)); };
  // These 38 characters open the token rows. With the brace before them they fill columns 1 to 39,
  // so a closing brace right after them stands at column 40, as in the row without expires_at.
  const std::string tok = R"("access_token":"a","refresh_token":"r")";

  struct Case {
    const char* name;
    // Refers to one of the readers above, which live until the test ends and so outlast the table.
    const Reader& read;
    std::string text;
    // A duplicate is reported at the end of the second key: in {"id":"a","id":"a"... that is
    // column 14. A missing field is reported at the closing brace of the object lacking it, so the
    // sign-up user without an id gives column 21, the inner brace, and not 22.
    std::string error;
  };
  // A value of the wrong type is mostly placed at its last character: null after "email": fills
  // columns 19 to 22. Integers are strict, so 1e3 and 5.0 are refused although both are whole
  // numbers, and 9223372036854775808 is one more than 64 bits with a sign can hold. Duplicates are
  // refused even when both values are equal or null.
  const Case cases[] = {
      {"same key twice, equal values", user, R"({"id":"a","id":"a","email":""})",
       "duplicate field `id` at line 1 column 14"},
      {"twice, both null", user, R"({"id":"a","email":"","avatar_url":null,"avatar_url":null})",
       "duplicate field `avatar_url` at line 1 column 51"},
      {"email missing", user, R"({"id":"a"})", "missing field `email` at line 1 column 10"},
      {"id and email missing: id first", user, R"({"display_name":"d"})",
       "missing field `id` at line 1 column 20"},
      {"ID is not id", user, R"({"ID":"a","email":""})", "missing field `id` at line 1 column 21"},
      {"email null", user, R"({"id":"a","email":null})",
       "invalid type: null, expected a string at line 1 column 22"},
      {"account_state other text", user, R"({"id":"a","email":"","account_state":"Registered"})",
       "unknown variant `Registered`, expected `registered` at line 1 column 49"},
      {"account_state null", user, R"({"id":"a","email":"","account_state":null})",
       "expected value at line 1 column 41"},
      {"account_state number", user, R"({"id":"a","email":"","account_state":1})",
       "expected value at line 1 column 38"},
      {"second value", user, R"({"id":"a","email":""} {})", "trailing characters at line 1 column 23"},
      {"not JSON", user, "", "EOF while parsing a value at line 1 column 0"},
      {"exponent", tokens, "{" + tok + R"(,"expires_at":1e3})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 56"},
      {"fraction", tokens, "{" + tok + R"(,"expires_at":5.0})",
       "invalid type: floating point `5.0`, expected i64 at line 1 column 56"},
      {"quoted integer", tokens, "{" + tok + R"(,"expires_at":"5"})",
       "invalid type: string \"5\", expected i64 at line 1 column 56"},
      {"past i64", tokens, "{" + tok + R"(,"expires_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 72"},
      {"expires_at missing", tokens, "{" + tok + "}", "missing field `expires_at` at line 1 column 40"},
      {"grant user null", grant, "{" + tok + R"(,"expires_in":1,"user":null})",
       "invalid type: null, expected struct SupabaseUser at line 1 column 66"},
      {"grant user missing", grant, "{" + tok + R"(,"expires_in":1})",
       "missing field `user` at line 1 column 55"},
      {"grant expires_in missing", grant, "{" + tok + R"(,"user":{"id":"i"}})",
       "missing field `expires_in` at line 1 column 58"},
      {"grant user a text", grant, "{" + tok + R"(,"expires_in":1,"user":"i"})",
       "invalid type: string \"i\", expected struct SupabaseUser at line 1 column 65"},
      {"sign-up user without id", signup, R"({"user":{"email":"e"}})",
       "missing field `id` at line 1 column 21"},
      {"metadata not an object", backend_user, R"({"id":"i","user_metadata":true})",
       "invalid type: boolean `true`, expected struct SupabaseUserMeta at line 1 column 30"},
      // Records are objects: the positional array form of the settings files is no record here.
      {"user as an array", user, R"(["a","e"])", "invalid type: sequence, expected struct UserInfo at line 1 column 9"},
      {"tokens as an array", tokens, R"(["a","r",5])",
       "invalid type: sequence, expected struct AuthTokens at line 1 column 11"},
      {"grant user as an array", grant, "{" + tok + R"(,"expires_in":1,"user":["i"]})",
       "invalid type: sequence, expected struct SupabaseUser at line 1 column 67"},
      {"metadata as an array", backend_user, R"({"id":"i","user_metadata":["n"]})",
       "invalid type: sequence, expected struct SupabaseUserMeta at line 1 column 31"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.name;
}

}  // namespace
}  // namespace quilnex::auth
