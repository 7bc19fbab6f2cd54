// Sign-in in the user's browser: the address of the sign-in page, handed to the URL
// opener. The sign-in ends with the deep link that the browser opens.
#include <stdlib.h>

#include "auth/flows.h"
#include "logging/logging.h"
#include "quilnex/deployment.h"
#include "util/http.h"
#include "util/utf.h"

namespace quilnex::auth {
namespace {

constexpr std::string_view kTarget = logging::targets::kAuth;

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string site_url_from_environment() {
  const char* value = getenv("QUILNEX_SITE_URL");
  if (value == nullptr || !util::is_valid_utf8(value)) return deployment::kSiteUrl;
  return value;
}

util::Result<std::string, AuthError> AuthManager::login_url(std::string_view provider) const {
  const std::string site_text = site_url_from_environment();
  const std::string_view site = without_trailing_slashes(site_text);
  // The provider and the callback address are encoded as URL components, so that no
  // provider text can add parameters of its own.
  const std::string encoded_provider = util::http::url_encode(provider);
  if (provider != "google" && provider != "apple") {
    return std::string(site) + "/auth/login?platform=desktop&provider=" + encoded_provider + "&force_login=true";
  }
  const std::string base = normalize_base_url(supabase_url_);
  if (base.empty()) return util::unexpected(AuthError::auth("Supabase URL not configured"));
  const std::string redirect = util::http::url_encode(std::string(site) + "/auth/callback");
  return base + "/auth/v1/authorize?provider=" + encoded_provider + "&redirect_to=" + redirect;
}

util::Result<void, std::string> start_browser_login(AuthManager& auth, AccountHost& host, std::string_view provider) {
  auto url = auth.login_url(provider);
  if (!url) {
    logging::warn(kTarget, "The sign-in ({}) cannot start: {}", provider, url.error().to_string());
    return util::unexpected(url.error().to_string());
  }
  // Pending before the browser opens, so that even the quickest answer finds it.
  AuthManager::PendingSignIn before = auth.begin_browser_sign_in();
  if (auto opened = host.open_url(*url); !opened) {
    auth.restore_browser_sign_in(before);
    // A desktop without a web browser registered for web addresses ends here.
    logging::warn(kTarget, "The sign-in ({}) cannot open the web browser: {}", provider, opened.error());
    return util::unexpected(opened.error());
  }
  return {};
}

}  // namespace quilnex::auth
