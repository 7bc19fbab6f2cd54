// Percent-escapes (%XX) of URLs, query strings and form bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quilnex::util {

// The value of a hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

struct PercentDecoding {
  // What a "%" not followed by two hex digits means: with `strict` the whole text is
  // malformed (nothing is answered); otherwise the "%" stays as it is.
  bool strict = false;
  // "+" stands for a blank (query strings and form bodies).
  bool plus_as_space = false;
};

// The bytes `s` stands for, escapes decoded; nothing only for a malformed escape under
// `strict`. The result is not checked for valid UTF-8.
std::optional<std::string> percent_decode(std::string_view s, PercentDecoding how = {});

}  // namespace quilnex::util
