// Pieces that every request of the account flows to the hosted backend shares: the
// headers, the judging of the status, the client's descriptions of failures and the
// answer texts fit for the log.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/http.h"

namespace quilnex::auth {

// A status from 200 to 299.
inline bool accepted(long status) { return status >= 200 && status <= 299; }

// "401 Unauthorized", or "<code> <unknown status code>".
std::string status_text(long status);

// The HTTP client's descriptions of a failure.
inline constexpr std::string_view kDecodeError = "error decoding response body";
// "error sending request for url ({url})".
std::string sending_error(std::string_view url);

// A request to the authentication service: the publishable key, and the bearer token
// when there is one.
util::http::Request auth_request(std::string method, std::string url, std::string_view anon_key,
                                 std::string_view bearer = {});
// Adds Content-Type "application/json" with the body.
void set_json_body(util::http::Request& request, std::string body);

// An answer's body as a log line or an error text quotes it: a JSON body with its token
// and password members masked, then the values after "Bearer " and "token=" and each of
// `secrets` (what the request carried: password, tokens, key) masked. The logger escapes
// control characters.
std::string quoted_body(std::string_view body, std::initializer_list<std::string_view> secrets);

}  // namespace quilnex::auth
