/*
 * Refuses an address that is too long or has an unlisted scheme before the platform launcher sees
 * it; the reason comes back as text, not an exception.
 */
#include "app/url_opener.h"

#include <cctype>

#include <fmt/format.h>

#include "platform/handlers.h"

namespace quilnex::app {

bool url_open_allowed(std::string_view url) {
  for (unsigned char c : url) {
    // Bytes are compared unsigned, so those from 0x80 up pass; as negative signed chars they would
    // fall under 0x20.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "https" || scheme == "http") return rest.starts_with("//") && rest.size() > 2 && rest[2] != '/';
  if (scheme == "mailto" || scheme == "tel") return !rest.empty();
  return false;
}

util::Result<void, std::string> open_url(std::string_view url) {
  if (url.size() > kMaxUrlBytes) {
    return util::unexpected(fmt::format("URL too long: {} bytes, more than {}", url.size(), kMaxUrlBytes));
  }
  if (!url_open_allowed(url)) {
    std::size_t colon = url.find(':');
    return util::unexpected("URL not allowed: " +
                            std::string(colon == std::string_view::npos ? std::string_view("(relative)") : url.substr(0, colon)));
  }
  return platform::open_uri(url);
}

}  // namespace quilnex::app
