#include "util/clock.h"

#include <stdexcept>

namespace quilnex::util {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
};

// Where a FakeClock's steady time begins. Not the zero point, so that code which keeps
// a default-constructed time_point as "never" still tells it apart from "now".
constexpr std::chrono::steady_clock::time_point kFakeSteadyStart{std::chrono::hours(24)};

}  // namespace

const Clock& system_clock() {
  // Never destroyed, so code running during static destruction can still read the time.
  static const RealClock* const clock = new RealClock();
  return *clock;
}

FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : now_(start), steady_(kFakeSteadyStart) {}

std::chrono::system_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::steady_now() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::set(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  // A steady clock never runs backwards; a wall clock jump back is what set() is for.
  if (d < std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("FakeClock::advance: negative duration");
  }
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace quilnex::util
