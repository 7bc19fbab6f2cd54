// The sign-in deep link quilnex://auth-success that ends a browser sign-in.
//
// A link signs in only when the user started a browser sign-in in the last five minutes,
// and only after the backend has confirmed its access token; the user is the backend's
// record of the token's holder, never what the link itself claims.

#include "analytics/analytics.h"
#include "auth/flows.h"
#include "auth/followups.h"
#include "logging/logging.h"
#include "util/json.h"
#include "util/utf.h"

namespace quilnex::auth {
namespace {

constexpr std::string_view kTarget = logging::targets::kProgram;
constexpr std::string_view kSignInPrefix = "quilnex://auth-success";

// How many of a link's parameter names are logged, and the longest name that is shown. A
// parameter name is a short word in lower case; anything else (a token placed as a bare
// key) is shown only by its length.
constexpr std::size_t kLoggedKeys = 16;
constexpr std::size_t kLongestKeyName = 32;

bool looks_like_a_name(std::string_view key) {
  if (key.empty() || key.size() > kLongestKeyName) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

std::string keys_text(const std::map<std::string, std::string>& m) {
  std::string out = "[";
  std::size_t shown = 0;
  for (const auto& [k, v] : m) {
    if (shown == kLoggedKeys) break;
    if (shown++) out += ", ";
    out += looks_like_a_name(k) ? '"' + k + '"' : "<" + std::to_string(k.size()) + " bytes>";
  }
  if (m.size() > shown) out += ", … " + std::to_string(m.size() - shown) + " more";
  return out + "]";
}

// Tells the pages that a link signed nobody in.
void tell_refused(AccountHost& host, std::string_view reason) {
  util::json::Value payload = util::json::Value::object();
  payload.set("reason", reason);
  (void)host.emit(kEventLinkRefused, payload);
}

void capture_login_failed(std::string_view provider, std::string_view code) {
  util::json::Value p = util::json::Value::object();
  p.set("provider", provider);
  p.set("error_code", code);
  analytics::capture("login_failed", std::move(p));
}

void bring_dashboard_forward(AccountHost& host) {
  DashboardShown d = host.show_dashboard();
  logging::info(kTarget, "[auth-deeplink] dashboard window exists: {}", d.exists);
  if (d.exists) {
    logging::info(kTarget, "[auth-deeplink] window show={}, focus={}",
                  d.show_error.empty() ? "Ok(())" : "Err(" + d.show_error + ")",
                  d.focus_error.empty() ? "Ok(())" : "Err(" + d.focus_error + ")");
  }
}

// The user-record follow-up: the backend's record replaces the one of the sign-in.
void enrich_user_info(AuthManager& auth, AccountHost& host) {
  auto user = fetch_user_info(auth);
  if (!user) {
    logging::warn(kTarget, "Supabase user info enrich failed (non-critical): {}", user.error().to_string());
    return;
  }
  logging::info(kTarget, "User info enriched from Supabase: {}", user->email);
  (void)host.emit(kEventUserReady, to_json(*user));
}

// Everything after the link was accepted: runs on a thread of its own, since it waits
// for the backend.
void complete_sign_in(const std::shared_ptr<AuthManager>& auth, const std::shared_ptr<AccountHost>& host,
                      const std::string& access_token, const std::string& refresh_token, std::int64_t expires_in) {
  const std::string previous_user = auth->current_user_id();
  auto verified = request_user(*auth, access_token);
  if (!verified) {
    logging::error(kTarget, "[auth-deeplink] the backend did not accept the link's access token: {}",
                   verified.error().to_string());
    capture_login_failed("oauth", verified.error().to_string());
    // The pending sign-in stays: a forged link or a moment without network does not make
    // the user start again.
    tell_refused(*host, "rejected");
    return;
  }
  // Only now is the pending sign-in used up, and only once: of two links, one signs in.
  if (!auth->consume_browser_sign_in()) {
    logging::warn(kTarget, "[auth-deeplink] the pending browser sign-in was used up or expired meanwhile");
    tell_refused(*host, "expired");
    return;
  }
  const std::optional<std::string> not_kept = auth->handle_oauth_callback(access_token, refresh_token, expires_in);
  if (not_kept) {
    logging::error(kTarget, "[auth-deeplink] the session could not be stored, signed in for this run only: {}",
                   *not_kept);
  } else {
    logging::info(kTarget, "[auth-deeplink] handle_oauth_callback OK, tokens stored");
  }

  std::optional<util::json::Value> claims = decode_jwt_claims(access_token);
  const bool has_metadata = claims && claims->is_object() && claims->find("user_metadata") != nullptr;
  logging::info(kTarget, "[auth-deeplink] JWT user_metadata present: {}", has_metadata);

  const UserInfo& user = *verified;
  if (previous_user != user.id) host->clear_speech_session();
  auth->request_full_hotword_pull();

  util::json::Value props = util::json::Value::object();
  props.set("provider", "oauth");
  props.set("has_email", !user.email.empty());
  props.set("has_display_name", user.display_name.has_value());
  analytics::capture("login_succeeded", std::move(props));
  if (!user.id.empty()) analytics::identify(user.id);
  logging::info(kTarget, "[auth-deeplink] extracted user_id='{}', email='{}', display_name={}", user.id, user.email,
                user.display_name ? "Some(\"" + *user.display_name + "\")" : std::string("None"));

  if (!user.id.empty() && !user.email.empty()) {
    logging::info(kTarget, "[auth-deeplink] >>> set_user + emit auth-user-ready");
    auth->set_user(user);
    auto emitted = host->emit(kEventUserReady, to_json(user));
    logging::info(kTarget, "[auth-deeplink] emit auth-user-ready result: {}", outcome_text(emitted));
    (void)host->emit(kEventHotwordSyncNeeded, util::json::Value());
  } else {
    logging::warn(kTarget, "[auth-deeplink] user_id or email empty, emitting auth-restored instead");
    (void)host->emit(kEventRestored, util::json::Value());
  }
  if (not_kept) (void)host->emit(kEventSessionNotKept, util::json::Value());
  bring_dashboard_forward(*host);

  host->spawn([auth, host] { enrich_user_info(*auth, *host); });
  host->spawn([auth, host, id = user.id] {
    warm_up_speech_session(*auth, *host, id, "[auth-deeplink] Quilnex session bootstrapped after login",
                           "[auth-deeplink] Quilnex bootstrap after login failed (non-critical): ");
  });
}

}  // namespace

void on_deep_link_event(std::string_view payload, const std::shared_ptr<AuthManager>& auth,
                        const std::shared_ptr<AccountHost>& host,
                        const std::function<void(std::function<void()>)>& post_to_main) {
  auto parsed = util::json::parse(payload);
  bool all_texts = parsed && parsed->is_array();
  if (all_texts) {
    for (const util::json::Value& v : parsed->as_array()) all_texts = all_texts && v.is_string();
  }
  if (!all_texts) {
    logging::info(kTarget, "[auth-deeplink] deep-link://new-url event, payload=<{} bytes>", payload.size());
    logging::error(kTarget, "Failed to parse deep-link payload as JSON array");
    return;
  }
  util::json::Value shown = util::json::Value::array();
  for (const util::json::Value& v : parsed->as_array()) shown.push_back(link_for_log(v.as_string()));
  logging::info(kTarget, "[auth-deeplink] deep-link://new-url event, payload={}", util::json::write(shown));
  logging::info(kTarget, "[auth-deeplink] parsed {} URL(s) from deep-link event", parsed->as_array().size());
  for (const util::json::Value& v : parsed->as_array()) {
    const std::string& url = v.as_string();
    logging::info(kTarget, "[auth-deeplink] deep-link URL: {}", util::utf8_prefix(link_for_log(url), 80));
    if (!url.starts_with(kSignInPrefix)) continue;
    logging::info(kTarget, "[auth-deeplink] deep-link: matched auth-success URL");
    post_to_main([url, auth, host] { handle_auth_deeplink(url, auth, host); });
  }
}

void handle_auth_deeplink(std::string_view url, const std::shared_ptr<AuthManager>& auth,
                          const std::shared_ptr<AccountHost>& host) {
  logging::info(kTarget, "[auth-deeplink] >>> handle_auth_deeplink called, url length={}", url.size());
  logging::info(kTarget, "[auth-deeplink] url prefix: {}", util::utf8_prefix(link_for_log(url), 120));
  auto params = parse_link_params(url);
  if (!params) {
    logging::error(kTarget, "Failed to parse deep-link URL: {}", params.error());
    return;
  }
  logging::info(kTarget, "[auth-deeplink] query param count={}, fragment present={}", params->query_pairs,
                params->has_fragment);
  logging::info(kTarget, "[auth-deeplink] all params keys: {}", keys_text(params->values));

  const auto& m = params->values;
  auto access = m.find("access_token");
  auto refresh = m.find("refresh_token");
  auto expires_text = m.find("expires_in");
  std::optional<std::int64_t> expires_in;
  if (expires_text != m.end()) expires_in = parse_expires_in(expires_text->second);
  logging::info(kTarget, "[auth-deeplink] has access_token={}, has refresh_token={}, expires_in={}",
                access != m.end(), refresh != m.end(),
                expires_in ? "Some(" + std::to_string(*expires_in) + ")" : std::string("None"));
  // An empty token is no token.
  if (access == m.end() || access->second.empty() || refresh == m.end() || refresh->second.empty() || !expires_in) {
    logging::error(kTarget,
                   "Missing required OAuth parameters in deep-link. access_token={}, refresh_token={}, expires_in={}",
                   access != m.end(), refresh != m.end(), expires_text != m.end());
    capture_login_failed("google", "missing_oauth_params");
    tell_refused(*host, "rejected");
    return;
  }
  if (!auth->browser_sign_in_pending()) {
    // Nobody asked for this sign-in (or it was asked for too long ago, or it is done): a
    // link from elsewhere must not sign the user into another account.
    logging::warn(kTarget, "[auth-deeplink] no browser sign-in is pending; the link signs nobody in");
    tell_refused(*host, "expired");
    bring_dashboard_forward(*host);
    return;
  }
  logging::info(kTarget, "[auth-deeplink] tokens present, access_token length={}", access->second.size());
  host->spawn([auth, host, a = access->second, r = refresh->second, e = *expires_in] {
    complete_sign_in(auth, host, a, r, e);
  });
}

}  // namespace quilnex::auth
