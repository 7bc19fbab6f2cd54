/*
 * Checks how a queue of events becomes one POST: the exact body, the URL, and what happens to
 * queue and log for each kind of answer. The tests fill an `EventQueue` by hand and pass it to
 * `send_batch`, which talks to a local server that records requests and gives a chosen answer. The
 * call returns when the request is over, so queue, log and recorded requests are read right after
 * it without waiting.
 */
#include "analytics/batch.h"

#include <gtest/gtest.h>

#include <optional>

#include "servers/analytics_server.h"
#include "support/log_capture.h"

namespace quilnex::analytics {
namespace {

using namespace std::chrono_literals;
using quilnex::testing::AnalyticsServer;
using quilnex::testing::LogCapture;

constexpr const char* kKey = "phc_TestKey0123456789abcdefghijklmnopqrstuvwxyzAB";

util::json::Value object(std::initializer_list<std::pair<const char*, util::json::Value>> members) {
  util::json::Value v = util::json::Value::object();
  for (const auto& [k, m] : members) v.set(k, m);
  return v;
}

// The fixed default timestamp lets a whole body be compared as text.
AnalyticsEvent event(std::string name, util::json::Value properties,
                     std::string timestamp = "2025-03-01T08:15:30+00:00") {
  return AnalyticsEvent{kKey, std::move(name), "dev-1", std::move(timestamp), std::move(properties)};
}

void fill(EventQueue& q, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) q.events.push_back(event("e" + std::to_string(i), util::json::Value::object()));
}

// The search resumes one character after each hit, so overlapping matches would count too; the
// needles used here cannot overlap themselves.
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Property keys are sorted by their bytes at every depth: "Z" comes before "alpha", and the
// non-ASCII key comes last. The event's own fields keep a fixed order instead, and properties that
// are null or text are written as they are. The project key travels in the body, hence no
// Authorization header.
TEST(AnalyticsBatch, PostsTheExactBodyAndNothingElse) {
  AnalyticsServer server;
  EventQueue queue;
  // Keys out of order at every depth, text that needs escaping, and non-object values.
  queue.events.push_back(event(
      "app_opened",
      object({{"zeta", 1},
              {"名", "值"},
              {"alpha", object({{"b", true}, {"a", nullptr}})},
              {"list", util::json::Array{object({{"y", 1}, {"x", 2.5}})}},
              {"Z", "say \"hi\"\n"}}),
      "2025-03-01T08:15:30.123+00:00"));
  queue.events.push_back(event("null props", nullptr));
  queue.events.push_back(event("text props", "plain"));
  send_batch(queue, kKey, server.base_url());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/batch/");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[0].body,
            std::string(R"({"api_key":")") + kKey + R"(","batch":[)" +
                R"({"api_key":")" + kKey + R"(","event":"app_opened","distinct_id":"dev-1",)" +
                R"("timestamp":"2025-03-01T08:15:30.123+00:00","properties":)" +
                R"({"Z":"say \"hi\"\n","alpha":{"a":null,"b":true},"list":[{"x":2.5,"y":1}],"zeta":1,"名":"值"}},)" +
                R"({"api_key":")" + kKey + R"(","event":"null props","distinct_id":"dev-1",)" +
                R"("timestamp":"2025-03-01T08:15:30+00:00","properties":null},)" +
                R"({"api_key":")" + kKey + R"(","event":"text props","distinct_id":"dev-1",)" +
                R"("timestamp":"2025-03-01T08:15:30+00:00","properties":"plain"}]})");
  EXPECT_EQ(queue.size(), 0u);
}

// One bad event must not cost the others: bytes that are not UTF-8 are replaced, and an event
// nested too deeply is left out with a log line, so three events go in and two come out.
TEST(AnalyticsBatch, OutsideTextAndDeepPropertiesCannotSpoilTheBody) {
  // A name and a value in Latin-1, and properties one level past what JSON text may hold.
  util::json::Value deep = 1;
  // Wraps the number in `kMaxDepth` arrays; the object that holds them under "d" adds the level
  // that is too much.
  for (int i = 0; i < util::json::kMaxDepth; ++i) deep = util::json::Array{deep};
  std::vector<AnalyticsEvent> events = {event("caf\xE9", object({{"k\xFF", "v\xE9"}})),
                                        event("too deep", object({{"d", deep}})), event("after", nullptr)};
  LogCapture log;
  std::string body = write_batch_body(kKey, events);
  auto parsed = util::json::parse(body);
  // The body has to parse as a whole, since a single invalid byte or an overlong nesting would
  // make the entire batch unreadable.
  ASSERT_TRUE(parsed.ok()) << body;
  const util::json::Array& batch = parsed->find("batch")->as_array();
  ASSERT_EQ(batch.size(), 2u);
  // 0xE9 opens a three-byte sequence in UTF-8, and here nothing follows it, so it becomes U+FFFD.
  EXPECT_EQ(batch[0].find("event")->as_string(), "caf\uFFFD");
  EXPECT_EQ(batch[0].find("properties")->find("k\uFFFD")->as_string(), "v\uFFFD");
  EXPECT_EQ(batch[1].find("event")->as_string(), "after");
  EXPECT_NE(log.text().find("[Analytics] Event left out of the batch"), std::string::npos) << log.text();
}

