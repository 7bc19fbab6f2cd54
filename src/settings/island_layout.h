// Where the user wants the island window.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/json.h"

namespace quilnex::settings {

enum class IslandLayoutMode : std::uint8_t { TopCenter, Docked, Freeform };
enum class IslandDockEdge : std::uint8_t { Top, Bottom, Left, Right };

std::string_view to_string(IslandLayoutMode m);
std::string_view to_string(IslandDockEdge e);

struct IslandFreeformPosition {
  double x = 0.0;
  double y = 0.0;
  // Compared as IEEE doubles: a NaN equals nothing.
  friend bool operator==(const IslandFreeformPosition&, const IslandFreeformPosition&) = default;
};

struct IslandLayout {
  IslandLayoutMode mode = IslandLayoutMode::TopCenter;
  IslandDockEdge dock_edge = IslandDockEdge::Top;
  // Logical pixels along the dock edge from the centred position.
  double dock_offset = 0.0;
  std::optional<IslandFreeformPosition> freeform_position;
  bool snap_enabled = true;

  friend bool operator==(const IslandLayout&, const IslandLayout&) = default;
};

util::json::Value to_json(const IslandLayout& l);
// Throws util::json::ReadError.
IslandLayout island_layout_from_json(const util::json::Value& v);

}  // namespace quilnex::settings
