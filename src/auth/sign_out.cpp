// Sign-out: at the backend (best effort), in the program, in analytics and in the
// browser.
#include "analytics/analytics.h"
#include "api/quilnex/client.h"
#include "auth/backend_request.h"
#include "auth/flows.h"
#include "logging/logging.h"

namespace quilnex::auth {
namespace {

constexpr std::string_view kAuthTarget = logging::targets::kAuth;
constexpr std::string_view kTarget = logging::targets::kProgram;

// The backend's logout of the current access token; its outcome is only logged.
void remote_logout(const AuthManager& auth) {
  std::optional<AuthTokens> tokens = auth.current_tokens();
  if (!tokens) {
    logging::info(kAuthTarget, "[logout] remote_logout skipped (no local access token)");
    return;
  }
  const std::string base = normalize_base_url(auth.supabase_url());
  if (base.empty()) {
    logging::info(kAuthTarget, "[logout] remote_logout skipped (supabase url not configured)");
    return;
  }
  logging::info(kAuthTarget, "[logout] POST /auth/v1/logout?scope=local");
  util::http::Request request =
      auth_request("POST", base + "/auth/v1/logout?scope=local", auth.anon_key(), tokens->access_token);
  HttpResult answer = auth.http_client().send(std::move(request));
  if (!answer) {
    logging::warn(kAuthTarget, "[logout] remote_logout request failed: {}", answer.error().message);
  } else if (accepted(answer->status)) {
    logging::info(kAuthTarget, "[logout] remote_logout succeeded (status={})", status_text(answer->status));
  } else {
    logging::warn(kAuthTarget, "[logout] remote_logout non-2xx response: status={} body={}",
                  status_text(answer->status),
                  api::quilnex::quote_error_body(answer->body, {tokens->access_token, tokens->refresh_token, auth.anon_key()}));
  }
}

}  // namespace

util::Result<void, std::string> auth_logout(AuthManager& auth, AccountHost& host) {
  remote_logout(auth);
  auto cleared = auth.logout_checked();
  // The next dictation must not run in the signed-out user's speech session.
  host.clear_speech_session();
  analytics::reset();

  std::string site = site_url_from_environment();
  while (!site.empty() && site.back() == '/') site.pop_back();
  if (auto opened = host.open_url(site + "/auth/logout?silent=true"); !opened) {
    logging::warn(kTarget, "[logout] open_url failed (non-critical): {}", opened.error());
  }
  return cleared;
}

}  // namespace quilnex::auth
