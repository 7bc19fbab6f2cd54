#include "app/island.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/fake/shell.h"
#include "support/log_capture.h"

namespace quilnex::app {
namespace {

using settings::IslandDockEdge;
using settings::IslandFreeformPosition;
using settings::IslandLayout;
using settings::IslandLayoutMode;

IslandLayout docked(IslandDockEdge edge, double offset) {
  return IslandLayout{IslandLayoutMode::Docked, edge, offset, std::nullopt, true};
}
IslandLayout freeform(double x, double y, bool snap = true) {
  return IslandLayout{IslandLayoutMode::Freeform, IslandDockEdge::Top, 0.0, IslandFreeformPosition{x, y}, snap};
}

TEST(IslandPosition, FixturesOnA1280x720Monitor) {
  struct Case {
    IslandLayout layout;
    LogicalPoint want;
  };
  const Case cases[] = {
      {IslandLayout{}, {426, 6}},
      {docked(IslandDockEdge::Bottom, 0), {426, 496}},
      {docked(IslandDockEdge::Right, 100), {838, 360}},
      {docked(IslandDockEdge::Top, -1000), {14, 6}},
      {docked(IslandDockEdge::Left, -1000), {14, 6}},
      {freeform(2000, -50), {838, 6}},
      {IslandLayout{IslandLayoutMode::Freeform, IslandDockEdge::Left, 5, std::nullopt, true}, {426, 6}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(island_position(c.layout, 1280, 720), c.want) << settings::to_string(c.layout.mode);
  }
}

TEST(IslandPosition, ScaledAndTinyMonitors) {
  platform::Monitor hidpi{"m", 0, 0, 2560, 1440, 1.5};
  EXPECT_NEAR(logical_width(hidpi), 1706.67, 0.01);
  EXPECT_EQ(logical_height(hidpi), 960);
  EXPECT_NEAR(island_position(IslandLayout{}, logical_width(hidpi), 960).x, 639.33, 0.01);

  // Too small for the margins: the upper bound wins.
  LogicalPoint p = island_position(freeform(0, 0), 300, 150);
  EXPECT_EQ(p, (LogicalPoint{300 - 442, 150 - 224}));
  LogicalPoint d = island_position(docked(IslandDockEdge::Bottom, 0), 300, 150);
  EXPECT_EQ(d, (LogicalPoint{300 - 442, 150 - 224}));
}

TEST(IslandDrop, SnapTiesAndThresholds) {
  const double w = 1920, h = 1080;
  struct Case {
    double x, y;
    bool snap;
    IslandLayout want;
  };
  const Case cases[] = {
      // Top and left tie at 30: top wins.
      {30, 30, true, docked(IslandDockEdge::Top, 30 - (w - 428) / 2)},
      // Bottom and right tie: bottom wins over right.
      {w - 428 - 10, h - 200 - 10, true, docked(IslandDockEdge::Bottom, (w - 428 - 10) - (w - 428) / 2)},
      // Left strictly nearer than top.
      {10, 40, true, docked(IslandDockEdge::Left, 40 - (h - 200) / 2)},
      // Exactly 56 docks; 56.5 stays freeform with dock_edge reset to top.
      {56, 500, true, docked(IslandDockEdge::Left, 500 - (h - 200) / 2)},
      {56.5, 500, true, freeform(56.5, 500)},
      // Partly off the right edge: a negative distance docks right.
      {w - 400, 500, true, docked(IslandDockEdge::Right, 500 - (h - 200) / 2)},
      // Snapping off: stored as dropped.
      {20, 20, false, freeform(20, 20, false)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout_from_drop(c.x, c.y, w, h, c.snap), c.want) << c.x << "," << c.y;
  }
}

struct IslandFixture : ::testing::Test {
  IslandFixture() {
    shell.add_window(std::string(kIslandLabel));
    store = [this](const settings::Settings& s) -> util::Result<void, std::string> {
      ++stores;
      stored = s;
      if (store_error) return util::unexpected(*store_error);
      return {};
    };
  }
  platform::fake::FakeShell shell;
  settings::SharedSettings shared{"settings"};
  StoreSettings store;
  int stores = 0;
  std::optional<settings::Settings> stored;
  std::optional<std::string> store_error;
};

TEST_F(IslandFixture, CaptureApplyCaptureIsStable) {
  for (double scale : {1.0, 1.25, 1.5, 2.0}) {
    shell.set_monitors({platform::Monitor{"m", 100, 50, 2560, 1440, scale}});
    for (platform::PhysicalPosition drop : {platform::PhysicalPosition{130, 70}, {900, 700}, {2500, 900}, {1200, 1300}}) {
      ASSERT_TRUE(shell.set_position(kIslandLabel, drop).ok());
      auto first = capture_island_layout_from_window(shell, shared, store);
      ASSERT_TRUE(first.ok()) << first.error();
      auto placed = shell.window(std::string(kIslandLabel))->position;
      auto second = capture_island_layout_from_window(shell, shared, store);
      ASSERT_TRUE(second.ok());
      EXPECT_EQ(*first, *second) << scale << " " << drop.x << "," << drop.y;
      EXPECT_EQ(shell.window(std::string(kIslandLabel))->position, placed);
    }
  }
}

TEST_F(IslandFixture, FailedSaveKeepsLayoutInMemoryAndLeavesWindow) {
  store_error = "IO error: disk full";
  shell.clear_ops();
  auto r = persist_island_layout(shell, shared, docked(IslandDockEdge::Bottom, 0), store);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "IO error: disk full");
  EXPECT_EQ(shared.lock()->island_layout, docked(IslandDockEdge::Bottom, 0));
  EXPECT_TRUE(shell.ops().empty());
  // The next show uses it.
  show_island_window(shell, shared.lock()->island_layout);
  EXPECT_EQ(shell.window(std::string(kIslandLabel))->position, (platform::PhysicalPosition{426, 496}));
}

TEST_F(IslandFixture, ShowSizesPlacesAndShowsWithoutFocus) {
  shared.lock()->island_layout = freeform(2000, -50);
  show_island_window(shell, shared.lock()->island_layout);
  EXPECT_EQ(shell.ops(), (std::vector<std::string>{"set_size island 428x200", "set_position island 838,6",
                                                   "show_without_focus island"}));
  EXPECT_FALSE(shell.window(std::string(kIslandLabel))->focused);
  hide_island_window(shell);
  EXPECT_FALSE(shell.is_visible(kIslandLabel));
}

TEST_F(IslandFixture, ShowFallsBackToCentre) {
  testing::LogCapture log;
  shell.fail("current_monitor");
  show_island_window(shell, shared.lock()->island_layout);
  EXPECT_NE(log.text().find("show_island: failed to apply layout, using fallback center position: current_monitor failed"),
            std::string::npos);
  EXPECT_EQ(shell.ops().back(), "show_without_focus island");
  EXPECT_EQ(shell.ops()[1], "center island");
}

TEST_F(IslandFixture, NoMonitorsCentresAndCaptureReportsIt) {
  shell.set_monitors({}, std::nullopt);
  auto win = *shell.window(std::string(kIslandLabel));
  win.monitor = std::nullopt;
  shell.add_window(std::string(kIslandLabel), win);
  EXPECT_TRUE(apply_island_layout(shell, IslandLayout{}).ok());
  EXPECT_EQ(shell.ops().back(), "center island");
  auto r = capture_island_layout_from_window(shell, shared, store);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No monitor found for island window");

  shell.remove_window(std::string(kIslandLabel));
  auto gone = capture_island_layout_from_window(shell, shared, store);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "Island window not found");
  // Persisting without a window stores and answers the layout.
  auto kept = persist_island_layout(shell, shared, IslandLayout{}, store);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(stores, 1);
}

}  // namespace
}  // namespace quilnex::app
