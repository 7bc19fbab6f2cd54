// The strict JSON parser: text to values, with places for error messages.
#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "util/utf.h"

namespace quilnex::util::json {

namespace {

// Carries an error from whatever depth of recursion it arises at straight to `parse`, which turns
// it into a result.
struct ParseFailure {
  Error error;
};

// Recursive descent over one text: `i_` is the next unread byte, and each reading method starts on
// its first byte and leaves `i_` just past its last. The text is only viewed, so its bytes must
// outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, ParseOptions opts) : s_(text), opts_(opts) {}

  Value run() {
    skip_ws();
    Value v = value(0);
    skip_ws();
    if (i_ < s_.size()) fail_at(i_, "trailing characters");
    return v;
  }

 private:
  std::string_view s_;
  ParseOptions opts_;
  std::size_t i_ = 0;
  // Line bookkeeping: the line of index `line_scan_` and where that line starts.
  std::size_t line_scan_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;

  Pos pos_of(std::size_t index) {
    // Positions are asked for in increasing order while parsing; errors may ask for any.
    if (index < line_scan_) {
      line_scan_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (; line_scan_ < index && line_scan_ < s_.size(); ++line_scan_) {
      if (s_[line_scan_] == '\n') {
        ++line_;
        line_start_ = line_scan_ + 1;
      }
    }
    return Pos{line_, static_cast<std::uint32_t>(index - line_start_ + 1)};
  }

  // The place of the last consumed character.
  Pos last_pos() {
    // Without positions no scan is made for values; `fail_at` calls `pos_of` itself, so errors
    // keep their place either way.
    if (!opts_.positions) return {};
    return pos_of(i_ == 0 ? 0 : i_ - 1);
  }

  [[noreturn]] void fail_at(std::size_t index, std::string msg) {
    Pos p;
    if (index >= s_.size()) {
      // At the end of the text: the place just after its last character.
      p = s_.empty() ? Pos{1, 0} : pos_of(s_.size() - 1);
      if (!s_.empty() && s_.back() == '\n') p = Pos{p.line + 1, 0};
    } else {
      p = pos_of(index);
    }
    throw ParseFailure{Error{std::move(msg), p}};
  }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  // `depth` counts the containers around this value. Only `[` and `{` add to it, ahead of their
  // limit check, so scalars may sit inside the deepest container allowed.
  Value value(int depth) {
    if (i_ >= s_.size()) fail_at(i_, "EOF while parsing a value");
    char c = s_[i_];
    Value v;
    switch (c) {
      case 'n': literal("null"); v = Value(nullptr); break;
      case 't': literal("true"); v = Value(true); break;
      case 'f': literal("false"); v = Value(false); break;
      case '"': v = Value(string()); break;
      case '[': v = array(depth + 1); break;
      case '{': v = object(depth + 1); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          v = number();
        } else {
          fail_at(i_, "expected value");
        }
    }
    // `i_` is still just past the value here, as trailing whitespace is left to the caller. The
    // place is thus that of the last byte: in `[1, 23]` the 23 gets column 6 and the array column
    // 7.
    v.pos = last_pos();
    return v;
  }

  // Matches byte by byte so that the error points at the first wrong one: `nul` fails at the end
  // of the text, `nulx` at the x. In `nullx` the word matches and the caller refuses the x.
  void literal(std::string_view word) {
    for (char expected : word) {
      if (i_ >= s_.size()) fail_at(i_, "EOF while parsing a value");
      if (s_[i_] != expected) fail_at(i_, "expected ident");
      ++i_;
    }
  }

