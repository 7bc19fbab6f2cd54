// What a thread with nothing to do blocks on: a count that moves at each notice, and a
// wait for it to move past a value read earlier, so a notice that comes between reading
// the count and waiting is never lost.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quilnex::util {

class Wakeup {
 public:
  std::uint64_t count() const;
  // From any thread; never blocks for longer than the waiter's check of the count.
  void notify();
  // Blocks until the count differs from `seen`.
  void wait(std::uint64_t seen);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
};

}  // namespace quilnex::util
