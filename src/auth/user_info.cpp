// The user record of the signed-in session, from the backend's authentication service.
#include "auth/auth_manager.h"
#include "api/quilnex/client.h"
#include "auth/backend_request.h"
#include "logging/logging.h"

namespace quilnex::auth {
namespace {

constexpr std::string_view kTarget = logging::targets::kAuth;

}  // namespace

// Stores nothing: the token comes in as an argument and the user goes back by value, so the caller
// can check whether the answer still belongs to the present session.
util::Result<UserInfo, AuthError> request_user(const AuthManager& auth, std::string_view access_token) {
  const std::string base = normalize_base_url(auth.supabase_url());
  if (base.empty()) return util::unexpected(AuthError::auth("Supabase URL not configured"));
  util::http::Request request = auth_request("GET", base + "/auth/v1/user", auth.anon_key(), access_token);
  // Copied because send() takes the request by move, while the network error below still needs the
  // address.
  const std::string url = request.url;
  HttpResult answer = auth.http_client().send(std::move(request));
  if (!answer) {
    logging::debug(kTarget, "User request failed: {}", answer.error().message);
    // A failure that failed_in_body() recognises becomes an auth error with its own text; the rest
    // count as network errors.
    if (failed_in_body(answer.error())) return util::unexpected(AuthError::auth(body_error(answer.error())));
    return util::unexpected(AuthError::network(sending_error(url)));
  }
  if (!accepted(answer->status)) return util::unexpected(AuthError::auth("Failed to fetch user info"));
  auto decoded = SupabaseUser::deserialize(answer->body);
  if (!decoded) {
    return util::unexpected(AuthError::auth(api::quilnex::quote_error_body(decoded.error().to_string(), {access_token, auth.anon_key()})));
  }
  UserInfo user;
  user.id = decoded->id;
  // A missing e-mail becomes empty text rather than an error; without metadata the name and
  // picture keep their defaults.
  user.email = decoded->email.value_or(std::string());
  if (decoded->user_metadata) {
    user.display_name = decoded->user_metadata->full_name;
    user.avatar_url = decoded->user_metadata->avatar_url;
  }
  user.account_state = AccountState::Registered;
  return user;
}

util::Result<UserInfo, AuthError> fetch_user_info(AuthManager& auth) {
  std::optional<AuthTokens> tokens = auth.current_tokens();
  if (!tokens) return util::unexpected(AuthError::not_logged_in());
  auto user = request_user(auth, tokens->access_token);
  if (!user) return user;
  // The token the request was sent with goes along, so that an answer for an earlier session is
  // refused instead of replacing the present user.
  if (!auth.set_fetched_user(*user, tokens->access_token)) {
    // Signed out, or another session signed in, while the request was under way.
    logging::info(kTarget, "Ignoring fetched user info because the session changed meanwhile");
    // Asked afresh, since the copy in tokens predates the request.
    if (!auth.is_logged_in() || !auth.current_tokens()) return util::unexpected(AuthError::not_logged_in());
    return util::unexpected(AuthError::auth("The session changed while the user info was fetched"));
  }
  return user;
}

}  // namespace quilnex::auth
