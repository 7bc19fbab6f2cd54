/*
 * Runs `AnalyticsClient` against a local server, with a fake clock and timer so that no test sits
 * through the real delay. A capture merges the properties, stamps the event and queues it; ten
 * waiting events start a send on a thread of its own, and a flush loop sends what is left after
 * each 30 s wait. Tests move the fake time, then take the flush loop's next recorded wait as the
 * sign that its turn is over, and only then read what the server received. Those that hold or race
 * sends also check that two requests never overlap.
 */
#include "analytics/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <system_error>
#include <thread>

#include "analytics/fake_timer.h"
#include "servers/analytics_server.h"
#include "support/log_capture.h"

namespace quilnex::analytics {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using quilnex::testing::AnalyticsServer;
using quilnex::testing::LogCapture;
using util::json::Value;

constexpr const char* kKey = "phc_TestKey0123456789abcdefghijklmnopqrstuvwxyzAB";
// A whole second, so a stamp has a fraction only where a test adds one.
const system_clock::time_point kStart = sys_days{2025y / March / 1} + 10h;

Value object(std::initializer_list<std::pair<const char*, Value>> members) {
  Value v = Value::object();
  for (const auto& [k, m] : members) v.set(k, m);
  return v;
}

// Gives objects with the same members the same text whatever order they were set in, so merged
// properties can be compared as strings.
std::string sorted(const Value& v) {
  util::json::WriteOptions o;
  o.sort_keys = true;
  return util::json::write(v, o);
}

// The JSON value may hold a whole number as signed or unsigned, and each kind has its own
// accessor. The tests' numbers are small, so the cast loses nothing.
std::int64_t integer(const Value& v) {
  return v.type() == util::json::Type::UInt ? static_cast<std::int64_t>(v.as_uint()) : v.as_int();
}

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class AnalyticsClientTest : public ::testing::Test {
 protected:
  // Builds a client against the local server, with the fake clock and a fresh fake timer.
  void start(bool enabled = true) {
    // The old client goes before its timer is replaced. With the fresh timer, `wait_for_waits(1)`
    // refers to the first wait of the new client and not to one left from an earlier round.
    client.reset();
    timer = std::make_shared<FakeTimer>(clock);
    ClientConfig config;
    config.api_host = server.base_url();
    config.api_key = kKey;
    config.distinct_id = "dev-1";
    config.app_version = "0.1.0";
    config.locale = "en_US.UTF-8";
    config.enabled = enabled;
    ClientParts parts;
    parts.clock = &clock;
    parts.timer = timer;
    // Thread starts pass through here, so a test can count them or make them fail. A refusal
    // throws what `std::thread` itself throws when the system has no thread to give, and it throws
    // before the count, so `threads_started` holds only threads that really ran.
    parts.start_thread = [this](std::function<void()> body) {
      if (refuse_threads > 0) {
        --refuse_threads;
        throw std::system_error(EAGAIN, std::generic_category(), "thread refused");
      }
      ++threads_started;
      std::thread(std::move(body)).detach();
    };
    client = std::make_unique<AnalyticsClient>(std::move(config), std::move(parts));
  }

  // Lets the flush loop finish its current wait and run one turn.
  void flush_turn() {
    // Without a recorded wait there would be no due time to compute. A failed assertion here ends
    // only this helper; the calling test goes on.
    ASSERT_TRUE(timer->wait_for_waits(1));
    auto waits = timer->waits();
    // Advances by just what is left of the current wait: one that began at t0 for 30 s, with the
    // clock at t0 + 5 s, needs 25 s more. The lower bound of zero covers a clock already moved
    // past the due time.
    const auto due = waits.back().at + waits.back().length;
    timer->advance(std::max(due - clock.steady_now(), steady_clock::duration::zero()));
    // The loop waits again only after its send has ended, so one wait more than before the advance
    // means the turn is complete. The earlier count must be taken before the advance, or a quick
    // turn would already be included in it.
    ASSERT_TRUE(timer->wait_for_waits(waits.size() + 1)) << "the flush turn did not end";
  }

  // The latch holds the threads until all have arrived, so their captures really collide. Each
  // event gets its own number: with 4 threads, 10 each and `first_n` 10, thread 2 at i = 3 sends
  // 10 + 20 + 3 = 33, and all together cover 10 to 49. All captures are done on return.
  void capture_from_threads(int threads, int per_thread, int first_n = 0) {
    std::latch go(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        go.arrive_and_wait();
        for (int i = 0; i < per_thread; ++i) client->capture("e", object({{"n", first_n + t * per_thread + i}}));
      });
    }
    for (auto& th : pool) th.join();
  }

  // The `n` property of every event the server received from body `first_body` on.
  std::vector<std::int64_t> sent_numbers(std::size_t first_body = 0) {
    // The numbers come in the order of arrival, so tests with racing threads sort them first.
    // Every event in the bodies read must carry `n`, as the lookups are not checked; a body that
    // does not parse fails the test and is skipped.
    std::vector<std::int64_t> out;
    auto bodies = server.bodies();
    for (std::size_t b = first_body; b < bodies.size(); ++b) {
      const std::string& body = bodies[b];
      auto parsed = util::json::parse(body);
      EXPECT_TRUE(parsed.ok()) << body;
      if (!parsed) continue;
      for (const Value& e : parsed->find("batch")->as_array()) out.push_back(integer(*e.find("properties")->find("n")));
    }
    return out;
  }

  // The client holds a pointer to `clock` and a thread starter that uses this fixture, so it is
  // ended while both still exist.
  void TearDown() override { client.reset(); }

  LogCapture logs;
  AnalyticsServer server;
  util::FakeClock clock{kStart};
  std::shared_ptr<FakeTimer> timer;
  std::atomic<int> threads_started{0};
  std::atomic<int> refuse_threads{0};  // so many thread starts fail before they succeed again
  std::unique_ptr<AnalyticsClient> client;
};

