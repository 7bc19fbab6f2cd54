/*
 * Holds the signed-in session in memory, mirrors it in the credential store and applies token
 * answers, user records and sign-outs to both. After construction, the methods that change the
 * session take store_writer_ first and session_ second; keeping that order avoids deadlock.
 * session_ is not held during store writes, so readers don't wait for the store. logged_out_ turns
 * away answers that arrive after a sign-out, and generation_ moves on when the session may belong
 * to someone else. The browser sign-in deadline is separate, under pending_mu_.
 */
#include "auth/auth_manager.h"

#include <stdlib.h>

#include <limits>
#include <utility>

#include "logging/logging.h"
#include "quilnex/deployment.h"
#include "util/utf.h"

namespace quilnex::auth {
namespace {

constexpr std::string_view kTarget = logging::targets::kAuth;

// An environment variable's value when it is set and valid UTF-8, else `fallback`.
std::string env_or(const char* name, const char* fallback) {
  const char* value = getenv(name);
  // A variable that is set but empty still wins over the fallback, because only a null pointer
  // counts as unset.
  if (value == nullptr || !util::is_valid_utf8(value)) return fallback;
  return value;
}

}  // namespace

std::string AuthError::to_string() const {
  switch (kind_) {
    case Kind::NotLoggedIn: return "Not logged in";
    case Kind::Network: return "Network error: " + detail_;
    case Kind::Auth: return "Auth error: " + detail_;
    case Kind::TokenRefresh: return "Token refresh failed: " + detail_;
  }
  // Reached only if kind_ holds none of the values above.
  return detail_;
}

std::string normalize_base_url(std::string_view url) {
  std::string_view s = util::trim_unicode_white_space(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // Blank or slash-only input ends here as an empty string, which refresh_with reports as a
  // missing configuration.
  if (s.empty()) return {};
  if (s.starts_with("http://") || s.starts_with("https://")) return std::string(s);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return "https://" + std::string(s);
}

BackendConfig backend_config_from_environment() {
  return BackendConfig{env_or("QUILNEX_SUPABASE_URL", deployment::kBackendUrl),
                       env_or("QUILNEX_SUPABASE_ANON_KEY", deployment::kBackendPublishableKey)};
}

std::int64_t expires_at_from(std::int64_t now_seconds, std::int64_t expires_in) {
  std::int64_t sum = 0;
  // Signed overflow would be undefined, so the sum is clamped. 1000 + 3600 gives 4600, while 1000
  // plus the largest 64-bit value gives that largest value, not a negative time that would look
  // expired.
  if (__builtin_add_overflow(now_seconds, expires_in, &sum)) {
    return expires_in > 0 ? std::numeric_limits<std::int64_t>::max()
                          : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

AuthManager::AuthManager(BackendConfig config, Parts parts)
    : supabase_url_(std::move(config.supabase_url)),
      anon_key_(std::move(config.anon_key)),
      http_(std::move(parts.http)),
      store_(std::move(parts.store)),
      clock_(parts.clock ? parts.clock : &util::system_clock()) {
  AuthSession loaded;
  // The expiry is not checked here: an old token is restored too, and get_valid_access_token
  // refreshes it on first use. User info is read only when there are tokens, so a leftover user
  // record alone signs nobody in.
  if (std::optional<AuthTokens> tokens = store_->load_tokens()) {
    logging::info(kTarget, "Restored auth tokens from credential store");
    loaded.tokens = std::move(tokens);
    loaded.logged_in = true;
    if (std::optional<UserInfo> user = store_->load_user_info()) {
      logging::info(kTarget, "Restored cached user info: {}", user->email);
      loaded.user = std::move(user);
    } else {
      logging::info(kTarget, "No cached user info found");
    }
  } else {
    logging::info(kTarget, "No stored auth tokens found");
  }
  *session_.lock() = std::move(loaded);
  // Tests the normalised form, so surrounding white space can't hide the scheme and an address
  // without one counts as https. It only warns; construction goes on.
  if (normalize_base_url(supabase_url_).starts_with("http://")) {
    logging::warn(kTarget, "The backend address {} is not https: passwords and tokens travel unencrypted",
                  normalize_base_url(supabase_url_));
  }
}

std::int64_t AuthManager::expires_at(std::int64_t expires_in) const {
  return expires_at_from(now_seconds(), expires_in);
}

std::optional<UserInfo> AuthManager::current_user() const { return session_.lock()->user; }

std::string AuthManager::current_user_id() const {
  auto s = session_.lock();
  return s->user ? s->user->id : std::string();
}

bool AuthManager::is_logged_in() const { return session_.lock()->logged_in; }

AccountState AuthManager::account_state() const { return AccountState::Registered; }

std::optional<AuthTokens> AuthManager::current_tokens() const { return session_.lock()->tokens; }

UserInfo AuthManager::apply_token_response(const SupabaseTokenResponse& answer) {
  return apply_token_answer(answer).user;
}

// A refresh passes the refresh token it sent; a plain sign-in answer passes none and skips that
// comparison. The returned user is filled in even when the answer is refused, so callers must look
// at `stored`.
AuthManager::Applied AuthManager::apply_token_answer(const SupabaseTokenResponse& answer,
                                                     std::optional<std::string_view> sent_refresh_token) {
  // The lifetime counts from here, before the wait for the writer lock, so that a long wait
  // doesn't make the token seem to last longer.
  AuthTokens tokens{answer.access_token, answer.refresh_token, expires_at(answer.expires_in)};
  Applied applied;
  UserInfo& user = applied.user;
  user.id = answer.user.id;
  user.email = answer.user.email.value_or(std::string());
  if (answer.user.user_metadata) {
    user.display_name = answer.user.user_metadata->full_name;
    user.avatar_url = answer.user.user_metadata->avatar_url;
  }
  user.account_state = AccountState::Registered;

  std::lock_guard writer(store_writer_);
  // Checked under the writer lock: an answer that waited for a sign-out to finish then sees the
  // flag and can't bring the session back.
  if (logged_out_.load()) {
    logging::info(kTarget, "Ignoring token response because user has logged out");
    return applied;
  }
  std::string previous_user_id;
  {
    // session_ can be released after this check, because store_writer_ keeps the other session
    // writers out until the new tokens are in place.
    auto s = session_.lock();
    if (sent_refresh_token && (!s->tokens || s->tokens->refresh_token != *sent_refresh_token)) {
      // A sign-in (or another refresh) replaced the session while this answer was on its
      // way: the newer session stays.
      logging::info(kTarget, "Ignoring refreshed tokens because the session changed meanwhile");
      return applied;
    }
    if (s->user) previous_user_id = s->user->id;
  }
  if (auto saved = store_->save_tokens(tokens); !saved) {
    logging::warn(kTarget, "Failed to persist tokens: {}", saved.error());
    // A failed save doesn't stop the sign-in; the session works in memory and the caller learns
    // the reason here.
    applied.not_kept = saved.error();
  }
  if (auto saved = store_->save_user_info(user); !saved) {
    logging::warn(kTarget, "Failed to persist user info: {}", saved.error());
  }
  {
    auto s = session_.lock();
    s->tokens = std::move(tokens);
    s->user = user;
    s->logged_in = true;
  }
  applied.stored = true;
  // With nobody known before, the previous id is empty, so a first user "u1" counts as a change; a
  // refresh for the same "u1" does not.
  applied.user_changed = previous_user_id != user.id;
  if (applied.user_changed) ++generation_;
  return applied;
}

std::optional<std::string> AuthManager::handle_oauth_callback(std::string access_token, std::string refresh_token,
                                                              std::int64_t expires_in) {
  std::lock_guard writer(store_writer_);
  // A new sign-in begins.
  logged_out_.exchange(false);
  AuthTokens tokens{std::move(access_token), std::move(refresh_token), expires_at(expires_in)};
  std::optional<std::string> not_kept;
  // The user confirmed this sign-in at the provider: a store that cannot keep it does not
  // undo it, it only ends with this run.
  if (auto saved = store_->save_tokens(tokens); !saved) not_kept = saved.error();
  // The tokens alone don't tell which user they belong to, so every callback counts as a change.
  ++generation_;
  auto s = session_.lock();
  s->tokens = std::move(tokens);
  s->logged_in = true;
  return not_kept;
}

void AuthManager::set_user(UserInfo user) {
  std::lock_guard writer(store_writer_);
  if (logged_out_.load()) {
    // A user record that comes in after a sign-out must not sign the session in again.
    logging::info(kTarget, "Ignoring user info because user has logged out");
    return;
  }
  if (auto saved = store_->save_user_info(user); !saved) {
    logging::warn(kTarget, "Failed to persist user info: {}", saved.error());
  }
  auto s = session_.lock();
  s->user = std::move(user);
  s->logged_in = true;
}

bool AuthManager::set_fetched_user(const UserInfo& user, std::string_view access_token) {
  std::lock_guard writer(store_writer_);
  {
    auto s = session_.lock();
    // The access token ties the record to the session that fetched it: if a refresh replaced token
    // A with B meanwhile, a record fetched with A is refused.
    if (logged_out_.load() || !s->logged_in || !s->tokens || s->tokens->access_token != access_token) {
      return false;
    }
  }
  if (auto saved = store_->save_user_info(user); !saved) {
    logging::warn(kTarget, "Failed to persist user info: {}", saved.error());
  }
  auto s = session_.lock();
  s->user = user;
  s->logged_in = true;
  return true;
}

// Changes memory only; nothing is written to the store, so session_ can stay locked from the check
// to the update.
bool AuthManager::set_offline_user(const UserInfo& user) {
  std::lock_guard writer(store_writer_);
  auto s = session_.lock();
  if (logged_out_.load() || !s->tokens) return false;
  s->user = user;
  s->logged_in = true;
  return true;
}

void AuthManager::logout() { (void)logout_checked(); }

util::Result<void, std::string> AuthManager::logout_checked() {
  // Set before waiting for the writer lock, so that an answer not yet being stored is
  // refused from now on; one being stored finishes first and is then cleared below.
  logged_out_.exchange(true);
  std::lock_guard writer(store_writer_);
  return logout_locked();
}

bool AuthManager::logout_if_refresh_token(std::string_view refresh_token) {
  std::lock_guard writer(store_writer_);
  {
    // Compared and signed out under one writer lock, so no sign-in can slip in between. If "r1"
    // was rejected but the session now holds "r2", it stays.
    auto s = session_.lock();
    if (!s->tokens || s->tokens->refresh_token != refresh_token) {
      logging::info(kTarget, "The session changed meanwhile; it is not signed out");
      return false;
    }
  }
  (void)logout_locked();
  return true;
}

// The caller must hold store_writer_.
util::Result<void, std::string> AuthManager::logout_locked() {
  // A sign-in that took the lock in between cleared the flag; this sign-out comes later.
  logged_out_.exchange(true);
  ++generation_;
  {
    // Memory is cleared before the store, so the user is signed out for this run even if clearing
    // the store fails.
    auto s = session_.lock();
    s->user.reset();
    s->tokens.reset();
    s->logged_in = false;
  }
  std::string clear_error;
  if (auto cleared = store_->clear(); !cleared) {
    logging::error(kTarget, "Failed to clear stored tokens: {}", cleared.error());
    clear_error = cleared.error();
  } else {
    logging::info(kTarget, "TokenStore cleared successfully");
  }
  bool left = false;
  // Reads the store back instead of relying on the result of clear().
  if (store_->load_tokens()) {
    logging::error(kTarget, "CRITICAL: Tokens still present after clear!");
    left = true;
  } else {
    logging::info(kTarget, "Verified: tokens cleared");
  }
  if (std::optional<UserInfo> user = store_->load_user_info()) {
    logging::error(kTarget, "CRITICAL: User info still present after clear! email: {}", user->email);
    left = true;
  } else {
    logging::info(kTarget, "Verified: user info cleared");
  }
  logging::info(kTarget, "User logged out");
  // What can still be read decides the outcome: an error from clear() with nothing left behind
  // counts as success and is only logged.
  if (left) {
    return util::unexpected("Failed to remove the stored session: " +
                            (clear_error.empty() ? std::string("it can still be read") : clear_error));
  }
  return {};
}

std::int64_t AuthManager::now_seconds() const {
  return std::chrono::floor<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
}

// Returns the earlier deadline so that the caller can put it back with restore_browser_sign_in.
// There is one slot, so a new start replaces the pending one.
AuthManager::PendingSignIn AuthManager::begin_browser_sign_in() {
  std::lock_guard lock(pending_mu_);
  PendingSignIn before = pending_sign_in_;
  pending_sign_in_ = clock_->steady_now() + kBrowserSignInValidFor;
  return before;
}

void AuthManager::restore_browser_sign_in(PendingSignIn before) {
  std::lock_guard lock(pending_mu_);
  pending_sign_in_ = before;
}

bool AuthManager::browser_sign_in_pending() const {
  std::lock_guard lock(pending_mu_);
  // The deadline itself is already too late: the comparison is strict.
  return pending_sign_in_ && clock_->steady_now() < *pending_sign_in_;
}

bool AuthManager::consume_browser_sign_in() {
  std::lock_guard lock(pending_mu_);
  // Taken out and judged under one lock, so one start admits at most one completion. An expired
  // deadline is cleared as well.
  PendingSignIn pending = std::exchange(pending_sign_in_, std::nullopt);
  return pending && clock_->steady_now() < *pending;
}

}  // namespace quilnex::auth
