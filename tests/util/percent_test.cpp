/*
 * Pins how percent-escapes are decoded, in a strict mode that refuses malformed text and a lenient
 * default that keeps bad escapes as they stand, along with the hex digit lookup.
 */
#include "util/percent.h"

#include <gtest/gtest.h>

namespace quilnex::util {
namespace {

TEST(PercentDecode, StrictAndLenientAgreeOnWellFormedTextAndDifferOnBadEscapes) {
  struct Case {
    std::string_view in;
    std::optional<std::string> strict;  // nothing: malformed
    std::string lenient;
  };
  // In "%%41" the first "%" has no two hex digits after it, so lenient decoding keeps it and goes
  // on at the next byte, where "%41" gives "A".
  const Case cases[] = {
      {"", "", ""},
      {"plain/path.js", "plain/path.js", "plain/path.js"},
      {"%E4%BD%A0%e5%a5%bd", "\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"a%2Fb", "a/b", "a/b"},
      {"%00x", std::string("\0x", 2), std::string("\0x", 2)},
      {"%41", "A", "A"},  // an escape that ends the text
      {"100%", std::nullopt, "100%"},
      {"%4", std::nullopt, "%4"},
      {"%zz1", std::nullopt, "%zz1"},
      {"%%41", std::nullopt, "%A"},
      {"a+b", "a+b", "a+b"},  // "+" is a blank only when asked
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode(c.in, {.strict = true}), c.strict) << c.in;
    EXPECT_EQ(percent_decode(c.in), c.lenient) << c.in;
  }
}

TEST(PercentDecode, PlusAsSpaceOnlyForAPlainPlus) {
  // An escaped plus stays a plus: blanks replace only those in the input, not decoded ones.
  EXPECT_EQ(percent_decode("a+b%2B+c", {.plus_as_space = true}), "a b+ c");
  EXPECT_EQ(percent_decode("a+%zz", {.strict = true, .plus_as_space = true}), std::nullopt);
}

TEST(PercentDecode, HexDigits) {
  const std::string_view digits = "0123456789abcdefABCDEF";
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(hex_digit_value(digits[i]), values[i]) << digits[i];
  // These include the neighbours of each digit range, where an off-by-one would show.
  for (char c : std::string_view("gG/:@` %\xff")) EXPECT_EQ(hex_digit_value(c), -1) << c;
}

}  // namespace
}  // namespace quilnex::util
