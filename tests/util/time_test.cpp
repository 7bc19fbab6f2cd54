/*
 * Checks that wall-clock instants come out as RFC 3339 text in UTC, and that the fake clock moves
 * only when told. The helper `at` builds each instant from whole seconds and nanoseconds, so the
 * expected values are exact. The fake clock gives a wall reading and a steady reading: `advance`
 * moves both by the same amount, while `set` changes the wall reading alone.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "util/clock.h"

namespace quilnex::util {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Seconds since 1970 (from `date -u -d ... +%s`) plus nanoseconds, possibly negative.
system_clock::time_point at(long long secs, long long nanos = 0) {
  // The sum is made in nanoseconds. The explicit cast is needed where system_clock ticks more
  // coarsely than that, and it would then drop the sub-tick part that some cases below rely on.
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

constexpr long long k20250301_081530 = 1740816930;

TEST(Rfc3339, FormatsUtcWithTheShortestExactFraction) {
  struct Case {
    system_clock::time_point t;
    const char* expected;
  };
  // The fraction has zero, three, six or nine digits, the fewest that lose nothing: 250 ms gives
  // .250 and not .25, while 123,456,700 ns needs all nine because six would drop the last 700 ns.
  const Case cases[] = {
      {at(0), "1970-01-01T00:00:00+00:00"},
      {at(k20250301_081530), "2025-03-01T08:15:30+00:00"},
      {at(k20250301_081530, 250'000'000), "2025-03-01T08:15:30.250+00:00"},
      {at(k20250301_081530, 1'000'000), "2025-03-01T08:15:30.001+00:00"},
      {at(k20250301_081530, 123'456'000), "2025-03-01T08:15:30.123456+00:00"},
      {at(k20250301_081530, 1'000), "2025-03-01T08:15:30.000001+00:00"},
      {at(k20250301_081530, 123'456'700), "2025-03-01T08:15:30.123456700+00:00"},
      {at(k20250301_081530, 1), "2025-03-01T08:15:30.000000001+00:00"},
      {at(1709251199), "2024-02-29T23:59:59+00:00"},
      {at(-14182940), "1969-07-20T20:17:40+00:00"},
      {at(-2208988800), "1900-01-01T00:00:00+00:00"},
      // Sub-second parts before 1970 count forward from the earlier whole second.
      {at(0, -1), "1969-12-31T23:59:59.999999999+00:00"},
      {at(-1, 500'000'000), "1969-12-31T23:59:59.500+00:00"},
      {at(-14182940, -250'000'000), "1969-07-20T20:17:39.750+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc(c.t), c.expected)
        << "ns since epoch: " << c.t.time_since_epoch().count();
  }
}

TEST(Rfc3339Now, ReadsTheGivenClock) {
  FakeClock clock(at(k20250301_081530));
  EXPECT_EQ(rfc3339_utc_now(clock), "2025-03-01T08:15:30+00:00");
  // Half a second past the next whole one, so the seconds must carry from 30 to 31 and a fraction
  // must appear.
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(rfc3339_utc_now(clock), "2025-03-01T08:15:31.500+00:00");
}

TEST(FakeClock, DefaultStartIsTheEpoch) {
  FakeClock clock;
  EXPECT_EQ(clock.now(), system_clock::time_point{});
}

TEST(FakeClock, AdvanceMovesBothClocksTogether) {
  FakeClock clock(at(k20250301_081530));
  // Steady readings are compared only as differences from this one, so the test does not depend on
  // where the steady clock starts.
  const auto steady0 = clock.steady_now();
  EXPECT_EQ(clock.steady_now(), steady0) << "must not move by itself";

  clock.advance(std::chrono::milliseconds(1500));
  // A second, tiny step shows that advances add up and that single nanoseconds survive: 1.5 s plus
  // 7 ns is 1,500,000,007 ns.
  clock.advance(nanoseconds(7));
  EXPECT_EQ(clock.now(), at(k20250301_081530, 1'500'000'007));
  EXPECT_EQ(clock.steady_now() - steady0, nanoseconds(1'500'000'007));
}

TEST(FakeClock, SetMovesOnlyTheWallClock) {
  FakeClock clock(at(k20250301_081530));
  const auto steady0 = clock.steady_now();
  clock.set(at(0));  // a jump back, as when the user fixes the system time
  EXPECT_EQ(clock.now(), at(0));
  EXPECT_EQ(clock.steady_now(), steady0);
  // Later advances continue from the wall time just set, so it reads 2 s after the epoch, while
  // the steady clock has gained just these 2 s and nothing from the jump.
  clock.advance(seconds(2));
  EXPECT_EQ(clock.now(), at(2));
  EXPECT_EQ(clock.steady_now() - steady0, seconds(2));
}

TEST(FakeClock, RefusesToRunBackwards) {
  FakeClock clock(at(k20250301_081530));
  const auto steady0 = clock.steady_now();
  // The throw must leave both readings as they were, which the two checks after it confirm.
  EXPECT_THROW(clock.advance(nanoseconds(-1)), std::invalid_argument);
  EXPECT_EQ(clock.now(), at(k20250301_081530));
  EXPECT_EQ(clock.steady_now(), steady0);
}

}  // namespace
}  // namespace quilnex::util