TEST(AnalyticsBatch, TrailingSlashesOfTheHostGiveOneBatchPath) {
  AnalyticsServer server;
  for (const char* tail : {"", "/", "//"}) {
    EventQueue queue;
    fill(queue, 1);
    send_batch(queue, kKey, server.base_url() + tail);
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r.target, "/batch/");
  // Only the slashes at the end are trimmed; a path within the host setting, here "/ingest", stays
  // in front of "/batch/".
  EXPECT_EQ(batch_url("https://a.example/ingest//"), "https://a.example/ingest/batch/");
}

// A failed batch is not kept for another try: whatever the answer, the queue ends empty and the
// server has seen at most one request. Any 2xx in the table is silent, every other outcome gives a
// single warning. Status 599 has no standard reason phrase, which is why its message ends in a
// placeholder.
TEST(AnalyticsBatch, EveryOutcomeEmptiesTheQueueAndFailuresWarnOnce) {
  struct Case {
    const char* name;
    AnalyticsServer::Answer answer;
    bool refused;                           // nothing listens at the address
    std::optional<std::string> warning;     // the one Warn line's message, or a prefix of it
  };
  const Case cases[] = {
      {"200", {200, 0ms, false}, false, std::nullopt},
      {"202", {202, 0ms, false}, false, std::nullopt},
      {"204", {204, 0ms, false}, false, std::nullopt},
      {"400", {400, 0ms, false}, false, "[Analytics] PostHog batch failed: HTTP 400 Bad Request\n"},
      {"503", {503, 0ms, false}, false, "[Analytics] PostHog batch failed: HTTP 503 Service Unavailable\n"},
      {"599", {599, 0ms, false}, false, "[Analytics] PostHog batch failed: HTTP 599 <unknown status code>\n"},
      {"stall", {200, 0ms, true}, false, "[Analytics] PostHog batch request error: "},
      {"refused", {200, 0ms, false}, true, "[Analytics] PostHog batch request error: "},
      // An answer nobody reads is still bounded: it ends at its limit, not at the time-out.
      {"endless body", {200, 0ms, false, AnalyticsServer::Answer::Body::Endless}, false,
       "[Analytics] PostHog batch request error: the answer's body is larger than 65536 bytes\n"},
      {"100 MiB body", {200, 0ms, false, AnalyticsServer::Answer::Body::Oversized}, false,
       "[Analytics] PostHog batch request error: the answer's body is larger than 65536 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    AnalyticsServer server;
    server.set_default_answer(c.answer);
    // The address is used after the stop, so the connection is refused and no body arrives.
    if (c.refused) server.stop();
    EventQueue queue;
    fill(queue, 3);
    SendOptions bounded;
    // Only the stall waits out its time-out; the others keep the usual bound.
    if (std::string_view(c.name) == "stall") bounded.total_timeout = 300ms;
    send_batch(queue, kKey, server.base_url(), bounded);

    EXPECT_EQ(queue.size(), 0u);
    // One body also for the failing answers shows that the send is not repeated.
    EXPECT_EQ(server.bodies().size(), c.refused ? 0u : 1u);
    const std::string text = logs.text();
    // The two counts work together: the first rules out a second analytics line, the next shows
    // that the one line is a warning that begins with the expected text.
    EXPECT_EQ(count(text, "[Analytics]"), c.warning ? 1u : 0u) << text;
    if (c.warning) {
      EXPECT_EQ(count(text, std::string("WARN quilnex_lib::analytics] ") + *c.warning), 1u) << text;
    }
    EXPECT_EQ(text.find(kKey), std::string::npos) << "the project key reached the log";
  }
}

// With no events there is neither a request nor a log line, so a flush of an idle client costs no
// traffic.
TEST(AnalyticsBatch, AnEmptyQueueSendsNothing) {
  LogCapture logs;
  AnalyticsServer server;
  EventQueue queue;
  send_batch(queue, kKey, server.base_url());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(logs.text().find("[Analytics]"), std::string::npos);
}

}  // namespace
}  // namespace quilnex::analytics
