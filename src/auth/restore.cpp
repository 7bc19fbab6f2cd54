// The session restore at start-up: the stored session confirmed online, or kept offline
// with the cached user, then announced to analytics and the pages.
#include "analytics/analytics.h"
#include "auth/flows.h"
#include "auth/followups.h"
#include "logging/logging.h"

namespace quilnex::auth {
namespace {

constexpr std::string_view kAuthTarget = logging::targets::kAuth;
constexpr std::string_view kTarget = logging::targets::kProgram;

}  // namespace

// Returns true when a user is in place, confirmed online or taken from the cache. Without stored
// tokens it returns false before any request.
bool AuthManager::restore_session() {
  if (!current_tokens()) return false;
  auto token = get_valid_access_token();
  if (token) {
    auto user = fetch_user_info(*this);
    if (user) {
      logging::info(kAuthTarget, "Session restored (online) for: {}", user->email);
      return true;
    }
    // The token was good but the user request failed: this goes on to the cache just as a
    // transient refresh failure does.
    logging::warn(kAuthTarget, "fetch_user_info failed: {}, trying local cache", user.error().to_string());
  } else {
    logging::warn(kAuthTarget, "Token refresh failed: {}", token.error().to_string());
    // Tells a session that has ended from a passing failure; without this test the cached user
    // would bring an ended session back.
    if (logged_out()) {
      logging::info(kAuthTarget, "Session invalidated by server, not restoring from cache");
      return false;
    }
    logging::info(kAuthTarget, "Transient refresh failure, trying local cache");
  }
  std::optional<UserInfo> cached = store_->load_user_info();
  if (!cached) {
    logging::warn(kAuthTarget, "No cached user info available, session restore failed");
    // Tokens without a cached user cannot make an offline session, so the session is ended here.
    logout();
    return false;
  }
  logging::info(kAuthTarget, "Session restored (offline/local) for: {}", cached->email);
  // A sign-out while the restore ran is not undone by the cached user.
  return set_offline_user(*cached);
}

void startup_session_restore(const std::shared_ptr<AuthManager>& auth, const std::shared_ptr<AccountHost>& host) {
  if (!auth->restore_session()) {
    logging::info(kTarget, "No existing session found; user must log in");
    return;
  }
  logging::info(kTarget, "Auth session restored successfully");
  auth->request_full_hotword_pull();
  std::string user_id;
  // A sign-out can come between the restore and this line; then user_id stays empty and analytics
  // is told nobody.
  if (std::optional<UserInfo> user = auth->current_user()) {
    analytics::identify(user->id);
    user_id = user->id;
  }
  (void)host->emit(kEventRestored, util::json::Value());
  (void)host->emit(kEventHotwordSyncNeeded, util::json::Value());
  // Comes last, so the pages have been told of the session before the warm-up starts.
  warm_up_speech_session(*auth, *host, user_id, "[Prewarm] Quilnex session ready",
                         "[Prewarm] Quilnex bootstrap failed (non-critical): ");
}

}  // namespace quilnex::auth
