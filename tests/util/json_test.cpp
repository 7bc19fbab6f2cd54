/*
 * Checks the JSON parser and writer against exact texts: error messages with their line and
 * column, number types, string escapes, repeated keys, nesting limits and the bytes written out.
 * Most parsing tests go through two helpers, one that wants a value and one that wants the error
 * text, while the writer tests build values by hand or from a parsed text. Several writer tests
 * feed their output back to the parser, so a change in the format of one side can fail the tests
 * of the other. Columns count bytes, not characters, and lines start at 1.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quilnex::util::json {
namespace {

// A failed parse is recorded without ending the test: the caller then goes on with a default
// Value, so later expectations may fail as a consequence of the first.
Value must_parse(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().to_string());
  return v.ok() ? *v : Value();
}

// Gives the error text, or "parsed" when there was none, a word that matches no expected message.
// Both options are on, so the messages are checked in the mode that keeps repeats and records
// places.
std::string parse_error(std::string_view text) {
  auto v = parse(text, {.keep_duplicates = true, .positions = true});
  return v.ok() ? "parsed" : v.error().to_string();
}

TEST(JsonParse, RefusesWhatIsNotOneJsonValue) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // A wrong byte is reported at its own column, as the 1 in {"a" 1} is at 6, while an early end is
  // reported at the last byte read, so empty input gives column 0. A lone leading surrogate shows
  // only by what follows it, hence column 8, the closing quote; a lone trailing one is known at
  // its last hex digit, column 7.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}\n\nx", "trailing characters at line 3 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
      {"NaN", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, NestingIsLimited) {
  // The limit counts open brackets: 128 are taken, and the 129th is refused as it is read, at
  // column 129, before any closing bracket is seen.
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_TRUE(parse(deep).ok());
  std::string deeper(129, '[');
  deeper += std::string(129, ']');
  EXPECT_EQ(parse_error(deeper), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonParse, InvalidUtf8IsFoundAtItsByte) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The place is that of the sequence's first byte, even if a later byte breaks it. In the second
  // case the quote is column 1 and the three-byte character takes 2 to 4, so \xC3 is at 5 and the
  // \x28 after it is not named. The third case shows that keys are checked like values.
  const Case cases[] = {
      // Columns count bytes: the bad byte after a two-byte character is the fourth.
      {"\"\xC3\xA9\xFF\"", "invalid unicode code point at line 1 column 4"},
      {"[\"x\",\n\"\xE4\xB8\xAD\xC3\x28\"]", "invalid unicode code point at line 2 column 5"},
      {"{\"\xF0\x9F\x98\x80k\xF0\x9F\x98\":1}", "invalid unicode code point at line 1 column 8"},
      {"\"ok\\n\xED\xA0\x80\"", "invalid unicode code point at line 1 column 6"},
      // The first fault in the text is the one reported.
      {"\"\xFF\x01\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, OneMebibyteStringWithABadLastByte) {
  // Checked in one pass: a rescan per byte would take hours here.
  constexpr std::size_t kSize = 1 << 20;
  std::string ascii = "\"" + std::string(kSize, 'a') + "\xFF\"";
  // The opening quote is column 1 and the letters fill columns 2 to kSize + 1, which puts the bad
  // byte at kSize + 2.
  EXPECT_EQ(parse_error(ascii), "invalid unicode code point at line 1 column " + std::to_string(kSize + 2));
  std::string cjk = "\"";
  while (cjk.size() < kSize) cjk += "\xE4\xB8\xAD";
  // The size already includes the opening quote, so the next byte appended has the column size +
  // 1. That byte opens a two-byte character which the closing quote cuts short.
  const std::size_t bad = cjk.size() + 1;
  cjk += "\xC3\"";
  EXPECT_EQ(parse_error(cjk), "invalid unicode code point at line 1 column " + std::to_string(bad));
}

TEST(JsonParse, ManyKeysStillReplaceRepeats) {
  // Past a few members the parser finds repeats through an index; the result must be the
  // same as the plain search gives: the first place, the last value.
  std::string text = "{";
  for (int i = 0; i < 1000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"three\",\"k999\":\"last\",\"new\":1}";
  Value v = must_parse(text);
  const Object& o = v.as_object();
  // The 1000 distinct keys plus "new" make 1001, as the second "k3" and "k999" only replace
  // values. With repeats kept, the same text gives 1003 members.
  ASSERT_EQ(o.size(), 1001u);
  EXPECT_EQ(o[3].key, "k3");
  EXPECT_EQ(o[3].value.as_string(), "three");
  EXPECT_EQ(o[999].value.as_string(), "last");
  EXPECT_EQ(o[1000].key, "new");
  auto kept = parse(text, {.keep_duplicates = true});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->as_object().size(), 1003u);
}

TEST(JsonParse, Numbers) {
  // Integers that are not negative read as UInt, which lets the largest unsigned 64-bit value
  // through whole; negative ones have the signed range. A fraction or an exponent makes a Float
  // even when the value is whole, as in 700.0 and 7e2.
  EXPECT_EQ(must_parse("0").type(), Type::UInt);
  EXPECT_EQ(must_parse("18446744073709551615").as_uint(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(must_parse("-9223372036854775808").as_int(), std::numeric_limits<std::int64_t>::min());
  // Past the 64-bit range an integer reads as a floating-point number.
  Value big = must_parse("18446744073709551616");
  EXPECT_EQ(big.type(), Type::Float);
  EXPECT_EQ(big.as_double(), 18446744073709551616.0);
  EXPECT_EQ(must_parse("-9223372036854775809").type(), Type::Float);
  EXPECT_EQ(must_parse("700.0").type(), Type::Float);
  // Negative zero is not the integer 0: it must not pass as an unsigned value.
  EXPECT_EQ(must_parse("-0").type(), Type::Float);
  EXPECT_EQ(must_parse("7e2").type(), Type::Float);
  // Too small is not an error, unlike too large: 1e-400 lies below the smallest double and becomes
  // 0.0, whereas 1e400 is refused as out of range.
  EXPECT_EQ(must_parse("1e-400").as_double(), 0.0);
  EXPECT_EQ(must_parse("0." + std::string(400, '0') + "1").as_double(), 0.0);
  EXPECT_EQ(must_parse("-1.5E+3").as_double(), -1500.0);
}

TEST(JsonParse, StringsAndEscapes) {
  EXPECT_EQ(must_parse(R"("\"\\\/\b\f\n\r\t")").as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(must_parse(R"("\u4e2d\u6587")").as_string(), "中文");
  // The two escapes are halves of one surrogate pair and must be joined into a single code point,
  // U+1F600, before being stored as UTF-8.
  EXPECT_EQ(must_parse(R"("\ud83d\ude00")").as_string(), "😀");
  EXPECT_EQ(must_parse("\"中文 😀\"").as_string(), "中文 😀");
  // The expected string is built with a length because a plain "\0" literal would convert to an
  // empty string.
  EXPECT_EQ(must_parse(R"("\u0000")").as_string(), std::string(1, '\0'));
}

TEST(JsonParse, RepeatedKeys) {
  Value later_wins = must_parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_EQ(later_wins.as_object().size(), 2u);
  EXPECT_EQ(later_wins.find("a")->as_uint(), 3u);
  auto kept = parse(R"({"a":1,"a":3})", {.keep_duplicates = true});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->as_object().size(), 2u);
}

TEST(JsonParse, PositionsPointAtTheEndOfEachValue) {
  auto v = parse("{\n  \"k\": [1, 22],\n  \"s\": \"x\"\n}", {.positions = true});
  ASSERT_TRUE(v.ok());
  const Member& k = v->as_object()[0];
  EXPECT_EQ(k.key_pos.line, 2u);
  EXPECT_EQ(k.key_pos.column, 5u);
  EXPECT_EQ(k.value.pos.column, 14u);
  EXPECT_EQ(k.value.as_array()[1].pos.column, 13u);
  EXPECT_EQ(v->as_object()[1].value.pos.line, 3u);
  EXPECT_EQ(v->pos.line, 4u);
  EXPECT_EQ(v->pos.column, 1u);
  // Without asking, values carry no place.
  EXPECT_FALSE(must_parse("[1]").as_array()[0].pos.known());
}

TEST(JsonWrite, ShortestDoubles) {
  struct Case {
    double d;
    std::string_view text;
  };
  // Whole numbers keep a ".0", without which 12.0 would read back as an integer type. The cases
  // pin both switches to exponent form: 1e15 is still written out but 1e16 is not, and 0.00001 is
  // but 0.000001 is not. JSON has no NaN or infinity, so these become null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.0, "12.0"},
      {812.5, "812.5"},
      {-3.25, "-3.25"},
      {0.1, "0.1"},
      {0.3 - 0.1, "0.19999999999999998"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {123456789.125, "123456789.125"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_double(c.d), c.text);
    if (std::isfinite(c.d)) {
      auto back = parse(format_double(c.d));
      ASSERT_TRUE(back.ok());
      // Equality holds between 0.0 and -0.0, so the sign of zero is pinned only by the text
      // comparison above.
      EXPECT_EQ(back->as_double(), c.d) << c.text;
    }
  }
}

// Members are added as b, a, c so that insertion order and sorted order differ. Sorting must reach
// the object inside the array too, while the array's own elements keep their order.
TEST(JsonWrite, CompactPrettyAndSorted) {
  Value v = Value::object();
  v.set("b", Value::array());
  v.set("a", Value::object());
  Value list = Value::array();
  list.push_back(1);
  Value inner = Value::object();
  inner.set("z", "x\"\n\x01");
  inner.set("y", nullptr);
  list.push_back(inner);
  v.set("c", list);
  EXPECT_EQ(write(v), R"({"b":[],"a":{},"c":[1,{"z":"x\"\n\u0001","y":null}]})");
  EXPECT_EQ(write(v, {.sort_keys = true}), R"({"a":{},"b":[],"c":[1,{"y":null,"z":"x\"\n\u0001"}]})");
  // Empty containers stay closed on one line even in pretty form; the others put each element on
  // its own line, two blanks deeper per level.
  EXPECT_EQ(write(v, {.pretty = true}),
            "{\n  \"b\": [],\n  \"a\": {},\n  \"c\": [\n    1,\n    {\n      \"z\": \"x\\\"\\n\\u0001\",\n"
            "      \"y\": null\n    }\n  ]\n}");
  // Text other than controls, quotes and backslashes is written as it stands.
  EXPECT_EQ(write(Value("中文/é\x7f")), "\"中文/é\x7f\"");
}

TEST(JsonWrite, TextThatIsNotUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  // In the GBK case \xC4 is not followed by a continuation byte, \xE3\xBA is a cut three-byte
  // character and counts once, and the last \xC3 lacks its second byte: three marks for four
  // bytes.
  const Case cases[] = {
      {"caf\xE9", "\"caf\uFFFD\""},                      // Latin-1
      {"\xC4\xE3\xBA\xC3", "\"\uFFFD\uFFFD\uFFFD\""},  // GBK: one per maximal bad part
      {"a\xE4\xB8\"", "\"a\uFFFD\\\"\""},                // a cut character before a quote
      {"\xED\xA0\x80", "\"\uFFFD\uFFFD\uFFFD\""},         // an encoded surrogate
      {"中\x80", "\"中\uFFFD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write(Value(c.in)), c.out);
    // The same text is used as a key, since keys must be repaired as values are for the whole
    // output to parse.
    Value obj = Value::object();
    obj.set(c.in, 1);
    std::string text = write(obj);
    EXPECT_EQ(text, "{" + c.out + ":1}");
    EXPECT_TRUE(parse(text).ok()) << text;
  }
}

TEST(JsonWrite, NestingPastTheLimitIsRefused) {
  // Wraps the number 1 in the given count of containers, from the inside out. Only containers
  // count towards the depth, not the number at the core.
  auto nested = [](int depth, bool objects) {
    Value v = 1;
    for (int i = 0; i < depth; ++i) {
      Value outer = objects ? Value::object() : Value::array();
      if (objects) {
        outer.set("k", std::move(v));
      } else {
        outer.push_back(std::move(v));
      }
      v = std::move(outer);
    }
    return v;
  };
  for (bool objects : {false, true}) {
    auto at_limit = try_write(nested(kMaxDepth, objects));
    ASSERT_TRUE(at_limit.ok());
    EXPECT_TRUE(parse(*at_limit).ok());
    auto past = try_write(nested(kMaxDepth + 1, objects), {.pretty = true});
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().message, "recursion limit exceeded");
    EXPECT_FALSE(try_write(nested(4 * kMaxDepth, objects)).ok());
    // The same refusal reaches the caller in two ways: try_write returns it as an error, write
    // throws it.
    EXPECT_THROW(write(nested(kMaxDepth + 1, objects)), WriteError);
  }
}

TEST(JsonWrite, ReadsBackEqual) {
  // The text is already in the writer's compact form, with no blanks and the shortest number
  // spelling, so it must come back byte for byte.
  const char* text = R"({"n":-5,"u":5,"f":2.5,"s":"中","a":[true,false,null],"o":{"k":{}}})";
  Value v = must_parse(text);
  EXPECT_EQ(write(v), text);
  EXPECT_EQ(must_parse(write(v, {.pretty = true})), v);
}

}  // namespace
}  // namespace quilnex::util::json
