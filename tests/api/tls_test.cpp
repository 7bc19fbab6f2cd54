// Secure connections check the peer, by the HTTP helper (the bootstrap over https) and by
// the recognition WebSocket (wss) alike: each certificate from the test authority that one
// check refuses is refused with that check's reason, a server that offers only TLS 1.0 or
// 1.1 is refused by the client's own floor, and the right certificate goes through to a
// working exchange.
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "api/quilnex/client.h"
#include "servers/speech_server.h"
#include "support/tls_peer.h"
#include "util/http.h"
#include "util/tls.h"

namespace quilnex {
namespace {

using namespace std::chrono_literals;
using testing::PeerCertificate;
using testing::SpeechServer;
using testing::TlsPeer;
using testing::TlsPeerOptions;

// Trusts the test authority for the test's length.
class TlsPeers : public ::testing::Test {
 protected:
  void SetUp() override { util::tls::set_ca_file(testing::test_authority_file()); }
  void TearDown() override { util::tls::set_ca_file(""); }
};

TEST_F(TlsPeers, EachCheckRefusesItsCertificateWithItsReason) {
  SpeechServer server(SpeechServer::Script().on_recognition(
      [](const testing::RecordedRequest&, testing::WsPeer& ws) { SpeechServer::recognise(ws, SpeechServer::kSentence); }));
  struct Case {
    const char* name;
    TlsPeerOptions peer;
    // What the refusal names, over https and over wss (empty: accepted).
    std::string https_reason;
    std::string wss_reason;
  };
  const auto by = [](PeerCertificate c) { return TlsPeerOptions{.certificate = c}; };
  const auto offering = [](int version) {
    return TlsPeerOptions{.certificate = PeerCertificate::RightHost, .min_version = version, .max_version = version};
  };
  const Case cases[] = {
      {"the right host", by(PeerCertificate::RightHost), "", ""},
      {"the right host over TLS 1.2 alone", offering(TLS1_2_VERSION), "", ""},
      {"another host", by(PeerCertificate::OtherHost), "no alternative certificate subject name matches target host name",
       "mismatch"},
      {"expired", by(PeerCertificate::Expired), "certificate has expired", "certificate has expired"},
      {"not yet valid", by(PeerCertificate::NotYetValid), "certificate is not yet valid", "certificate is not yet valid"},
      {"signed by itself", by(PeerCertificate::SelfSigned), "self-signed certificate", "self-signed certificate"},
      {"TLS 1.0 offered", offering(TLS1_VERSION), "alert protocol version", "alert protocol version"},
      {"TLS 1.1 offered", offering(TLS1_1_VERSION), "alert protocol version", "alert protocol version"},
  };
  for (const Case& c : cases) {
    TlsPeerOptions options = c.peer;
    options.forward_to = server.http().port();
    TlsPeer peer(options);
    // The address and the name are checked apart (an IP address entry, a DNS name entry).
    for (std::string host : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE(std::string(c.name) + " at " + host);
      host += ":" + std::to_string(peer.port());
      auto https = api::quilnex::bootstrap("https://" + host + "/api", "0.1.0", "dev-1", "zh-CN", "", 10);
      auto wss = api::quilnex::transcribe({}, std::vector<std::uint8_t>(3000), "wss://" + host + "/api/v1/asr", "", {}, 10);
      if (c.https_reason.empty()) {
        ASSERT_TRUE(https.ok()) << https.error();
        EXPECT_EQ(https->session_token, "test-session-token");
        ASSERT_TRUE(wss.ok()) << wss.error();
        EXPECT_EQ(wss->text, SpeechServer::kSentence);
        continue;
      }
      ASSERT_FALSE(https.ok());
      EXPECT_TRUE(https.error().starts_with("Bootstrap request failed: ")) << https.error();
      EXPECT_NE(https.error().find(c.https_reason), std::string::npos) << https.error();
      ASSERT_FALSE(wss.ok());
      EXPECT_TRUE(wss.error().starts_with("WS 连接失败: ")) << wss.error();
      EXPECT_NE(wss.error().find(c.wss_reason), std::string::npos) << wss.error();
    }
  }
}

// Without the authority's file trusted, the system's authorities decide: they do not know
// the test authority.
TEST(TlsTrust, TheTestAuthorityIsTrustedOnlyWhenItsFileIsSet) {
  TlsPeer peer;
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  util::http::Request req;
  req.url = "https://" + host + "/v1/bootstrap";
  req.total_timeout = 10s;
  auto http = util::http::perform(req);
  ASSERT_FALSE(http.ok());
  EXPECT_EQ(http.error().kind, util::http::ErrorKind::Tls) << http.error().message;
  EXPECT_NE(http.error().message.find("unable to get local issuer certificate"), std::string::npos)
      << http.error().message;

  auto ws = api::quilnex::transcribe({}, std::vector<std::uint8_t>(100), "wss://" + host + "/v1/asr", "", {}, 10);
  ASSERT_FALSE(ws.ok());
  EXPECT_NE(ws.error().find("unable to get local issuer certificate"), std::string::npos) << ws.error();
  EXPECT_EQ(peer.handshakes(), 0);
}

}  // namespace
}  // namespace quilnex
