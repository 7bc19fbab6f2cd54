#include "util/http.h"

#include <gtest/gtest.h>

#include <limits>

#include "servers/http_server.h"

namespace quilnex::util::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::Reply;

Request get(std::string url, std::chrono::milliseconds timeout = 30s) {
  Request r;
  r.url = std::move(url);
  r.total_timeout = timeout;
  return r;
}

TEST(Http, CollectsTheAnswerAndSendsTheRequestAsGiven) {
  HttpServer server([](const testing::RecordedRequest& r) {
    if (r.target == "/fail") return Reply::with_body(500, "text/plain", "broken", {{"X-Why", "because"}});
    return Reply::json(200, R"({"ok":true})");
  });
  Request req;
  req.method = "POST";
  req.url = server.base_url() + "/v1/thing?x=1";
  req.headers = {{"Content-Type", "application/json"}, {"X-User-Id", "u-1"}};
  req.body = R"({"a":"中"})";
  auto r = perform(req);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  ASSERT_NE(r->header("content-type"), nullptr);
  EXPECT_EQ(*r->header("CONTENT-TYPE"), "application/json");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/thing?x=1");
  EXPECT_EQ(seen[0].body, R"({"a":"中"})");
  EXPECT_EQ(seen[0].header("x-user-id"), "u-1");
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);

  // Any status is an answer; the caller judges it.
  auto failed = perform(get(server.base_url() + "/fail"));
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "broken");
  EXPECT_EQ(*failed->header("x-why"), "because");
}

TEST(Http, BodySinkGetsPiecesAndMayStop) {
  HttpServer server([](const testing::RecordedRequest& r) {
    if (r.target == "/stop") {
      // One piece, then the connection stays open: only the sink's answer ends the transfer.
      Reply first = Reply::streaming_head(200, "text/event-stream").then("data: one\n\n");
      first.after = Reply::After::Hold;
      return first;
    }
    return Reply::streaming_head(200, "text/event-stream")
        .then("data: one\n\n")
        .then("data: two\n\n", 20ms)
        .then("data: three\n\n", 20ms);
  });
  std::string got;
  long status = 0;
  auto all = perform(get(server.base_url()), [&](const Response& head, std::string_view chunk) {
    status = head.status;
    got += chunk;
    return true;
  });
  ASSERT_TRUE(all.ok()) << all.error().message;
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, "data: one\n\ndata: two\n\ndata: three\n\n");
  EXPECT_TRUE(all->body.empty());

  // Stopping from the sink is a normal end, long before the time-out.
  std::string first;
  int calls = 0;
  auto stopped = perform(get(server.base_url() + "/stop"), [&](const Response&, std::string_view chunk) {
    ++calls;
    first += chunk;
    return false;
  });
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first, "data: one\n\n");
}

TEST(Http, FailuresTellWhetherTheStatusLineArrived) {
  HttpServer server([](const testing::RecordedRequest& r) {
    if (r.target == "/before") return Reply::stall();
    Reply after = Reply::streaming_head(200, "text/event-stream").then("data: x\n\n");
    after.after = Reply::After::Hold;
    return after;
  });
  auto before = perform(get(server.base_url() + "/before", 200ms));
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().kind, ErrorKind::Timeout);
  EXPECT_FALSE(before.error().got_status_line);

  // Long enough for the status line to arrive on a busy machine.
  auto after = perform(get(server.base_url() + "/after", 1500ms),
                       [](const Response&, std::string_view) { return true; });
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind, ErrorKind::Timeout);
  EXPECT_TRUE(after.error().got_status_line);
  EXPECT_EQ(after.error().status, 200);
  server.stop();

  // Nothing listens on the port any more.
  auto refused = perform(get(server.base_url(), 2s));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Connect);
}

// Once a status is in, what becomes of the body decides less: a refusal whose body stalls is
// that refusal with an empty body, an accepted answer whose body is not wanted ends with its
// headers, and a redirect is the answer, never followed.
TEST(Http, StatusesDecideBeforeTheBody) {
  HttpServer server([](const testing::RecordedRequest& r) {
    Reply stalled = Reply::streaming_head(r.target == "/refused" ? 503 : 200, "text/plain").then("the start");
    stalled.after = Reply::After::Hold;
    if (r.target == "/moved") return Reply::with_body(302, "text/plain", "see there", {{"Location", "/there"}});
    return stalled;
  });
  auto refused = perform(get(server.base_url() + "/refused", 1500ms));
  ASSERT_TRUE(refused.ok()) << refused.error().message;
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(refused->body_cut);
  EXPECT_EQ(refused->body, "");

  Request headers_only = get(server.base_url() + "/accepted", 30s);
  headers_only.read_accepted_body = false;
  auto accepted = perform(headers_only);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message;
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(accepted->body, "");
  EXPECT_EQ(*accepted->header("content-type"), "text/plain");

  auto moved = perform(get(server.base_url() + "/moved"));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->body, "see there");
  EXPECT_FALSE(moved->body_cut);
  EXPECT_EQ(server.requests().size(), 3u);
  server.stop();
}

