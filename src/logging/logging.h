// The program's log: one line per record on standard output and in quilnex.log.
//
// Every module logs with its own target (its module path, such as
// "quilnex_lib::settings"). Records of the program's own targets pass from Debug up,
// others from Info up.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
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
  std::FILE* console = stdout;
};

// Start-up: creates the log folder, moves an oversized log aside, opens the file and
// installs the logger, then logs the start lines. Never fails; without a usable file the
// log goes to the console alone.
void init_logging();
void init_logging(const LogConfig& config);

void write(Level level, std::string_view target, std::string_view message);
void flush();

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::vformat(f, fmt::make_format_args(args...)));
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
