// The island window: where it goes on its monitor, showing and hiding it, and turning a
// position the user dragged it to back into a stored layout.
//
// Layout coordinates are logical pixels from the top-left corner of the monitor that
// holds the island; the island is always reckoned as 428 x 200, whatever size its page has
// given the window since.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "state/ui.h"
#include "platform/shell.h"
#include "settings/hotword_ops.h"
#include "settings/island_layout.h"
#include "util/result.h"

namespace quilnex::app {

inline constexpr double kIslandWidth = 428;
inline constexpr double kIslandHeight = 200;
inline constexpr double kSideMargin = 14;
inline constexpr double kTopMargin = 6;
inline constexpr double kBottomMargin = 24;
inline constexpr double kSnapDistance = 56;

struct LogicalPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPoint&, const LogicalPoint&) = default;
};

// The island's top-left corner for `layout` on a monitor of logical size w x h. Clamps
// apply the lower bound first, so on a monitor too small for the margins the upper wins.
LogicalPoint island_position(const settings::IslandLayout& layout, double w, double h);

// The layout for an island dropped with its top-left corner at (x, y) on a monitor of
// logical size w x h: the nearest edge within 56 px docks it (ties: top, bottom, left,
// right), otherwise it stays where it was dropped.
settings::IslandLayout layout_from_drop(double x, double y, double w, double h, bool snap_enabled);

// The monitor's logical size.
double logical_width(const platform::Monitor& m);
double logical_height(const platform::Monitor& m);
// A logical point on a monitor as a physical window position (rounded to whole pixels) and
// back.
platform::PhysicalPosition to_physical(const platform::Monitor& m, LogicalPoint p);
LogicalPoint to_logical(const platform::Monitor& m, platform::PhysicalPosition p);

// Stores settings; the settings store in the program, something else in tests.
using StoreSettings = std::function<util::Result<void, std::string>(const settings::Settings&)>;
StoreSettings default_settings_store();

// Moves the island to where `layout` puts it on its monitor (else the primary, else the
// first); centres it when there is no monitor at all.
util::Result<void, std::string> apply_island_layout(platform::Shell& shell,
                                                    const settings::IslandLayout& layout);

// The window part of showing the island (the caller counts the showing): sizes it to
// 428 x 200, places it by `layout` (centred when placing fails) and shows it without taking
// the focus. Nothing without an island window.
void show_island_window(platform::Shell& shell, const settings::IslandLayout& layout);
void hide_island_window(platform::Shell& shell);

// Stores `layout` as the island layout and moves the island there. A failed store keeps
// the layout in memory and leaves the window where it is.
util::Result<settings::IslandLayout, std::string> persist_island_layout(
    platform::Shell& shell, settings::SharedSettings& settings, const settings::IslandLayout& layout,
    const StoreSettings& store);

// After the user dropped the island: the layout of where it is now, stored and applied
// (applied only once the mouse button is up, so the window never jumps under a drag).
util::Result<settings::IslandLayout, std::string> capture_island_layout_from_window(
    platform::Shell& shell, settings::SharedSettings& settings, const StoreSettings& store);

}  // namespace quilnex::app
