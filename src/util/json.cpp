#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "util/utf.h"

namespace quilnex::util::json {

std::string Error::to_string() const {
  if (!pos.known()) return message;
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

Value::Value(long long i) {
  if (i >= 0) {
    v_ = static_cast<std::uint64_t>(i);
  } else {
    v_ = static_cast<std::int64_t>(i);
  }
}

Value::Value(Array a) : v_(std::move(a)) {}
Value::Value(Object o) : v_(std::move(o)) {}

bool Value::is_number() const {
  Type t = type();
  return t == Type::Int || t == Type::UInt || t == Type::Float;
}

double Value::as_double() const {
  switch (type()) {
    case Type::Int: return static_cast<double>(as_int());
    case Type::UInt: return static_cast<double>(as_uint());
    default: return std::get<double>(v_);
  }
}

const Value* Value::find(std::string_view key) const {
  const Object& o = as_object();
  for (auto it = o.rbegin(); it != o.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value& Value::set(std::string_view key, Value v) {
  Object& o = as_object();
  for (Member& m : o) {
    if (m.key == key) {
      m.value = std::move(v);
      return m.value;
    }
  }
  o.push_back(Member{std::string(key), {}, std::move(v)});
  return o.back().value;
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.type() == Type::Float || b.type() == Type::Float) {
      return a.type() == b.type() && a.as_double() == b.as_double();
    }
    return a.type() == b.type() && a.v_ == b.v_;
  }
  return a.v_ == b.v_;
}

// ---------------------------------------------------------------------------------------
// Parser

namespace {

struct ParseFailure {
  Error error;
};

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
    v.pos = last_pos();
    return v;
  }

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
        if (index.empty()) {
          for (std::size_t k = 0; k < members.size(); ++k) index.emplace(members[k].key, k);
        }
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
        if (r.ec == std::errc()) return Value(v);
      }
      // Too large for a 64-bit integer: read as a floating-point number.
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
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
      if (text[k] == '+' || text[k] == '-') neg = text[k++] == '-';
      for (; k < text.size(); ++k) {
        exp10 = std::min<long long>(exp10 * 10 + (text[k] - '0'), 1'000'000'000LL);
      }
      if (neg) exp10 = -exp10;
    }
    return !seen_nonzero || lead + exp10 < 0;
  }
};

}  // namespace

Result<Value, Error> parse(std::string_view text, ParseOptions options) {
  try {
    return Parser(text, options).run();
  } catch (ParseFailure& f) {
    return unexpected(std::move(f.error));
  }
}

// ---------------------------------------------------------------------------------------
// Writer

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form: "d.ddde±XX".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  std::string out;
  std::size_t k = 0;
  if (sci[0] == '-') {
    out += '-';
    k = 1;
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t j = k; j < e; ++j) {
    if (sci[j] != '.') digits += sci[j];
  }
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // `digits` is d1 d2 ... dn and the value is 0.d1...dn × 10^(exp+1).
  int n = static_cast<int>(digits.size());
  int point = exp + 1;  // digits before the decimal point
  if (point >= n && point <= 16) {
    out += digits;
    out.append(point - n, '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, point);
    out += '.';
    out += digits.substr(point);
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

void append_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  // Text that is not UTF-8 (outside bytes) is written with U+FFFD in place of each bad
  // sequence: JSON text is UTF-8, and a reader, ours included, refuses anything else.
  std::string valid;
  if (!is_valid_utf8(s)) {
    valid = to_valid_utf8(s);
    s = valid;
  }
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of a stretch written as it stands
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace {

struct TooDeep {};

void write_value(std::string& out, const Value& v, const WriteOptions& o, int level);

void newline(std::string& out, const WriteOptions& o, int level) {
  if (!o.pretty) return;
  out += '\n';
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// `level` is the nesting of `v`'s container: arrays and objects deeper than the parser's
// limit are refused, so that writing never recurses without bound.
void write_value(std::string& out, const Value& v, const WriteOptions& o, int level) {
  switch (v.type()) {
    case Type::Null: out += "null"; break;
    case Type::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Type::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, r.ptr);
      break;
    }
    case Type::UInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_uint());
      out.append(buf, r.ptr);
      break;
    }
    case Type::Float: out += format_double(v.as_double()); break;
    case Type::String: append_string(out, v.as_string()); break;
    case Type::Array: {
      if (level >= kMaxDepth) throw TooDeep{};
      const Array& a = v.as_array();
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        newline(out, o, level + 1);
        write_value(out, a[i], o, level + 1);
      }
      if (!a.empty()) newline(out, o, level);
      out += ']';
      break;
    }
    case Type::Object: {
      if (level >= kMaxDepth) throw TooDeep{};
      const Object& obj = v.as_object();
      std::vector<const Member*> members;
      members.reserve(obj.size());
      for (const Member& m : obj) members.push_back(&m);
      if (o.sort_keys) {
        std::stable_sort(members.begin(), members.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
      }
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        newline(out, o, level + 1);
        append_string(out, members[i]->key);
        out += o.pretty ? ": " : ":";
        write_value(out, members[i]->value, o, level + 1);
      }
      if (!members.empty()) newline(out, o, level);
      out += '}';
      break;
    }
  }
}

}  // namespace

Result<std::string, Error> try_write(const Value& v, WriteOptions options) {
  std::string out;
  try {
    write_value(out, v, options, 0);
  } catch (TooDeep&) {
    return unexpected(Error{"recursion limit exceeded", {}});
  }
  return out;
}

std::string write(const Value& v, WriteOptions options) {
  auto text = try_write(v, options);
  if (!text) throw WriteError(text.error().message);
  return std::move(text).value();
}

}  // namespace quilnex::util::json
