// The sign-in deep link quilnex://auth-success that ends a browser sign-in.
//
// A link signs in only when the user started a browser sign-in in the last ten minutes,
// and only after the backend has confirmed its access token; the user is the backend's
// record of the token's holder, never what the link itself claims.
#include <charconv>

#include "analytics/analytics.h"
#include "auth/flows.h"
#include "auth/followups.h"
#include "logging/logging.h"
#include "util/json.h"
#include "util/percent.h"
#include "util/utf.h"

namespace quilnex::auth {
namespace {

constexpr std::string_view kTarget = "quilnex_lib";
constexpr std::string_view kSignInPrefix = "quilnex://auth-success";

// Percent-escapes decoded (a "%" without two hex digits stays as it is), optionally "+"
// as a blank; invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view s, bool plus_as_space) {
  return util::to_valid_utf8(*util::percent_decode(s, {.strict = false, .plus_as_space = plus_as_space}));
}

template <class F>
void each_piece(std::string_view s, F&& f) {
  while (true) {
    const std::size_t amp = s.find('&');
    f(s.substr(0, amp));
    if (amp == std::string_view::npos) return;
    s.remove_prefix(amp + 1);
  }
}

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
  if (auto stored = auth->handle_oauth_callback(access_token, refresh_token, expires_in); !stored) {
    logging::error(kTarget, "Failed to handle OAuth callback: {}", stored.error().to_string());
    capture_login_failed("oauth", stored.error().to_string());
    return;
  }
  logging::info(kTarget, "[auth-deeplink] handle_oauth_callback OK, tokens stored");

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
  bring_dashboard_forward(*host);

  host->spawn([auth, host] { enrich_user_info(*auth, *host); });
  host->spawn([auth, host, id = user.id] {
    warm_up_speech_session(*auth, *host, id, "[auth-deeplink] Quilnex session bootstrapped after login",
                           "[auth-deeplink] Quilnex bootstrap after login failed (non-critical): ");
  });
}

}  // namespace

std::string link_for_log(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  // The scheme and host name the link; a path may carry what a query would.
  std::size_t path_at = std::string_view::npos;
  if (const std::size_t s = url.find("://"); s != std::string_view::npos) {
    path_at = url.find('/', s + 3);
  } else if (const std::size_t colon = url.find(':'); colon != std::string_view::npos) {
    path_at = colon + 1;
  } else {
    return "<" + std::to_string(url.size()) + " bytes>";  // no link at all
  }
  if (path_at == std::string_view::npos) return std::string(url);
  std::string_view path = url.substr(path_at);
  std::string out(url.substr(0, path_at));
  if (path.starts_with('/')) {
    out += '/';
    path.remove_prefix(1);
  }
  if (!path.empty()) out += "<" + std::to_string(path.size()) + " bytes>";
  return out;
}

util::Result<LinkParams, std::string> parse_link_params(std::string_view url) {
  // As a URL parser reads it: blanks around it dropped, tabs and line breaks removed.
  std::string text;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view s = text;
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return util::unexpected(std::string("relative URL without a base"));

  LinkParams out;
  std::string_view rest = s.substr(colon + 1);
  std::string_view fragment;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.has_fragment = true;
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  bool has_query = false;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    has_query = true;
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2, rest.find('/', 2) == std::string_view::npos
                                                    ? std::string_view::npos
                                                    : rest.find('/', 2) - 2);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (const std::size_t port_at = authority.rfind(':'); port_at != std::string_view::npos) {
      host = authority.substr(0, port_at);
      for (char c : authority.substr(port_at + 1)) {
        if (c < '0' || c > '9') return util::unexpected(std::string("invalid port number"));
      }
    }
    if (host.find_first_of(" <>[]^|\\") != std::string_view::npos) {
      return util::unexpected(std::string("invalid domain character"));
    }
  }

  if (has_query) {
    each_piece(query, [&](std::string_view piece) {
      if (piece.empty()) return;
      ++out.query_pairs;
      const std::size_t eq = piece.find('=');
      out.values[percent_decode(piece.substr(0, eq), true)] =
          eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1), true);
    });
  }
  if (out.has_fragment) {
    each_piece(fragment, [&](std::string_view piece) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) return;
      // The first fragment pair of a key counts, and only when the query lacks the key.
      out.values.try_emplace(util::to_valid_utf8(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1), false));
    });
  }
  return out;
}

std::optional<std::int64_t> parse_expires_in(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes the minus sign but not the plus sign.
  std::string_view number = !text.empty() && text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

util::Result<std::string, std::string> base64url_decode(std::string_view text) {
  auto symbol = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (symbol(text[i]) < 0) {
      return util::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " +
                              std::to_string(i) + ".");
    }
  }
  if (text.size() % 4 == 1) return util::unexpected(std::string("Invalid input length."));
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return util::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text.back())) +
                            ", offset " + std::to_string(text.size() - 1) + ".");
  }
  return out;
}

std::optional<util::json::Value> decode_jwt_claims(std::string_view token) {
  logging::info(kTarget, "[auth-deeplink] decoding JWT payload...");
  std::optional<util::json::Value> claims;
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) {
    logging::warn(kTarget, "[auth-deeplink] JWT has fewer than 2 parts, cannot decode");
  } else {
    std::string_view payload = token.substr(dot + 1);
    payload = payload.substr(0, payload.find('.'));
    auto bytes = base64url_decode(payload);
    if (!bytes) {
      logging::warn(kTarget, "[auth-deeplink] JWT base64 decode failed: {}", bytes.error());
    } else if (auto parsed = util::json::parse(*bytes); !parsed) {
      logging::warn(kTarget, "[auth-deeplink] JWT JSON parse failed: {}", parsed.error().to_string());
    } else {
      std::string keys = "None";
      if (parsed->is_object()) {
        keys = "Some([";
        for (const util::json::Member& m : parsed->as_object()) {
          if (keys.size() > 6) keys += ", ";
          keys += '"' + m.key + '"';
        }
        keys += "])";
      }
      logging::info(kTarget, "[auth-deeplink] JWT decoded, keys: {}", keys);
      claims = std::move(parsed).value();
    }
  }
  logging::info(kTarget, "[auth-deeplink] JWT decode result: {}", claims ? "OK" : "FAILED");
  return claims;
}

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
  const std::optional<std::int64_t> expires_in =
      expires_text == m.end() ? std::nullopt : parse_expires_in(expires_text->second);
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
