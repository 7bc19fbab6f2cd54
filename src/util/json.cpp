// JSON values: construction, typed access, object members and equality.
#include "util/json.h"

namespace quilnex::util::json {

std::string Error::to_string() const {
  if (!pos.known()) return message;
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

Value::Value(long long i) {
  // Only negative numbers are held as Int: 5 becomes UInt whether built from int or unsigned, and
  // operator==, which compares types, finds the two equal.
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
  // Searched from the back, so where repeated keys were kept, {"a":1,"a":2} gives 2.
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
  // The reference points into the object's vector: a later set() that appends may invalidate it.
  return o.back().value;
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.type() == Type::Float || b.type() == Type::Float) {
      // A Float equals only another Float, so 1.0 and 1 differ.
      return a.type() == b.type() && a.as_double() == b.as_double();
    }
    return a.type() == b.type() && a.v_ == b.v_;
  }
  // Objects compare member by member in order, so the same members arranged differently are
  // unequal; positions do not count.
  return a.v_ == b.v_;
}

}  // namespace quilnex::util::json
