#include "util/uuid.h"

#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <string>
#include <unordered_set>

namespace quilnex::util {
namespace {

constexpr int kDraws = 2000;

bool is_dash_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case counts as wrong too
}

TEST(Uuid, EveryDrawHasTheV4LayoutAndAllRandomDigitsVary) {
  // For each character position, which hex values it took over all draws.
  std::array<std::bitset<16>, 36> seen{};
  for (int n = 0; n < kDraws; ++n) {
    const std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
      if (is_dash_position(i)) {
        ASSERT_EQ(id[i], '-') << id;
        continue;
      }
      const int v = hex_value(id[i]);
      ASSERT_GE(v, 0) << "not a lower-case hex digit at " << i << ": " << id;
      seen[i].set(static_cast<std::size_t>(v));
    }
    ASSERT_EQ(id[14], '4') << "version nibble: " << id;
    ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << "variant: " << id;
  }
  // Bytes left unfilled by a short random read would show up as digits that never change.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (is_dash_position(i) || i == 14) continue;
    const std::size_t expected = i == 19 ? 4 : 16;
    EXPECT_EQ(seen[i].count(), expected) << "position " << i;
  }
}

TEST(Uuid, DrawsAreUnique) {
  std::unordered_set<std::string> ids;
  for (int n = 0; n < kDraws; ++n) ids.insert(uuid_v4());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kDraws));
}

}  // namespace
}  // namespace quilnex::util
