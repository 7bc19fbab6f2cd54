// The account manager: the one object through which every account operation reaches the
// signed-in session. It holds the backend's address and publishable key, the HTTP client
// of the account requests, the session under its lock, the refresh lock and the
// `logged_out` flag.
//
// The session lock is held only to read, copy or replace fields. The store-writer lock
// covers "check `logged_out`, write the token store, update the session" in every
// operation that stores a session or signs out, so that a sign-out can never be undone by
// a token answer that was on its way; it is held across file operations but never across
// the network.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/http_client.h"
#include "auth/records.h"
#include "auth/token_store.h"
#include "util/clock.h"
#include "util/guarded.h"
#include "util/result.h"

namespace quilnex::auth {

class AuthError {
 public:
  enum class Kind { NotLoggedIn, Network, Auth, TokenRefresh };

  AuthError() = default;  // NotLoggedIn
  static AuthError not_logged_in() { return AuthError(Kind::NotLoggedIn, {}); }
  static AuthError network(std::string detail) { return AuthError(Kind::Network, std::move(detail)); }
  static AuthError auth(std::string detail) { return AuthError(Kind::Auth, std::move(detail)); }
  static AuthError token_refresh(std::string detail) {
    return AuthError(Kind::TokenRefresh, std::move(detail));
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "Not logged in", "Network error: {}", "Auth error: {}" or "Token refresh failed: {}".
  std::string to_string() const;

  friend bool operator==(const AuthError&, const AuthError&) = default;

 private:
  AuthError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_ = Kind::NotLoggedIn;
  std::string detail_;
};

// The backend address made ready for requests: blanks around it and every trailing "/"
// removed; "https://" put in front (after removing leading "/") unless it begins with
// "http://" or "https://" exactly in lower case. Empty when nothing is configured.
std::string normalize_base_url(std::string_view url);

struct BackendConfig {
  std::string supabase_url;
  std::string anon_key;
};

// QUILNEX_SUPABASE_URL and QUILNEX_SUPABASE_ANON_KEY, each used unchanged when set and
// valid UTF-8 (even when empty), else the deployment's built-in value.
BackendConfig backend_config_from_environment();

struct AuthSession {
  std::optional<UserInfo> user;
  std::optional<AuthTokens> tokens;
  bool logged_in = false;
};

// Now plus `expires_in`, in whole Unix seconds, held at the limits of the 64-bit range.
std::int64_t expires_at_from(std::int64_t now_seconds, std::int64_t expires_in);

class AuthManager {
 public:
  struct Parts {
    std::shared_ptr<TokenStore> store{};
    std::shared_ptr<const HttpClient> http{};
    const util::Clock* clock = &util::system_clock();
  };

  // The program's manager: the backend from the environment, the token store on disk and
  // the libcurl client. Built once at start-up.
  static std::shared_ptr<AuthManager> create();

  // Loads the stored tokens (and then the cached user) from `parts.store`.
  AuthManager(BackendConfig config, Parts parts);
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  const std::string& supabase_url() const { return supabase_url_; }
  const std::string& anon_key() const { return anon_key_; }
  const HttpClient& http_client() const { return *http_; }

  // A copy of the signed-in user, or nothing.
  std::optional<UserInfo> current_user() const;
  // The signed-in user's id, or the empty text when there is none.
  std::string current_user_id() const;
  bool is_logged_in() const;
  AccountState account_state() const;
  // A copy of the session's tokens, or nothing.
  std::optional<AuthTokens> current_tokens() const;

  // Stores a token answer (unless signed out meanwhile) and answers the user made from it.
  UserInfo apply_token_response(const SupabaseTokenResponse& answer);
  // Stores the tokens of a deep-link sign-in; the user is set afterwards with set_user.
  util::Result<void, AuthError> handle_oauth_callback(std::string access_token,
                                                      std::string refresh_token,
                                                      std::int64_t expires_in);
  void set_user(UserInfo user);
  // Signs out locally: empties the session, clears the token store and reads it back.
  void logout();

  // One access-token refresh at a time, process-wide.
  std::mutex& refresh_lock() { return refresh_lock_; }
  bool logged_out() const { return logged_out_.load(); }
  // A new sign-in begins: token answers are stored again.
  void clear_logged_out() { logged_out_.exchange(false); }

 private:
  std::int64_t expires_at(std::int64_t expires_in) const;

  const std::string supabase_url_;
  const std::string anon_key_;
  const std::shared_ptr<const HttpClient> http_;
  const std::shared_ptr<TokenStore> store_;
  const util::Clock* const clock_;
  mutable util::Guarded<AuthSession> session_{"auth session"};
  std::mutex store_writer_;
  std::mutex refresh_lock_;
  std::atomic<bool> logged_out_{false};
};

}  // namespace quilnex::auth
