// Opening addresses in the user's default handler (browser, mail program, dialler).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quilnex::app {

// Only absolute https, http, mailto and tel addresses without blanks or control
// characters are opened; anything else (file:, javascript:, data:, relative addresses)
// is refused.
bool url_open_allowed(std::string_view url);

// The longest address handed to the desktop's handler. The launcher passes it on the
// handler's command line, where the system takes at most 128 KiB for one argument (a
// longer one fails after seconds with "Argument list too long"); browsers keep links far
// shorter.
inline constexpr std::size_t kMaxUrlBytes = 64 * 1024;

// Hands an allowed address of at most kMaxUrlBytes to the desktop's default handler (never
// a shell). Errors: "URL not allowed: {scheme}", "URL too long: {n} bytes, more than
// {kMaxUrlBytes}" or the launcher's text.
util::Result<void, std::string> open_url(std::string_view url);

}  // namespace quilnex::app
