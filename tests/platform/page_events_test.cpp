#include "platform/page_events.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace quilnex::platform {
namespace {

using namespace std::chrono_literals;
using Event = PageEventQueue::Event;

constexpr const char* kPiece = "polish-streaming";

std::string quoted(std::string_view text) {
  std::string out;
  util::json::append_string(out, text);
  return out;
}

Event piece(std::string_view text, std::string label = "") { return {kPiece, quoted(text), std::move(label)}; }

// The text the pages end with: every piece's payload, joined in the order delivered.
std::string joined(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) {
    if (e.name != kPiece) continue;
    auto v = util::json::parse(e.payload);
    EXPECT_TRUE(v && v->is_string()) << e.payload;
    if (v && v->is_string()) out += v->as_string();
  }
  return out;
}

struct Fixture {
  PageEventQueue queue{{kPiece}, 33ms};
  PageEventQueue::TimePoint t0{std::chrono::seconds(1000)};
  std::vector<Event> delivered;
  // Delivers what is due at t0 + at, as the shell's drain does.
  void drain(std::chrono::milliseconds at) {
    for (Event& e : queue.take(t0 + at)) delivered.push_back(std::move(e));
  }
};

// Two thousand one-character pieces, a few each millisecond as a fast stream sends them,
// reach the pages as one event a frame, and the pages end with the whole text in order.
TEST(PageEvents, PiecesOfOneFrameGoAsOneEventWithTheWholeTextInOrder) {
  Fixture f;
  std::string sent;
  for (int i = 0; i < 2000; ++i) {
    const std::string c(1, static_cast<char>('a' + i % 26));
    const auto at = std::chrono::milliseconds(i / 4);
    f.queue.push(piece(c), f.t0 + at);
    sent += c;
    f.drain(at);  // the shell drains whenever something is due
  }
  EXPECT_FALSE(f.queue.empty()) << "the last frame's pieces wait for the frame to end";
  ASSERT_TRUE(f.queue.deadline());
  f.drain(std::chrono::duration_cast<std::chrono::milliseconds>(*f.queue.deadline() - f.t0));
  EXPECT_TRUE(f.queue.empty());
  EXPECT_EQ(joined(f.delivered), sent);
  // 500 ms of pieces, a frame of 33 ms: 16 events, not 2000.
  EXPECT_EQ(f.delivered.size(), 16u);
}

// An event of another name between pieces keeps its place and is not held back: it closes
// the fold before it, and the pieces after it start a new one.
TEST(PageEvents, AnotherEventBetweenPiecesKeepsItsPlace) {
  Fixture f;
  f.queue.push(piece("今天"), f.t0);
  f.queue.push(piece("天气\"很\"好"), f.t0 + 1ms);
  EXPECT_FALSE(f.queue.due(f.t0 + 1ms)) << "an open fold waits for its frame";
  f.queue.push({"context-detected", R"({"category":"chat"})", ""}, f.t0 + 2ms);
  EXPECT_TRUE(f.queue.due(f.t0 + 2ms)) << "another event goes at once, with the fold before it";
  f.queue.push(piece("，"), f.t0 + 3ms);
  f.queue.push(piece("我们"), f.t0 + 4ms);
  f.drain(4ms);
  f.queue.push({"polish-done", quoted("今天天气\"很\"好，我们"), ""}, f.t0 + 5ms);
  f.drain(5ms);
  EXPECT_TRUE(f.queue.empty());
  EXPECT_EQ(f.delivered, (std::vector<Event>{piece("今天天气\"很\"好"),
                                             {"context-detected", R"({"category":"chat"})", ""},
                                             piece("，我们"),
                                             {"polish-done", quoted("今天天气\"很\"好，我们"), ""}}));
}

