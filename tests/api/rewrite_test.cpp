/*
 * Runs rewrite(), the client call that sends a text for polishing, against a scripted local
 * SpeechServer and checks both the returned result and the deltas emitted on the way. A test
 * scripts a Reply as pieces of a body, calls rewrite and compares; the last test feeds a
 * RewriteReader directly. Handlers run while the client call is still in progress, so what they
 * capture by reference is declared before the server and outlives it. Replies held open show that
 * the client stopped by its own rule and not because the connection closed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "api/quilnex/client.h"
#include "api/quilnex/rewrite_reader.h"
#include "servers/speech_server.h"
#include "support/sleeper.h"
#include "util/clock.h"
#include "util/json.h"

namespace quilnex::api::quilnex {
namespace {

namespace json = util::json;
using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::Reply;
using testing::SpeechServer;

// Collects emitted deltas. The mutex covers the pushes and the wait; tests read seen without it,
// but only after rewrite has returned.
struct Deltas {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  // The returned callback keeps a pointer to this object, so the object must outlive the call it
  // is handed to.
  Emit emit() {
    return [this](std::string_view name, const json::Value& payload) {
      std::lock_guard lock(mu);
      if (name == "polish-streaming") seen.push_back(payload.as_string());
      // Wakes the waiter for other event names too, which is harmless because its predicate checks
      // seen again.
      cv.notify_all();
    };
  }
  // The bound turns a delta that never comes into a false result instead of a deadlock between the
  // waiting server and the client.
  bool wait_for_first() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return !seen.empty(); });
  }
};

// Fixes the token, text, scene and locale that the exact-request test finds again in the body. An
// empty emit is accepted, for tests that need only the result.
util::Result<std::string, std::string> polish_with(SpeechServer& server, const Emit& emit = {},
                                                   std::string_view user_id = "", std::uint64_t t = 30) {
  return rewrite(server.base_url(), "sess-tok", "今天天气很好", "chat", "zh-CN", {}, user_id, t, emit);
}

Reply body_of(std::string text) {
  Reply r = Reply::streaming_head(200, "text/event-stream");
  r.then(std::move(text));
  return r;
}

TEST(Rewrite, SendsTheExactRequestAndStreamsDeltas) {
  SpeechServer server;
  Deltas deltas;
  auto r = polish_with(server, deltas.emit(), "user-9");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "今天天气很好。");
  // The three deltas joined in order give the result checked above.
  EXPECT_EQ(deltas.seen, (std::vector<std::string>{"今天天", "气很好", "。"}));
  RecordedRequest req = server.http().requests().back();
  EXPECT_EQ(req.target, "/api/v1/rewrite");
  EXPECT_EQ(req.header("X-User-Id"), "user-9");
  auto body = json::parse(req.body);
  ASSERT_TRUE(body.ok());
  // The id is taken from the request itself, since the test can't know it beforehand, and is put
  // back into the expected text. Comparing the whole string also fixes the order of the keys.
  std::string id = body->find("request_id")->as_string();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(req.body,
            R"({"client_hints":{"app_scene_by_classifier":"chat","prompt_profile":"default"},)"
            R"("context":{"history":[],"host_app_package":"","locale":"zh-CN","scene_hint":"chat","selected_text":""},)"
            R"("mode":"polish","request_id":")" + id + R"(","session_token":"sess-tok",)"
            R"("style":{"formality":"medium","length":"same","tone":"natural"},"text":"今天天气很好"})");
}

// Bodies of a 200 answer and what they settle to.
TEST(Rewrite, EventTable) {
  // An empty error means that the call must succeed with result; otherwise result is not looked
  // at.
  struct Case {
    const char* name;
    std::string body;
    std::size_t split;  // write in pieces of this many bytes (0: whole)
    std::string result;
    std::string error;
    // What must have been emitted, also when the call fails: the sticky error case still emits the
    // delta that follows the error.
    std::vector<std::string> deltas;
  };
  const std::string d1 = R"(data: {"type":"delta","text":"你好"})";
  const std::string d2 = R"(data: {"type":"delta","text":"，世界"})";
  const std::string done = R"(data: {"type":"done"})";
  // Rules to read from the rows: a final text replaces the joined deltas but is not emitted
  // itself, and a later final without text undoes that. An error outlasts a final or done after
  // it. Blank deltas are emitted, yet a result made only of them counts as empty, while a blank
  // final is kept. Only lower-case "data:" is recognised, with or without a space, and a line
  // counts only once its line feed has come.
  const Case cases[] = {
      {"deltas then done", d1 + "\n" + d2 + "\n" + done + "\n", 0, "你好，世界", "", {"你好", "，世界"}},
      {"byte by byte", d1 + "\n" + d2 + "\n" + done + "\n", 1, "你好，世界", "", {"你好", "，世界"}},
      {"split inside UTF-8", d1 + "\n" + d2 + "\n", 26, "你好，世界", "", {"你好", "，世界"}},
      {"CRLF and blank lines", d1 + "\r\n\r\n: comment\r\nevent: x\r\n" + d2 + "\r\n", 0, "你好，世界", "", {"你好", "，世界"}},
      {"final wins", d1 + "\n" + R"(data: {"type":"final","text":"终稿"})" + "\n", 0, "终稿", "", {"你好"}},
      {"final without text brings the deltas back",
       d1 + "\n" + R"(data: {"type":"final","text":"终稿"})" + "\n" + R"(data: {"type":"final"})" + "\n", 0, "你好", "", {"你好"}},
      {"last line without a line feed is lost", d1 + "\n" + d2, 0, "你好", "", {"你好"}},
      {"[DONE] does not end the reading", d1 + "\ndata: [DONE]\n" + d2 + "\n", 0, "你好，世界", "", {"你好", "，世界"}},
      {"no space and upper case", R"(data:{"type":"delta","text":"a"})" "\n" R"(DATA: {"type":"delta","text":"b"})" "\n", 0, "a", "", {"a"}},
      {"junk is skipped", "data: {not json\ndata: {\"text\":\"x\"}\ndata: {\"type\":1}\n" + d1 + "\n", 0, "你好", "", {"你好"}},
      {"error beats final", R"(data: {"type":"error","text":"quota"})" "\n" R"(data: {"type":"final","text":"x"})" "\n", 0, "",
       "润色服务错误: quota", {}},
      {"error quoting secrets", R"(data: {"type":"error","text":"sess-tok expired, Bearer abc rejected"})" "\n", 0, "",
       "润色服务错误: *** expired, Bearer *** rejected", {}},
      {"error text not a string", R"(data: {"type":"error","text":5})" "\n", 0, "", "润色服务错误: 润色服务错误", {}},
      {"sticky error", R"(data: {"type":"error","text":"first"})" "\n" + d1 + "\n" + done + "\n", 0, "", "润色服务错误: first", {"你好"}},
      {"white-space deltas", R"(data: {"type":"delta","text":"  "})" "\n", 0, "", "润色结果为空", {"  "}},
      {"white-space final kept", R"(data: {"type":"final","text":"  "})" "\n", 0, "  ", "", {}},
      {"empty delta ignored", R"(data: {"type":"delta","text":""})" "\n", 0, "", "润色结果为空", {}},
      {"nothing", "", 0, "", "润色结果为空", {}},
      {"invalid UTF-8 becomes U+FFFD", "data: {\"type\":\"delta\",\"text\":\"a\xff\"}\n", 0, "a\uFFFD", "", {"a\uFFFD"}},
  };
  for (const Case& c : cases) {
    SpeechServer server(SpeechServer::Script().on_rewrite([&](const RecordedRequest&) {
      Reply r = body_of(c.body);
      // With split 1 the 103 bytes of the "byte by byte" body become 103 pieces, so line ends and
      // multi-byte characters arrive cut apart.
      if (c.split) {
        Reply head = Reply::streaming_head(200, "text/event-stream");
        Reply rest;
        rest.then(c.body);
        rest.split(c.split);
        for (auto& p : rest.pieces) head.pieces.push_back(p);
        return head;
      }
      return r;
    }));
    Deltas deltas;
    auto r = polish_with(server, deltas.emit());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.result) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_EQ(deltas.seen, c.deltas) << c.name;
  }
}

TEST(Rewrite, DoneEndsTheReadingAtOnce) {
  SpeechServer server(SpeechServer::Script().on_rewrite([](const RecordedRequest&) {
    // All three lines come in one piece, so the "x" may already be in the client's hands when it
    // meets done; it must still be left out.
    Reply r = body_of("data: {\"type\":\"delta\",\"text\":\"好\"}\ndata: {\"type\":\"done\"}\ndata: {\"type\":\"delta\",\"text\":\"x\"}\n");
    r.after = Reply::After::Hold;  // the connection stays open
    return r;
  }));
  // Run on another thread so that the wait below can be bounded. If that assertion fails, the
  // future's destructor still waits for the call to end.
  auto pending = std::async(std::launch::async, [&] { return polish_with(server); });
  // A client that waited for the end of the body would wait out its 40 s time-out.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get().value(), "好");
}

TEST(Rewrite, TheFirstDeltaIsEmittedBeforeTheRestArrives) {
  Deltas deltas;
  bool first_seen_before_rest = false;
  SpeechServer server(SpeechServer::Script().on_rewrite([&](const RecordedRequest&) {
    Reply r = body_of("data: {\"type\":\"delta\",\"text\":\"先\"}\n");
    // The second piece is sent only after the callback returns. A client that held deltas back
    // until the end of the body would keep the server waiting 10 s and leave the flag false.
    r.then_after([&] { first_seen_before_rest = deltas.wait_for_first(); },
                 "data: {\"type\":\"delta\",\"text\":\"后\"}\ndata: {\"type\":\"done\"}\n");
    return r;
  }));
  auto r = polish_with(server, deltas.emit());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(first_seen_before_rest);
  EXPECT_EQ(*r, "先后");
}

TEST(Rewrite, RequestAndReadFailures) {
  SpeechServer server(SpeechServer::Script().on_rewrite([](const RecordedRequest& r) {
    if (r.header("X-Case") == std::nullopt && r.body.find("\"text\":\"401\"") != std::string::npos) {
      return Reply::with_body(401, "text/plain", "unauthorized");
    }
    if (r.body.find("\"text\":\"before\"") != std::string::npos) return Reply::stall();
    Reply mid = body_of("data: {\"type\":\"delta\",\"text\":\"半\"}\n");
    mid.after = Reply::After::Hold;
    return mid;
  }));
  util::FakeClock clock;
  std::atomic<int> deltas{0};
  auto call = [&](std::string text) {
    // A t of 0 brings the time-out down to its floor, and the fake clock lets it pass without real
    // waiting.
    return rewrite(server.base_url(), "sess-tok", text, "general", "zh-CN", {}, "", 0,
                   [&](std::string_view, const util::json::Value&) { ++deltas; }, clock);
  };
  auto unauthorized = call("401");
  EXPECT_EQ(unauthorized.error(), "润色请求失败: HTTP 401 - unauthorized");
  // The two stalls run side by side, one before its answer's status and one after its
  // first delta; each ends at the 10 s floor of the time-out.
  auto before = std::async(std::launch::async, [&] { return call("before"); });
  auto mid = std::async(std::launch::async, [&] { return call("mid"); });
  // Time may move only once both calls are under way: three requests count the 401 and the two
  // stalls, and the single delta shows that "mid" is past its answer's head. A call begun after
  // the jump would count its time-out from the later time and stay stuck.
  ASSERT_TRUE(testing::eventually([&] { return server.http().requests().size() == 3 && deltas.load() == 1; }));
  clock.advance(std::chrono::seconds(10));
  auto b = before.get();
  auto m = mid.get();
  ASSERT_FALSE(b.ok());
  // Without an answer's head there is no status to report. The stall after the head gets the other
  // prefix, which tells a failed read from a failed request.
  EXPECT_TRUE(b.error().starts_with("润色请求失败: ")) << b.error();
  EXPECT_EQ(b.error().find("HTTP"), std::string::npos);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().starts_with("读取润色响应失败: ")) << m.error();

  // Relies on nothing listening on port 1 of the loopback address.
  auto refused = rewrite("http://127.0.0.1:1", "t", "x", "general", "zh-CN", {}, "", 5, {});
  EXPECT_TRUE(refused.error().starts_with("润色请求失败: ")) << refused.error();
}

TEST(Rewrite, AnAddressWithoutAWebSchemeIsRefusedBeforeAnyRequest) {
  SpeechServer server;
  // The port is that of the running server, so a client that guessed a scheme would leave a
  // recorded request and fail the last check.
  auto r = rewrite("127.0.0.1:" + std::to_string(server.http().port()) + "/api", "sess-tok", "x", "general", "zh-CN",
                   {}, "", 5, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("润色请求失败: ")) << r.error();
  EXPECT_EQ(r.error().find("HTTP"), std::string::npos);
  EXPECT_TRUE(server.http().requests().empty());
}

TEST(Rewrite, ErrorBodiesAreBoundedAndMaskTheSessionToken) {
  std::string big(200 * 1024, 'x');
  SpeechServer server(SpeechServer::Script().on_rewrite([&](const RecordedRequest& r) {
    if (r.body.find("\"text\":\"echo\"") != std::string::npos) {
      return Reply::with_body(401, "text/plain", "session sess-tok is unknown; Bearer sess-tok");
    }
    // 200 KiB and then silence: the client has to stop reading by itself, and only the first 1024
    // characters reach the message.
    Reply endless = Reply::streaming_head(503, "text/plain").then(big);
    endless.after = Reply::After::Hold;
    return endless;
  }));
  auto call = [&](std::string text) {
    return rewrite(server.base_url(), "sess-tok", text, "general", "zh-CN", {}, "", 30, {});
  };
  EXPECT_EQ(call("echo").error(), "润色请求失败: HTTP 401 - session *** is unknown; Bearer ***");
  // Read up to its bound, then answered at once: not left waiting for the rest.
  EXPECT_EQ(call("endless").error(), "润色请求失败: HTTP 503 - " + big.substr(0, 1024));
}

TEST(Rewrite, ALineLongerThanOneMebibyteEndsTheReading) {
  // The prefix is 30 bytes and the suffix 2, which leaves 1048576 - 32 = 1048544 letters for a
  // line at the limit.
  const std::string prefix = R"(data: {"type":"delta","text":")";
  const std::string suffix = "\"}";
  // A line of exactly 1 MiB is read; one byte more ends the reading with the read error.
  const std::string at_limit = prefix + std::string((1 << 20) - prefix.size() - suffix.size(), 'a') + suffix;
  SpeechServer server(SpeechServer::Script().on_rewrite([&](const RecordedRequest& r) {
    if (r.body.find("\"text\":\"fits\"") != std::string::npos) {
      // 1048576 / 4096 is 256, so the line feed arrives at the head of piece 257. It does not
      // count towards the limit.
      return body_of(at_limit + "\n" + R"(data: {"type":"done"})" + "\n").split(4096);
    }
    // Here piece 257 is the single "b", the byte that goes over.
    Reply over = body_of(at_limit + "b");
    over.split(4096);
    over.after = Reply::After::Hold;  // no line feed ever comes
    return over;
  }));
  auto fits = rewrite(server.base_url(), "sess-tok", "fits", "general", "zh-CN", {}, "", 30, {});
  // Cut short so that a failure doesn't flood the test output.
  ASSERT_TRUE(fits.ok()) << fits.error().substr(0, 200);
  EXPECT_EQ(fits->size(), at_limit.size() - prefix.size() - suffix.size());
  auto over = rewrite(server.base_url(), "sess-tok", "over", "general", "zh-CN", {}, "", 30, {});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "读取润色响应失败: a line of the answer is longer than 1048576 bytes");
}

TEST(Rewrite, AnEndlessStreamEndsAtItsBound) {
  // Deltas of 1000 characters for as long as the client reads, or lines that are skipped.
  const std::string delta = "data: {\"type\":\"delta\",\"text\":\"" + std::string(1000, 'a') + "\"}\n";
  SpeechServer server(SpeechServer::Script().on_rewrite([&](const RecordedRequest& r) {
    if (r.body.find("\"text\":\"comments\"") != std::string::npos) {
      return Reply::repeated(200, "text/event-stream", ": keep-alive\n");
    }
    return Reply::repeated(200, "text/event-stream", delta);
  }));
  std::atomic<std::size_t> events{0};
  Emit count = [&](std::string_view, const json::Value&) { ++events; };
  auto deltas = rewrite(server.base_url(), "sess-tok", "deltas", "general", "zh-CN", {}, "", 30, count);
  ASSERT_FALSE(deltas.ok());
  EXPECT_EQ(deltas.error(), "读取润色响应失败: the polished text is longer than 4194304 bytes");
  // 4194304 / 1000 gives 4194 whole deltas, 4194000 bytes. The next would make 4195000, so it ends
  // the reading and is not emitted.
  EXPECT_EQ(events.load(), (4u << 20) / 1000);

  // Skipped lines add nothing to the text, so only the bound on the whole body can stop this
  // stream.
  auto comments = rewrite(server.base_url(), "sess-tok", "comments", "general", "zh-CN", {}, "", 30, {});
  ASSERT_FALSE(comments.ok());
  EXPECT_EQ(comments.error(), "读取润色响应失败: the answer's body is larger than 16777216 bytes");
}

TEST(RewriteReader, ALongLineInOneBytePiecesIsScannedOnce) {
  const std::string line = "data: {\"type\":\"delta\",\"text\":\"" + std::string(256 * 1024, 'a') + "\"}\n";
  std::vector<std::string> seen;
  Emit emit = [&](std::string_view, const json::Value& v) { seen.push_back(v.as_string()); };
  RewriteReader reader(emit);
  // The line stays below the 1 MiB limit, so feed must ask for more after each byte, the closing
  // line feed included.
  for (char c : line) ASSERT_TRUE(reader.feed(std::string_view(&c, 1)));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].size(), 256u * 1024);
  // Every byte looked at once: a search from the line's start at every piece would look
  // at some 32 billion.
  EXPECT_EQ(reader.bytes_scanned(), line.size());
}

}  // namespace
}  // namespace quilnex::api::quilnex
