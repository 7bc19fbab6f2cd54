#include "logging/outputs.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/logging.h"
#include "util/atomic_file.h"

namespace quilnex::logging::detail {

void Console::open(std::FILE* stream) {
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
    own_.reset(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (own_) {
      fd_ = own_.get();
    } else {
      fd_ = fd;
      poll_first_ = true;  // no description of our own: ask before each write
    }
  } else {
    fd_ = fd;  // a regular file never waits for a reader
  }
}

void Console::write(const std::string& line) {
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

void Console::flush() {
  if (fd_ < 0 && stream_ && std::fflush(stream_) != 0) std::clearerr(stream_);
}

std::size_t Console::put(const char* data, std::size_t size) {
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

void Console::close_own() {
  own_.reset();
  poll_first_ = false;
}

std::FILE* open_log_file(const std::filesystem::path& dir, const std::filesystem::path& path) {
  (void)util::create_private_dirs(dir);

  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kRotateAboveBytes) {
    std::filesystem::path old = path;
    old += ".old";
    std::filesystem::rename(path, old, ec);
  }

  // Opened without blocking and kept only when it is a regular file: a FIFO there would
  // hold up the start until someone read it.
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  ::fcntl(fd.get(), F_SETFL, O_WRONLY | O_APPEND);
  std::FILE* file = fdopen(fd.get(), "a");
  if (file) (void)fd.release();  // the stream closes it from now on
  return file;
}

}  // namespace quilnex::logging::detail
