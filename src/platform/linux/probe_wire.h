// The protocol between the program and its probe process, shared by both ends (the
// program's side in probe_client.cpp, the probe's in probe_server.cpp). A frame is a
// 4-byte length and that many bytes, written to a pipe; a request is its sequence number,
// its operation and its arguments, an answer its request's sequence number and the
// result. Integers have a fixed size in the machine's byte order (both ends run on one
// machine); texts are a length and bytes; a time is steady_clock's nanoseconds (one clock
// for every process of the machine).
//
// The probe process reads other programs' accessibility trees, so everything it sends is
// read as untrusted: a read past the end, or a count of items that the bytes left cannot
// hold, marks the message broken and allocates nothing; a frame longer than any message
// breaks the stream.
#pragma once

#include <chrono>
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
  // GCC 12, inlining this into a reader built from a short moved-in string, takes the
  // string's inline buffer past its length for uninitialised; the size check above the
  // copy keeps every byte read inside the string.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  template <class T>
  T fixed() {
    T v{};
    if (sizeof(T) > left()) return broke(), v;
    std::memcpy(&v, data_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  std::string data_;
  std::size_t pos_ = 0;
  bool broken_ = false;
};

using Clock = std::chrono::steady_clock;

std::int64_t to_wire(Clock::time_point t);
Clock::time_point from_wire(std::int64_t ns);
void put_i32(Writer& w, std::int32_t v);
void put_i64(Writer& w, std::int64_t v);
// A text as sent: at most kMaxText bytes, cut before a character that would not fit.
void put_str(Writer& w, const std::string& s);

// Writes all of `data`; false when the other end is gone. A write to a pipe whose reader
// has exited raises SIGPIPE for the writing thread: it is blocked around the write and a
// pending one taken back, so the program's own handling of SIGPIPE never sees it.
bool write_all(int fd, std::string_view data);

// The next frame's message, waiting as long as it takes; nothing at the end of the stream
// or for a frame longer than kMaxFrame. For the probe's side, which has nothing else to do.
std::optional<std::string> read_frame(int fd);

// The frames read from a descriptor with a deadline, for the program's side: the bytes of
// a frame not yet whole are kept for the next call.
class FrameReader {
 public:
  enum class Status : std::uint8_t {
    Message,  // `message` holds the next one
    Late,     // the deadline passed first
    Ended,    // the stream ended
    TooLong,  // the next frame announced `length` bytes, more than kMaxFrame
  };
  struct Next {
    Status status;
    std::string message;
    std::uint32_t length = 0;
  };

  // No more than the rest of the frame being read (or its length) is taken from `fd`: a
  // flood stays in the pipe and is never held here beyond one message's bound.
  Next next(int fd, Clock::time_point deadline);
  // Drops a frame begun (a new stream).
  void clear() { buf_.clear(); }

 private:
  std::string buf_;
};

}  // namespace quilnex::platform::probe_wire