// The caller's value beats the fixed properties, which beat those of the person: a caller's
// "app_version" of "9" replaces "0.1.0", and its "is_logged_in" of "mine" replaces true.
// Properties that are not an object have nowhere to merge into and stay untouched, even when
// signed in. After a sign-out the user id is gone, but "is_logged_in" remains as false.
TEST_F(AnalyticsClientTest, MergesCallerOverSuperOverPersonProperties) {
  using Setup = std::function<void(AnalyticsClient&)>;
  const Setup none = [](AnalyticsClient&) {};
  const Setup signed_in = [](AnalyticsClient& c) { c.identify("u-1"); };
  struct Case {
    const char* name;
    Setup setup;
    Value properties;
    Value expected;
  };
  const Value super = object({{"platform", "linux"}, {"app_version", "0.1.0"}, {"locale", "en_US.UTF-8"}});
  auto with_super = [&](Value v) {
    for (const auto& m : super.as_object()) v.set(m.key, m.value);
    return v;
  };
  const Case cases[] = {
      {"nothing set", none, Value::object(), super},
      {"caller's platform wins", none, object({{"platform", "custom"}, {"n", 1}}),
       object({{"platform", "custom"}, {"n", 1}, {"app_version", "0.1.0"}, {"locale", "en_US.UTF-8"}})},
      {"caller over super over person", signed_in, object({{"app_version", "9"}, {"is_logged_in", "mine"}}),
       object({{"app_version", "9"}, {"is_logged_in", "mine"}, {"platform", "linux"}, {"locale", "en_US.UTF-8"},
               {"supabase_user_id", "u-1"}})},
      {"null stays null", signed_in, nullptr, nullptr},
      {"array stays as it is", signed_in, util::json::Array{1, "a"}, util::json::Array{1, "a"}},
      {"text stays as it is", signed_in, "plain", "plain"},
      {"signed in", signed_in, Value::object(),
       with_super(object({{"is_logged_in", true}, {"supabase_user_id", "u-1"}}))},
      {"identify with an empty id", [](AnalyticsClient& c) { c.identify("u-1"); c.identify(""); }, Value::object(),
       with_super(object({{"is_logged_in", false}}))},
      {"identify without an id", [](AnalyticsClient& c) { c.identify("u-1"); c.identify(std::nullopt); },
       Value::object(), with_super(object({{"is_logged_in", false}}))},
      {"reset after a sign-in", [](AnalyticsClient& c) { c.identify("u-1"); c.reset(); }, Value::object(),
       with_super(object({{"is_logged_in", false}}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each row, so that the person set by one row cannot leak into the next; the
    // check below confirms it starts without one.
    start();
    EXPECT_EQ(client->person_properties(), Value::object());
    c.setup(*client);
    client->capture("some_event", c.properties);
    auto queued = client->queued_events();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].api_key, kKey);
    EXPECT_EQ(queued[0].event, "some_event");
    EXPECT_EQ(queued[0].distinct_id, "dev-1");
    EXPECT_EQ(sorted(queued[0].properties), sorted(c.expected));
  }
}

// The fraction of a stamp has no digits or 3, 6 or 9, the fewest that hold the value: 123456700 ns
// does not fit in 6 digits and so is written with all 9.
TEST_F(AnalyticsClientTest, SendsTheExactBodyWithEachEventsOwnTimestamp) {
  start();
  // A whole second, whole milliseconds, whole microseconds and 100-ns resolution.
  const nanoseconds offsets[] = {0ns, 123ms, 123456us, 123456700ns};
  for (std::size_t i = 0; i < std::size(offsets); ++i) {
    // The clock moves between captures while a single flush sends them all, so differing stamps
    // prove that the time is taken at capture and not at the send.
    clock.set(kStart + duration_cast<system_clock::duration>(offsets[i]));
    client->capture("e" + std::to_string(i), object({{"z", static_cast<int>(i)}, {"a", nullptr}}));
  }
  flush_turn();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/batch/");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");

  const char* stamps[] = {"2025-03-01T10:00:00+00:00", "2025-03-01T10:00:00.123+00:00",
                          "2025-03-01T10:00:00.123456+00:00", "2025-03-01T10:00:00.123456700+00:00"};
  std::string expected = std::string(R"({"api_key":")") + kKey + R"(","batch":[)";
  for (std::size_t i = 0; i < std::size(stamps); ++i) {
    if (i > 0) expected += ",";
    expected += std::string(R"({"api_key":")") + kKey + R"(","event":"e)" + std::to_string(i) +
                R"(","distinct_id":"dev-1","timestamp":")" + stamps[i] +
                R"(","properties":{"a":null,"app_version":"0.1.0","locale":"en_US.UTF-8","platform":"linux","z":)" +
                std::to_string(i) + "}}";
  }
  expected += "]}";
  EXPECT_EQ(requests[0].body, expected);
}

// The twelve captures made while off are more than the ten that start a send, so a thread count of
// one shows that they never got that far. The flush turn still runs, but finds nothing to send.
TEST_F(AnalyticsClientTest, SwitchingOffDropsTheQueueAndSendsNothing) {
  start();
  for (int i = 0; i < 5; ++i) client->capture("e", object({{"n", i}}));
  client->set_enabled(false);
  EXPECT_TRUE(client->queued_events().empty());
  for (int i = 0; i < 12; ++i) client->capture("e", object({{"n", 100 + i}}));
  EXPECT_TRUE(client->queued_events().empty());
  flush_turn();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(threads_started, 1) << "only the flush thread";

  client->set_enabled(true);
  EXPECT_TRUE(client->queued_events().empty()) << "switching on brings nothing back";
  client->capture("e", object({{"n", 7}}));
  flush_turn();
  EXPECT_EQ(sent_numbers(), std::vector<std::int64_t>{7});
}

TEST_F(AnalyticsClientTest, StartedSwitchedOffQueuesNothing) {
  start(/*enabled=*/false);
  client->capture("app_opened", object({{"is_first_launch", true}}));
  // Together with the event above this would make eleven, enough for an immediate send had any
  // been queued.
  for (int i = 0; i < 10; ++i) client->capture("e", object({{"n", i}}));
  EXPECT_TRUE(client->queued_events().empty());
  flush_turn();
  EXPECT_TRUE(server.requests().empty());
}

// Ten events just reach the limit for an immediate send, and eleven leave one that may come too
// late for its batch. Whoever sends that one, no event may be lost or doubled.
TEST_F(AnalyticsClientTest, RacingCapturesAreEachSentOnceByOneSendAtATime) {
  for (int total : {10, 11}) {
    SCOPED_TRACE(total);
    // The server keeps the bodies of both rounds, so each round looks only at those past this
    // mark.
    const std::size_t before = server.bodies().size();
    // Cleared before `start`, which already starts the flush thread.
    threads_started = 0;
    start();
    // The rounds use separate ranges, 10000 to 10009 and 11000 to 11010, so an event left over
    // from the first would show in the second.
    capture_from_threads(total, 1, 1000 * total);
    ASSERT_TRUE(server.wait_for_batches(before + 1)) << "ten waiting events start a send";
    flush_turn();  // whatever the immediate send did not take
    client.reset();

    auto numbers = sent_numbers(before);
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::int64_t> expected;
    for (int i = 0; i < total; ++i) expected.push_back(1000 * total + i);
    EXPECT_EQ(numbers, expected) << "each event sent exactly once";
    EXPECT_EQ(threads_started, 2) << "the flush thread and one immediate send";
  }
  EXPECT_EQ(server.max_concurrent(), 1);
}

TEST_F(AnalyticsClientTest, AFullQueueWaitsForTheSendInFlight) {
  // The first batch of each round is held at the server while 40 more events come in,
  // each capture finding the queue past ten; in the second round the flush loop's turn
  // comes as well.
  std::shared_future<void> released;
  std::atomic<bool> hold_next{false};
  server.on_request([&](const quilnex::testing::RecordedRequest&) {
    // The exchange lets only the first request of a round wait, and later ones pass. The 10 s
    // bound keeps a failed test from blocking the server for good.
    if (hold_next.exchange(false)) released.wait_for(10s);
  });
  for (bool flush_during_hold : {false, true}) {
    SCOPED_TRACE(flush_during_hold ? "with a flush turn" : "immediate sends only");
    const std::size_t before = server.bodies().size();
    threads_started = 0;
    std::promise<void> release;
    // Set before `hold_next`, whose atomic store makes the new future visible to the server's
    // thread.
    released = release.get_future().share();
    hold_next = true;
    start();
    ASSERT_TRUE(timer->wait_for_waits(1));
    for (int i = 0; i < 10; ++i) client->capture("e", object({{"n", i}}));
    ASSERT_TRUE(server.wait_for_batches(before + 1));

    capture_from_threads(4, 10, 10);
    // The fake clock has not moved since `start`, so 30 s ends the first wait exactly. The flush
    // turn now meets a send in flight and must not open a second request beside it.
    if (flush_during_hold) timer->advance(30s);
    EXPECT_EQ(threads_started, 2) << "no second immediate send while one is in flight";
    EXPECT_EQ(server.bodies().size(), before + 1);
    release.set_value();

    // The sender looks at the queue again when its request is over.
    ASSERT_TRUE(server.wait_for_batches(before + 2)) << "the waiting events are sent once the first send ends";
    if (flush_during_hold) {
      // The second wait shows that the flush turn has ended as well, so the counts below also
      // cover anything it might have sent.
      ASSERT_TRUE(timer->wait_for_waits(2));
    }
    client.reset();
    auto numbers = sent_numbers(before);
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::int64_t> expected;
    for (int i = 0; i < 50; ++i) expected.push_back(i);
    EXPECT_EQ(numbers, expected);
    // Two bodies for fifty events: the ten held at the server, then all forty that gathered
    // meanwhile in one batch.
    EXPECT_EQ(server.bodies().size(), before + 2);
    EXPECT_EQ(threads_started, 2);
  }
  EXPECT_EQ(server.max_concurrent(), 1);
}

// The steps put the captures at 0.5 s, 10 s and 29 s, then stop 1 ms short of 30 s to show that
// nothing leaves early. The last millisecond starts the send, which takes 4 s, so the next wait
// begins at 34 s and not at 30 s.
TEST_F(AnalyticsClientTest, TheFlushDelayCountsFromTheEndOfTheSend) {
  // Each request takes 4 s of the fake clock's time.
  server.on_request([&](const quilnex::testing::RecordedRequest&) { clock.advance(4s); });
  const auto t0 = clock.steady_now();
  start();
  ASSERT_TRUE(timer->wait_for_waits(1));
  timer->advance(500ms);
  client->capture("e", object({{"n", 1}}));
  timer->advance(9500ms);
  client->capture("e", object({{"n", 2}}));
  timer->advance(19s);
  client->capture("e", object({{"n", 3}}));
  timer->advance(999ms);
  EXPECT_TRUE(server.bodies().empty()) << "nothing before 30 s";
  timer->advance(1ms);
  // The second wait is recorded after the send, so from here on the body is complete and the clock
  // stands still.
  ASSERT_TRUE(timer->wait_for_waits(2));

  auto waits = timer->waits();
  EXPECT_EQ(waits[0].at, t0);
  EXPECT_EQ(waits[0].length, 30s);
  EXPECT_EQ(waits[1].at, t0 + 34s) << "the next wait begins when the send has ended";
  EXPECT_EQ(waits[1].length, 30s);

  auto bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  auto batch = util::json::parse(bodies[0]);
  ASSERT_TRUE(batch.ok());
  const char* stamps[] = {"2025-03-01T10:00:00.500+00:00", "2025-03-01T10:00:10+00:00", "2025-03-01T10:00:29+00:00"};
  const auto& events = batch->find("batch")->as_array();
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(integer(*events[i].find("properties")->find("n")), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(events[i].find("timestamp")->as_string(), stamps[i]);
  }

  flush_turn();  // an empty queue: a turn without a request
  EXPECT_EQ(server.bodies().size(), 1u);
}

// With the flush thread refused, only an immediate send can deliver anything. The tenth capture
// asks for one and is refused too, which must leave all ten events queued.
TEST_F(AnalyticsClientTest, ARefusedThreadIsLoggedAndItsEventsStayQueued) {
  refuse_threads = 2;  // the flush thread, then the first immediate send
  start();
  EXPECT_EQ(count(logs.text(), "WARN quilnex_lib::analytics] [Analytics] failed to spawn thread: "), 1u);
  for (int i = 0; i < 10; ++i) client->capture("e", object({{"n", i}}));
  EXPECT_EQ(client->queued_events().size(), 10u);
  EXPECT_EQ(count(logs.text(), "[Analytics] failed to spawn thread: "), 2u);

  // The queue is still past the limit, so the next capture tries again at once. This thread starts
  // and takes all eleven events in one body.
  client->capture("e", object({{"n", 10}}));
  ASSERT_TRUE(server.wait_for_batches(1));
  client.reset();
  EXPECT_EQ(server.bodies().size(), 1u);
  EXPECT_EQ(sent_numbers().size(), 11u);
  EXPECT_EQ(logs.text().find(kKey), std::string::npos);
}

}  // namespace
}  // namespace quilnex::analytics
