// Reading a sign-in link: its parameters, its expiry, the payload of its access token, and
// the form in which the log shows it. Nothing here touches the session.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "auth/flows.h"
#include "logging/logging.h"
#include "util/json.h"
#include "util/percent.h"
#include "util/utf.h"

namespace quilnex::auth {
namespace {

constexpr std::string_view kTarget = logging::targets::kProgram;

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

}  // namespace

namespace {

// The hosts of the program's own links that a log may name.
constexpr std::string_view kKnownHosts[] = {"auth-success"};

std::string length_of(std::string_view s) { return "<" + std::to_string(s.size()) + " bytes>"; }

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::string link_for_log(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || !is_scheme(url.substr(0, colon))) return length_of(url);
  const std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  std::string out(scheme);
  out += ':';
  if (rest.starts_with("//")) {
    out += "//";
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // User information is never shown, and a host only when it is one of ours: anything
    // else there (a percent-encoded "#" and what follows it) may be a secret.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const bool known = scheme == "quilnex" && std::find(std::begin(kKnownHosts), std::end(kKnownHosts), authority) !=
                                                  std::end(kKnownHosts);
    if (known || authority.empty()) out += authority;
    else out += length_of(authority);
  }
  // A path may carry what a query would.
  if (rest.starts_with('/')) {
    out += '/';
    rest.remove_prefix(1);
  }
  if (!rest.empty()) out += length_of(rest);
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

std::string redact_argument(std::string_view arg) {
  // A link is shown as the sign-in link's log shows it: a token may sit in its path too.
  // Anything that begins like a link ("quilnex:…") counts as one.
  const std::size_t colon = arg.find(':');
  if (arg.find("://") != std::string_view::npos ||
      (colon != std::string_view::npos && colon > 1 && arg.find_first_of("/?#") > colon)) {
    return link_for_log(arg);
  }
  std::size_t cut = arg.find_first_of("?#");
  return std::string(cut == std::string_view::npos ? arg : arg.substr(0, cut));
}

}  // namespace quilnex::auth
