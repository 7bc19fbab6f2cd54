// Small helpers the tests share for files and the environment.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "util/atomic_file.h"

namespace quilnex::testing {

// A file's whole content, or "<missing>" when it cannot be read.
inline std::string read_all(const std::filesystem::path& p) {
  auto r = util::read_file(p);
  return r.ok() ? *r : std::string("<missing>");
}

// A file's whole content as it stands, "" when it cannot be read: for logs and other files
// a program is still writing, which the bounded reader above may refuse.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a file for a test's set-up; a failure fails the test.
inline void put(const std::filesystem::path& p, std::string_view text) {
  ASSERT_TRUE(util::write_file_atomic(p, text).ok()) << p;
}

// The permission bits of a file or folder (0 when it does not exist).
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A FIFO in place of a data file. A reader or writer that blocks on it (as a plain open
// does while nobody is at the other end) is released after a few seconds by a writer and
// a reader that open and close it, and the test fails: such a fault neither hangs the
// test nor passes it.
class Fifo {
 public:
  explicit Fifo(std::filesystem::path path) : path_(std::move(path)) {
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    EXPECT_TRUE(made_) << "mkfifo " << path_;
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; })) return;
      released_ = true;
      const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      if (reader >= 0) ::close(reader);
    });
  }
  ~Fifo() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    EXPECT_FALSE(released_) << path_ << ": an open blocked on the FIFO and had to be released";
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool made_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool released_ = false;  // under mu_ until the watchdog is joined
  std::thread watchdog_;
};

// A symbolic link at `link` to a device that never ends (/dev/zero).
inline void link_to_dev_zero(const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::create_symlink("/dev/zero", link, ec);
  ASSERT_FALSE(ec) << link << ": " << ec.message();
}

// Sets (a null value: unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace quilnex::testing
