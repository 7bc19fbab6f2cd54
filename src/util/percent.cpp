/*
 * Replaces escapes in one pass from left to right; a decoded byte is not looked at again, so
 * "%2541" gives "%41".
 */
#include "util/percent.h"

namespace quilnex::util {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s, PercentDecoding how) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text, so "%4" at its end is malformed. "%4A" gives 4 * 16
      // + 10 = 74, "J".
      const int hi = i + 2 < s.size() ? hex_digit_value(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hex_digit_value(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
      if (how.strict) return std::nullopt;
    } else if (c == '+' && how.plus_as_space) {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace quilnex::util
