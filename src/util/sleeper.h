// Waiting that tests can replace.
#pragma once

#include <chrono>
#include <cstdint>

namespace quilnex::util {

class Wakeup;

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
  // Blocks until `w`'s count differs from `seen` (read before the caller last looked).
  virtual void wait(Wakeup& w, std::uint64_t seen);
  // The same for at most `d`; false when `d` passed with the count at `seen`.
  virtual bool wait_for(Wakeup& w, std::uint64_t seen, std::chrono::nanoseconds d);
};

// Sleeps for real.
Sleeper& real_sleeper();

}  // namespace quilnex::util
