/*
 * Converts the island's layout to JSON and back. Mode and edge travel as names whose table
 * positions are the enum values, so the tables and enums must keep the same order. Reading starts
 * from a default layout and overwrites the fields it is given; no layout field is required, but a
 * position needs both coordinates.
 */
#include "settings/island_layout.h"

#include <array>

#include "util/json_read.h"

namespace quilnex::settings {

namespace json = util::json;

namespace {

constexpr std::array<std::string_view, 3> kModeNames = {"top-center", "docked", "freeform"};
constexpr std::array<std::string_view, 4> kEdgeNames = {"top", "bottom", "left", "right"};
// The switch in island_layout_from_json uses these positions as its case numbers.
constexpr std::array<std::string_view, 5> kFields = {"mode", "dock_edge", "dock_offset",
                                                     "freeform_position", "snap_enabled"};
constexpr std::array<std::string_view, 2> kPositionFields = {"x", "y"};

IslandFreeformPosition position_from_json(const json::Value& v) {
  IslandFreeformPosition p;
  json::RecordReader r(v, "IslandFreeformPosition", kPositionFields);
  // The table has two names, so any index other than 0 is y.
  r.each([&](std::size_t i, const json::Value& f) { (i == 0 ? p.x : p.y) = json::read_f64(f); });
  r.require(0);
  r.require(1);
  return p;
}

}  // namespace

// The cast indexes the table unchecked: a mode must be below 3, an edge below 4.
std::string_view to_string(IslandLayoutMode m) { return kModeNames[static_cast<std::size_t>(m)]; }
std::string_view to_string(IslandDockEdge e) { return kEdgeNames[static_cast<std::size_t>(e)]; }

json::Value to_json(const IslandLayout& l) {
  json::Value o = json::Value::object();
  o.set("mode", to_string(l.mode));
  o.set("dock_edge", to_string(l.dock_edge));
  o.set("dock_offset", l.dock_offset);
  if (l.freeform_position) {
    json::Value p = json::Value::object();
    p.set("x", l.freeform_position->x);
    p.set("y", l.freeform_position->y);
    o.set("freeform_position", std::move(p));
  } else {
    // A missing position is written as null, so the record has the same five keys either way.
    o.set("freeform_position", nullptr);
  }
  o.set("snap_enabled", l.snap_enabled);
  return o;
}

IslandLayout island_layout_from_json(const json::Value& v) {
  IslandLayout l;
  json::RecordReader r(v, "IslandLayout", kFields);
  r.each([&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0:
        l.mode = static_cast<IslandLayoutMode>(json::read_enum(f, {"IslandLayoutMode", kModeNames}));
        break;
      case 1:
        l.dock_edge = static_cast<IslandDockEdge>(json::read_enum(f, {"IslandDockEdge", kEdgeNames}));
        break;
      case 2: l.dock_offset = json::read_f64(f); break;
      case 3: l.freeform_position = json::read_optional<IslandFreeformPosition>(f, position_from_json); break;
      case 4: l.snap_enabled = json::read_bool(f); break;
    }
  });
  return l;
}

}  // namespace quilnex::settings
