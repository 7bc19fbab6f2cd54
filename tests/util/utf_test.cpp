/*
 * Checks the UTF-8 and UTF-16 helpers: cutting text to a length, counting, repairing, converting
 * and trimming. Most tests are tables of an input with its expected output, and the bytes are
 * written as escapes where the exact encoding matters. The helpers differ in their unit (bytes,
 * characters or UTF-16 units) and in how they treat ill-formed input: the byte cuts, the character
 * prefix and the trim keep invalid bytes, while repair and the UTF-16 functions put U+FFFD in
 * their place.
 */
#include "util/utf.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quilnex::util {
namespace {

using namespace std::string_literals;

// Sample texts: "é" takes 2 bytes, CJK 3, the emoji 4 (and 2 UTF-16 units).
constexpr std::string_view kAccent = "h\xC3\xA9llo";            // héllo
constexpr std::string_view kCjk = "\xE4\xB8\xAD\xE6\x96\x87";   // 中文
constexpr std::string_view kEmoji = "\xF0\x9F\x98\x80";         // 😀
// U+FFFD, the replacement character: three bytes in UTF-8 but a single UTF-16 unit, so it can take
// the place of half a surrogate pair without changing the length in units.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Shared by three tests, and the unit of `n` depends on the test: bytes for utf8_prefix and
// utf8_suffix, UTF-16 units for utf16_prefix.
struct CutCase {
  std::string input;
  std::size_t n;
  std::string expected;
};

// The result may be shorter than `n` bytes but never longer: the cut moves back while the first
// byte left out is a continuation byte. For "héllo" and n = 2 that byte is \xA9, the second half
// of é, so the cut falls back to 1 and leaves "h".
TEST(Utf8Cut, PrefixEndsOnACharacterBoundary) {
  const std::string a_emoji = "a" + std::string(kEmoji);
  // Literals such as "\xFF" "ab" are split because a hex escape takes in every hex digit that
  // follows; joined, the letters would become part of the escape.
  const CutCase cases[] = {
      {"", 0, ""},
      {"", 5, ""},
      {std::string(kAccent), 0, ""},
      {std::string(kAccent), 1, "h"},
      {std::string(kAccent), 2, "h"},  // inside é
      {std::string(kAccent), 3, "h\xC3\xA9"},
      {std::string(kAccent), 6, std::string(kAccent)},
      {std::string(kAccent), 100, std::string(kAccent)},
      {std::string(kCjk), 2, ""},
      {std::string(kCjk), 3, "\xE4\xB8\xAD"},
      {std::string(kCjk), 5, "\xE4\xB8\xAD"},
      {a_emoji, 4, "a"},
      {a_emoji, 5, a_emoji},
      // Invalid bytes: only continuation bytes are stepped over, even stray ones.
      {"\xFF" "ab", 1, "\xFF"},
      {"a\x80\x80" "b", 2, ""},
      {"a\x80\x80" "b", 3, "a\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix(c.input, c.n), c.expected) << "n=" << c.n << " input=" << c.input;
  }
}

// The mirror of the prefix: the start moves forward over continuation bytes. "héllo" has 6 bytes,
// so n = 4 starts at byte 2, inside é, and moves on to byte 3, giving "llo". Where nothing but
// continuation bytes is left, as in the last case, the result is empty.
TEST(Utf8Cut, SuffixBeginsOnACharacterBoundary) {
  const std::string emoji_a = std::string(kEmoji) + "a";
  const CutCase cases[] = {
      {"", 3, ""},
      {std::string(kAccent), 0, ""},
      {std::string(kAccent), 4, "llo"},  // would begin inside é
      {std::string(kAccent), 5, "\xC3\xA9llo"},
      {std::string(kAccent), 100, std::string(kAccent)},
      {std::string(kCjk), 2, ""},
      {std::string(kCjk), 3, "\xE6\x96\x87"},
      {std::string(kCjk), 5, "\xE6\x96\x87"},
      {emoji_a, 4, "a"},
      {emoji_a, 5, emoji_a},
      {"a\x80\x80", 2, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_suffix(c.input, c.n), c.expected) << "n=" << c.n << " input=" << c.input;
  }
}

// Unlike the byte cuts, a character split by the limit is replaced and not dropped. "a😀b" is 1 + 2
// + 1 units, so n = 2 leaves room for half of the emoji, and U+FFFD fills that unit.
TEST(Utf16Prefix, CountsUtf16UnitsAndReplacesAHalfPair) {
  const std::string a_emoji_b = "a" + std::string(kEmoji) + "b";
  const CutCase cases[] = {
      {a_emoji_b, 0, ""},
      {a_emoji_b, 1, "a"},
      {a_emoji_b, 2, "a" + std::string(kFffd)},  // only the high surrogate fits
      {a_emoji_b, 3, "a" + std::string(kEmoji)},
      {a_emoji_b, 4, a_emoji_b},
      {a_emoji_b, 100, a_emoji_b},
      {std::string(kCjk), 1, "\xE4\xB8\xAD"},
      {std::string(kAccent), 2, "h\xC3\xA9"},
      // Invalid input comes out as U+FFFD, one unit per maximal subpart.
      {"a\xFF" "b", 2, "a" + std::string(kFffd)},
      {"\xE4\xB8" "c", 1, std::string(kFffd)},
      {"\xE4\xB8", 5, std::string(kFffd)},
  };
  for (const auto& c : cases) {
    const std::string out = utf16_prefix(c.input, c.n);
    EXPECT_EQ(out, c.expected) << "n=" << c.n << " input=" << c.input;
    // Holds for broken input too, which the byte cuts do not promise: utf8_prefix hands a stray
    // \xFF back unchanged.
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

TEST(Utf8Length, CountsCharactersAndUtf16Units) {
  struct Case {
    std::string input;
    std::size_t chars;
    std::size_t units;
  };
  // The `s` suffix keeps the embedded NUL; a plain literal would end there and count as 1.
  // Characters and units differ only beyond U+FFFF: in the mixed case the emoji is one character
  // but two units, hence 5 and 6.
  const Case cases[] = {
      {"", 0, 0},
      {"a\0b"s, 3, 3},
      {"a" + std::string(kEmoji) + std::string(kCjk) + "\xC3\xA9", 5, 6},
      {"\xE4\xB8", 1, 1},                // truncated: one U+FFFD
      {"\xC0\x80", 2, 2},                // overlong: two
      {"\xF4\x90\x80\x80", 4, 4},        // past U+10FFFF: four
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_char_count(c.input), c.chars) << c.input;
    EXPECT_EQ(utf16_length(c.input), c.units) << c.input;
  }
}

// A maximal subpart is the longest run of bytes that could still begin a valid sequence, and each
// becomes one U+FFFD. \xE4\xB8 is a good start that was cut off, so it gives one. \xED\xA0\x80
// gives three, because \xED may be followed only by \x80 to \x9F, and neither later byte can start
// a sequence.
TEST(Utf8Repair, ReplacesEachMaximalSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      // Well-formed, including the edges of each length and of the surrogate gap.
      {"plain text", "plain text"},
      {"a\0b"s, "a\0b"s},
      {"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80"},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {std::string(kFffd), std::string(kFffd)},
      // Ill-formed.
      {"\x80", repeat(kFffd, 1)},
      {"a\x80\xBF" "b", "a" + repeat(kFffd, 2) + "b"},
      {"\xC0\x80", repeat(kFffd, 2)},          // overlong NUL
      {"\xC1\xBF", repeat(kFffd, 2)},
      {"\xE0\x80\x80", repeat(kFffd, 3)},      // overlong 3-byte
      {"\xF0\x80\x80\x80", repeat(kFffd, 4)},  // overlong 4-byte
      {"\xED\xA0\x80", repeat(kFffd, 3)},      // surrogate U+D800
      {"\xED\xBF\xBF", repeat(kFffd, 3)},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", repeat(kFffd, 4)},  // U+110000
      {"\xF5\x80", repeat(kFffd, 2)},
      {"\xFF\xFE", repeat(kFffd, 2)},
      {"\xE4\xB8", repeat(kFffd, 1)},          // truncated at the end
      {"a\xE4\xB8" "b", "a" + repeat(kFffd, 1) + "b"},
      {"\xF0\x9F\x98", repeat(kFffd, 1)},      // 3 bytes of a 4-byte sequence
      {"\xF0\x9F\x98" "A", std::string(kFffd) + "A"},
      {"\xE4\xB8\xE4\xB8\xAD", std::string(kFffd) + "\xE4\xB8\xAD"},
      {"\xC3" + std::string(kEmoji), std::string(kFffd) + std::string(kEmoji)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    // Repair leaves well-formed text alone and changes everything else, so an input equal to its
    // expected output is a valid one. Text that already holds U+FFFD counts as valid.
    const bool valid = c.input == c.expected;
    EXPECT_EQ(to_valid_utf8(c.input), c.expected);
    EXPECT_EQ(is_valid_utf8(c.input), valid);
    EXPECT_TRUE(is_valid_utf8(c.expected));
    // Every other function sees the input as its repaired form.
    EXPECT_EQ(utf8_char_count(c.input), utf8_char_count(c.expected));
    EXPECT_EQ(utf16_length(c.input), utf16_length(c.expected));
    EXPECT_EQ(utf8_to_utf16(c.input), utf8_to_utf16(c.expected));
  }
}

TEST(Utf16Convert, EncodesSurrogatePairs) {
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, are added to 0xD800 and its lower
  // ten, 0x200, to 0xDC00. The next check is the highest code point, where both halves are full.
  EXPECT_EQ(utf8_to_utf16("a" + std::string(kEmoji)), (std::u16string{u'a', 0xD83D, 0xDE00}));
  EXPECT_EQ(utf8_to_utf16("\xF4\x8F\xBF\xBF"), (std::u16string{0xDBFF, 0xDFFF}));
  EXPECT_EQ(utf8_to_utf16(kCjk), (std::u16string{0x4E2D, 0x6587}));
}

// A surrogate without its partner costs one U+FFFD and uses up no other unit. In the last case the
// first high surrogate is replaced alone, and the second must still pair with the low one after
// it.
TEST(Utf16Convert, UnpairedSurrogatesBecomeReplacement) {
  struct Case {
    std::u16string input;
    std::string expected;
  };
  const std::string f = std::string(kFffd);
  const Case cases[] = {
      {{0xD83D, 0xDE00}, std::string(kEmoji)},
      {{0xD83D}, f},                       // high at the end
      {{0xDE00}, f},                       // low alone
      {{0xD83D, u'a'}, f + "a"},
      {{0xDE00, 0xD83D}, f + f},           // wrong order
      {{0xD83D, 0xD83D, 0xDE00}, f + std::string(kEmoji)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8(c.input), c.expected);
}

TEST(Utf16Convert, EveryScalarValueRoundTrips) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Skips the surrogate gap, 0xD800 to 0xDFFF. append_utf8 writes U+FFFD for those values, so
    // they would test that one character again and again.
    if (cp == 0xD800) cp = 0xE000;
    std::string utf8;
    append_utf8(utf8, cp);
    const std::u16string utf16 = utf8_to_utf16(utf8);
    // Assertions that stop at the first failure, since the loop covers more than a million values
    // and a broken range would flood the output.
    ASSERT_TRUE(is_valid_utf8(utf8)) << std::hex << static_cast<unsigned long>(cp);
    ASSERT_EQ(utf8_char_count(utf8), 1u) << std::hex << static_cast<unsigned long>(cp);
    ASSERT_EQ(utf16.size(), cp >= 0x10000 ? 2u : 1u) << std::hex << static_cast<unsigned long>(cp);
    ASSERT_EQ(utf16_length(utf8), utf16.size()) << std::hex << static_cast<unsigned long>(cp);
    ASSERT_EQ(utf16_to_utf8(utf16), utf8) << std::hex << static_cast<unsigned long>(cp);
  }
}

// Both ends of the surrogate gap, the first value past U+10FFFF and the largest char32_t. The "x"
// already in the string shows that the function appends and keeps what was there.
TEST(Utf8Append, NonScalarValuesBecomeReplacement) {
  for (char32_t cp : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string out = "x";
    append_utf8(out, cp);
    EXPECT_EQ(out, "x" + std::string(kFffd)) << std::hex << static_cast<unsigned long>(cp);
  }
}

}  // namespace
}  // namespace quilnex::util