// The status is the status line's: a header line that begins with "HTTP/" is a header,
// before the status of a final answer (in a 100 Continue) and after it alike, whether the
// body is read or only the status is wanted.
TEST(Http, TheStatusComesFromTheStatusLineAlone) {
  struct Case {
    const char* name;
    std::string answer;  // as sent, byte for byte
    bool read_body;
    long status;
    std::string body;
    std::size_t headers;  // of the final answer
  };
  const std::string json = "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  const std::string denied = "Content-Length: 6\r\n\r\ndenied";
  const Case cases[] = {
      {"HTTP/ header after a 200", "HTTP/1.1 200 OK\r\nHTTP/1: 401 Unauthorized\r\n" + json, true, 200, "{}", 3},
      {"HTTP/ header after a 200, status only", "HTTP/1.1 200 OK\r\nHTTP/1: 401 Unauthorized\r\n" + json, false, 200, "",
       3},
      {"HTTP/ header after a 401", "HTTP/1.1 401 Unauthorized\r\nHTTP/1.1: 200 OK\r\n" + denied, true, 401, "denied", 2},
      {"HTTP/ header after a 401, status only", "HTTP/1.1 401 Unauthorized\r\nHTTP/1.1: 200 OK\r\n" + denied, false, 401,
       "denied", 2},
      {"HTTP/ header after a 204, status only",
       "HTTP/1.1 204 No Content\r\nHTTP/2: 500 Oops\r\nContent-Length: 0\r\n\r\n", false, 204, "", 2},
      {"100 Continue before a 200", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + json, true, 200, "{}", 2},
      {"HTTP/ header in a 100 Continue before a 200",
       "HTTP/1.1 100 Continue\r\nHTTP/1: 401 Unauthorized\r\n\r\nHTTP/1.1 200 OK\r\n" + json, true, 200, "{}", 2},
      {"HTTP/ headers before and after a 401, status only",
       "HTTP/1.1 100 Continue\r\nHTTP/1.1: 200 OK\r\n\r\nHTTP/1.1 401 Unauthorized\r\nHTTP/1.1: 200 OK\r\n" + denied,
       false, 401, "denied", 2},
  };
  for (const Case& c : cases) {
    HttpServer server([&](const testing::RecordedRequest&) {
      Reply r;
      r.pieces.push_back({c.answer});
      return r;
    });
    Request req = get(server.base_url());
    req.read_accepted_body = c.read_body;
    std::string seen;
    auto r = perform(req, [&](const Response&, std::string_view chunk) {
      seen += chunk;
      return true;
    });
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(seen, c.body) << c.name;
    EXPECT_FALSE(r->body_cut) << c.name;
    // The headers are the final answer's, a look-alike among them a header like any other.
    EXPECT_NE(r->header("Content-Length"), nullptr) << c.name;
    EXPECT_EQ(r->headers.size(), c.headers) << c.name;
  }
}

TEST(Http, AZeroTimeoutExpiresAtOnce) {
  HttpServer server([](const testing::RecordedRequest&) { return Reply::json(200, "{}"); });
  for (auto t : {0ms, -5ms}) {
    auto r = perform(get(server.base_url(), t));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(Http, UrlEncodeAndSaturatingSeconds) {
  EXPECT_EQ(url_encode("abc-._~XYZ09"), "abc-._~XYZ09");
  EXPECT_EQ(url_encode("a b&c=d/é?#"), "a%20b%26c%3Dd%2F%C3%A9%3F%23");
  EXPECT_EQ(url_encode(""), "");
  EXPECT_EQ(seconds_saturating(30), 30s);
  EXPECT_EQ(seconds_saturating(30, 10), 40s);
  EXPECT_EQ(seconds_saturating(0), 0s);
  const auto max_ms = std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max() / 1000 * 1000);
  EXPECT_EQ(seconds_saturating(std::numeric_limits<std::uint64_t>::max()), max_ms);
  EXPECT_EQ(seconds_saturating(std::numeric_limits<std::uint64_t>::max() - 5, 60), max_ms);
}

}  // namespace
}  // namespace quilnex::util::http
