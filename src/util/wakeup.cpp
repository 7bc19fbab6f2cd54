#include "util/wakeup.h"

namespace quilnex::util {

std::uint64_t Wakeup::count() const {
  std::lock_guard l(mu_);
  return count_;
}

void Wakeup::notify() {
  {
    std::lock_guard l(mu_);
    ++count_;
  }
  cv_.notify_all();
}

void Wakeup::wait(std::uint64_t seen) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return count_ != seen; });
}

}  // namespace quilnex::util
