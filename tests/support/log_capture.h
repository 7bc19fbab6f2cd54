// Sends the program's log to memory (and no file) for the life of the object.
#pragma once

#include <cstdio>
#include <string>

#include "util/clock.h"

namespace quilnex::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Everything written to the console output so far.
  std::string text();
  util::FakeClock& clock() { return clock_; }

 private:
  util::FakeClock clock_;
  std::FILE* stream_ = nullptr;
  char* buf_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quilnex::testing
