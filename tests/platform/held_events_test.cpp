#include "platform/held_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilnex::platform {
namespace {

// A page that loads after more events than it can hold came sees the newest of them, in
// their order: the state as it is now, not as it was at the start.
TEST(HeldEvents, KeepTheNewestInOrderWhenMoreCameThanFit) {
  HeldEvents held(3);
  std::vector<bool> dropped;
  for (const char* name : {"recording-started", "processing-started", "polish-done", "injection-done", "recording-started"}) {
    dropped.push_back(held.push(name, "null"));
  }
  EXPECT_EQ(dropped, (std::vector<bool>{false, false, false, true, true}));
  std::vector<std::string> names;
  for (const auto& e : held.take()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"polish-done", "injection-done", "recording-started"}));
  EXPECT_TRUE(held.take().empty()) << "taken events are not handed over twice";
}

}  // namespace
}  // namespace quilnex::platform
