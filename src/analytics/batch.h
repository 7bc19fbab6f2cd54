// The wire form of analytics events and the request that delivers a batch of them.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace quilnex::analytics {

// One queued event, written with its fields in this order.
struct AnalyticsEvent {
  std::string api_key;
  std::string event;
  std::string distinct_id;
  std::string timestamp;  // RFC 3339 in UTC, "+00:00" offset
  util::json::Value properties;
};

// The events waiting to be sent, in capture order. Shared by capture and every send; the
// lock is held only to append or to take the events out, never across a request.
struct EventQueue {
  mutable std::mutex mu;
  std::vector<AnalyticsEvent> events;

  std::size_t size() const;
  void clear();
};

// The batch body: compact {"api_key":…,"batch":[event…]} with the top-level and event
// fields in their fixed order, and the keys of every object inside `properties` in
// ascending byte order. Texts that are not UTF-8 go out with U+FFFD in place of each bad
// sequence; an event whose properties nest past the JSON limit is left out with a Warn.
std::string write_batch_body(std::string_view api_key, const std::vector<AnalyticsEvent>& events);

// `api_host` without its trailing slashes, then "/batch/".
std::string batch_url(std::string_view api_host);

// "<code> <reason phrase>", or "<code> <unknown status code>" for a code without one.
std::string status_text(long status);

// Bounds of one batch request: a hung service costs one batch, never the sender.
struct SendOptions {
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds total_timeout{10'000};
};

// Takes every queued event and posts them in one request; an empty queue sends nothing.
// A failure is logged at Warn and the batch is dropped either way: nothing is retried.
void send_batch(EventQueue& queue, std::string_view api_key, std::string_view api_host,
                const SendOptions& options = {});

}  // namespace quilnex::analytics
