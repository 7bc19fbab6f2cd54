// The command request's failed answers are quoted like the other speech requests': bounded,
// with the session token and other secrets masked.
#include <gtest/gtest.h>

#include "api/quilnex/client.h"
#include "servers/speech_server.h"

namespace quilnex::api::quilnex {
namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::SpeechServer;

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

}  // namespace
}  // namespace quilnex::api::quilnex
