/*
 * Recognises returning key events by matching them against a queue of sent ones. take drops
 * expired entries from the front only, so note must be called with times that never go backwards.
 */
#include "platform/linux/sent_keys.h"

#include <algorithm>

namespace quilnex::platform::x11 {

void SentKeys::note(const SentKey& key, TimePoint now) { sent_.push_back({key, now}); }

bool SentKeys::take(unsigned keycode, bool press, int source, std::uint64_t marks_seen, TimePoint now) {
  while (!sent_.empty() && now - sent_.front().at > kSentKeyFor) sent_.pop_front();
  // Finds the oldest match, so two alike sends answer two returns, one each.
  auto it = std::find_if(sent_.begin(), sent_.end(), [&](const Entry& e) {
    return e.key.keycode == keycode && e.key.press == press && e.key.source == source && e.key.mark <= marks_seen;
  });
  if (it == sent_.end()) return false;
  sent_.erase(it);
  return true;
}

bool SentKeys::sending(unsigned keycode, bool press, int source) const {
  return std::any_of(sent_.begin(), sent_.end(), [&](const Entry& e) {
    return e.key.keycode == keycode && e.key.press == press && e.key.source == source;
  });
}

}  // namespace quilnex::platform::x11
