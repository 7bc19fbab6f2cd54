// The program's own account manager and HTTP client, on the real parts. Kept apart from
// the manager itself so that code using the manager with other parts does not need the
// libcurl helper.
#include "auth/auth_manager.h"
#include "util/http.h"

namespace quilnex::auth {

std::shared_ptr<const HttpClient> make_auth_http_client(const util::Clock& clock) {
  return std::make_shared<const HttpClient>(kAuthConnectTimeout, kAuthTotalTimeout,
                                            [&clock](util::http::Request request) {
                                              request.clock = &clock;
                                              return util::http::perform(request);
                                            });
}

std::shared_ptr<AuthManager> AuthManager::create() {
  return std::make_shared<AuthManager>(
      backend_config_from_environment(),
      Parts{.store = token_store::default_store(), .http = make_auth_http_client()});
}

}  // namespace quilnex::auth
