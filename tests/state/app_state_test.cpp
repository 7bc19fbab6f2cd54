#include "state/app_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/app_fixture.h"

namespace quilnex {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until the log holds `part`.
bool log_shows(testing::LogCapture& log, const std::string& part) {
  return testing::eventually([&] { return log.text().find(part) != std::string::npos; });
}

TEST(HideIslandDelayed, HidesAfterItsDelay) {
  testing::AppFixture fx;
  hide_island_delayed(fx.app, *fx.state, 2000);
  ASSERT_TRUE(fx.sleeper.wait_sleeping(1));
  EXPECT_EQ(fx.sleeper.delays(), (std::vector<long long>{2000}));
  EXPECT_EQ(fx.ops_count("hide island"), 0) << "nothing happens before the pause ends";
  fx.sleeper.release_all();
  EXPECT_TRUE(testing::eventually([&] { return fx.ops_count("hide island") == 1; }));
}

TEST(HideIslandDelayed, AShowDuringTheDelayCancelsTheHide) {
  testing::AppFixture fx;
  hide_island_delayed(fx.app, *fx.state, 2000);
  ASSERT_TRUE(fx.sleeper.wait_sleeping(1));
  show_island(fx.app, *fx.state);
  fx.sleeper.release_all();
  EXPECT_TRUE(log_shows(fx.log, "DEBUG quilnex_lib] hide_island_delayed cancelled (generation changed)"));
  EXPECT_EQ(fx.ops_count("hide island"), 0);
  EXPECT_EQ(fx.ops_count("show_without_focus island"), 1);
}

TEST(HideIslandDelayed, TwoPendingHidesBothActAndHidingDoesNotCount) {
  testing::AppFixture fx;
  hide_island_delayed(fx.app, *fx.state, 3000);
  hide_island_delayed(fx.app, *fx.state, 2000);
  fx.app->hide_island();
  ASSERT_TRUE(fx.sleeper.wait_sleeping(2));
  fx.sleeper.release_all();
  EXPECT_TRUE(testing::eventually([&] { return fx.ops_count("hide island") == 3; }));
  EXPECT_EQ(fx.state->island_hide_generation->load(), 0u);
}

TEST(CancelRecording, IdleDoesNothing) {
  testing::AppFixture fx;
  fx.state->cancel_recording(fx.app);
  EXPECT_TRUE(fx.shell->ops().empty());
  EXPECT_TRUE(fx.shell->events().empty());
  EXPECT_TRUE(fx.analytics.names().empty());
  EXPECT_EQ(fx.log.text().find("Recording cancelled"), std::string::npos);
}

}  // namespace
}  // namespace quilnex
