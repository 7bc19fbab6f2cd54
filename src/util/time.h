// Times written as text.
#pragma once

#include <chrono>
#include <string>

#include "util/clock.h"

namespace quilnex::util {

// RFC 3339 in UTC: YYYY-MM-DDTHH:MM:SS, a fraction only when the sub-second part is not
// zero (3 digits for whole milliseconds, 6 for whole microseconds, else 9), then "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string rfc3339_utc_now(const Clock& clock = system_clock());

}  // namespace quilnex::util
