// The account flows behind the pages' account commands and the sign-in deep link:
// password sign-in and sign-up, the browser sign-in and its deep link, the start-up
// session restore, sign-out and hotword synchronisation.
//
// Everything here that reaches the network blocks its thread: the application runs the
// commands on its worker pool and the restore on the start-up session thread. The
// deep-link handler itself returns at once and does its work on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account_host.h"
#include "auth/auth_manager.h"
#include "settings/hotword.h"
#include "util/json.h"
#include "util/result.h"

namespace quilnex::auth {

// auth_login_password: the password grant; the signed-in user.
util::Result<UserInfo, AuthError> login_password(AuthManager& auth, AccountHost& host, std::string_view email,
                                                 std::string_view password);
// auth_sign_up: a new account, signed in at once when the backend answers with a session.
util::Result<UserInfo, AuthError> sign_up(AuthManager& auth, AccountHost& host, std::string_view email,
                                          std::string_view password);
// auth_sign_in_anonymous: the signed-in user, or the refusal text.
util::Result<UserInfo, std::string> sign_in_anonymous(const AuthManager& auth);
// {"email": …, "password": …}, compact.
std::string credentials_body(std::string_view email, std::string_view password);

// QUILNEX_SITE_URL when set and valid UTF-8 (even empty), else the built-in web site.
std::string site_url_from_environment();
// auth_login_email ("email"), auth_login_google ("google") and auth_start_login: opens
// the sign-in page in the browser and records the pending sign-in.
util::Result<void, std::string> start_browser_login(AuthManager& auth, AccountHost& host, std::string_view provider);

// The sign-in link's parameters: the query decoded as a form (a later key wins), then the
// fragment's pairs (percent-decoded values) for keys not seen yet.
struct LinkParams {
  std::map<std::string, std::string> values;
  std::size_t query_pairs = 0;  // as parsed, repeats counted
  bool has_fragment = false;
};
util::Result<LinkParams, std::string> parse_link_params(std::string_view url);
// An optional "+" or "-", then one or more ASCII digits, within the 64-bit range.
std::optional<std::int64_t> parse_expires_in(std::string_view text);
// Base64 with the URL-safe alphabet, without padding; unused bits must be zero.
util::Result<std::string, std::string> base64url_decode(std::string_view text);
// The payload of a JSON Web Token, or nothing (with the reason logged).
std::optional<util::json::Value> decode_jwt_claims(std::string_view token);
// A link as the log shows it: its scheme, its host only when it is one the program knows
// (else as a length), never its user information, with neither query nor fragment and its
// path only as a length ("quilnex://auth-success/<12 bytes>", "quilnex://<40 bytes>").
std::string link_for_log(std::string_view url);
// A launch's argument as it may be logged, so a sign-in link's tokens never reach the log:
// a link (an argument holding "://", or a name and ":" before any "/") as link_for_log
// shows it, anything else cut at its first "?" or "#".
std::string redact_argument(std::string_view arg);

// The platform's "deep-link://new-url" event: a JSON array of link texts. Sign-in links
// are handed to `post_to_main` as jobs that run handle_auth_deeplink.
void on_deep_link_event(std::string_view payload, const std::shared_ptr<AuthManager>& auth,
                        const std::shared_ptr<AccountHost>& host,
                        const std::function<void(std::function<void()>)>& post_to_main);
// A quilnex://auth-success link. It signs in only while a browser sign-in is pending,
// and only after the backend has accepted its access token; any other link only brings
// the dashboard forward. Returns at once; the check and the sign-in run on a thread of
// their own.
void handle_auth_deeplink(std::string_view url, const std::shared_ptr<AuthManager>& auth,
                          const std::shared_ptr<AccountHost>& host);

// The start-up session thread's job: restore the stored session, then announce it and
// warm up a speech session. Blocks on the network.
void startup_session_restore(const std::shared_ptr<AuthManager>& auth, const std::shared_ptr<AccountHost>& host);

// auth_logout: the backend's logout, the local sign-out, the analytics reset and the web
// site's logout page. Fails only when the stored session could not be removed.
util::Result<void, std::string> auth_logout(AuthManager& auth, AccountHost& host);

// Bounds of each hotword request.
struct HotwordSyncOptions {
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds total_timeout{30'000};
};
// sync_hotwords: pushes the marked entries, then pulls and merges the backend's list.
util::Result<settings::HotwordSyncResult, std::string> sync_hotwords(AuthManager& auth, AccountHost& host,
                                                                     const HotwordSyncOptions& options = {});

}  // namespace quilnex::auth
