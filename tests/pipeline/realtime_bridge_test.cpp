/*
 * Runs wait_bridge_done on a slot that ended before the call, one that ends during the wait and
 * one that never ends. The outcome is read from the captured log alone: a Done flag line, with a
 * timeout warning before it only in the last case.
 */
#include "pipeline/realtime_bridge.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.h"

namespace quilnex::pipeline {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& log, const std::string& part) { return log.find(part) != std::string::npos; }

TEST(WaitBridgeDone, AlreadyEndedReturnsAtOnce) {
  testing::LogCapture log;
  RealtimeSlot b;
  b.set_done();
  wait_bridge_done(b, 10s);
  EXPECT_TRUE(has(log.text(), "[RealtimeASR] Done flag: true"));
  EXPECT_FALSE(has(log.text(), "timed out"));
}

TEST(WaitBridgeDone, EndsWhenTheBridgeEnds) {
  testing::LogCapture log;
  RealtimeSlot b;
  std::thread ender([&] {
    std::this_thread::sleep_for(20ms);
    b.active.store(false);
    b.set_done();
  });
  // The slot ends after about 20 ms, so the 60 s limit leaves ample room for a slow machine.
  wait_bridge_done(b, 60s);
  ender.join();
  EXPECT_TRUE(has(log.text(), "[RealtimeASR] Done flag: true"));
  EXPECT_FALSE(has(log.text(), "timed out"));
}

TEST(WaitBridgeDone, ABridgeThatNeverEndsRunsIntoTheLimit) {
  testing::LogCapture log;
  RealtimeSlot b;
  wait_bridge_done(b, 1ms);
  const std::string text = log.text();
  const auto warn = text.find("WARN quilnex_lib::pipeline] [RealtimeASR] Condvar wait timed out (5s)");
  const auto flag = text.find("[RealtimeASR] Done flag: false");
  // Both positions must be real before they are compared: npos is the largest value, so a missing
  // flag line would satisfy warn < flag.
  ASSERT_NE(warn, std::string::npos) << text;
  ASSERT_NE(flag, std::string::npos) << text;
  EXPECT_LT(warn, flag);
}

}  // namespace
}  // namespace quilnex::pipeline
