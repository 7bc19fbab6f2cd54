// The command request's failed answers are quoted like the other speech requests': bounded,
// with the session token and other secrets masked.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "api/quilnex/client.h"
#include "servers/speech_server.h"
#include "util/json.h"

namespace quilnex::api::quilnex {
namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::SpeechServer;
namespace json = util::json;

TEST(CommandQuote, FailedAnswersAreBoundedAndMasked) {
  const std::string big(100 * 1024, 'z');
  SpeechServer server(SpeechServer::Script().on_command([&](const RecordedRequest& r) {
    if (r.body.find("\"echo\"") != std::string::npos) {
      return Reply::with_body(401, "text/plain", "token sess-tok-0123 refused; Bearer sess-tok-0123");
    }
    Reply endless = Reply::streaming_head(500, "text/plain").then(big);
    endless.after = Reply::After::Hold;
    return endless;
  }));
  auto call = [&](std::string spoken) {
    return execute_command(server.base_url(), "sess-tok-0123", spoken, std::nullopt, "general", "zh-CN", {}, "", 30);
  };
  auto echo = call("echo");
  ASSERT_FALSE(echo.ok());
  EXPECT_EQ(echo.error(), "命令请求失败: HTTP 401 - token *** refused; Bearer ***");
  auto endless = call("long");
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error(), "命令请求失败: HTTP 500 - " + big.substr(0, 1024));
}

// Quoting costs time linear in the answer and the secrets: an answer that nearly matches a
// long secret at every byte would cost their product with a comparison at every byte
// (minutes here). The wait is bounded generously for a loaded machine; the linear quote
// takes milliseconds.
TEST(CommandQuote, ALongAlmostMatchingSecretIsQuotedInLinearTime) {
  const std::string secret = std::string(2 << 20, 'a') + "b";
  json::Value answer = json::Value::object();
  answer.set("pad", std::string(4 << 20, 'a'));
  answer.set("result", json::Value::object());
  auto done = std::make_shared<std::promise<std::pair<std::string, std::string>>>();
  auto quoted = done->get_future();
  std::thread([done, secret, answer] {
    const std::string text(secret.size() * 2, 'a');
    done->set_value({quote_answer(answer, {secret}), quote_text(text, std::vector<std::string_view>{secret})});
  }).detach();
  ASSERT_EQ(quoted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [from_answer, from_text] = quoted.get();
  EXPECT_EQ(from_answer, R"({"pad":")" + std::string(1024 - 8, 'a'));
  EXPECT_EQ(from_text, std::string(1024, 'a'));
  // The secret at the very end is still found and masked.
  EXPECT_EQ(quote_text(std::string(2000, 'a') + "xsecret", std::vector<std::string_view>{"xsecret"}).size(), 1024u);
  // Overlapping near-matches: each occurrence is found after the false starts before it.
  EXPECT_EQ(quote_text("abaaaaab", std::vector<std::string_view>{"aab"}), "abaaa***");
  EXPECT_EQ(quote_text("xaabaabx", std::vector<std::string_view>{"aab", "baa"}), "x******x");
}

}  // namespace
}  // namespace quilnex::api::quilnex
