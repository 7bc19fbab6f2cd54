/*
 * Turns account records into JSON and back, and reads the backend's authentication answers. Each
 * reader pairs a table of field names with a switch: the record reader hands over a field's
 * position in the table, the switch stores the value, and the require calls that follow refuse a
 * record lacking a needed field. The readers throw and can be nested, as the user inside a token
 * answer shows; the deserialize functions run them over a whole text and give back a Result.
 * Sign-up answers are read leniently, so their caller has to check them for completeness.
 */
#include "auth/records.h"

#include <array>

#include "util/json_read.h"

namespace quilnex::auth {

namespace json = util::json;

namespace {

// A name's position is the numeric value of its AccountState, Registered being 0;
// account_state_from_json casts the position straight to the enum.
constexpr std::array<std::string_view, 1> kAccountStateNames = {"registered"};
// In this and the following tables the order is part of the code: the positions are the case
// numbers and the require() arguments of the readers. "account_state" stands at 4 and is read by
// case 4, so a field put in the middle shifts every later number.
constexpr std::array<std::string_view, 5> kUserInfoFields = {"id", "email", "display_name",
                                                             "avatar_url", "account_state"};
constexpr std::array<std::string_view, 3> kAuthTokensFields = {"access_token", "refresh_token",
                                                               "expires_at"};
constexpr std::array<std::string_view, 2> kUserMetaFields = {"full_name", "avatar_url"};
constexpr std::array<std::string_view, 3> kUserFields = {"id", "email", "user_metadata"};
// Shared by the token answer and the sign-up answer, so a change here touches the switches of both
// readers.
constexpr std::array<std::string_view, 4> kTokenResponseFields = {"access_token", "refresh_token",
                                                                  "expires_in", "user"};

// An absent value is written as null and not left out; an empty string stays an empty string.
json::Value optional_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

std::optional<std::string> read_optional_text(const json::Value& v) {
  return json::read_optional<std::string>(v, json::read_string);
}

}  // namespace

// The argument is ignored because there is one state; a second one needs a lookup by value here.
std::string_view to_string(AccountState) { return kAccountStateNames[0]; }

json::Value to_json(const UserInfo& u) {
  json::Value o = json::Value::object();
  o.set("id", u.id);
  o.set("email", u.email);
  o.set("display_name", optional_text(u.display_name));
  o.set("avatar_url", optional_text(u.avatar_url));
  o.set("account_state", to_string(u.account_state));
  return o;
}

json::Value to_json(const AuthTokens& t) {
  json::Value o = json::Value::object();
  o.set("access_token", t.access_token);
  o.set("refresh_token", t.refresh_token);
  // std::int64_t is long on some platforms and long long on others; the cast gives the JSON value
  // the same type on all of them.
  o.set("expires_at", static_cast<long long>(t.expires_at));
  return o;
}

std::string UserInfo::serialize() const { return json::write(to_json(*this)); }
std::string AuthTokens::serialize() const { return json::write(to_json(*this)); }

AccountState account_state_from_json(const json::Value& v) {
  // The text "registered", or the object form {"registered": null}; any other kind of
  // value names no state at all.
  if (!v.is_string() && !v.is_object()) json::fail(v, "expected value");
  return static_cast<AccountState>(
      json::read_enum(v, json::EnumNames{"AccountState", kAccountStateNames}));
}

// Account records and backend answers are JSON objects; an array is no record here.
constexpr json::RecordForms kObjectOnly = json::RecordForms::ObjectOnly;

// Needs id and email. A missing account_state keeps the default Registered, but a null one is
// refused, since account_state_from_json takes a string or an object.
UserInfo user_info_from_json(const json::Value& v) {
  UserInfo u;
  json::RecordReader r(v, "UserInfo", kUserInfoFields, kObjectOnly);
  r.each([&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0: u.id = json::read_string(f); break;
      case 1: u.email = json::read_string(f); break;
      case 2: u.display_name = read_optional_text(f); break;
      case 3: u.avatar_url = read_optional_text(f); break;
      case 4: u.account_state = account_state_from_json(f); break;
    }
  });
  // Asked after each() has gone through the fields, and id before email, so that a record lacking
  // both is reported for id.
  r.require(0);
  r.require(1);
  return u;
}

AuthTokens auth_tokens_from_json(const json::Value& v) {
  AuthTokens t;
  json::RecordReader r(v, "AuthTokens", kAuthTokensFields, kObjectOnly);
  r.each([&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0: t.access_token = json::read_string(f); break;
      case 1: t.refresh_token = json::read_string(f); break;
      case 2: t.expires_at = json::read_i64(f); break;
    }
  });
  // Runs in table order: {"refresh_token": "r"} fails at position 0 and is reported for
  // access_token.
  for (std::size_t i = 0; i < kAuthTokensFields.size(); ++i) r.require(i);
  return t;
}

