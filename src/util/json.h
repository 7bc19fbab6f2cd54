// JSON values, a strict parser and the writers of the program's two text forms.
//
// Objects keep their members in insertion order, which is how records are written
// (declaration order). Generic values are written with `sort_keys`, which orders the keys
// of every object by their bytes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace quilnex::util::json {

// A place in JSON text: line and column (bytes) of a value's last character, both from 1.
// Line 0 means the value did not come from text.
struct Pos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
};

struct Error {
  std::string message;
  Pos pos;
  // The message, followed by " at line {} column {}" when the place is known.
  std::string to_string() const;
};

enum class Type { Null, Bool, Int, UInt, Float, String, Array, Object };

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(int i);
  Value(long i);
  Value(long long i);
  Value(unsigned u);
  Value(unsigned long u);
  Value(unsigned long long u);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  static Value array();
  static Value object();

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_string() const { return type() == Type::String; }
  bool is_number() const;
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Typed access; the caller has checked the type.
  bool as_bool() const;
  std::int64_t as_int() const;
  std::uint64_t as_uint() const;
  double as_double() const;  // any number
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Object helpers. `find` gives the last member with the key, or nullptr.
  const Value* find(std::string_view key) const;
  // Sets a member: replaces the value of an existing key, else appends.
  Value& set(std::string_view key, Value v);
  // Appends to an array.
  void push_back(Value v);

  // Where the value ends in the text it was parsed from (unknown otherwise).
  Pos pos;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      v_;
};

struct Member {
  std::string key;
  Pos key_pos;
  Value value;
  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

// Defined here, where Member is complete.
inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(int i) : Value(static_cast<long long>(i)) {}
inline Value::Value(long i) : Value(static_cast<long long>(i)) {}
inline Value::Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
inline Value::Value(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
inline Value::Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline bool Value::as_bool() const { return std::get<bool>(v_); }
inline std::int64_t Value::as_int() const { return std::get<std::int64_t>(v_); }
inline std::uint64_t Value::as_uint() const { return std::get<std::uint64_t>(v_); }
inline const std::string& Value::as_string() const { return std::get<std::string>(v_); }
inline const Array& Value::as_array() const { return std::get<Array>(v_); }
inline Array& Value::as_array() { return std::get<Array>(v_); }
inline const Object& Value::as_object() const { return std::get<Object>(v_); }
inline Object& Value::as_object() { return std::get<Object>(v_); }
inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }
inline void Value::push_back(Value v) { as_array().push_back(std::move(v)); }

// The deepest nesting of arrays and objects that is read or written.
inline constexpr int kMaxDepth = 128;

struct ParseOptions {
  // Keep every member of an object, a repeated key included, so that record readers can
  // refuse repeats. Otherwise a later member replaces an earlier one with the same key.
  bool keep_duplicates = false;
  // Note where each value ends, for error messages.
  bool positions = false;
};

// Parses one JSON value. Only blanks, tabs, carriage returns and line feeds may surround
// it; a byte-order mark is refused like any other stray character. Strings must be valid
// UTF-8. Nesting deeper than kMaxDepth levels is refused.
Result<Value, Error> parse(std::string_view text, ParseOptions options = {});

struct WriteOptions {
  // Two-space indentation, one member or element a line.
  bool pretty = false;
  // Keys of every object in ascending byte order.
  bool sort_keys = false;
};

// Writes `v` as JSON text. Strings that are not valid UTF-8 are written with U+FFFD in
// place of each invalid sequence. Arrays and objects nested deeper than kMaxDepth are
// refused ("recursion limit exceeded"): such text could not be read back.
Result<std::string, Error> try_write(const Value& v, WriteOptions options = {});

struct WriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// As `try_write`, for values whose nesting the program bounds by their shape (records,
// requests); a value nested too deeply throws WriteError. Values that carry outside input
// of any shape go through `try_write`.
std::string write(const Value& v, WriteOptions options = {});
// The shortest text that reads back to `d`, with ".0" on whole numbers of ordinary size
// and an exponent past 1e16 or below 1e-5 ("1e16", "1.5e-7"); non-finite values as null.
std::string format_double(double d);
// Appends `s` as a JSON string literal (invalid UTF-8 as U+FFFD).
void append_string(std::string& out, std::string_view s);

}  // namespace quilnex::util::json
