// Events waiting for a page that has not loaded yet. A page that loads late must show the
// state as it is now, so when the room runs out the oldest event goes, never the newest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace quilnex::platform {

class HeldEvents {
 public:
  struct Event {
    std::string name;
    std::string payload;    // JSON text
    std::uint64_t seq = 0;  // its place among everything handed to the page
  };

  explicit HeldEvents(std::size_t capacity) : capacity_(capacity) {}

  // Keeps the event behind the others; when `capacity` are kept already, the oldest is
  // dropped first. Answers whether an event was dropped.
  bool push(std::string name, std::string payload, std::uint64_t seq = 0) {
    bool dropped = false;
    if (capacity_ == 0) return true;
    if (events_.size() >= capacity_) {
      events_.pop_front();
      dropped = true;
    }
    events_.push_back({std::move(name), std::move(payload), seq});
    return dropped;
  }

  // The kept events, oldest first; none are kept afterwards.
  std::deque<Event> take() {
    std::deque<Event> out;
    out.swap(events_);
    return out;
  }

 private:
  std::size_t capacity_;
  std::deque<Event> events_;
};

}  // namespace quilnex::platform
