/*
 * Checks execute_command(), which posts a spoken instruction with an optional selected text and
 * gives back the new text and an optional intent. A scripted SpeechServer plays the other side:
 * its recorded request shows what was sent, and its reply decides how the call settles. Failures
 * fall into three texts, for a request that failed or got an error status, for a body that is too
 * long or not JSON, and for valid JSON without a usable result text.
 */
#include <gtest/gtest.h>

#include "api/quilnex/client.h"
#include "servers/speech_server.h"
#include "support/log_capture.h"
#include "util/http.h"
#include "util/json.h"

namespace quilnex::api::quilnex {
namespace {

namespace json = util::json;
using testing::RecordedRequest;
using testing::Reply;
using testing::SpeechServer;

TEST(ExecuteCommand, SendsTheExactRequest) {
  ::quilnex::testing::LogCapture log;
  SpeechServer server;
  auto r = execute_command(server.base_url(), "sess-tok", "改成正式语气", std::string("hi there"), "email", "zh-CN", {},
                           "user-7", 30);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->result_text, "改成正式语气：hi there");
  EXPECT_EQ(r->intent, "rewrite");
  RecordedRequest req = server.http().requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/v1/command");
  EXPECT_EQ(req.header("X-User-Id"), "user-7");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  auto body = json::parse(req.body);
  ASSERT_TRUE(body.ok());
  // The id can't be known in advance, so it is read from the body and put back into the expected
  // text. 36 characters is the length of a UUID in text form, and index 14, just after the second
  // hyphen, holds its version digit.
  const std::string id = body->find("request_id")->as_string();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(req.body, R"({"client_hints":{"local_confidence":0.0},)"
                      R"("context":{"history":[],"host_app_package":"","locale":"zh-CN","scene_hint":"email"},)"
                      R"("request_id":")" + id + R"(","selected_text":"hi there","session_token":"sess-tok",)"
                      R"("spoken_text":"改成正式语气"})");
  // The count is in characters, not bytes: 6 for the instruction, 1 for the full-width colon and 8
  // for "hi there" make 15, while the UTF-8 text takes 29 bytes.
  EXPECT_NE(log.text().find("[Quilnex Command] done: 15 chars, intent=\"rewrite\", requestId=" + id), std::string::npos)
      << log.text();
}

TEST(ExecuteCommand, NoTargetAndSignedOut) {
  SpeechServer server;
  auto r = execute_command(server.base_url(), "t", "写一首诗", std::nullopt, "general", "zh-CN", {}, "", 30);
  ASSERT_TRUE(r.ok()) << r.error();
  RecordedRequest req = server.http().requests().back();
  EXPECT_FALSE(req.header("X-User-Id"));
  // Having no target is sent as an empty selected_text; the key is not left out. An empty user id,
  // in contrast, sends no header at all.
  EXPECT_NE(req.body.find(R"("selected_text":"")"), std::string::npos) << req.body;
}

// Answers of the server and what they settle to.
TEST(ExecuteCommand, ResponseTable) {
  struct Case {
    const char* name;
    Reply reply;
    std::string text;  // expected result text, empty when the request fails
    std::optional<std::string> intent;
    std::string error;
  };
  // An intent that is missing or not a string comes back as nullopt, while an empty one is kept as
  // an empty string. The result text is stricter: missing, empty or of another type, it fails the
  // call, and the answer is quoted with its token masked.
  const Case cases[] = {
      {"no intent", Reply::json(200, R"({"result":{"text":"ok"}})"), "ok", std::nullopt, ""},
      {"empty intent", Reply::json(200, R"({"result":{"text":"ok"},"resolved_intent":{"name":""}})"), "ok",
       std::string(""), ""},
      {"intent not a string", Reply::json(200, R"({"result":{"text":"ok"},"resolved_intent":{"name":3}})"), "ok",
       std::nullopt, ""},
      {"empty text", Reply::json(200, R"({"result":{"text":""},"extra":1})"), "", std::nullopt,
       R"(命令结果为空: {"result":{"text":""},"extra":1})"},
      {"text not a string", Reply::json(200, R"({"result":{"text":5}})"), "", std::nullopt,
       R"(命令结果为空: {"result":{"text":5}})"},
      {"no result", Reply::json(200, R"([1,2])"), "", std::nullopt, "命令结果为空: [1,2]"},
      {"token masked in the quote", Reply::json(200, R"({"session_token":"secret"})"), "", std::nullopt,
       R"(命令结果为空: {"session_token":"***"})"},
      {"server error", Reply::with_body(500, "text/plain", "boom"), "", std::nullopt, "命令请求失败: HTTP 500 - boom"},
      {"not json", Reply::json(200, "nope"), "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechServer server(SpeechServer::Script{}.on_command([&](const RecordedRequest&) { return c.reply; }));
    auto r = execute_command(server.base_url(), "sess-tok", "x", std::nullopt, "general", "zh-CN", {}, "", 30);
    if (c.text.empty()) {
      ASSERT_FALSE(r.ok());
      // A row with neither text nor error expects a parse failure, of which only the prefix is
      // fixed.
      if (c.error.empty()) {
        EXPECT_TRUE(r.error().starts_with("命令响应解析失败: ")) << r.error();
      } else {
        EXPECT_EQ(r.error(), c.error);
      }
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->result_text, c.text);
      EXPECT_EQ(r->intent, c.intent);
    }
  }
}

// A command answer is taken in up to what its result can need: a new text without a target,
// room for the selection rewritten with one.
TEST(ExecuteCommand, AnswersAreBoundedByWhatTheResultNeeds) {
  // {"result":{"text":"…"}} of exactly `bytes`.
  auto answer_of = [](std::size_t bytes) {
    // The head is 19 bytes and the closing quote and two braces are 3, so the text is 22 bytes
    // shorter than the answer. At 64 KiB, or 65536 bytes, that leaves a text of 65514.
    const std::string head = R"({"result":{"text":")";
    return head + std::string(bytes - head.size() - 3, 'r') + "\"}}";
  };
  const std::string target(100 * 1024, 't');
  struct Case {
    const char* name;
    std::optional<std::string> target;
    std::size_t answer_bytes;
    bool taken;
  };
  const Case cases[] = {
      {"no target, at the bound", std::nullopt, 64 * 1024, true},
      {"no target, one byte past", std::nullopt, 64 * 1024 + 1, false},
      {"100 KiB target, at its bound", target, command_answer_bound(target.size()), true},
      {"100 KiB target, one byte past", target, command_answer_bound(target.size()) + 1, false},
  };
  EXPECT_EQ(command_answer_bound(target.size()), 64 * 1024 + 6 * target.size());
  // Six times a target of 2^40 bytes would go far past what the HTTP layer takes in, so the bound
  // stops at that limit.
  EXPECT_EQ(command_answer_bound(std::size_t{1} << 40), util::http::kMaxAnswerBytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechServer server(SpeechServer::Script{}.on_command(
        [&](const RecordedRequest&) { return Reply::json(200, answer_of(c.answer_bytes)); }));
    auto r = execute_command(server.base_url(), "sess-tok", "x", c.target, "general", "zh-CN", {}, "", 30);
    if (c.taken) {
      ASSERT_TRUE(r.ok()) << r.error().substr(0, 200);
      EXPECT_EQ(r->result_text.size(), c.answer_bytes - 22);
    } else {
      ASSERT_FALSE(r.ok());
      // The refused rows are each one byte past their bound, so answer_bytes - 1 is the bound that
      // the text must name.
      EXPECT_EQ(r.error(), "命令响应解析失败: the answer's body is larger than " + std::to_string(c.answer_bytes - 1) +
                               " bytes");
    }
  }
}

TEST(ExecuteCommand, NoServerAndTimeOut) {
  // A port nothing listens on.
  std::string base;
  {
    // The server is gone at the end of this block and its port is closed, while base keeps a copy
    // of the address. The connection is then refused, so the 30 seconds are not waited out.
    SpeechServer gone;
    base = gone.base_url();
  }
  auto refused = execute_command(base, "t", "x", std::nullopt, "general", "zh-CN", {}, "", 30);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("命令请求失败: ")) << refused.error();

  SpeechServer stalled(SpeechServer::Script{}.on_command([](const RecordedRequest&) { return Reply::stall(); }));
  // A time-out of 0 expires at once and does not mean waiting without limit, which would hang on
  // this stalled server.
  auto late = execute_command(stalled.base_url(), "t", "x", std::nullopt, "general", "zh-CN", {}, "", 0);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().starts_with("命令请求失败: ")) << late.error();
  stalled.http().stop();
}

}  // namespace
}  // namespace quilnex::api::quilnex
