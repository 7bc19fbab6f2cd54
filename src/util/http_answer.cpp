#include "util/http_answer.h"

#include <algorithm>

namespace quilnex::util::http {

long parse_status_line(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  std::string_view code = line.substr(sp + 1);
  if (code.size() < 3 || (code.size() > 3 && code[3] != ' ' && code[3] != '\r' && code[3] != '\n')) return 0;
  long status = 0;
  for (char c : code.substr(0, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

bool AnswerReader::header_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (expect_status_line_) {
    // A new answer (the first, or the one after a 1xx): its headers and body start afresh.
    expect_status_line_ = false;
    got_status_line_ = true;
    response_.headers.clear();
    response_.body.clear();
    body_bytes_ = 0;
    response_.status = parse_status_line(line);
    return true;
  }
  if (line.empty()) {
    // The end of a 1xx answer's head: what follows is another answer.
    if (response_.status >= 100 && response_.status <= 199) {
      expect_status_line_ = true;
      return true;
    }
    // The end of a final answer's headers: with only its status wanted, it is complete.
    if (accepted() && !request_.read_accepted_body) {
      stopped_ = true;
      return false;
    }
    return true;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    response_.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  }
  return true;
}

bool AnswerReader::body_piece(std::string_view chunk) {
  // The first byte of an accepted body nobody wants ends the exchange, however the head
  // ended (libcurl also ends it at a line that only begins with CR or LF).
  if (accepted() && !request_.read_accepted_body) {
    stopped_ = true;
    return false;
  }
  // A failed answer is read only up to its bound; what is left of it is never looked at.
  bool enough = false;
  if (!accepted()) {
    const std::size_t room = request_.max_error_body_bytes - std::min(body_bytes_, request_.max_error_body_bytes);
    enough = chunk.size() >= room;
    chunk = chunk.substr(0, room);
  } else if (chunk.size() > request_.max_body_bytes - std::min(body_bytes_, request_.max_body_bytes)) {
    too_large_ = true;
    return false;
  }
  body_bytes_ += chunk.size();
  if (sink_ && *sink_) {
    if (!chunk.empty() && !(*sink_)(response_, chunk)) enough = true;
  } else {
    response_.body.append(chunk);
  }
  if (enough) {
    stopped_ = true;
    return false;
  }
  return true;
}

}  // namespace quilnex::util::http
