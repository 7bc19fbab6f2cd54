/*
 * Turns queued analytics events into one JSON body and posts it to the service. A send swaps the
 * shared queue's contents into a local vector under the queue's mutex, then does the writing and
 * the network request with the mutex released, so captures can go on appending meanwhile. The body
 * is assembled by hand to fix the order of the outer fields, while each event's properties go
 * through the JSON writer with sorted keys. Failures end as warnings in the log, and the caller
 * gets no result to act on.
 */
#include "analytics/batch.h"

#include <utility>

#include "logging/logging.h"
#include "util/http.h"

namespace quilnex::analytics {
namespace {

constexpr std::string_view kTarget = logging::targets::kAnalytics;

// An empty view means the code has no phrase here, which status_text turns into its placeholder.
// The views point at string literals, so they stay valid after the return.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Appends one event; false (nothing appended) when its properties cannot be written,
// which only a value nested past the JSON limit can cause. Texts that are not UTF-8 are
// written with U+FFFD in their place.
bool append_event(std::string& out, const AnalyticsEvent& e) {
  // Written to a separate string before `out` is touched, so a failure can return without leaving
  // half an event behind.
  auto properties = util::json::try_write(e.properties, {.sort_keys = true});
  if (!properties) return false;
  out += "{\"api_key\":";
  util::json::append_string(out, e.api_key);
  out += ",\"event\":";
  util::json::append_string(out, e.event);
  out += ",\"distinct_id\":";
  util::json::append_string(out, e.distinct_id);
  out += ",\"timestamp\":";
  util::json::append_string(out, e.timestamp);
  out += ",\"properties\":";
  // Already JSON text, so it is appended raw; append_string would turn the object into a quoted
  // string.
  out += *properties;
  out += '}';
  return true;
}

}  // namespace

std::size_t EventQueue::size() const {
  std::lock_guard lock(mu);
  return events.size();
}

void EventQueue::clear() {
  // Declared outside the locked block so that it outlives the guard: destroying many events then
  // doesn't hold up a capture waiting for the mutex.
  std::vector<AnalyticsEvent> dropped;
  {
    std::lock_guard lock(mu);
    dropped.swap(events);
  }
  // The events are freed here, outside the lock.
}

std::string write_batch_body(std::string_view api_key, const std::vector<AnalyticsEvent>& events) {
  std::string out = "{\"api_key\":";
  util::json::append_string(out, api_key);
  out += ",\"batch\":[";
  bool first = true;
  for (const AnalyticsEvent& e : events) {
    // Taken before the comma, so undoing a failed event removes its separator too. With events A,
    // B, C and B unwritable, the text is cut back to the end of A and C adds its own comma, giving
    // A,C. If A fails instead, `first` stays true and B starts the array without a comma.
    std::size_t mark = out.size();
    if (!first) out += ',';
    if (!append_event(out, e)) {
      out.resize(mark);
      logging::warn(kTarget, "[Analytics] Event left out of the batch: its properties nest too deeply");
      continue;
    }
    first = false;
  }
  out += "]}";
  return out;
}

std::string batch_url(std::string_view api_host) {
  while (!api_host.empty() && api_host.back() == '/') api_host.remove_suffix(1);
  // Both "host" and "host//" give "host/batch/"; an empty host gives just "/batch/".
  return std::string(api_host) + "/batch/";
}

std::string status_text(long status) {
  std::string_view reason = reason_phrase(status);
  // 404 gives "404 Not Found"; 599 has no phrase and gets the placeholder after its number.
  return std::to_string(status) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

namespace {

// PostHog acknowledges a batch in a few bytes.
constexpr std::size_t kMaxBatchAnswerBytes = 64 * 1024;

}  // namespace

void send_batch(EventQueue& queue, std::string_view api_key, std::string_view api_host,
                const SendOptions& options) {
  std::vector<AnalyticsEvent> batch;
  {
    std::lock_guard lock(queue.mu);
    // Checked under the same lock as the swap, so the batch taken below can't be empty.
    if (queue.events.empty()) return;
    // The queue is left with the empty vector, so events captured during the request wait for the
    // next batch, and two overlapping calls can't take the same event.
    batch.swap(queue.events);
  }

  util::http::Request request;
  request.method = "POST";
  request.url = batch_url(api_host);
  request.headers.push_back(util::http::Header{"Content-Type", "application/json"});
  request.body = write_batch_body(api_key, batch);
  request.total_timeout = options.total_timeout;
  request.connect_timeout = options.connect_timeout;
  // The events are gone whatever the outcome: a failed batch is not put back.
  batch.clear();

  // The answer's body is never looked at: it is discarded as it arrives, and an answer
  // longer than any acknowledgement ends the request.
  request.max_body_bytes = kMaxBatchAnswerBytes;
  // Returning true for each piece keeps the transfer going without storing it.
  auto result = util::http::perform(request, [](const util::http::Response&, std::string_view) { return true; });
  if (!result) {
    // No status exists in this case, so the function must return before `result` is read below.
    logging::warn(kTarget, "[Analytics] PostHog batch request error: {}", result.error().message);
    return;
  }
  // Only the status counts.
  if (result->status < 200 || result->status > 299) {
    // A 204 passes silently, while a 302 or a 500 handed back by the request is logged.
    logging::warn(kTarget, "[Analytics] PostHog batch failed: HTTP {}", status_text(result->status));
  }
}

}  // namespace quilnex::analytics
