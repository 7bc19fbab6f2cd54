// Waiting that tests can replace.
#pragma once

#include <chrono>

namespace quilnex::util {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// Sleeps for real.
Sleeper& real_sleeper();

}  // namespace quilnex::util
