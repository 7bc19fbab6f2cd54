// The JSON writer: values to text, compact or pretty, keys in order or sorted.
#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "util/utf.h"

namespace quilnex::util::json {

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
