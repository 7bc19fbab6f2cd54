// The account records: the signed-in user and the session's tokens, which the program
// writes and reads back, and the shapes of the hosted backend's authentication answers,
// which it only reads.
//
// Writers give compact JSON with the members in field order and absent optional fields
// as null. Readers are strict: exact keys, a repeated key refused, the first missing
// field in field order named, integers only as plain whole numbers, nothing but blanks
// after the value; errors end in " at line {} column {}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace quilnex::auth {

// The account's state. There is one; it is written as "registered".
enum class AccountState : std::uint8_t { Registered };

std::string_view to_string(AccountState s);

struct UserInfo {
  std::string id;
  std::string email;  // may be empty
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  AccountState account_state = AccountState::Registered;

  std::string serialize() const;
  static util::Result<UserInfo, util::json::Error> deserialize(std::string_view text);

  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

struct AuthTokens {
  std::string access_token;
  std::string refresh_token;
  // Unix time in whole seconds (UTC) at which the access token runs out.
  std::int64_t expires_at = 0;

  std::string serialize() const;
  static util::Result<AuthTokens, util::json::Error> deserialize(std::string_view text);

  friend bool operator==(const AuthTokens&, const AuthTokens&) = default;
};

struct SupabaseUserMeta {
  std::optional<std::string> full_name;
  std::optional<std::string> avatar_url;

  friend bool operator==(const SupabaseUserMeta&, const SupabaseUserMeta&) = default;
};

// The backend's user record, alone (the user request) or inside a token answer.
struct SupabaseUser {
  std::string id;
  std::optional<std::string> email;
  std::optional<SupabaseUserMeta> user_metadata;

  static util::Result<SupabaseUser, util::json::Error> deserialize(std::string_view body);

  friend bool operator==(const SupabaseUser&, const SupabaseUser&) = default;
};

// The answer of the password grant and of the refresh-token grant: every member needed,
// `user` not null.
struct SupabaseTokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  SupabaseUser user;

  static util::Result<SupabaseTokenResponse, util::json::Error> deserialize(std::string_view body);

  friend bool operator==(const SupabaseTokenResponse&, const SupabaseTokenResponse&) = default;
};

// The answer of sign-up: the same members, each one optional (missing or null).
struct SupabaseSignupResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
  std::optional<SupabaseUser> user;

  static util::Result<SupabaseSignupResponse, util::json::Error> deserialize(std::string_view body);

  friend bool operator==(const SupabaseSignupResponse&, const SupabaseSignupResponse&) = default;
};

util::json::Value to_json(const UserInfo& u);
util::json::Value to_json(const AuthTokens& t);

// Readers for use inside a record reader; they throw util::json::ReadError.
AccountState account_state_from_json(const util::json::Value& v);
UserInfo user_info_from_json(const util::json::Value& v);
AuthTokens auth_tokens_from_json(const util::json::Value& v);
SupabaseUserMeta supabase_user_meta_from_json(const util::json::Value& v);
SupabaseUser supabase_user_from_json(const util::json::Value& v);
SupabaseTokenResponse supabase_token_response_from_json(const util::json::Value& v);
SupabaseSignupResponse supabase_signup_response_from_json(const util::json::Value& v);

}  // namespace quilnex::auth
