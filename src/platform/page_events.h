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
#include <deque>
#include <optional>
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

}  // namespace quilnex::platform
