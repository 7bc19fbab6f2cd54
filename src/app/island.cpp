/*
 * Turns a stored layout into a window position and a dropped window back into a layout.
 * island_position and layout_from_drop do the geometry in logical pixels; to_physical and
 * to_logical convert by the monitor's origin and scale. apply_island_layout uses the first half to
 * move the window. capture_island_layout_from_window uses the second half and, once the button is
 * up, ends in persist_island_layout, which stores and applies the result.
 */
#include "app/island.h"

#include <algorithm>
#include <cmath>

#include "logging/logging.h"

namespace quilnex::app {
namespace {

constexpr std::string_view kTarget = logging::targets::kProgram;

// std::clamp is undefined when low exceeds high, which a narrow monitor brings about: at width
// 400, max_x is -42, below the margin of 14, and the result here is -42.
double clamp_low_then_high(double v, double low, double high) { return std::min(high, std::max(v, low)); }

}  // namespace

LogicalPoint island_position(const settings::IslandLayout& layout, double w, double h) {
  using settings::IslandDockEdge;
  using settings::IslandLayoutMode;
  const double max_x = w - (kIslandWidth + kSideMargin);
  const double max_y = h - (kIslandHeight + kBottomMargin);
  switch (layout.mode) {
    case IslandLayoutMode::Docked: {
      // dock_offset counts from the centred position along the docked edge, so it feeds both axes
      // and the edge picks one. On 1920 x 1080 an offset of 100 gives cx 746 + 100 = 846 and cy
      // 440 + 100 = 540.
      double cx = clamp_low_then_high((w - kIslandWidth) / 2 + layout.dock_offset, kSideMargin, max_x);
      double cy = clamp_low_then_high((h - kIslandHeight) / 2 + layout.dock_offset, kTopMargin, max_y);
      switch (layout.dock_edge) {
        case IslandDockEdge::Top: return {cx, kTopMargin};
        case IslandDockEdge::Bottom: return {cx, max_y};
        case IslandDockEdge::Left: return {kSideMargin, cy};
        case IslandDockEdge::Right: return {max_x, cy};
      }
      break;
    }
    case IslandLayoutMode::Freeform:
      if (layout.freeform_position) {
        return {clamp_low_then_high(layout.freeform_position->x, kSideMargin, max_x),
                clamp_low_then_high(layout.freeform_position->y, kTopMargin, max_y)};
      }
      // Freeform without a stored position ends up at the top centre.
      break;
    case IslandLayoutMode::TopCenter: break;
  }
  return {(w - kIslandWidth) / 2, kTopMargin};
}

settings::IslandLayout layout_from_drop(double x, double y, double w, double h, bool snap_enabled) {
  using settings::IslandDockEdge;
  using settings::IslandLayoutMode;
  // Edge and offset are fillers, as island_position does not read them in Freeform mode. The point
  // is kept unclamped and is clamped there on use.
  settings::IslandLayout free{IslandLayoutMode::Freeform, IslandDockEdge::Top, 0.0,
                              settings::IslandFreeformPosition{x, y}, snap_enabled};
  if (!snap_enabled) return free;
  const double top = y;
  const double bottom = h - (y + kIslandHeight);
  const double left = x;
  const double right = w - (x + kIslandWidth);
  IslandDockEdge edge = IslandDockEdge::Top;
  double best = top;
  // A distance is negative when the island hangs over that edge, and then still counts as near.
  if (bottom < best) { edge = IslandDockEdge::Bottom; best = bottom; }
  if (left < best) { edge = IslandDockEdge::Left; best = left; }
  if (right < best) { edge = IslandDockEdge::Right; best = right; }
  // The negated test also sends a NaN distance to freeform.
  if (!(best <= kSnapDistance)) return free;
  const bool horizontal = edge == IslandDockEdge::Top || edge == IslandDockEdge::Bottom;
  // Inverse of the offset in island_position. A drop at (300, 20) on 1920 x 1080 docks at the top
  // with offset 300 - 746 = -446, which leads back to x = 300, with y now 6.
  const double offset = horizontal ? x - (w - kIslandWidth) / 2 : y - (h - kIslandHeight) / 2;
  return settings::IslandLayout{IslandLayoutMode::Docked, edge, offset, std::nullopt, true};
}

double logical_width(const platform::Monitor& m) { return static_cast<double>(m.width) / m.scale_factor; }
double logical_height(const platform::Monitor& m) { return static_cast<double>(m.height) / m.scale_factor; }

// The origin is already physical, so only the point is scaled: with m.x = 1920 and scale 1.5, a
// logical x of 14 becomes 1920 + 21 = 1941.
platform::PhysicalPosition to_physical(const platform::Monitor& m, LogicalPoint p) {
  return {m.x + static_cast<std::int64_t>(std::llround(p.x * m.scale_factor)),
          m.y + static_cast<std::int64_t>(std::llround(p.y * m.scale_factor))};
}

// Takes the origin off before dividing, the reverse of to_physical; scale_factor must not be zero.
LogicalPoint to_logical(const platform::Monitor& m, platform::PhysicalPosition p) {
  return {static_cast<double>(p.x - m.x) / m.scale_factor, static_cast<double>(p.y - m.y) / m.scale_factor};
}

StoreSettings default_settings_store() {
  return [](const settings::Settings& s) -> util::Result<void, std::string> {
    if (auto r = settings::store_settings(s); !r) return util::unexpected(r.error().to_string());
    return {};
  };
}

util::Result<void, std::string> apply_island_layout(platform::Shell& shell,
                                                    const settings::IslandLayout& layout) {
  auto current = shell.current_monitor(kIslandLabel);
  if (!current) return util::unexpected(current.error());
  std::optional<platform::Monitor> monitor = *current;
  // Only an empty answer reaches the fallbacks; a failed query has already returned its error.
  if (!monitor) monitor = shell.primary_monitor();
  if (!monitor) {
    auto all = shell.monitors();
    if (!all || all->empty()) return shell.center(kIslandLabel);
    monitor = all->front();
  }
  LogicalPoint p = island_position(layout, logical_width(*monitor), logical_height(*monitor));
  return shell.set_position(kIslandLabel, to_physical(*monitor, p));
}

void show_island_window(platform::Shell& shell, const settings::IslandLayout& layout) {
  if (!shell.has_window(kIslandLabel)) return;
  (void)shell.set_size(kIslandLabel, kIslandWidth, kIslandHeight);
  if (auto placed = apply_island_layout(shell, layout); !placed) {
    logging::warn(kTarget, "show_island: failed to apply layout, using fallback center position: {}",
                  placed.error());
    (void)shell.center(kIslandLabel);
  }
  (void)shell.show_without_focus(kIslandLabel);
}

void hide_island_window(platform::Shell& shell) { (void)shell.hide(kIslandLabel); }

util::Result<settings::IslandLayout, std::string> persist_island_layout(
    platform::Shell& shell, settings::SharedSettings& settings, const settings::IslandLayout& layout,
    const StoreSettings& store) {
  {
    // The guard covers the store call too and ends with this block, so the window is moved without
    // the settings lock held.
    auto s = settings.lock();
    s->island_layout = layout;
    if (auto stored = store(*s); !stored) return util::unexpected(stored.error());
  }
  if (shell.has_window(kIslandLabel)) {
    if (auto placed = apply_island_layout(shell, layout); !placed) return util::unexpected(placed.error());
  }
  return layout;
}

util::Result<settings::IslandLayout, std::string> capture_island_layout_from_window(
    platform::Shell& shell, settings::SharedSettings& settings, const StoreSettings& store) {
  // This guard is a temporary, gone after the statement; the settings are locked again further
  // down, here or in persist_island_layout.
  const bool snap = settings.lock()->island_layout.snap_enabled;
  if (!shell.has_window(kIslandLabel)) return util::unexpected(std::string("Island window not found"));
  auto monitor = shell.current_monitor(kIslandLabel);
  if (!monitor) return util::unexpected(monitor.error());
  // No fallback monitor as in apply_island_layout: the position can be converted only against the
  // monitor it lies on.
  if (!*monitor) return util::unexpected(std::string("No monitor found for island window"));
  auto pos = shell.outer_position(kIslandLabel);
  if (!pos) return util::unexpected(pos.error());
  const platform::Monitor& m = **monitor;
  LogicalPoint p = to_logical(m, *pos);
  settings::IslandLayout layout = layout_from_drop(p.x, p.y, logical_width(m), logical_height(m), snap);
  // While the user still holds the island, its place is stored but the window is not
  // moved under the pointer.
  if (shell.primary_button_down()) {
    auto s = settings.lock();
    s->island_layout = layout;
    if (auto stored = store(*s); !stored) return util::unexpected(stored.error());
    return layout;
  }
  return persist_island_layout(shell, settings, layout, store);
}

}  // namespace quilnex::app
