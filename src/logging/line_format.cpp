// The log's line: the level filter, control characters escaped, and the line's format.
#include "logging/logging.h"

#include <time.h>

namespace quilnex::logging {
namespace {

constexpr std::string_view kOwnTarget = logging::targets::kProgram;

}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "INFO";
}

bool enabled(Level level, std::string_view target) {
  if (level == Level::Trace) return false;
  // With P for kOwnTarget, "P" and "P::x" count as own and log up to Debug; "Px" and a bare "P::"
  // do not and stop at Info.
  bool own = target == kOwnTarget ||
             (target.size() > kOwnTarget.size() + 2 && target.starts_with(kOwnTarget) &&
              target.substr(kOwnTarget.size(), 2) == "::");
  return own ? level <= Level::Debug : level <= Level::Info;
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char ch = text[i];
    // U+0080..U+009F (C2 80..C2 9F), NEL among them, are control characters too.
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      // Other bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 characters whole.
      out += ch;
    }
  }
  return out;
}

std::string format_log_line(std::chrono::system_clock::time_point when, Level level,
                            std::string_view target, std::string_view message) {
  using namespace std::chrono;
  // floor rounds towards the past, so the milliseconds stay within 0 to 999 even before 1970:
  // -0.25 s gives second -1 and 750 ms.
  auto secs = floor<seconds>(when);
  auto ms = duration_cast<milliseconds>(when - secs).count();
  time_t t = system_clock::to_time_t(secs);
  tm local{};
  // The _r form fills the caller's own tm, so concurrent calls share no result buffer.
  localtime_r(&t, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("[{}.{:03d} {} {}] {}", stamp, static_cast<int>(ms), level_name(level), target,
                     escape_control(message));
}

}  // namespace quilnex::logging
