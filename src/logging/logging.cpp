#include "logging/logging.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/data_dir.h"
#include "util/guarded.h"
#include "util/utf.h"

namespace quilnex::logging {
namespace {

constexpr std::string_view kOwnTarget = "quilnex_lib";

// Records queued beyond this many are dropped (and counted) rather than kept: a caller
// must never wait for the writer, and memory must not grow without bound when the
// outputs stall.
constexpr std::size_t kMaxQueued = 100'000;
// How long flush waits for the writer before giving up (a stalled disk).
constexpr auto kFlushWait = std::chrono::seconds(5);

struct Record {
  std::chrono::system_clock::time_point when;
  Level level;
  std::size_t target_size;
  std::string text;  // target, then message
};

// The console output. A stream with a file descriptor is written so that a reader who
// stops reading never holds the writer up: a pipe or terminal through a non-blocking
// description of its own (the shared one stays as it is for everyone else), a socket
// with MSG_DONTWAIT. A line that does not fit is dropped; one that fitted in part is
// finished before any later line, so lines never mix.
class Console {
 public:
  ~Console() { close_own(); }

  void open(std::FILE* stream) {
    close_own();
    stream_ = stream;
    pending_.clear();
    fd_ = -1;
    socket_ = false;
    if (!stream) return;
    int fd = ::fileno(stream);
    if (fd < 0) return;  // a memory stream: written as a stream
    std::fflush(stream);
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
      fd_ = fd;
      socket_ = true;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      std::string self = "/proc/self/fd/" + std::to_string(fd);
      int own = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (own >= 0) {
        fd_ = own;
        own_ = true;
      } else {
        fd_ = fd;
        poll_first_ = true;  // no description of our own: ask before each write
      }
    } else {
      fd_ = fd;  // a regular file never waits for a reader
    }
  }

  void write(const std::string& line) {
    if (fd_ < 0) {
      if (!stream_) return;
      if (std::fwrite(line.data(), 1, line.size(), stream_) != line.size()) std::clearerr(stream_);
      return;
    }
    if (!pending_.empty()) {
      std::size_t n = put(pending_.data(), pending_.size());
      pending_.erase(0, n);
      if (!pending_.empty()) return;  // still full: this line is dropped
    }
    std::size_t n = put(line.data(), line.size());
    if (n > 0 && n < line.size()) pending_.assign(line, n);
  }

  void flush() {
    if (fd_ < 0 && stream_ && std::fflush(stream_) != 0) std::clearerr(stream_);
  }

 private:
  // Writes what fits without waiting; the number of bytes written.
  std::size_t put(const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      if (poll_first_) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) break;
      }
      ssize_t n = socket_ ? ::send(fd_, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(fd_, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  void close_own() {
    if (own_) ::close(fd_);
    own_ = false;
    poll_first_ = false;
  }

  std::FILE* stream_ = nullptr;
  int fd_ = -1;
  bool own_ = false;
  bool socket_ = false;
  bool poll_first_ = false;
  std::string pending_;
};

struct Logger {
  // Queue side: taken by every caller for the push alone.
  std::mutex mu;
  std::condition_variable wake;     // the writer waits here
  std::condition_variable written;  // flush waits here
  std::vector<Record> queue;
  std::uint64_t queued = 0;         // records accepted so far
  std::uint64_t done = 0;           // records written and flushed so far
  std::size_t dropped = 0;
  bool writer_idle = false;
  std::atomic<const util::Clock*> clock{&util::system_clock()};

  // Output side: the writer's, and init_logging's when it swaps the outputs.
  std::mutex out_mu;
  Console console;
  std::FILE* file = nullptr;

  Logger() {
    console.open(stdout);
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::vector<Record> batch;
    std::string line;
    for (;;) {
      std::size_t lost = 0;
      {
        std::unique_lock lock(mu);
        writer_idle = true;
        wake.wait(lock, [&] { return !queue.empty() || dropped > 0; });
        writer_idle = false;
        batch.swap(queue);
        lost = std::exchange(dropped, 0);
      }
      {
        std::lock_guard out(out_mu);
        for (const Record& r : batch) {
          std::string_view text = r.text;
          line = format_log_line(r.when, r.level, text.substr(0, r.target_size), text.substr(r.target_size));
          line += '\n';
          console.write(line);
          if (file && std::fwrite(line.data(), 1, line.size(), file) != line.size()) std::clearerr(file);
        }
        if (lost > 0) {
          line = format_log_line(clock.load()->now(), Level::Warn, kOwnTarget,
                                 fmt::format("{} log lines were dropped: the log could not keep up", lost));
          line += '\n';
          console.write(line);
          if (file && std::fwrite(line.data(), 1, line.size(), file) != line.size()) std::clearerr(file);
        }
        console.flush();
        if (file && std::fflush(file) != 0) std::clearerr(file);
      }
      {
        std::lock_guard lock(mu);
        done += batch.size() + lost;
      }
      written.notify_all();
      batch.clear();
    }
  }

  void push(Record r) {
    bool notify = false;
    {
      std::lock_guard lock(mu);
      ++queued;
      if (queue.size() >= kMaxQueued) {
        ++dropped;
        return;
      }
      // Only the first record of a batch wakes the writer; the rest find it busy.
      notify = queue.empty() && writer_idle;
      queue.push_back(std::move(r));
    }
    if (notify) wake.notify_one();
  }

  void wait_written() {
    std::unique_lock lock(mu);
    const std::uint64_t target = queued;
    written.wait_for(lock, kFlushWait, [&] { return done >= target; });
  }
};

Logger& logger() {
  static Logger* l = new Logger;  // never destroyed: detached threads may log at exit
  return *l;
}

void flush_for_fatal() { flush(); }

// An uncaught exception ends the process too: the lines before it are written first.
std::terminate_handler previous_terminate = nullptr;
[[noreturn]] void terminate_after_flush() {
  flush();
  if (previous_terminate) previous_terminate();
  std::abort();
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
    // Lines logged before this call go to the outputs they were logged for.
    l.wait_written();
    std::lock_guard out(l.out_mu);
    if (l.file) std::fclose(l.file);
    l.file = file;
    l.console.open(config.console);
    l.clock.store(config.clock ? config.clock : &util::system_clock());
  }
  util::set_fatal_hook(flush_for_fatal);
  static std::once_flag terminate_once;
  std::call_once(terminate_once, [] { previous_terminate = std::set_terminate(terminate_after_flush); });
  info(kOwnTarget, "─── Quilnex started ───");
  info(kOwnTarget, "Log file: {}", file_path.string());
  // The start lines are on both outputs when start-up goes on.
  logger().wait_written();
}

void detail::submit(Level level, std::size_t target_size, std::string&& text) {
  Logger& l = logger();
  l.push(Record{l.clock.load()->now(), level, target_size, std::move(text)});
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  std::string text;
  text.reserve(target.size() + message.size());
  text.append(target);
  text.append(message);
  detail::submit(level, target.size(), std::move(text));
}

void flush() { logger().wait_written(); }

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
