// Strict reading of the program's JSON records.
//
// Keys match exactly; keys that name no field are skipped with their value; a key given
// twice is an error; null only where a field is optional; integers must be whole numbers
// inside the field's range; enumeration values by their exact names. Records that allow
// it may also be given as an array of their fields in declaration order.
//
// The readers throw ReadError; `read_text` and `read_value` turn it into a json::Error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace quilnex::util::json {

struct ReadError {
  std::string message;
  Pos pos;
};

[[noreturn]] void fail(const Value& at, std::string message);
// How a value is named in a type error: "null", "boolean `true`", "integer `5`",
// "floating point `700.0`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
[[noreturn]] void invalid_type(const Value& v, std::string_view expected);

bool read_bool(const Value& v);
std::string read_string(const Value& v);
std::uint32_t read_u32(const Value& v);
std::uint64_t read_u64(const Value& v);
std::int64_t read_i64(const Value& v);
double read_f64(const Value& v);

// The names of an enumeration's values, in order; reading gives the index of the name.
// `aliases` are further names accepted for a value (listed in errors before that value).
struct EnumNames {
  std::string_view type_name;
  std::span<const std::string_view> names;
  std::span<const std::pair<std::string_view, std::size_t>> aliases = {};
};
// A string, or the object form {"name": null}.
std::size_t read_enum(const Value& v, const EnumNames& e);

// Which JSON forms a record is read from.
enum class RecordForms {
  ObjectOrArray,  // an object, or an array of the fields in declaration order
  ObjectOnly,
};

// Reads a record given as an object or (where allowed) as a positional array.
class RecordReader {
 public:
  RecordReader(const Value& v, std::string_view record_name,
               std::span<const std::string_view> fields,
               RecordForms forms = RecordForms::ObjectOrArray);
  // Calls `on_field(index, value)` for every field given, in the order of the text.
  void each(const std::function<void(std::size_t, const Value&)>& on_field);
  // Fails with "missing field `{}`" (for an array: its length error) unless field `i`
  // was given. Call in field order after `each`.
  void require(std::size_t i) const;
  bool has(std::size_t i) const { return seen_[i]; }

 private:
  const Value& v_;
  std::string_view record_;
  std::span<const std::string_view> fields_;
  std::vector<bool> seen_;
};

template <class T, class F>
std::optional<T> read_optional(const Value& v, F&& read) {
  if (v.is_null()) return std::nullopt;
  return read(v);
}

template <class T, class F>
std::vector<T> read_list(const Value& v, F&& read_element) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const Value& e : v.as_array()) out.push_back(read_element(e));
  return out;
}

// Parses `text` (keeping repeated keys and positions) and reads it with `read`; errors
// carry " at line {} column {}".
template <class T, class F>
Result<T, Error> read_text(std::string_view text, F&& read) {
  auto parsed = parse(text, ParseOptions{.keep_duplicates = true, .positions = true});
  if (!parsed) return unexpected(std::move(parsed).error());
  try {
    return read(*parsed);
  } catch (ReadError& e) {
    return unexpected(Error{std::move(e.message), e.pos});
  }
}

// Reads an already parsed value; errors carry no place.
template <class T, class F>
Result<T, Error> read_value(const Value& v, F&& read) {
  try {
    return read(v);
  } catch (ReadError& e) {
    return unexpected(Error{std::move(e.message), e.pos});
  }
}

}  // namespace quilnex::util::json
