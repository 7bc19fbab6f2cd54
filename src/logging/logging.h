// The program's log: one line per record on standard output and in quilnex.log.
//
// Every module logs with its own target (its module path, such as
// "quilnex_lib::settings"). Records of the program's own targets pass from Debug up,
// others from Info up.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "util/clock.h"
#include "util/result.h"

namespace quilnex::logging {

enum class Level { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level l);

// Size above which the log file is moved aside at start-up.
inline constexpr std::uintmax_t kRotateAboveBytes = 5'242'880;

// The log folder: <data folder>/logs, or quilnex/logs below the current directory when
// there is no data folder. Not created here.
std::filesystem::path log_dir();
std::filesystem::path log_file_path();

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
void init_logging();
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
}  // namespace detail

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  if (detail::time_critical_thread) {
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

// Page commands: the full path of quilnex.log (invalid Unicode as U+FFFD), and opening
// the log folder in the desktop's file manager (the launcher's error text on failure).
std::string get_log_path();
util::Result<void, std::string> open_log_dir();

}  // namespace quilnex::logging
