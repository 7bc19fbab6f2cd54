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
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

// The body of the refresh-token grant: {"refresh_token": …}, compact.
std::string refresh_token_body(std::string_view refresh_token);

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

// How long a browser sign-in the user started may be completed by its link: what signing
// in at the provider takes, with time to fetch a code from the mailbox. The sign-in page
// hands back no value of ours, so a sign-in link from elsewhere is accepted meanwhile.
inline constexpr std::chrono::minutes kBrowserSignInValidFor{5};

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
  struct Applied {
    UserInfo user;
    // Taken into the session (not ignored after a sign-out or a newer session).
    bool stored = false;
    // The store's error when the tokens could not be written: the session holds them for
    // this run only.
    std::optional<std::string> not_kept;
    // Stored, and the session's user before it had another id (or there was none).
    bool user_changed = false;
  };
  // The same, telling whether the answer was stored and whether the user changed. With
  // `sent_refresh_token` the answer is stored only while the session still holds that
  // refresh token: a refresh never overwrites a sign-in that happened meanwhile.
  Applied apply_token_answer(const SupabaseTokenResponse& answer,
                             std::optional<std::string_view> sent_refresh_token = std::nullopt);
  // Stores the tokens of a deep-link sign-in and signs the session in with them; the user is
  // set afterwards with set_user. When the tokens cannot be written (a full disk, a key
  // file that cannot be read) the session holds them for this run only: the answer is then
  // the store's error text, else nothing.
  std::optional<std::string> handle_oauth_callback(std::string access_token, std::string refresh_token,
                                                   std::int64_t expires_in);
  void set_user(UserInfo user);
  // Makes a fetched user record the session's user, only while signed in with the access
  // token it was fetched with (a sign-out or a new sign-in meanwhile wins).
  bool set_fetched_user(const UserInfo& user, std::string_view access_token);
  // Makes the cached user the session's user, only while tokens are stored and nobody
  // signed out.
  bool set_offline_user(const UserInfo& user);
  // Signs out locally: empties the session, clears the token store and reads it back.
  void logout();
  // The same; fails when the stored session can still be read back afterwards.
  util::Result<void, std::string> logout_checked();
  // Signs out only while the session still holds `refresh_token`; answers whether it did.
  bool logout_if_refresh_token(std::string_view refresh_token);

  // The bearer access token for backend calls: the stored one while it is valid for more
  // than 60 s, else a new one from the refresh-token grant. Concurrent callers share one
  // refresh. Blocks on the network.
  util::Result<std::string, AuthError> get_valid_access_token();
  // Whether the stored session's user can be confirmed: online (token valid or refreshed,
  // the user record fetched) or offline (the cached user). Blocks on the network.
  bool restore_session();
  // The address of the sign-in page for a provider: the backend's authorize address for
  // "google" and "apple", the web site's login page for any other.
  util::Result<std::string, AuthError> login_url(std::string_view provider) const;

  // The browser sign-in the user started: a sign-in link is accepted only while one is
  // pending, for kBrowserSignInValidFor after it began, and only once.
  using PendingSignIn = std::optional<std::chrono::steady_clock::time_point>;
  // Records a pending sign-in; answers the state before, for undoing a failed start.
  PendingSignIn begin_browser_sign_in();
  void restore_browser_sign_in(PendingSignIn before);
  // Whether a browser sign-in is pending and has not expired; leaves it pending.
  bool browser_sign_in_pending() const;
  // Takes the pending sign-in; false when there is none or it has expired.
  bool consume_browser_sign_in();

  // After a sign-in or restore the next hotword sync pulls the whole list, and what the
  // pulls before it learned is forgotten.
  void request_full_hotword_pull() {
    std::lock_guard lock(hotword_pulls_mu_);
    hotword_pulls_ = {};
    full_hotword_pull_.store(true);
  }
  bool full_hotword_pull_requested() const { return full_hotword_pull_.load(); }
  void full_hotword_pull_done() { full_hotword_pull_.store(false); }
  // What the hotword pulls since the last sign-in have learned.
  struct HotwordPulls {
    // A pull that found the list full and refused new entries keeps the next pulls' `since`
    // below the oldest `updated_at` among those, so that the backend offers them again once
    // there is room; nullopt after a pull that refused none.
    std::optional<std::string> since_limit;
    // Every id that was in the list when a pull ended: one offered again that is no longer
    // in the list was deleted by the user, and is not added back.
    std::set<std::string> listed;
  };
  HotwordPulls hotword_pulls() const {
    std::lock_guard lock(hotword_pulls_mu_);
    return hotword_pulls_;
  }
  void set_hotword_pulls(HotwordPulls pulls) {
    std::lock_guard lock(hotword_pulls_mu_);
    hotword_pulls_ = std::move(pulls);
  }

  // Changes with every sign-out and every sign-in of another user: work started for one
  // session keeps its result only while this is unchanged.
  std::uint64_t session_generation() const { return generation_.load(); }

  const util::Clock& clock() const { return *clock_; }
  // The current UTC time in whole Unix seconds.
  std::int64_t now_seconds() const;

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
  std::atomic<bool> logged_out_{false};
  std::atomic<bool> full_hotword_pull_{false};
  mutable std::mutex hotword_pulls_mu_;
  HotwordPulls hotword_pulls_;
  std::atomic<std::uint64_t> generation_{0};

  // The one refresh under way: callers that find the same refresh token due wait for it.
  struct Refresh {
    std::string refresh_token;
    std::promise<util::Result<std::string, AuthError>> done;
    std::shared_future<util::Result<std::string, AuthError>> result{done.get_future().share()};
  };
  util::Result<std::string, AuthError> refresh_with(const std::string& refresh_token);
  util::Result<void, std::string> logout_locked();
  std::mutex refresh_mu_;
  std::shared_ptr<Refresh> refresh_;

  mutable std::mutex pending_mu_;
  PendingSignIn pending_sign_in_;
};

// The user record of the holder of `access_token` (GET /auth/v1/user), mapped to a
// UserInfo. Stores nothing. Blocks on the network.
util::Result<UserInfo, AuthError> request_user(const AuthManager& auth, std::string_view access_token);
// The session's user record from the backend, stored and made the session's user while
// the session still holds the tokens it was asked with. Blocks on the network.
util::Result<UserInfo, AuthError> fetch_user_info(AuthManager& auth);

}  // namespace quilnex::auth
