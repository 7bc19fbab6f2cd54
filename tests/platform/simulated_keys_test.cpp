#include "platform/simulated_keys.h"

#include <gtest/gtest.h>

namespace quilnex::platform::simulated_keys {
namespace {

using namespace std::chrono_literals;

struct SimulatedKeyLedger : ::testing::Test {
  Instant t0{};
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
};

TEST_F(SimulatedKeyLedger, EachNotedEventMatchesOnceByKeyAndDirection) {
  note(162, true, t0);
  note('V', true, t0);
  note('V', false, t0);
  note(162, false, t0);
  EXPECT_FALSE(take('C', true, t0));      // never noted
  EXPECT_FALSE(take(165, true, t0));
  EXPECT_TRUE(take('V', true, t0 + 5ms));
  EXPECT_FALSE(take('V', true, t0 + 5ms));  // taken already: a second V press is the user's
  EXPECT_TRUE(take(162, false, t0 + 6ms));  // out of order is fine
  EXPECT_TRUE(take('V', false, t0 + 6ms));
  EXPECT_TRUE(take(162, true, t0 + 7ms));
  EXPECT_FALSE(take(162, true, t0 + 7ms));
}

TEST_F(SimulatedKeyLedger, ANotedEventWaitsTwoSecondsAtMost) {
  note('V', true, t0);
  note('V', true, t0 + 1s);
  EXPECT_TRUE(take('V', true, t0 + kKeepFor));  // the first, at its last moment
  EXPECT_FALSE(take('V', true, t0 + 1s + kKeepFor + 1ns));  // the second has expired
}

TEST_F(SimulatedKeyLedger, AHookThatNeverReadsKeepsOnlyTheLatestEvents) {
  for (int i = 0; i < 1000; ++i) note('V', true, t0);
  note('C', true, t0);
  int taken = 0;
  while (take('V', true, t0)) ++taken;
  EXPECT_LT(taken, 1000);
  EXPECT_TRUE(take('C', true, t0));  // the newest is kept
}

}  // namespace
}  // namespace quilnex::platform::simulated_keys
