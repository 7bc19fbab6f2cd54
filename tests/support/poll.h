// Bounded waits for what another thread or process does in its own time: one "poll until"
// and the one time scale every bound of the suite follows.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

namespace quilnex::testing {

// How much longer than written every bound of a wait may last: QUILNEX_TEST_TIME_SCALE, a
// number from 1 to 100 (1 when unset or not such a number), for a machine much slower or
// busier than the one the bounds were written on. A bound is a limit, never a pause: a wait
// that is met ends at once, so a larger scale only costs time when a test fails.
inline double time_scale() {
  static const double scale = [] {
    const char* text = std::getenv("QUILNEX_TEST_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    return *end == '\0' && v >= 1.0 && v <= 100.0 ? v : 1.0;
  }();
  return scale;
}

// `limit` on the suite's time scale.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(static_cast<double>(ms.count()) * time_scale()));
}

// Checks `done` every `every` until it holds, for at most `limit` on the suite's time
// scale; whether it held.
template <class F>
bool poll_until(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace quilnex::testing
