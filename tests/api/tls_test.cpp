// Secure connections check the peer: a server whose certificate nobody vouches for is
// refused, by the HTTP helper and by the recognition WebSocket alike.
#include <gtest/gtest.h>

#include "api/quilnex/client.h"
#include "support/tls_peer.h"
#include "util/http.h"

namespace quilnex {
namespace {

using namespace std::chrono_literals;

TEST(TlsPeers, AnUntrustedCertificateIsRefused) {
  testing::UntrustedTlsPeer peer;
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());

  util::http::Request req;
  req.url = "https://" + host + "/v1/bootstrap";
  req.total_timeout = 10s;
  auto http = util::http::perform(req);
  ASSERT_FALSE(http.ok());
  EXPECT_EQ(http.error().kind, util::http::ErrorKind::Tls) << http.error().message;

  auto ws = api::quilnex::transcribe({}, std::vector<std::uint8_t>(100), "wss://" + host + "/v1/asr", "", {}, 10);
  ASSERT_FALSE(ws.ok());
  EXPECT_TRUE(ws.error().starts_with("WS 连接失败: ")) << ws.error();
  EXPECT_NE(ws.error().find("certificate verify failed"), std::string::npos) << ws.error();
}

}  // namespace
}  // namespace quilnex
