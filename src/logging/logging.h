// The program's log: one line per record on standard output and in quilnex.log.
//
// Every module logs with its own target (its module path, such as
// "quilnex_lib::settings"). Records of the program's own targets pass from Debug up,
// others from Info up.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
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
// the lines and writes them in the order of the calls, so a caller (the keyboard hook
// above all) never waits for a console or a disk.
void init_logging();
void init_logging(const LogConfig& config);

void write(Level level, std::string_view target, std::string_view message);
// Waits (a few seconds at most) until every record queued so far has been written and
// the outputs flushed. Quitting and fatal exits call it.
void flush();

namespace detail {
// Queues one record whose text is the target followed by the message.
void submit(Level level, std::size_t target_size, std::string&& text);
}  // namespace detail

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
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
