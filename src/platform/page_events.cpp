/*
 * Two buffers for page events. PageEventQueue joins consecutive string payloads of a folded name
 * into one event until its frame closes, while push, due and take keep the order of arrival.
 * UntoldEvents holds events within limits of age, count and bytes, and lost_ remembers the latest
 * send time among those it had to drop.
 */
#include "platform/page_events.h"

#include <algorithm>

#include "util/json.h"

namespace quilnex::platform {

bool PageEventQueue::folds(std::string_view name) const {
  return std::find(folded_.begin(), folded_.end(), name) != folded_.end();
}

bool PageEventQueue::open_at_end(TimePoint now) const {
  return !queue_.empty() && queue_.back().text && now < queue_.back().closes;
}

void PageEventQueue::push(Event e, TimePoint now) {
  std::optional<std::string> piece;
  if (folds(e.name)) {
    // Only a JSON string is a piece; anything else goes out as it came.
    if (auto v = util::json::parse(e.payload); v && v->is_string()) piece = v->as_string();
  }
  if (piece && open_at_end(now)) {
    Queued& last = queue_.back();
    // Only the last entry can grow, so another event in between ends the joining. Its closing time
    // stays that of the first piece; a steady stream cannot delay it forever.
    if (last.event.name == e.name && last.event.only_label == e.only_label) {
      *last.text += *piece;
      return;
    }
  }
  Queued q{std::move(e), std::move(piece), now + frame_};
  queue_.push_back(std::move(q));
}

bool PageEventQueue::due(TimePoint now) const {
  // With two or more queued, the front can no longer grow and is ready whatever the time.
  return queue_.size() > 1 || (queue_.size() == 1 && !open_at_end(now));
}

std::vector<PageEventQueue::Event> PageEventQueue::take(TimePoint now) {
  std::vector<Event> out;
  const std::size_t keep = open_at_end(now) ? 1 : 0;
  while (queue_.size() > keep) {
    Queued& q = queue_.front();
    if (q.text) {
      // The payload still holds the first piece alone; "ab" then "cd" leaves as the single JSON
      // string "abcd".
      q.event.payload.clear();
      util::json::append_string(q.event.payload, *q.text);
    }
    out.push_back(std::move(q.event));
    queue_.pop_front();
  }
  return out;
}

std::optional<PageEventQueue::TimePoint> PageEventQueue::deadline() const {
  if (queue_.empty() || !queue_.back().text) return std::nullopt;
  return queue_.back().closes;
}

void UntoldEvents::drop_front() {
  Event& e = events_.front();
  bytes_ -= e.payload.size();
  if (!lost_ || e.sent > *lost_) lost_ = e.sent;
  events_.pop_front();
}

void UntoldEvents::keep(Event e) {
  // An event too big for the whole budget is turned away before it could push out everything else.
  if (e.payload.size() > max_bytes_ || max_events_ == 0) {
    if (!lost_ || e.sent > *lost_) lost_ = e.sent;
    return;
  }
  while (!events_.empty() && events_.front().sent < e.sent - keep_for_) drop_front();
  while (!events_.empty() && (events_.size() >= max_events_ || bytes_ + e.payload.size() > max_bytes_)) drop_front();
  bytes_ += e.payload.size();
  events_.push_back(std::move(e));
}

std::vector<UntoldEvents::Event> UntoldEvents::take(const std::set<std::string, std::less<>>& names, WallTime since) {
  std::vector<Event> out;
  std::deque<Event> rest;
  for (Event& e : events_) {
    if (!names.contains(e.name)) {
      rest.push_back(std::move(e));
    } else {
      bytes_ -= e.payload.size();
      // A named event older than `since` is discarded here too, without counting as lost.
      if (e.sent >= since) out.push_back(std::move(e));
    }
  }
  events_.swap(rest);
  return out;
}

void UntoldEvents::clear() {
  events_.clear();
  bytes_ = 0;
  lost_.reset();
}

}  // namespace quilnex::platform
