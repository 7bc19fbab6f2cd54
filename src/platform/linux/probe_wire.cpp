/*
 * Moves messages over the pipes between the program and the probe process, each a 4-byte length in
 * the machine's byte order and then that many bytes. The server takes requests with read_frame,
 * which waits without limit; the client takes answers with FrameReader, which gives up at a
 * deadline but keeps the bytes already read for its next call. Both refuse a length above
 * kMaxFrame before making room for the body.
 */
#include "platform/linux/probe_wire.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quilnex::platform::probe_wire {

namespace {

// Reads exactly `n` bytes, waiting as long as it takes; false at the end of the stream.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

// A plain count can cross between the processes because steady_clock on Linux is the system-wide
// monotonic clock, with one starting point for both.
std::int64_t to_wire(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Clock::time_point from_wire(std::int64_t ns) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

void put_i32(Writer& w, std::int32_t v) { w.u32(static_cast<std::uint32_t>(v)); }
void put_i64(Writer& w, std::int64_t v) { w.i64(v); }

void put_str(Writer& w, const std::string& s) {
  std::size_t n = std::min(s.size(), kMaxText);
  // Keeps the cut off the middle of a UTF-8 character. If s[n] is the second byte of C3 A9, it
  // masks to 0x80 and n steps back to C3, which masks to 0xC0 and stops: both bytes are left out.
  if (n < s.size()) {
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  }
  w.str(std::string_view(s).substr(0, n));
}

bool write_all(int fd, std::string_view data) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // Writing to a pipe whose reader is gone raises SIGPIPE, which by default kills the process.
  // Blocked, it stays pending while write reports EPIPE, and it must be taken off below before the
  // old mask returns.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  bool ok = true;
  bool broke = false;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      broke = errno == EPIPE;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (broke) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

std::optional<std::string> read_frame(int fd) {
  std::uint32_t n = 0;
  if (!read_exact(fd, reinterpret_cast<char*>(&n), 4) || n > kMaxFrame) return std::nullopt;
  std::string body(n, '\0');
  if (!read_exact(fd, body.data(), n)) return std::nullopt;
  return body;
}

FrameReader::Next FrameReader::next(int fd, Clock::time_point deadline) {
  while (true) {
    if (buf_.size() >= 4) {
      std::uint32_t n = 0;
      std::memcpy(&n, buf_.data(), 4);
      if (n > kMaxFrame) return {Status::TooLong, {}, n};
      if (buf_.size() >= 4 + n) {
        Next out{Status::Message, buf_.substr(4, n), n};
        buf_.erase(0, 4 + n);
        return out;
      }
    }
    // Rounded up, so 0.3 ms left waits 1 ms instead of spinning on zero waits. A past deadline
    // still polls once, picking up bytes already there.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 60000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (left <= 0) return {Status::Late, {}};
      continue;
    }
    std::size_t want = 65536;
    if (buf_.size() >= 4) {
      std::uint32_t n = 0;
      std::memcpy(&n, buf_.data(), 4);
      // Reads no further than this frame's end: with a length of 10 and 12 bytes buffered, it asks
      // for 2.
      want = std::min<std::size_t>(want, 4 + n - buf_.size());
    }
    char chunk[65536];
    const ssize_t got = ::read(fd, chunk, want);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return {Status::Ended, {}};
    buf_.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace quilnex::platform::probe_wire
