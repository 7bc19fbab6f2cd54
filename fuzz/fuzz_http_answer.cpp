// Header lines and body pieces of any shape, in any order, as libcurl would hand them to the
// HTTP layer: the layer must keep its own promises. The status is taken from status lines
// alone; a status-only exchange never takes in a byte of an accepted body; no answer's body
// grows past its bound; an accepted body cut at its bound is reported as too large.
//
// Input: a flags byte (bit 0: read the accepted body; bit 1: a sink takes the body; bit 2:
// the sink stops once it holds the sink budget), the 2xx bound, the refusal bound and the
// sink budget (a byte each), then records: a kind byte (even: a header line; odd: a body
// piece), a length byte and that many bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/http_answer.h"

namespace http = quilnex::util::http;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

bool accepted(long status) { return status >= 200 && status <= 299; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  http::Request request;
  request.read_accepted_body = (data[0] & 1) != 0;
  const bool with_sink = (data[0] & 2) != 0;
  const bool sink_stops = (data[0] & 4) != 0;
  request.max_body_bytes = data[1];
  request.max_error_body_bytes = data[2];
  const std::size_t sink_budget = data[3];
  std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);

  std::size_t sunk = 0;
  bool sink_said_stop = false;
  http::BodySink sink;
  if (with_sink) {
    sink = [&](const http::Response& head, std::string_view chunk) {
      check(!chunk.empty());
      check(!(accepted(head.status) && !request.read_accepted_body));
      sunk += chunk.size();
      sink_said_stop = sink_stops && sunk >= sink_budget;
      return !sink_said_stop;
    };
  }
  http::AnswerReader reader(request, &sink);

  // What the status must be: the first line of each answer, the first after a 1xx head.
  bool expect_status_line = true;
  long status = 0;
  while (rest.size() >= 2) {
    const bool header = (static_cast<unsigned char>(rest[0]) & 1) == 0;
    const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(rest[1]), rest.size() - 2);
    const std::string_view bytes = rest.substr(2, n);
    rest.remove_prefix(2 + n);
    if (header) {
      std::string_view line = bytes;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      if (expect_status_line) {
        status = http::parse_status_line(line);
        expect_status_line = false;
        sunk = 0;
      } else if (line.empty() && status >= 100 && status <= 199) {
        expect_status_line = true;
      }
      const bool go_on = reader.header_line(bytes);
      check(reader.response().status == status);
      if (!go_on) {
        // Only the end of an accepted head whose body is not wanted ends the exchange here.
        check(line.empty() && accepted(status) && !request.read_accepted_body && reader.stopped());
        break;
      }
      continue;
    }
    const std::size_t before = reader.body_bytes();
    sink_said_stop = false;
    const bool go_on = reader.body_piece(bytes);
    const std::size_t after = reader.body_bytes();
    if (accepted(status) && !request.read_accepted_body) {
      check(!go_on && reader.stopped() && after == 0 && reader.response().body.empty());
      break;
    }
    if (accepted(status)) {
      if (before + bytes.size() > request.max_body_bytes) {
        // The cut is reported, and nothing past the bound was taken.
        check(!go_on && reader.too_large() && after == before);
        break;
      }
      check(after == before + bytes.size());
    } else {
      const std::size_t room = request.max_error_body_bytes - before;
      check(after == before + std::min(room, bytes.size()));
      // A refusal ends, complete, once its bound is reached.
      if (bytes.size() >= room) check(!go_on && reader.stopped());
    }
    check(after <= (accepted(status) ? request.max_body_bytes : request.max_error_body_bytes));
    if (with_sink) {
      check(reader.response().body.empty() && sunk == after);
    } else {
      check(reader.response().body.size() == after);
    }
    if (!go_on) {
      check(reader.stopped() && !reader.too_large());
      check(sink_said_stop || !accepted(status));
      break;
    }
  }
  return 0;
}
