// Pieces that every request of the account flows to the hosted backend shares: the
// headers, the judging of the status, the client's descriptions of failures and the
// answer texts fit for the log.
#pragma once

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
// Whether an exchange failed while reading an accepted answer's body (too large, cut off,
// out of time): that is a failure to decode the answer, not to send the request.
inline bool failed_in_body(const util::http::Error& e) { return e.got_status_line && accepted(e.status); }
// "error decoding response body: {the client's message}".
std::string body_error(const util::http::Error& e);

// A request to the authentication service: the publishable key, and the bearer token
// when there is one.
util::http::Request auth_request(std::string method, std::string url, std::string_view anon_key,
                                 std::string_view bearer = {});
// Adds Content-Type "application/json" with the body.
void set_json_body(util::http::Request& request, std::string body);

}  // namespace quilnex::auth
