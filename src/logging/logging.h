// The program's log: one line per record on standard output and in quilnex.log.
//
// Every module logs with its own target (its module path, such as
// "quilnex_lib::settings"), one of the constants of logging/targets.h. Records of the
// program's own targets pass from Debug up, others from Info up.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <fmt/core.h>

#include "logging/targets.h"
#include "util/clock.h"
#include "util/result.h"

// An error is logged as its words (util::Error::text()).
template <>
struct fmt::formatter<quilnex::util::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const quilnex::util::Error& e, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.text());
  }
};

namespace quilnex::logging {

enum class Level { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level l);

// Size above which the log file is moved aside at start-up.
inline constexpr std::uintmax_t kRotateAboveBytes = 5'242'880;

// Whether a record of `target` at `level` is written.
bool enabled(Level level, std::string_view target);

// "[" local time "%Y-%m-%d %H:%M:%S.mmm" " " level " " target "] " message, without the
// line feed. Control characters in the message are written escaped (\n, \r, \t, \u{..})
// so that a record is always one line.
std::string format_log_line(std::chrono::system_clock::time_point when, Level level,
                            std::string_view target, std::string_view message);

// Escapes control characters the way log lines show them.
std::string escape_control(std::string_view text);

struct LogConfig {
  // The log folder; empty for no log file.
  std::filesystem::path dir;
  const util::Clock* clock = &util::system_clock();
  // A stream with a file descriptor (standard output, a pipe) is written without ever
  // blocking: a line that does not fit because nobody reads it is dropped. A stream
  // without one (a memory stream) is written as it is.
  std::FILE* console = stdout;
};

// Start-up: creates the log folder, moves an oversized log aside, opens the file and
// installs the logger, then logs the start lines. Never fails; without a usable file the
// log goes to the console alone.
//
// A record is stamped with the time of the call and queued; one writer thread formats
// the lines and writes them in the order of the calls, so a caller never waits for a
// console or a disk.
void init_logging(const LogConfig& config);

void write(Level level, std::string_view target, std::string_view message);
// Waits (a few seconds at most) until every record queued so far has been written and
// the outputs flushed. Quitting and fatal exits call it.
void flush();

// Marks the calling thread as one that must never wait for another (the keyboard hook):
// from now on its records go into a preallocated ring of fixed-size records that takes
// no lock and allocates nothing. A message longer than a record holds is cut (marked
// with "…"); a record that finds the ring full is dropped and counted, never waited for.
void set_time_critical_thread();

// Log records dropped since the start because the writer could not keep up.
std::uint64_t dropped_lines();
// Whether the writer has nothing left to write and sleeps (for benchmarks that time a
// caller against an idle writer).
bool writer_asleep();

namespace detail {
// The longest message a time-critical thread's record holds, in bytes.
inline constexpr std::size_t kFixedMessageBytes = 192;
inline thread_local bool time_critical_thread = false;
// Queues one record whose text is the target followed by the message.
void submit(Level level, std::size_t target_size, std::string&& text);
// A time-critical thread's record: `message` holds the first bytes of a message of
// `full_size` bytes.
void submit_fixed(Level level, std::string_view target, std::string_view message, std::size_t full_size);
// Holds the lock of the other threads' queue while it lives (tests show with it that a
// time-critical thread never takes that lock).
std::unique_lock<std::mutex> hold_queue_lock();

// A time-critical thread formats nothing: a record whose arguments are numbers and text
// keeps them (the text copied) with its format, and the writer formats it.
template <class T>
concept KeptAsNumber = std::is_arithmetic_v<T>;
template <class T>
concept KeptAsText = !KeptAsNumber<T> && std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept Kept = KeptAsNumber<T> || KeptAsText<T>;

// Appends the message of `format` with the arguments kept in `kept` to `out`.
using KeptFormatter = void (*)(std::string_view format, const char* kept, std::string& out);

template <class T>
bool keep(char*& at, const char* end, const T& value) {
  if constexpr (KeptAsNumber<T>) {
    if (static_cast<std::size_t>(end - at) < sizeof value) return false;
    std::memcpy(at, &value, sizeof value);
    at += sizeof value;
  } else {
    const std::string_view text(value);
    if (text.size() > 255 || static_cast<std::size_t>(end - at) < 1 + text.size()) return false;
    *at++ = static_cast<char>(text.size());
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  }
  return true;
}
template <class T>
auto kept_value(const char*& at) {
  if constexpr (KeptAsNumber<T>) {
    T value;
    std::memcpy(&value, at, sizeof value);
    at += sizeof value;
    return value;
  } else {
    const auto size = static_cast<unsigned char>(*at++);
    const std::string_view text(at, size);
    at += size;
    return text;
  }
}
template <class... T>
void format_kept(std::string_view format, const char* kept, std::string& out) {
  // A braced list is evaluated in order.
  std::tuple<decltype(kept_value<T>(kept))...> values{kept_value<T>(kept)...};
  std::apply([&](auto&... v) { fmt::vformat_to(std::back_inserter(out), format, fmt::make_format_args(v...)); },
             values);
}
void submit_kept(Level level, std::string_view target, std::string_view format, KeptFormatter formatter,
                 const char* kept, std::size_t size);
}  // namespace detail

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  if (detail::time_critical_thread) {
    if constexpr ((detail::Kept<std::remove_cvref_t<A>> && ...)) {
      char kept[detail::kFixedMessageBytes];
      char* at = kept;
      if ((detail::keep(at, kept + sizeof kept, args) && ...)) {
        const fmt::string_view format = f;
        detail::submit_kept(level, target, std::string_view(format.data(), format.size()),
                            &detail::format_kept<std::remove_cvref_t<A>...>, kept,
                            static_cast<std::size_t>(at - kept));
        return;
      }
    }
    // Too long to keep, or of a type not kept: formatted here, cut to a record.
    char message[detail::kFixedMessageBytes];
    auto r = fmt::vformat_to_n(message, sizeof message, f, fmt::make_format_args(args...));
    detail::submit_fixed(level, target, std::string_view(message, std::min(r.size, sizeof message)), r.size);
    return;
  }
  std::string text;
  text.reserve(target.size() + 64);
  text.append(target);
  fmt::vformat_to(std::back_inserter(text), f, fmt::make_format_args(args...));
  detail::submit(level, target.size(), std::move(text));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Debug, target, f, std::forward<A>(args)...);
}

}  // namespace quilnex::logging
