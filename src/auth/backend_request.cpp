/*
 * Builds authentication requests and the texts for their failures; a JSON body is added to a
 * request already made.
 */
#include "auth/backend_request.h"

#include "analytics/batch.h"

namespace quilnex::auth {

std::string status_text(long status) { return analytics::status_text(status); }

std::string sending_error(std::string_view url) {
  return "error sending request for url (" + std::string(url) + ")";
}

std::string body_error(const util::http::Error& e) { return std::string(kDecodeError) + ": " + e.message; }

util::http::Request auth_request(std::string method, std::string url, std::string_view anon_key,
                                 std::string_view bearer) {
  util::http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.push_back({"apikey", std::string(anon_key)});
  // Without a token the header is left out, not sent as a bare "Bearer ".
  if (!bearer.empty()) r.headers.push_back({"Authorization", "Bearer " + std::string(bearer)});
  return r;
}

// Call once per request: a second call replaces the body but appends another Content-Type.
void set_json_body(util::http::Request& request, std::string body) {
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
}

}  // namespace quilnex::auth