namespace quilnex::util {
namespace {

// White space is stripped from both ends and kept inside, as in "x y". Many of these characters
// take two or three bytes, so a test of single bytes would miss them. A string of nothing but
// white space becomes empty.
TEST(UnicodeWhiteSpace, TrimTable) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\rabc\r\n", "abc"},
      {"\u00A0\u3000中文\u3000", "中文"},
      {"\u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205Fx y\u3000", "x y"},
      {"\u200Bzero width\u200B", "\u200Bzero width\u200B"},  // not White_Space
      {"\xff ", "\xff"},                                     // invalid bytes are kept
      {"\u3000 \u00A0", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quilnex::util

namespace quilnex::util {
namespace {

TEST(Utf8CharPrefix, CountsCharactersNotBytes) {
  // Two characters here are 6 of the 12 bytes; a limit counted in bytes would not reach the end of
  // the first one.
  EXPECT_EQ(utf8_char_prefix("你好世界", 2), "你好");
  EXPECT_EQ(utf8_char_prefix("ab😀cd", 3), "ab😀");
  EXPECT_EQ(utf8_char_prefix("abc", 10), "abc");
  EXPECT_EQ(utf8_char_prefix("abc", 0), "");
  // The incomplete sequence counts as one character, as in utf8_char_count, but its bytes come
  // back as they were and not as U+FFFD.
  EXPECT_EQ(utf8_char_prefix("a\xE4\xB8z", 2), "a\xE4\xB8");  // a cut sequence is one character
}

}  // namespace
}  // namespace quilnex::util