// What may not be folded goes as it came: pieces after their frame ended, pieces for
// another window, a piece whose payload is not a text, events of other names.
TEST(PageEvents, FoldsOnlyTextPiecesOfOneFrameForTheSameWindows) {
  struct Case {
    const char* what;
    std::vector<std::pair<Event, std::chrono::milliseconds>> pushed;
    std::vector<Event> delivered;
  };
  const std::vector<Case> cases = {
      {"the frame ended", {{piece("a"), 0ms}, {piece("b"), 33ms}}, {piece("a"), piece("b")}},
      {"within the frame", {{piece("a"), 0ms}, {piece("b"), 32ms}}, {piece("ab")}},
      {"another window", {{piece("a"), 0ms}, {piece("b", "island"), 1ms}}, {piece("a"), piece("b", "island")}},
      {"not a text", {{piece("a"), 0ms}, {{kPiece, "null", ""}, 1ms}, {piece("b"), 2ms}},
       {piece("a"), {kPiece, "null", ""}, piece("b")}},
      {"other names", {{{"transcription-streaming", quoted("a"), ""}, 0ms}, {{"transcription-streaming", quoted("ab"), ""}, 1ms}},
       {{"transcription-streaming", quoted("a"), ""}, {"transcription-streaming", quoted("ab"), ""}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    for (const auto& [e, at] : c.pushed) f.queue.push(e, f.t0 + at);
    f.drain(1h);
    EXPECT_EQ(f.delivered, c.delivered) << c.what;
  }
}

// The shell's timer: a lone piece is due when its frame ends, not before, and once taken
// nothing waits any more.
TEST(PageEvents, AnOpenFoldIsDueWhenItsFrameEnds) {
  Fixture f;
  EXPECT_FALSE(f.queue.deadline());
  f.queue.push({"recording-started", "null", ""}, f.t0);
  EXPECT_FALSE(f.queue.deadline()) << "only a fold waits for time";
  f.drain(0ms);
  f.queue.push(piece("x"), f.t0 + 10ms);
  ASSERT_TRUE(f.queue.deadline());
  EXPECT_EQ(*f.queue.deadline(), f.t0 + 43ms);
  EXPECT_FALSE(f.queue.due(f.t0 + 42ms));
  EXPECT_TRUE(f.queue.take(f.t0 + 42ms).empty());
  EXPECT_TRUE(f.queue.due(f.t0 + 43ms));
  f.drain(43ms);
  EXPECT_EQ(f.delivered.back(), piece("x"));
  EXPECT_FALSE(f.queue.deadline());
  EXPECT_FALSE(f.queue.due(f.t0 + 1h));
}

// A page that begins to listen to a name gets, of the events it was not sent, those of that
// name sent since it began; the others stay kept, and what it has taken is not kept twice.
TEST(UntoldEvents, AListenTakesTheEventsOfItsNamesSentSinceItBegan) {
  const UntoldEvents::WallTime t0{std::chrono::seconds(1700000000)};
  UntoldEvents untold(2000ms, 100, 1 << 20);
  untold.keep({"x", "1", 1, t0});
  untold.keep({"y", "2", 2, t0 + 5ms});
  untold.keep({"x", "3", 3, t0 + 10ms});
  untold.keep({"z", "4", 4, t0 + 12ms});
  untold.keep({"x", "5", 5, t0 + 20ms});
  const std::vector<UntoldEvents::Event> want = {{"x", "3", 3, t0 + 10ms}, {"z", "4", 4, t0 + 12ms}, {"x", "5", 5, t0 + 20ms}};
  EXPECT_EQ(untold.take({"x", "z"}, t0 + 10ms), want);
  EXPECT_TRUE(untold.take({"x", "z"}, t0).empty()) << "an event is handed over once";
  EXPECT_EQ(untold.take({"y"}, t0), (std::vector<UntoldEvents::Event>{{"y", "2", 2, t0 + 5ms}}));
  EXPECT_FALSE(untold.lost_since(t0));
}

// Bounded by age behind the newest, by count and by bytes of payload: the oldest go first,
// and a listen can tell that something it would have been owed went.
TEST(UntoldEvents, TheOldestGoPastTheBounds) {
  const UntoldEvents::WallTime t0{std::chrono::seconds(1700000000)};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> kept;  // payload, sent after t0
    std::vector<std::string> left;
    std::optional<std::chrono::milliseconds> lost;  // the newest that went, sent after t0
  };
  const std::vector<Case> cases = {
      {"within every bound", {{"1", 0ms}, {"2", 1ms}, {"3", 2ms}}, {"1", "2", "3"}, std::nullopt},
      {"older than 2 s behind the newest", {{"1", 0ms}, {"2", 1500ms}, {"3", 2001ms}}, {"2", "3"}, 0ms},
      {"more than 3 events", {{"1", 0ms}, {"2", 1ms}, {"3", 2ms}, {"4", 3ms}, {"5", 4ms}}, {"3", "4", "5"}, 1ms},
      {"more than 8 bytes", {{"\"aaaa\"", 0ms}, {"\"b\"", 1ms}, {"\"cc\"", 2ms}}, {"\"b\"", "\"cc\""}, 0ms},
      {"one larger than the whole room", {{"1", 0ms}, {"\"123456789\"", 1ms}, {"2", 2ms}}, {"1", "2"}, 1ms},
  };
  for (const Case& c : cases) {
    UntoldEvents untold(2000ms, 3, 8);
    std::uint64_t seq = 0;
    for (const auto& [payload, at] : c.kept) untold.keep({"x", payload, ++seq, t0 + at});
    std::vector<std::string> left;
    for (const auto& e : untold.take({"x"}, t0)) left.push_back(e.payload);
    EXPECT_EQ(left, c.left) << c.what;
    if (c.lost) {
      EXPECT_TRUE(untold.lost_since(t0 + *c.lost)) << c.what;
      EXPECT_FALSE(untold.lost_since(t0 + *c.lost + 1ms)) << c.what;
    } else {
      EXPECT_FALSE(untold.lost_since(t0)) << c.what;
    }
  }
}

}  // namespace
}  // namespace quilnex::platform
