// Opening addresses in the user's default handler (browser, mail program, dialler).
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace quilnex::app {

// Only absolute https, http, mailto and tel addresses without blanks or control
// characters are opened; anything else (file:, javascript:, data:, relative addresses)
// is refused.
bool url_open_allowed(std::string_view url);

// Hands an allowed address to the desktop's default handler (never a shell). Errors:
// "URL not allowed: {scheme}" or the launcher's text.
util::Result<void, std::string> open_url(std::string_view url);

}  // namespace quilnex::app
