// The bearer access token for backend calls, and its refresh through the refresh-token
// grant when it has less than a minute left.
#include <exception>

#include "auth/auth_manager.h"
#include "api/quilnex/client.h"
#include "auth/backend_request.h"
#include "logging/logging.h"
#include "util/json.h"

namespace quilnex::auth {
namespace {

constexpr std::string_view kTarget = logging::targets::kAuth;
// A token is refreshed once it has this little left.
constexpr std::int64_t kRefreshMarginSeconds = 60;

// The state of the stored tokens: absent, fresh (with the access token) or due (with the
// refresh token to send).
struct TokenCheck {
  enum class State { None, Fresh, Due } state = State::None;
  std::string value;
};

bool definitive_rejection(long status, std::string_view body) {
  return status == 401 || status == 403 || body.find("refresh_token_not_found") != std::string_view::npos ||
         body.find("refresh_token_already_used") != std::string_view::npos;
}

}  // namespace

// {"refresh_token": …}, compact.
std::string refresh_token_body(std::string_view refresh_token) {
  util::json::Value v = util::json::Value::object();
  v.set("refresh_token", refresh_token);
  return util::json::write(v);
}

util::Result<std::string, AuthError> AuthManager::get_valid_access_token() {
  auto check = [this] {
    const std::int64_t now = now_seconds();
    auto s = session_.lock();
    if (!s->tokens) return TokenCheck{};
    // Fresh while now < expires_at - 60, written so that no value of expires_at overflows.
    if (now < s->tokens->expires_at && s->tokens->expires_at - now > kRefreshMarginSeconds) {
      return TokenCheck{TokenCheck::State::Fresh, s->tokens->access_token};
    }
    return TokenCheck{TokenCheck::State::Due, s->tokens->refresh_token};
  };

  for (;;) {
    TokenCheck c = check();
    if (c.state == TokenCheck::State::None) return util::unexpected(AuthError::not_logged_in());
    if (c.state == TokenCheck::State::Fresh) return std::move(c.value);

    std::shared_ptr<Refresh> flight;
    bool leader = false;
    {
      std::lock_guard lock(refresh_mu_);
      if (refresh_) {
        flight = refresh_;
      } else {
        refresh_ = flight = std::make_shared<Refresh>();
        leader = true;
      }
    }
    if (!leader) {
      // Another caller is refreshing: its answer serves this call too when it sent the same
      // refresh token; otherwise look again once it is done.
      util::Result<std::string, AuthError> shared = flight->result.get();
      if (flight->refresh_token == c.value) return shared;
      continue;
    }

    // Holding the refresh: look again, since another caller may have refreshed or signed
    // out since the first look.
    c = check();
    util::Result<std::string, AuthError> result = util::unexpected(AuthError::not_logged_in());
    try {
      if (c.state == TokenCheck::State::Fresh) {
        result = std::move(c.value);
      } else if (c.state == TokenCheck::State::Due) {
        flight->refresh_token = c.value;
        result = refresh_with(c.value);
      }
    } catch (...) {
      flight->done.set_exception(std::current_exception());
      std::lock_guard lock(refresh_mu_);
      refresh_.reset();
      throw;
    }
    {
      std::lock_guard lock(refresh_mu_);
      refresh_.reset();
    }
    flight->done.set_value(result);
    return result;
  }
}

util::Result<std::string, AuthError> AuthManager::refresh_with(const std::string& refresh_token) {
  logging::info(kTarget, "Access token expiring soon, refreshing...");
  const std::string base = normalize_base_url(supabase_url_);
  if (base.empty()) return util::unexpected(AuthError::token_refresh("Supabase URL not configured"));

  util::http::Request request = auth_request("POST", base + "/auth/v1/token?grant_type=refresh_token", anon_key_);
  set_json_body(request, refresh_token_body(refresh_token));
  const std::string url = request.url;
  HttpResult answer = http_->send(std::move(request));
  if (!answer) {
    logging::debug(kTarget, "Refresh request failed: {}", answer.error().message);
    if (failed_in_body(answer.error())) return util::unexpected(AuthError::token_refresh(body_error(answer.error())));
    return util::unexpected(AuthError::token_refresh(sending_error(url)));
  }

  if (accepted(answer->status)) {
    auto decoded = SupabaseTokenResponse::deserialize(answer->body);
    if (!decoded) {
      return util::unexpected(AuthError::token_refresh(
          std::string(kDecodeError) + ": " + api::quilnex::quote_error_body(decoded.error().to_string(), {refresh_token, anon_key_})));
    }
    Applied applied = apply_token_answer(*decoded, refresh_token);
    if (applied.stored) logging::info(kTarget, "Token refreshed for user: {}", applied.user.email);
    auto s = session_.lock();
    if (!s->tokens) return util::unexpected(AuthError::not_logged_in());
    return s->tokens->access_token;
  }

  const std::string& body = answer->body;
  const std::string quoted = api::quilnex::quote_error_body(body, {refresh_token, anon_key_});
  logging::error(kTarget, "Token refresh failed ({}): {}", status_text(answer->status), quoted);
  if (definitive_rejection(answer->status, body)) {
    logging::warn(kTarget, "Definitive auth rejection, logging out");
    // Only the session that sent this refresh token is signed out; a sign-in meanwhile
    // stays.
    logout_if_refresh_token(refresh_token);
  }
  return util::unexpected(AuthError::token_refresh(quoted));
}

}  // namespace quilnex::auth
