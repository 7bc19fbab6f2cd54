/*
 * Turns parsed values into plain C++ values, or throws `ReadError` with a message and the place of
 * the value at fault. The scalar readers and `read_enum` check the type first and convert after,
 * and their failures go through `fail`. Records go through `RecordReader`: the constructor checks
 * the form, `each` hands over the fields given and marks them in `seen_`, and `require` then reads
 * those marks to report what is missing. So `each` must run before `require`.
 */
#include "util/json_read.h"

#include <cmath>
#include <limits>

namespace quilnex::util::json {

void fail(const Value& at, std::string message) { throw ReadError{std::move(message), at.pos}; }

std::string describe(const Value& v) {
  switch (v.type()) {
    case Type::Null: return "null";
    case Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Int: return "integer `" + std::to_string(v.as_int()) + "`";
    case Type::UInt: return "integer `" + std::to_string(v.as_uint()) + "`";
    case Type::Float: return "floating point `" + format_double(v.as_double()) + "`";
    case Type::String: {
      std::string s = "string ";
      append_string(s, v.as_string());
      return s;
    }
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

void invalid_type(const Value& v, std::string_view expected) {
  fail(v, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

bool read_bool(const Value& v) {
  if (!v.is_bool()) invalid_type(v, "a boolean");
  return v.as_bool();
}

std::string read_string(const Value& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.as_string();
}

namespace {

// Tells a whole number outside the range, an invalid value, from anything else, an invalid type.
// For a u32, 4294967296 is an invalid value and `1.0` an invalid type.
std::uint64_t read_unsigned(const Value& v, std::uint64_t max, std::string_view type) {
  if (v.type() == Type::UInt) {
    if (v.as_uint() > max) fail(v, "invalid value: " + describe(v) + ", expected " + std::string(type));
    return v.as_uint();
  }
  // The parser uses the signed type just for negative numbers, so an `Int` that comes from it can
  // never fit.
  if (v.type() == Type::Int) fail(v, "invalid value: " + describe(v) + ", expected " + std::string(type));
  invalid_type(v, type);
}

}  // namespace

std::uint32_t read_u32(const Value& v) {
  return static_cast<std::uint32_t>(read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::uint64_t read_u64(const Value& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

std::int64_t read_i64(const Value& v) {
  if (v.type() == Type::Int) return v.as_int();
  if (v.type() == Type::UInt) {
    // Compared while still unsigned: 9223372036854775807 passes, and one more would not survive
    // the cast.
    if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(v, "invalid value: " + describe(v) + ", expected i64");
    }
    return static_cast<std::int64_t>(v.as_uint());
  }
  invalid_type(v, "i64");
}

double read_f64(const Value& v) {
  if (!v.is_number()) invalid_type(v, "f64");
  return v.as_double();
}

namespace {

std::string expected_names(const EnumNames& e) {
  std::vector<std::string_view> all;
  for (std::size_t i = 0; i < e.names.size(); ++i) {
    for (const auto& [alias, target] : e.aliases) {
      if (target == i) all.push_back(alias);
    }
    all.push_back(e.names[i]);
  }
  if (all.empty()) return "no variants";
  auto tick = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (all.size() == 1) return tick(all[0]);
  if (all.size() == 2) return tick(all[0]) + " or " + tick(all[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i) out += ", ";
    out += tick(all[i]);
  }
  return out;
}

// Names are tried before aliases, so an alias spelled like a name has no effect.
std::size_t enum_index(const Value& at, std::string_view name, const EnumNames& e) {
  for (std::size_t i = 0; i < e.names.size(); ++i) {
    if (e.names[i] == name) return i;
  }
  for (const auto& [alias, target] : e.aliases) {
    if (alias == name) return target;
  }
  fail(at, "unknown variant `" + std::string(name) + "`, expected " + expected_names(e));
}

}  // namespace

std::size_t read_enum(const Value& v, const EnumNames& e) {
  if (v.is_string()) return enum_index(v, v.as_string(), e);
  if (v.is_object()) {
    const Object& o = v.as_object();
    if (o.size() != 1) invalid_type(v, "enum " + std::string(e.type_name));
    // The name is checked before its value, as it comes first in the text.
    Value key(o[0].key);
    // The temporary value borrows the key's place, so an unknown name is reported there and not at
    // the member's value.
    key.pos = o[0].key_pos;
    std::size_t index = enum_index(key, o[0].key, e);
    if (!o[0].value.is_null()) invalid_type(o[0].value, "unit variant");
    return index;
  }
  invalid_type(v, "enum " + std::string(e.type_name));
}

// Keeps a reference to `v` and views of the names, so these must outlive the reader.
RecordReader::RecordReader(const Value& v, std::string_view record_name,
                           std::span<const std::string_view> fields, RecordForms forms)
    : v_(v), record_(record_name), fields_(fields), seen_(fields.size(), false) {
  const bool array_allowed = forms == RecordForms::ObjectOrArray;
  if (!v.is_object() && !(array_allowed && v.is_array())) {
    invalid_type(v, "struct " + std::string(record_name));
  }
}

void RecordReader::each(const std::function<void(std::size_t, const Value&)>& on_field) {
  if (v_.is_array()) {
    const Array& a = v_.as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Extra elements fail only when reached, after the earlier ones were handed over. A short
      // array passes here and is left to `require`.
      if (i >= fields_.size()) {
        fail(v_, "invalid length " + std::to_string(a.size()) + ", expected struct " +
                     std::string(record_) + " with " + std::to_string(fields_.size()) +
                     " elements");
      }
      seen_[i] = true;
      on_field(i, a[i]);
    }
    return;
  }
  for (const Member& m : v_.as_object()) {
    std::size_t i = 0;
    while (i < fields_.size() && fields_[i] != m.key) ++i;
    // Unknown keys leave before the duplicate check, so they may repeat.
    if (i == fields_.size()) continue;
    // Repeats show up only if parsing kept them, as `read_text` asks. The marks are not reset, so
    // a second `each` over an object with a known field would also fail here.
    if (seen_[i]) {
      Value at;
      at.pos = m.key_pos;
      fail(at, "duplicate field `" + m.key + "`");
    }
    seen_[i] = true;
    on_field(i, m.value);
  }
}

// With three fields and an array of two, `require(2)` fails with length 2.
void RecordReader::require(std::size_t i) const {
  if (seen_[i]) return;
  if (v_.is_array()) {
    fail(v_, "invalid length " + std::to_string(v_.as_array().size()) + ", expected struct " +
                 std::string(record_) + " with " + std::to_string(fields_.size()) + " elements");
  }
  fail(v_, "missing field `" + std::string(fields_[i]) + "`");
}

}  // namespace quilnex::util::json
