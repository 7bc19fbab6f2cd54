// The owner of one file descriptor: it closes the descriptor when it goes or is given
// another, so an early return or an exception leaks none and none is closed twice.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quilnex::util {

// Move-only: the descriptor has one owner. -1 holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes over `adopted` (a descriptor that is now ours to close); -1 for none.
  explicit UniqueFd(int adopted) noexcept : fd_(adopted) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Hands the descriptor over to the caller, who closes it from then on.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes what is held and takes over `adopted`.
  void reset(int adopted = -1) noexcept {
    const int old = std::exchange(fd_, adopted);
    if (old >= 0) ::close(old);
  }
  // Closes now and says how that went: 0, or close's errno (a write's deferred error).
  // The descriptor is gone either way: on Linux a failed close is never retried.
  int close() noexcept {
    const int old = release();
    if (old < 0) return 0;
    return ::close(old) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// The two ends of a pipe.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Opens a pipe into `p` with pipe2's `flags`; false (errno says why) when none was made.
inline bool open_pipe(Pipe& p, int flags = O_CLOEXEC) {
  int ends[2];
  if (::pipe2(ends, flags) != 0) return false;
  p.read.reset(ends[0]);
  p.write.reset(ends[1]);
  return true;
}

}  // namespace quilnex::util
