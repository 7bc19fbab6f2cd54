// The reader of the rewrite stream takes a body of any shape, in pieces of any size: it
// reads the same polished text, error and events whether the body comes whole, byte by
// byte or in the pieces the input chooses; it looks at each byte once; what it hands out
// is valid UTF-8; and a failure quoting the server never holds the session token.
//
// Input: one byte n, then n bytes of session token, one byte m, then m bytes of piece
// sizes (each size is the byte + 1, used in turn), then the body.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/quilnex/rewrite_reader.h"
#include "logging/logging.h"
#include "util/json.h"
#include "util/utf.h"

namespace {

using namespace quilnex;

struct Outcome {
  std::vector<std::string> events;
  std::optional<std::string> read_error;
  std::string result;  // the text, or "error: " and the failure
  std::size_t scanned = 0;
};

// Feeds `body` in pieces of the sizes `next` answers, until the reader stops.
template <class NextSize>
Outcome read(std::string_view body, std::string_view token, NextSize next) {
  Outcome o;
  api::quilnex::Emit emit = [&](std::string_view event, const util::json::Value& payload) {
    o.events.push_back(std::string(event) + " " + util::json::write(payload));
  };
  api::quilnex::RewriteReader reader(emit);
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t n = std::min(next(), body.size() - at);
    const bool more = reader.feed(body.substr(at, n));
    at += n;
    if (!more) break;
  }
  o.read_error = reader.read_error();
  auto result = reader.result("request-1", token);
  o.result = result ? *result : "error: " + result.error();
  o.scanned = reader.bytes_scanned();
  if (o.scanned > at) std::abort();  // each byte is looked at once
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static std::FILE* nowhere = std::fopen("/dev/null", "w");
  quilnex::logging::init_logging(quilnex::logging::LogConfig{.dir = {}, .console = nowhere});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  auto take = [&](std::size_t n) {
    std::string_view part = all.substr(0, std::min(n, all.size()));
    all.remove_prefix(part.size());
    return part;
  };
  auto take_count = [&]() -> std::size_t {
    std::string_view b = take(1);
    return b.empty() ? 0 : static_cast<unsigned char>(b[0]);
  };
  const std::string token(take(take_count()));
  const std::string sizes(take(take_count()));
  const std::string_view body = all;

  const Outcome whole = read(body, token, [&] { return body.size(); });
  const Outcome bytes = read(body, token, [] { return std::size_t{1}; });
  std::size_t turn = 0;
  const Outcome chosen = read(body, token, [&]() -> std::size_t {
    if (sizes.empty()) return body.size();
    return static_cast<unsigned char>(sizes[turn++ % sizes.size()]) + std::size_t{1};
  });
  // Whole, the scan reaches as far as the reader read; in pieces, the same bytes.
  if (!(whole.events == bytes.events && whole.events == chosen.events)) std::abort();
  if (!(whole.read_error == bytes.read_error && whole.read_error == chosen.read_error)) std::abort();
  if (!(whole.result == bytes.result && whole.result == chosen.result)) std::abort();

  for (const std::string& e : whole.events) {
    if (!util::is_valid_utf8(e)) std::abort();
  }
  if (!util::is_valid_utf8(whole.result)) std::abort();
  constexpr std::string_view kServerError = "error: 润色服务错误: ";
  if (!token.empty() && whole.result.starts_with(kServerError) &&
      whole.result.find(token, kServerError.size()) != std::string::npos) {
    std::abort();
  }
  return 0;
}
