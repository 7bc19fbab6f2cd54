// A sign-in link of any shape reads or fails cleanly, and the form in which the log shows
// it keeps neither its query nor its fragment.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/flows.h"
#include "util/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilnex;
  std::string_view url(reinterpret_cast<const char*>(data), size);
  if (auto params = auth::parse_link_params(url)) {
    for (const auto& [key, value] : params->values) {
      if (!util::is_valid_utf8(key) || !util::is_valid_utf8(value)) std::abort();
    }
    if (auto e = params->values.find("expires_in"); e != params->values.end()) (void)auth::parse_expires_in(e->second);
  }
  const std::string shown = auth::link_for_log(url);
  if (shown.find_first_of("?#") != std::string::npos) std::abort();
  if (shown.size() > url.size() + 24) std::abort();
  (void)auth::base64url_decode(url);
  return 0;
}
