#include "platform/linux/sent_keys.h"

#include <gtest/gtest.h>

namespace quilnex::platform::x11 {
namespace {

using namespace std::chrono_literals;

// A key the hook sent comes back: its own within kSentKeyFor of its sending, up to the bound
// itself, and not after it; a key alike that the server got before the hook's mark is the
// user's; each sent key is taken once.
TEST(SentKeys, AKeyIsKnownAgainWithinItsBoundAfterTheMarkAndOnce) {
  const SentKeys::TimePoint sent_at{10s};
  struct Row {
    const char* name;
    std::chrono::nanoseconds back_after;
    unsigned keycode;
    bool press;
    int source;
    std::uint64_t marks_seen;
    bool ours;
  };
  const Row rows[] = {
      {"back at once", 0ms, 38, true, 7, 1, true},
      {"just under the bound", kSentKeyFor - 1ms, 38, true, 7, 1, true},
      {"at the bound", kSentKeyFor, 38, true, 7, 1, true},
      {"just over the bound", kSentKeyFor + 1ms, 38, true, 7, 1, false},
      {"the release of a sent press", 0ms, 38, false, 7, 1, false},
      {"another key", 0ms, 39, true, 7, 1, false},
      {"on another device", 0ms, 38, true, 8, 1, false},
      {"before the hook's mark", 0ms, 38, true, 7, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SentKeys keys;
    keys.note({38, true, 7, 1}, sent_at);
    EXPECT_TRUE(keys.sending(38, true, 7));
    EXPECT_EQ(keys.take(r.keycode, r.press, r.source, r.marks_seen, sent_at + r.back_after), r.ours);
    // Taken once: the same event again is no longer the hook's.
    if (r.ours) {
      EXPECT_FALSE(keys.take(38, true, 7, 1, sent_at + r.back_after));
      EXPECT_FALSE(keys.sending(38, true, 7));
    }
  }
}

// A key given up no longer counts as on its way, and keys sent later are still known.
TEST(SentKeys, AKeyGivenUpLeavesTheLaterOnesKnown) {
  SentKeys keys;
  const SentKeys::TimePoint t0{5s};
  keys.note({38, true, 7, 1}, t0);
  keys.note({38, false, 7, 1}, t0 + 1500ms);
  // 2.1 s after the press: the press is given up, the release (0.6 s old) is still known.
  EXPECT_FALSE(keys.take(38, true, 7, 1, t0 + 2100ms));
  EXPECT_FALSE(keys.sending(38, true, 7));
  EXPECT_TRUE(keys.take(38, false, 7, 1, t0 + 2100ms));
}

}  // namespace
}  // namespace quilnex::platform::x11
