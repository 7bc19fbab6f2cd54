#include "logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gio/gio.h>

#include <mutex>

#include "platform/data_dir.h"
#include "util/utf.h"

namespace quilnex::logging {
namespace {

constexpr std::string_view kOwnTarget = "quilnex_lib";

struct Logger {
  std::mutex mu;
  std::FILE* console = stdout;
  std::FILE* file = nullptr;
  const util::Clock* clock = &util::system_clock();
};

Logger& logger() {
  static Logger* l = new Logger;  // never destroyed: detached threads may log at exit
  return *l;
}

// A failed write (a console whose reader has gone, a full disk) loses this line on that
// output only; the error state is cleared so that the next line is tried afresh.
void put_line(std::FILE* out, const std::string& line) {
  if (!out) return;
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
    std::clearerr(out);
  }
}

}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::filesystem::path log_dir() {
  if (auto dir = platform::data_dir()->location()) return *dir / "logs";
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return cwd / "quilnex" / "logs";
}

std::filesystem::path log_file_path() { return log_dir() / "quilnex.log"; }

bool enabled(Level level, std::string_view target) {
  if (level == Level::Trace) return false;
  bool own = target == kOwnTarget ||
             (target.size() > kOwnTarget.size() + 2 && target.starts_with(kOwnTarget) &&
              target.substr(kOwnTarget.size(), 2) == "::");
  return own ? level <= Level::Debug : level <= Level::Info;
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char ch = text[i];
    // U+0080..U+009F (C2 80..C2 9F), NEL among them, are control characters too.
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string format_log_line(std::chrono::system_clock::time_point when, Level level,
                            std::string_view target, std::string_view message) {
  using namespace std::chrono;
  auto secs = floor<seconds>(when);
  auto ms = duration_cast<milliseconds>(when - secs).count();
  time_t t = system_clock::to_time_t(secs);
  tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("[{}.{:03d} {} {}] {}", stamp, static_cast<int>(ms), level_name(level), target,
                     escape_control(message));
}

void init_logging() { init_logging(LogConfig{log_dir()}); }

void init_logging(const LogConfig& config) {
  std::filesystem::path file_path = config.dir / "quilnex.log";
  std::FILE* file = nullptr;
  if (!config.dir.empty()) {
    (void)platform::create_private_dirs(config.dir);

    std::error_code ec;
    auto size = std::filesystem::file_size(file_path, ec);
    if (!ec && size > kRotateAboveBytes) {
      std::filesystem::path old = file_path;
      old += ".old";
      std::filesystem::rename(file_path, old, ec);
    }

    // Opened without blocking and kept only when it is a regular file: a FIFO there would
    // hold up the start until someone read it.
    int fd = ::open(file_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      fd = -1;
    }
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
      file = fdopen(fd, "a");
      if (!file) ::close(fd);
    }
  }

  {
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    if (l.file) std::fclose(l.file);
    l.file = file;
    l.console = config.console;
    l.clock = config.clock ? config.clock : &util::system_clock();
  }
  info(kOwnTarget, "─── Quilnex started ───");
  info(kOwnTarget, "Log file: {}", file_path.string());
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  std::string line = format_log_line(l.clock->now(), level, target, message);
  line += '\n';
  put_line(l.console, line);
  put_line(l.file, line);
}

void flush() {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  if (l.console) std::fflush(l.console);
  if (l.file) std::fflush(l.file);
}

std::string get_log_path() { return util::to_valid_utf8(log_file_path().string()); }

util::Result<void, std::string> open_log_dir() {
  std::string dir = log_dir().string();
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(dir.c_str(), nullptr, &err);
  if (!uri) {
    std::string msg = err ? err->message : "invalid folder name";
    if (err) g_error_free(err);
    return util::unexpected(std::move(msg));
  }
  gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &err);
  g_free(uri);
  if (!launched) {
    std::string msg = err ? err->message : "could not open the log folder";
    if (err) g_error_free(err);
    return util::unexpected(std::move(msg));
  }
  return {};
}

}  // namespace quilnex::logging
