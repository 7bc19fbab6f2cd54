// Events on their way to the pages. A stream of text pieces (each one a JSON string that
// continues the one before) is folded: the pieces that arrive within one frame of the first
// go out as one event holding their joined text, so a long stream costs the pages one
// delivery and one render a frame instead of one a piece. Every other event keeps its
// place: it closes the fold before it and goes out at once, behind it.
//
// Not thread-safe: the shell holds its own lock around it. Time comes in as arguments, so
// tests drive the frames with a fake clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quilnex::platform {

// How long a fold stays open after its first piece: one frame of a 30 Hz display.
inline constexpr std::chrono::milliseconds kEventFoldFrame{33};

class PageEventQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Event {
    std::string name;
    std::string payload;     // JSON text
    std::string only_label;  // empty: every window
    friend bool operator==(const Event&, const Event&) = default;
  };

  // `folded`: the names of the events whose payloads are text pieces to join.
  explicit PageEventQueue(std::vector<std::string> folded, std::chrono::milliseconds frame = kEventFoldFrame)
      : folded_(std::move(folded)), frame_(frame) {}

  // Queues the event that arrived at `now`.
  void push(Event e, TimePoint now);
  // Whether some event may go out at `now`.
  bool due(TimePoint now) const;
  // The events that may go out at `now`, in their order: all but a fold still open at the end.
  std::vector<Event> take(TimePoint now);
  // When the open fold at the end closes; none when no event waits for time.
  std::optional<TimePoint> deadline() const;
  bool empty() const { return queue_.empty(); }

 private:
  struct Queued {
    Event event;
    // A fold: the pieces' joined text, written out as the payload when it goes.
    std::optional<std::string> text;
    TimePoint closes{};
  };
  bool folds(std::string_view name) const;
  bool open_at_end(TimePoint now) const;

  std::vector<std::string> folded_;
  std::chrono::milliseconds frame_;
  std::deque<Queued> queue_;
};

// The events a page was not sent because it had said it listens to others, kept a short
// while. A page that begins to listen to a name tells the program so by a message that takes
// a moment to arrive; the events of that name sent in between are handed over once it has.
// Bounded: what is older than `keep_for` behind the newest, and past `max_events` or
// `max_bytes` of payload the oldest, goes.
//
// Not thread-safe: the shell keeps one per window, on its main thread. Time comes in as
// arguments (the wall clock, as the page's own listen time is).
class UntoldEvents {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  struct Event {
    std::string name;
    std::string payload;  // JSON text
    std::uint64_t seq = 0;  // its place among everything handed to the window
    WallTime sent{};
    friend bool operator==(const Event&, const Event&) = default;
  };

  UntoldEvents(std::chrono::milliseconds keep_for, std::size_t max_events, std::size_t max_bytes)
      : keep_for_(keep_for), max_events_(max_events), max_bytes_(max_bytes) {}

  void keep(Event e);
  // The kept events of `names` sent at or after `since`, oldest first. Every kept event of
  // `names` is forgotten: the page gets them from now on.
  std::vector<Event> take(const std::set<std::string, std::less<>>& names, WallTime since);
  // Whether an event sent at or after `since` went for want of room or by age.
  bool lost_since(WallTime since) const { return lost_ && *lost_ >= since; }
  void clear();

 private:
  void drop_front();

  std::chrono::milliseconds keep_for_;
  std::size_t max_events_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::deque<Event> events_;
  // When the newest event that went had been sent.
  std::optional<WallTime> lost_;
};

}  // namespace quilnex::platform
