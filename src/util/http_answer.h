// How the HTTP layer takes in an answer as libcurl hands it over, header line by header
// line and body piece by piece, within the request's bounds. Used by util/http.cpp and by
// the fuzz target that holds it to its promises.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/http.h"

namespace quilnex::util::http {

class AnswerReader {
 public:
  // `sink` (may be null or empty) takes the body; otherwise it is collected.
  AnswerReader(const Request& request, const BodySink* sink) : request_(request), sink_(sink) {}

  // One header line, with or without its line ending. Only the first line of an answer is
  // its status line; a 1xx answer is followed by another answer, whose first line is again
  // a status line. Any other line is a header, whatever it begins with. False ends the
  // transfer: the head of an accepted answer whose body is not wanted is in (stopped()).
  bool header_line(std::string_view line);

  // One piece of the body. False ends the transfer: either as a normal end (stopped(): the
  // sink asked to stop, a refusal's bound was reached, or the body of an accepted answer
  // is not wanted, which is then never looked at), or because an accepted body ran past
  // Request::max_body_bytes (too_large()).
  bool body_piece(std::string_view piece);

  Response& response() { return response_; }
  const Response& response() const { return response_; }
  bool got_status_line() const { return got_status_line_; }
  bool stopped() const { return stopped_; }
  bool too_large() const { return too_large_; }
  // Bytes of the current answer's body taken in (collected or handed to the sink).
  std::size_t body_bytes() const { return body_bytes_; }

 private:
  bool accepted() const { return response_.status >= 200 && response_.status <= 299; }

  const Request& request_;
  const BodySink* sink_;
  Response response_;
  std::size_t body_bytes_ = 0;
  bool expect_status_line_ = true;  // the next header line begins an answer
  bool got_status_line_ = false;
  bool stopped_ = false;
  bool too_large_ = false;
};

// The status of a status line ("HTTP/1.1 200 OK", "HTTP/2 401"): its three digits, or 0
// for a line of any other form.
long parse_status_line(std::string_view line);

}  // namespace quilnex::util::http
