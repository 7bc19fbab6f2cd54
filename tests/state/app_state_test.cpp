/*
 * Checks when a delayed hide of the island takes effect and when it is dropped, and that
 * cancelling while idle leaves no trace. The hide tests arm a hide whose pause is scripted, wait
 * until that pause has begun, may change the state meanwhile, then release it. Results are read
 * from the fake shell's operations and the captured log, with bounded polling because the hide
 * finishes on another thread.
 */
#include "state/app_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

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
  // Releasing frees only pauses already begun, so the hide must be asleep first; one that fell
  // asleep after the release would stay blocked.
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
  // A dropped hide leaves no window operation, so this log line proves it has woken and decided.
  // Without the wait, the zero count below could pass merely because the hide had not run yet.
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
  // Three is the direct hide plus the two delayed ones: the direct call leaves the generation at
  // 0, so neither pending hide is cancelled.
  EXPECT_TRUE(testing::eventually([&] { return fx.ops_count("hide island") == 3; }));
  EXPECT_EQ(fx.state->island_hide_generation->load(), 0u);
}

// The hide rule, on the scripted pause: a delayed hide acts when its pause ends only while
// nothing showed the island meanwhile and the newest recording neither runs nor is being
// processed (its own end hides the island then).
TEST(HideIslandDelayed, ActsOnlyWhenNoShowCameAndTheNewestRecordingHasEnded) {
  struct Row {
    const char* what;
    std::function<void(AppState&, const AppHandle&)> before;  // before the hide is armed
    std::function<void(AppState&, const AppHandle&)> during;  // during its pause
    bool hidden;
  };
  const auto none = [](AppState&, const AppHandle&) {};
  const std::vector<Row> rows = {
      {"nothing else happens", none, none, true},
      {"the island is shown again", none, [](AppState& s, const AppHandle& a) { show_island(a, s); }, false},
      {"an older stop's hide while the newest recording runs",
       [](AppState& s, const AppHandle&) { s.island_owner->start(); }, none, false},
      {"a recording starts during the pause", none,
       [](AppState& s, const AppHandle&) { s.island_owner->start(); }, false},
      {"the newest recording ends before the pause does",
       [](AppState& s, const AppHandle&) { s.island_owner->start(); },
       [](AppState& s, const AppHandle&) { s.island_owner->end(s.island_owner->newest.load()); }, true},
      {"an older recording ends while the newest runs",
       [](AppState& s, const AppHandle&) {
         // After two starts, end(1) names the older recording, so the newest still runs and blocks
         // the hide.
         s.island_owner->start();
         s.island_owner->start();
       },
       [](AppState& s, const AppHandle&) { s.island_owner->end(1); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh fixture per row keeps operation counts, log text and recording state from leaking
    // into the next case.
    testing::AppFixture fx;
    row.before(*fx.state, fx.app);
    hide_island_delayed(fx.app, *fx.state, 2000);
    ASSERT_TRUE(fx.sleeper.wait_sleeping(1));
    row.during(*fx.state, fx.app);
    fx.sleeper.release_all();
    if (row.hidden) {
      EXPECT_TRUE(testing::eventually([&] { return fx.ops_count("hide island") == 1; }));
    } else {
      // The match stops before the reason in brackets, since these rows cancel for different
      // causes: a new show or a running recording.
      EXPECT_TRUE(log_shows(fx.log, "DEBUG quilnex_lib] hide_island_delayed cancelled"));
      EXPECT_EQ(fx.ops_count("hide island"), 0);
    }
  }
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
