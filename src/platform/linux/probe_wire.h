// The messages between the program and its probe process (atspi_process.cpp): a frame is
// a 4-byte length and that many bytes; a request is its sequence number, its operation
// and its arguments, an answer its request's sequence number and the result. Integers
// have a fixed size in the machine's byte order (both ends run on one machine); texts are
// a length and bytes.
//
// The probe process reads other programs' accessibility trees, so everything it sends is
// read as untrusted: a read past the end, or a count of items that the bytes left cannot
// hold, marks the message broken and allocates nothing.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace quilnex::platform::probe_wire {

// No message of the protocol comes near this; a longer one means a broken stream.
inline constexpr std::uint32_t kMaxFrame = 1u << 20;
// What the probe process sends of one text, and how many items of one list.
inline constexpr std::size_t kMaxText = 64u << 10;
inline constexpr std::size_t kMaxItems = 4096;

enum class Op : std::uint8_t {
  Init = 1,
  Focused,
  ControlType,
  IsPassword,
  Name,
  HasValue,
  Value,
  HasText,
  CharacterCount,
  Text,
  Selections,
  TopLevelWindow,
  EditDescendants,
};

class Writer {
 public:
  Writer& u8(std::uint8_t v) { return raw(&v, 1); }
  Writer& u32(std::uint32_t v) { return raw(&v, 4); }
  Writer& i64(std::int64_t v) { return raw(&v, 8); }
  Writer& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    return raw(s.data(), s.size());
  }
  Writer& append(const Writer& other) { return raw(other.buf_.data(), other.buf_.size()); }
  template <class T, class F>
  Writer& opt(const std::optional<T>& v, F put) {
    u8(v ? 1 : 0);
    if (v) put(*this, *v);
    return *this;
  }
  const std::string& body() const { return buf_; }
  // The message with its length in front.
  std::string frame() const {
    std::string out(4, '\0');
    const auto n = static_cast<std::uint32_t>(buf_.size());
    std::memcpy(out.data(), &n, 4);
    return out + buf_;
  }

 private:
  Writer& raw(const void* p, std::size_t n) {
    buf_.append(static_cast<const char*>(p), n);
    return *this;
  }
  std::string buf_;
};

// Reads a message; a read past its end answers zeros and marks the message as broken.
class Reader {
 public:
  explicit Reader(std::string data) : data_(std::move(data)) {}
  std::uint8_t u8() { return fixed<std::uint8_t>(); }
  std::uint32_t u32() { return fixed<std::uint32_t>(); }
  std::int64_t i64() { return fixed<std::int64_t>(); }
  std::string str() {
    const std::uint32_t n = u32();
    if (n > left()) return broke(), std::string();
    std::string out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  // A count of items of `item_bytes` each that follow; 0 (and the message broken) when the
  // bytes left cannot hold that many.
  std::uint32_t count(std::size_t item_bytes) {
    const std::uint32_t n = u32();
    if (item_bytes != 0 && n > left() / item_bytes) return broke(), 0;
    return n;
  }
  bool broken() const { return broken_; }
  // Every byte read and none read past the end.
  bool whole() const { return !broken_ && pos_ == data_.size(); }

 private:
  std::size_t left() const { return data_.size() - pos_; }
  void broke() {
    broken_ = true;
    pos_ = data_.size();
  }
  template <class T>
  T fixed() {
    T v{};
    if (sizeof(T) > left()) return broke(), v;
    std::memcpy(&v, data_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  std::string data_;
  std::size_t pos_ = 0;
  bool broken_ = false;
};

}  // namespace quilnex::platform::probe_wire
