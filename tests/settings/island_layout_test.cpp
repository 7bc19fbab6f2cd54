/*
 * Pins the JSON form of the island layout: its defaults, the looser inputs the reader accepts, the
 * exact errors for the rest, and comparison. Members may come by name or by position, and absent
 * ones take their defaults. The reader checks each member by itself and does not relate the mode
 * to the position or the dock fields.
 */
#include "settings/island_layout.h"

#include <gtest/gtest.h>

#include <cmath>

#include "util/json_read.h"

namespace quilnex::settings {
namespace {

namespace json = util::json;

util::Result<IslandLayout, json::Error> read(std::string_view text) {
  return json::read_text<IslandLayout>(text, island_layout_from_json);
}

TEST(IslandLayout, DefaultCompactForm) {
  EXPECT_EQ(json::write(to_json(IslandLayout{})),
            R"({"mode":"top-center","dock_edge":"top","dock_offset":0.0,"freeform_position":null,"snap_enabled":true})");
}

TEST(IslandLayout, ReadingRules) {
  // Member names are matched with their case, so "Mode" is an unknown member: it is skipped and
  // the mode stays at its default.
  for (const char* text : {"{}", "[]", R"({"Mode":"docked","other":[null]})"}) {
    auto r = read(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, IslandLayout{}) << text;
  }
  auto docked = read(R"({"mode":"docked"})");
  ASSERT_TRUE(docked.ok());
  IslandLayout want;
  want.mode = IslandLayoutMode::Docked;
  EXPECT_EQ(*docked, want);

  // A whole number is accepted for the offset and written back as 12.0, so the output has one form
  // whichever was read.
  auto twelve = read(R"({"mode":{"docked":null},"dock_edge":"left","dock_offset":12})");
  ASSERT_TRUE(twelve.ok());
  EXPECT_EQ(twelve->dock_offset, 12.0);
  EXPECT_EQ(twelve->dock_edge, IslandDockEdge::Left);
  EXPECT_NE(json::write(to_json(*twelve)).find(R"("dock_offset":12.0)"), std::string::npos);

  auto pos = read(R"({"mode":"freeform","freeform_position":{"x":1.5,"y":-2,"z":"skip"}})");
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(pos->freeform_position, (IslandFreeformPosition{1.5, -2.0}));
  // The position may also be a pair of x and y, and it is read although the mode is not freeform.
  // The next case is the reverse, so code that places a freeform island must handle an absent
  // position.
  auto pair = read(R"({"freeform_position":[3,4]})");
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->freeform_position, (IslandFreeformPosition{3.0, 4.0}));
  auto freeform_without_position = read(R"({"mode":"freeform","freeform_position":null})");
  ASSERT_TRUE(freeform_without_position.ok());
  EXPECT_FALSE(freeform_without_position->freeform_position);

  struct Case {
    const char* text;
    const char* error;
  };
  // Array elements are read before the length is judged: six values starting with 0 fail at that 0
  // in column 2, while six whose first five are good fail at the closing bracket in column 30.
  // Null is refused for the offset and the flag, which are not optional.
  const Case errors[] = {
      {R"({"mode":"Docked"})", "unknown variant `Docked`, expected one of `top-center`, `docked`, `freeform` at line 1 column 16"},
      {R"({"dock_edge":"Top"})", "unknown variant `Top`, expected one of `top`, `bottom`, `left`, `right` at line 1 column 18"},
      {R"({"mode":" docked"})", "unknown variant ` docked`, expected one of `top-center`, `docked`, `freeform` at line 1 column 17"},
      {R"({"freeform_position":{"x":1}})", "missing field `y` at line 1 column 28"},
      {R"({"freeform_position":[1]})", "invalid length 1, expected struct IslandFreeformPosition with 2 elements at line 1 column 24"},
      {R"({"snap_enabled":null})", "invalid type: null, expected a boolean at line 1 column 20"},
      {R"({"dock_offset":null})", "invalid type: null, expected f64 at line 1 column 19"},
      {R"({"dock_offset":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 18"},
      {R"({"mode":1})", "invalid type: integer `1`, expected enum IslandLayoutMode at line 1 column 9"},
      {R"({"mode":"docked","mode":"docked"})", "duplicate field `mode` at line 1 column 23"},
      {R"([0,1,2,3,4,5])", "invalid type: integer `0`, expected enum IslandLayoutMode at line 1 column 2"},
      {R"(["docked","top",0,null,true,5])", "invalid length 6, expected struct IslandLayout with 5 elements at line 1 column 30"},
  };
  for (const Case& c : errors) {
    auto r = read(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(IslandLayout, EqualityAndRoundTrip) {
  IslandLayout a;
  a.mode = IslandLayoutMode::Docked;
  a.dock_edge = IslandDockEdge::Right;
  a.dock_offset = -17.25;
  a.freeform_position = IslandFreeformPosition{812.0, 40.0};
  a.snap_enabled = false;
  auto back = read(json::write(to_json(a), {.pretty = true}));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, a);
  IslandLayout b = a;
  b.freeform_position.reset();
  EXPECT_NE(a, b);
  // NaN differs from itself and the layout's comparison follows that, so a check for changes would
  // report such a layout as changed every time.
  IslandLayout nan = a;
  nan.dock_offset = std::nan("");
  EXPECT_NE(nan, nan);
  IslandLayout zero, negative_zero;
  // Zeros of either sign compare equal, although they are different bit patterns.
  negative_zero.dock_offset = -0.0;
  EXPECT_EQ(zero, negative_zero);
}

}  // namespace
}  // namespace quilnex::settings
