// The key events the keyboard hook sends itself through XTest (the presses it passes on),
// kept so that it knows them again when the X server hands them back. A key not back
// within kSentKeyFor is given up (the server dropped it, or the hook missed it), so that a
// later key of the user's alike is never taken for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace quilnex::platform::x11 {

inline constexpr std::chrono::seconds kSentKeyFor{2};

struct SentKey {
  unsigned keycode = 0;
  bool press = false;
  int source = 0;         // the device it was sent on
  std::uint64_t mark = 0;  // the mark the hook set right before sending it
};

class SentKeys {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  void note(const SentKey& key, TimePoint now);
  // Whether the event the server handed on (after the hook's mark `marks_seen`) is one the
  // hook sent: a key alike sent at most kSentKeyFor before `now`, with a mark no later than
  // `marks_seen` (a key of the user's that came before the mark is the user's, however
  // alike). That key is taken; keys older than kSentKeyFor are given up first.
  bool take(unsigned keycode, bool press, int source, std::uint64_t marks_seen, TimePoint now);
  // Whether a key alike is on its way (sent and not yet back).
  bool sending(unsigned keycode, bool press, int source) const;

 private:
  struct Entry {
    SentKey key;
    TimePoint at;
  };
  std::deque<Entry> sent_;
};

}  // namespace quilnex::platform::x11
