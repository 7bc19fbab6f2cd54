// Sign-in without the browser: the password grant and sign-up.
#include "api/quilnex/client.h"
#include "auth/backend_request.h"
#include "auth/flows.h"
#include "logging/logging.h"
#include "util/json.h"

namespace quilnex::auth {
namespace {

constexpr std::string_view kTarget = logging::targets::kAuth;

// Sends the credentials to `path` and answers the answer, or the failure as the page
// sees it. A new sign-in begins: a sign-out before it no longer stops its answer.
util::Result<util::http::Response, AuthError> send_credentials(AuthManager& auth, std::string_view path,
                                                               std::string_view email, std::string_view password,
                                                               std::string_view failed_text) {
  // Cleared before the request goes out: clearing it after the answer would also wipe out a
  // sign-out made while the request was under way.
  auth.clear_logged_out();
  const std::string base = normalize_base_url(auth.supabase_url());
  if (base.empty()) return util::unexpected(AuthError::auth("Supabase URL not configured"));
  util::http::Request request = auth_request("POST", base + std::string(path), auth.anon_key());
  set_json_body(request, credentials_body(email, password));
  // Copied because the request is moved into send() on the next line, and the network error below
  // still needs the address.
  const std::string url = request.url;
  HttpResult answer = auth.http_client().send(std::move(request));
  if (!answer) {
    logging::debug(kTarget, "Sign-in request failed: {}", answer.error().message);
    // A failure that failed_in_body recognises becomes an auth error with the text of body_error;
    // the others become network errors built from the address.
    if (failed_in_body(answer.error())) return util::unexpected(AuthError::auth(body_error(answer.error())));
    return util::unexpected(AuthError::network(sending_error(url)));
  }
  if (!accepted(answer->status)) {
    // The page and the log show this text: nothing the request carried may appear in it.
    return util::unexpected(AuthError::auth(std::string(failed_text) + " (" + status_text(answer->status) +
                                            "): " + api::quilnex::quote_error_body(answer->body, {password, auth.anon_key()})));
  }
  // The Result is not used again, so the response is moved out instead of copied.
  return std::move(answer).value();
}

// Stores the session of a sign-in; another user's cached speech session goes.
UserInfo signed_in(AuthManager& auth, AccountHost& host, const SupabaseTokenResponse& answer) {
  // The side effects below hang on `stored`: an answer that was not stored leaves the speech
  // session and the hotwords alone. The user is returned in both cases.
  AuthManager::Applied applied = auth.apply_token_answer(answer);
  if (applied.stored) {
    if (applied.user_changed) host.clear_speech_session();
    auth.request_full_hotword_pull();
    // The event's own result is dropped, so a page that cannot be told does not fail the sign-in.
    if (applied.not_kept) (void)host.emit(kEventSessionNotKept, util::json::Value());
  }
  return applied.user;
}

}  // namespace

// Built through the JSON writer so that the values are escaped: a password a"b goes out as "a\"b",
// where plain concatenation would give a broken body.
std::string credentials_body(std::string_view email, std::string_view password) {
  util::json::Value v = util::json::Value::object();
  v.set("email", email);
  v.set("password", password);
  return util::json::write(v);
}

util::Result<UserInfo, AuthError> login_password(AuthManager& auth, AccountHost& host, std::string_view email,
                                                 std::string_view password) {
  auto answer = send_credentials(auth, "/auth/v1/token?grant_type=password", email, password, "Login failed");
  if (!answer) return util::unexpected(std::move(answer).error());
  auto decoded = SupabaseTokenResponse::deserialize(answer->body);
  // The reader's message is replaced by a fixed text, since it can quote string values and this
  // body holds tokens.
  if (!decoded) return util::unexpected(AuthError::auth(std::string(kDecodeError)));
  return signed_in(auth, host, *decoded);
}

util::Result<UserInfo, AuthError> sign_up(AuthManager& auth, AccountHost& host, std::string_view email,
                                          std::string_view password) {
  auto answer = send_credentials(auth, "/auth/v1/signup", email, password, "Signup failed");
  if (!answer) return util::unexpected(std::move(answer).error());
  // This reader lets missing and null members through, so the checks below decide whether the
  // answer holds a whole session.
  auto decoded = SupabaseSignupResponse::deserialize(answer->body);
  if (!decoded) return util::unexpected(AuthError::auth(std::string(kDecodeError)));
  // A session with an empty token or user id signs nobody in.
  auto empty = [](const std::optional<std::string>& text) { return text && text->empty(); };
  // Empty is tested before missing: an empty access token without a refresh token is a decode
  // error, not the confirmation text below. An empty user id counts here only together with an
  // access token.
  if (empty(decoded->access_token) || empty(decoded->refresh_token) ||
      (decoded->access_token && decoded->user && decoded->user->id.empty())) {
    return util::unexpected(AuthError::auth(std::string(kDecodeError)));
  }
  // One missing member is enough to stop here; the dereferences in the return below rely on this
  // check.
  if (!decoded->access_token || !decoded->refresh_token || !decoded->expires_in || !decoded->user) {
    return util::unexpected(AuthError::auth("Signup succeeded but email confirmation may be required"));
  }
  // The values are given by position, so they must follow the member order of
  // SupabaseTokenResponse.
  return signed_in(auth, host,
                   SupabaseTokenResponse{*decoded->access_token, *decoded->refresh_token, *decoded->expires_in,
                                         *decoded->user});
}

// Sends no request: it answers with the user who is already signed in, and otherwise refuses.
util::Result<UserInfo, std::string> sign_in_anonymous(const AuthManager& auth) {
  if (std::optional<UserInfo> user = auth.current_user()) return std::move(*user);
  return util::unexpected(std::string("Anonymous sign-in is no longer supported. Please log in."));
}

}  // namespace quilnex::auth
