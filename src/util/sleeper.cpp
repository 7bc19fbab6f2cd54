/*
 * Passes the default waits on to the Wakeup itself and gives the process one shared sleeper.
 */
#include "util/sleeper.h"

#include <thread>

#include "util/wakeup.h"

namespace quilnex::util {

void Sleeper::wait(Wakeup& w, std::uint64_t seen) { w.wait(seen); }
bool Sleeper::wait_for(Wakeup& w, std::uint64_t seen, std::chrono::nanoseconds d) { return w.wait_for(seen, d); }

namespace {
class RealSleeper : public Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

Sleeper& real_sleeper() {
  // Built once, on the first call, even when several threads make it together.
  static RealSleeper s;
  return s;
}

}  // namespace quilnex::util