  Value array(int depth) {
    if (depth > kMaxDepth) fail_at(i_, "recursion limit exceeded");
    ++i_;  // [
    Array items;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return Value(std::move(items));
    }
    for (;;) {
      skip_ws();
      items.push_back(value(depth));
      skip_ws();
      if (i_ >= s_.size()) fail_at(i_, "EOF while parsing a list");
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        // Looked for here because `value` would only say that it expected a value: `[1,]` fails at
        // column 4.
        if (i_ < s_.size() && s_[i_] == ']') fail_at(i_, "trailing comma");
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return Value(std::move(items));
      }
      fail_at(i_, "expected `,` or `]`");
    }
  }

  Value object(int depth) {
    if (depth > kMaxDepth) fail_at(i_, "recursion limit exceeded");
    ++i_;  // {
    Object members;
    KeyIndex index;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return Value(std::move(members));
    }
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) fail_at(i_, "EOF while parsing an object");
      if (s_[i_] != '"') fail_at(i_, "key must be a string");
      std::string key = string();
      // Taken before whitespace is skipped, since `last_pos` looks at the byte before `i_`: this
      // is the key's closing quote.
      Pos key_pos = last_pos();
      skip_ws();
      if (i_ >= s_.size()) fail_at(i_, "EOF while parsing an object");
      if (s_[i_] != ':') fail_at(i_, "expected `:`");
      ++i_;
      skip_ws();
      Value v = value(depth);
      add_member(members, index, std::move(key), key_pos, std::move(v));
      skip_ws();
      if (i_ >= s_.size()) fail_at(i_, "EOF while parsing an object");
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') fail_at(i_, "trailing comma");
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return Value(std::move(members));
      }
      fail_at(i_, "expected `,` or `}`");
    }
  }

  // Where each key of a large object sits, so that a repeated key is found in constant
  // time: without it an object of n members would take n² comparisons.
  using KeyIndex = std::unordered_map<std::string, std::size_t>;
  static constexpr std::size_t kIndexFrom = 16;

  void add_member(Object& members, KeyIndex& index, std::string key, Pos key_pos, Value v) {
    if (!opts_.keep_duplicates) {
      if (members.size() < kIndexFrom) {
        for (Member& m : members) {
          if (m.key == key) {
            m.value = std::move(v);
            return;
          }
        }
      } else {
        // The first call that finds 16 members enters them all; later keys are entered as they
        // come. Members are only appended, never removed, so the stored positions stay valid.
        if (index.empty()) {
          for (std::size_t k = 0; k < members.size(); ++k) index.emplace(members[k].key, k);
        }
        // `members.size()` is the slot the `push_back` below will fill. The key is copied into the
        // map, as the member takes the original.
        auto [it, added] = index.emplace(key, members.size());
        if (!added) {
          members[it->second].value = std::move(v);
          return;
        }
      }
    }
    members.push_back(Member{std::move(key), key_pos, std::move(v)});
  }

  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) fail_at(i_, "EOF while parsing a string");
      char c = s_[i_];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        fail_at(i_, "invalid escape");
      }
      v = v * 16 + d;
      ++i_;
    }
    return v;
  }

  // Fails at the first byte of `s_[from, to)` that does not belong to valid UTF-8.
  void check_utf8(std::size_t from, std::size_t to) {
    std::size_t ok = utf8_valid_length(s_.substr(from, to - from));
    if (from + ok < to) fail_at(from + ok, "invalid unicode code point");
  }

  // Copies plain stretches whole and decodes the escapes between them. A stretch ends at an ASCII
  // byte, which never occurs inside a multi-byte UTF-8 sequence, so checking stretches separately
  // splits no character.
  std::string string() {
    ++i_;  // opening quote
    std::string out;
    std::size_t run = i_;  // start of a stretch of plain bytes
    // Each stretch is checked once, when it ends at a quote or a backslash: linear time.
    auto flush = [&] {
      check_utf8(run, i_);
      out.append(s_.substr(run, i_ - run));
    };
    for (;;) {
      if (i_ >= s_.size()) fail_at(i_, "EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        flush();
        ++i_;
        return out;
      }
      if (c < 0x20) {
        // A bad byte earlier in the stretch is reported ahead of the control character that
        // follows it.
        check_utf8(run, i_);
        fail_at(i_, "control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        ++i_;
        continue;
      }
      flush();
      ++i_;
      if (i_ >= s_.size()) fail_at(i_, "EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at(i_ - 1, "lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              fail_at(i_, "lone leading surrogate in hex escape");
            }
            i_ += 2;
            unsigned lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail_at(i_ - 1, "lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: fail_at(i_ - 1, "invalid escape");
      }
      run = i_;
    }
  }

  // Checks the JSON grammar by hand first, as `std::from_chars` is looser and would accept `01`,
  // then converts the text found.
  Value number() {
    std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= s_.size()) fail_at(i_, "EOF while parsing a value");
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') fail_at(i_, "invalid number");
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      fail_at(i_, "invalid number");
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') fail_at(i_, "invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') fail_at(i_, "invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    std::string_view text = s_.substr(start, i_ - start);
    if (!is_float) {
      if (negative) {
        std::int64_t v;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        // "-0" is negative zero, a floating-point value, not the integer 0.
        if (r.ec == std::errc()) return v == 0 ? Value(-0.0) : Value(static_cast<long long>(v));
      } else {
        std::uint64_t v;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        // 18446744073709551615 is the last whole number kept as an integer; one more falls through
        // to a double.
        if (r.ec == std::errc()) return Value(v);
      }
      // Too large for a 64-bit integer: read as a floating-point number.
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // The same code stands for too large and too small, so the text itself must decide: `1e-400`
    // becomes zero with its sign kept, `1e400` is an error at its first character.
    if (r.ec == std::errc::result_out_of_range) {
      if (is_underflow(text)) return Value(negative ? -0.0 : 0.0);
      fail_at(start, "number out of range");
    }
    return Value(d);
  }

  // Whether a number that does not fit a double is too small (rather than too large).
  static bool is_underflow(std::string_view text) {
    // Decimal exponent of the first significant digit.
    long long exp10 = 0;
    std::size_t k = 0;
    if (k < text.size() && text[k] == '-') ++k;
    long long int_digits = 0;
    bool seen_nonzero = false;
    long long lead = 0;  // exponent of the first nonzero digit, relative to the units place
    for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
      if (!seen_nonzero && text[k] != '0') seen_nonzero = true;
      if (seen_nonzero) ++int_digits;
    }
    if (seen_nonzero) lead = int_digits - 1;
    if (k < text.size() && text[k] == '.') {
      ++k;
      long long place = -1;
      for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k, --place) {
        if (!seen_nonzero && text[k] != '0') {
          seen_nonzero = true;
          lead = place;
        }
      }
    }
    if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
      ++k;
      bool neg = false;
      // `number` has made sure that a digit, or a sign and a digit, follow the `e`, so reading
      // `text[k]` stays inside.
      if (text[k] == '+' || text[k] == '-') neg = text[k++] == '-';
      for (; k < text.size(); ++k) {
        exp10 = std::min<long long>(exp10 * 10 + (text[k] - '0'), 1'000'000'000LL);
      }
      if (neg) exp10 = -exp10;
    }
    // Only numbers far from 1 get here, so the sign of the combined exponent is enough:
    // `0.0012e-400` gives -3 - 400 = -403, too small; `12e400` gives 1 + 400 = 401, too large.
    return !seen_nonzero || lead + exp10 < 0;
  }
};

}  // namespace

Result<Value, Error> parse(std::string_view text, ParseOptions options) {
  try {
    // `ParseFailure` is the one exception turned into a result; others, such as `std::bad_alloc`,
    // pass through.
    return Parser(text, options).run();
  } catch (ParseFailure& f) {
    return unexpected(std::move(f.error));
  }
}

}  // namespace quilnex::util::json
