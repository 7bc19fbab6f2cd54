// HTTP requests on libcurl: a total time-out over the whole exchange, the body delivered
// piece by piece, proxies from the environment and certificate checks on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quilnex::util {
class Clock;
}

namespace quilnex::util::http {

struct Header {
  std::string name;
  std::string value;
};

// How much of an answer is taken in. A JSON answer is a few KiB; these leave it ample room.
inline constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;
// Of a failed answer only the start is read: an error text quotes no more than a little.
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers{};
  std::string body{};
  // Over the whole exchange, from connecting to the last byte of the body. Zero or less
  // expires at once (the request is not sent).
  std::chrono::milliseconds total_timeout{30'000};
  // The clock the total time-out is reckoned on (a test's; nullptr: the real one). It is
  // looked at every 50 ms while the exchange waits; libcurl's own time-out on the real
  // clock bounds the exchange as well.
  const Clock* clock = nullptr;
  // For the connection alone; nullopt leaves it to the total time-out.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // The most bytes of a 2xx answer's body taken in, collected or handed to the sink; a
  // longer body ends the request with ErrorKind::TooLarge.
  std::size_t max_body_bytes = kMaxAnswerBytes;
  // Of an answer with any other status only this much of the body is read; the rest is
  // left unread and the answer counts as complete.
  std::size_t max_error_body_bytes = kMaxErrorBodyBytes;
  // False: of a 2xx answer only the status and headers count; the exchange ends when they
  // are in and the body is never read.
  bool read_accepted_body = true;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final answer, names as sent
  std::string body;             // empty when a body sink took the body
  // An answer with a status of 300 or more whose headers or body could not be read to the
  // end (they stalled past the time-out or the connection broke): it is still that answer,
  // with an empty body (a sink may have seen its start).
  bool body_cut = false;
  // The first header with this name, compared without regard to case.
  const std::string* header(std::string_view name) const;
};

enum class ErrorKind {
  Timeout,    // the total or connect time-out ran out
  Connect,    // no connection (refused, no route, name not found)
  Tls,        // the peer's certificate or the handshake failed
  Transfer,   // the connection broke or the answer was malformed
  Cancelled,  // the body sink asked to stop before the end (only when not treated as done)
  TooLarge,   // a 2xx body ran past Request::max_body_bytes
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;  // libcurl's description of the failure
  // Whether the answer's status line had arrived when the failure happened, and its status.
  bool got_status_line = false;
  long status = 0;
};

// Receives the body as it arrives, with the answer's status and headers. Returning false
// stops the transfer; that is a normal end, and `perform` answers success.
using BodySink = std::function<bool(const Response& head, std::string_view chunk)>;

// Performs the request; an address that does not begin with http:// or https:// is refused
// before anything is sent (ErrorKind::Other). Redirects are not followed: a 3xx answer is
// the answer. Without a sink the body is collected in
// Response::body, within the request's bounds. An answer with any status is a success here;
// the caller judges the status.
Result<Response, Error> perform(const Request& request, const BodySink& sink = {});

// Percent-encodes everything but unreserved characters (RFC 3986).
std::string url_encode(std::string_view text);

// Saturating seconds-to-milliseconds for time-outs computed from settings.
std::chrono::milliseconds seconds_saturating(std::uint64_t seconds, std::uint64_t extra_seconds = 0);

}  // namespace quilnex::util::http