// Nothing is required, so {} gives a record with both members absent.
SupabaseUserMeta supabase_user_meta_from_json(const json::Value& v) {
  SupabaseUserMeta m;
  json::RecordReader r(v, "SupabaseUserMeta", kUserMetaFields, kObjectOnly);
  r.each([&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0: m.full_name = read_optional_text(f); break;
      case 1: m.avatar_url = read_optional_text(f); break;
    }
  });
  return m;
}

// Only id is needed, and an empty id passes here; session_user_from_json adds the stricter rule
// for token answers.
SupabaseUser supabase_user_from_json(const json::Value& v) {
  SupabaseUser u;
  json::RecordReader r(v, "SupabaseUser", kUserFields, kObjectOnly);
  r.each([&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0: u.id = json::read_string(f); break;
      case 1: u.email = read_optional_text(f); break;
      case 2:
        // A null leaves user_metadata absent, while {} gives a present record with absent members.
        u.user_metadata = json::read_optional<SupabaseUserMeta>(f, supabase_user_meta_from_json);
        break;
    }
  });
  r.require(0);
  return u;
}

// A token or user id that a sign-in stands on: an empty one signs nobody in.
std::string read_credential(const json::Value& v, std::string_view what) {
  std::string text = json::read_string(v);
  if (text.empty()) json::fail(v, "invalid value: empty string, expected a non-empty " + std::string(what));
  return text;
}

// Reads the user as usual and then refuses an empty id, so a token answer cannot yield a session
// without a user.
SupabaseUser session_user_from_json(const json::Value& v) {
  SupabaseUser u = supabase_user_from_json(v);
  if (u.id.empty()) json::fail(v, "invalid value: empty string, expected a non-empty user id");
  return u;
}

SupabaseTokenResponse supabase_token_response_from_json(const json::Value& v) {
  SupabaseTokenResponse t;
  json::RecordReader r(v, "SupabaseTokenResponse", kTokenResponseFields, kObjectOnly);
  r.each([&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0: t.access_token = read_credential(f, "access token"); break;
      case 1: t.refresh_token = read_credential(f, "refresh token"); break;
      // The range is not checked: zero and negative lifetimes pass through to the caller.
      case 2: t.expires_in = json::read_i64(f); break;
      case 3: t.user = session_user_from_json(f); break;  // null is refused here
    }
  });
  for (std::size_t i = 0; i < kTokenResponseFields.size(); ++i) r.require(i);
  return t;
}

// With no require calls, {} decodes to four absent members. Empty tokens and an empty user id also
// pass, and sign_up tests for them itself.
SupabaseSignupResponse supabase_signup_response_from_json(const json::Value& v) {
  SupabaseSignupResponse s;
  json::RecordReader r(v, "SupabaseSignupResponse", kTokenResponseFields, kObjectOnly);
  r.each([&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0: s.access_token = read_optional_text(f); break;
      case 1: s.refresh_token = read_optional_text(f); break;
      case 2: s.expires_in = json::read_optional<std::int64_t>(f, json::read_i64); break;
      case 3: s.user = json::read_optional<SupabaseUser>(f, supabase_user_from_json); break;
    }
  });
  return s;
}

// read_text runs the throwing reader over the text and hands its failure back as the error of the
// Result.
util::Result<UserInfo, json::Error> UserInfo::deserialize(std::string_view text) {
  return json::read_text<UserInfo>(text, user_info_from_json);
}

util::Result<AuthTokens, json::Error> AuthTokens::deserialize(std::string_view text) {
  return json::read_text<AuthTokens>(text, auth_tokens_from_json);
}

util::Result<SupabaseUser, json::Error> SupabaseUser::deserialize(std::string_view body) {
  return json::read_text<SupabaseUser>(body, supabase_user_from_json);
}

util::Result<SupabaseTokenResponse, json::Error> SupabaseTokenResponse::deserialize(
    std::string_view body) {
  return json::read_text<SupabaseTokenResponse>(body, supabase_token_response_from_json);
}

util::Result<SupabaseSignupResponse, json::Error> SupabaseSignupResponse::deserialize(
    std::string_view body) {
  return json::read_text<SupabaseSignupResponse>(body, supabase_signup_response_from_json);
}

}  // namespace quilnex::auth
