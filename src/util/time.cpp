/*
 * Splits a time point into a day, a second of that day and a sub-second rest, then prints the rest
 * in the shortest of three widths that loses nothing.
 */
#include "util/time.h"

#include <cstdio>

namespace quilnex::util {

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor (not a cast, which truncates toward zero) keeps times before 1970 on the right
  // day and second, with a sub-second part in [0, 1 s).
  const auto day = floor<days>(t);
  const auto second = floor<seconds>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{second - day};
  // Half a second before 1970 has second -1 and day -1, so this is 500'000'000 and the text reads
  // 1969-12-31T23:59:59.500+00:00.
  const auto nanos = duration_cast<nanoseconds>(t - second).count();

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                        static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    // The coarser unit is tried first, since whole milliseconds are whole microseconds too:
    // 120'000'000 gives ".120", 45'000 gives ".000045" and 1'500 gives ".000001500".
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1'000));
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_utc_now(const Clock& clock) { return rfc3339_utc(clock.now()); }

}  // namespace quilnex::util
