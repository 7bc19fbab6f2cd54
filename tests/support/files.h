// Small helpers the tests share for files and the environment.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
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
