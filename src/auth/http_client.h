// The HTTP client of the account requests: every request it sends gets the client's
// connect and total time-outs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "util/clock.h"
#include "util/http.h"
#include "util/result.h"

namespace quilnex::auth {

// Account requests: 3 s to connect, 5 s from the start of the connection until the
// answer's body has been read.
inline constexpr std::chrono::milliseconds kAuthConnectTimeout{3'000};
inline constexpr std::chrono::milliseconds kAuthTotalTimeout{5'000};

using HttpResult = util::Result<util::http::Response, util::http::Error>;
// Performs one request (util::http::perform in the program, a script in tests).
using HttpTransport = std::function<HttpResult(const util::http::Request&)>;

class HttpClient {
 public:
  HttpClient(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds total_timeout,
             HttpTransport transport);

  // Sends `request` with this client's time-outs in place of the request's own.
  HttpResult send(util::http::Request request) const;

  std::chrono::milliseconds connect_timeout() const { return connect_timeout_; }
  std::chrono::milliseconds total_timeout() const { return total_timeout_; }

 private:
  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds total_timeout_;
  HttpTransport transport_;
};

// The client of the account requests, on libcurl, its time-outs reckoned on `clock`.
std::shared_ptr<const HttpClient> make_auth_http_client(const util::Clock& clock = util::system_clock());

}  // namespace quilnex::auth
