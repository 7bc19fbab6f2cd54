/*
 * Checks bootstrap(), which posts the app's details and gets back a session token and a WebSocket
 * address, together with the URL and Base64 helpers beside it. In the tables of answers a row
 * supplies a Reply, a SpeechServer made for that row hands it out, and the error text is compared.
 * The texts tell the stages apart: a request that got no answer, an HTTP error status, a body that
 * is cut off, too long or not JSON, and a parsed answer whose fields can't be used. The handlers
 * capture the row by reference, so each server lives only inside its loop turn.
 */
#include <gtest/gtest.h>

#include <functional>

#include "api/quilnex/client.h"
#include "servers/speech_server.h"
#include "support/log_capture.h"

namespace quilnex::api::quilnex {
namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::SpeechServer;
using namespace std::chrono_literals;

// One server takes the requests of all cases in turn. The expected body is the same whether or not
// there is a user id, which shows that the id travels in a header and not in the JSON.
TEST(Bootstrap, SendsTheExactRequest) {
  SpeechServer server;
  struct Case {
    std::string base;
    std::string user_id;
    std::string target;
  };
  const std::string root = server.http().base_url();
  const Case cases[] = {
      {root + "/api", "", "/api/v1/bootstrap"},
      {root + "/api", "user-7", "/api/v1/bootstrap"},
      {root + "/api/", "", "/api//v1/bootstrap"},  // used as it stands: no slash removed
      {root, "", "/v1/bootstrap"},
  };
  for (const Case& c : cases) {
    auto s = bootstrap(c.base, "0.1.0", "dev-1", "zh-CN", c.user_id, 30);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->session_token, "test-session-token");
    EXPECT_EQ(s->ws_url, server.ws_url());
    // The list grows with each case, so its last entry is the request just made.
    RecordedRequest r = server.http().requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.target);
    // Compared as text, so the order of the keys counts. The one device id fills both device_id
    // and installation_id.
    EXPECT_EQ(r.body,
              R"({"app_id":"kestrova-macos","app_version":"0.1.0","capabilities":{"opus":false,"sse":true,"vad":false,"ws":true},)"
              R"("device_id":"dev-1","installation_id":"dev-1","locale":"zh-CN","platform":"darwin",)"
              R"("timezone":"Asia/Shanghai","user_token":""})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // nullopt means that the header is absent, which is not the same as a header sent with an
    // empty value: an empty user id must send none.
    EXPECT_EQ(r.header("X-User-Id"), c.user_id.empty() ? std::nullopt : std::optional<std::string>(c.user_id));
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
  }
}

TEST(Bootstrap, AnswerTable) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  };
  // The headers and the start of a JSON object arrive, then the connection stays open in silence.
  // The one-second time-out of the call below has to end this. Since the answer had already begun,
  // the failure counts as a parse error and not as a failed request.
  auto stalled_after_headers = [] {
    Reply r = Reply::streaming_head(200, "application/json").then(R"({"session_token":)");
    r.after = Reply::After::Hold;
    return r;
  };
  // A token that is missing, empty or not a string is refused with the same text, and it is
  // checked before ws_url: the row that lacks both names session_token. In the quoted bodies the
  // token values become *** even when they are empty or a number, and a token item is cut out of
  // the address's query while lang=zh stays.
  const Case cases[] = {
      {"empty token", Reply::json(200, R"({"session_token":"","ws_url":"ws://x"})"),
       R"(Bootstrap returned empty session_token: {"session_token":"***","ws_url":"ws://x"})"},
      {"missing both", Reply::json(200, R"({"other":1})"), R"(Bootstrap returned empty session_token: {"other":1})"},
      {"numeric token", Reply::json(200, R"({"session_token":5,"ws_url":"ws://x"})"),
       R"(Bootstrap returned empty session_token: {"session_token":"***","ws_url":"ws://x"})"},
      {"an array", Reply::json(200, R"([1,2])"), "Bootstrap returned empty session_token: [1,2]"},
      {"empty ws_url", Reply::json(200, R"({"session_token":"secret-abc","ws_url":"","refresh_token":"r"})"),
       R"(Bootstrap returned empty ws_url: {"session_token":"***","ws_url":"","refresh_token":"***"})"},
      {"HTTP 500", Reply::with_body(500, "text/plain", "busy"), "Bootstrap failed: HTTP 500 - busy"},
      {"HTTP 401 quoting a token", Reply::json(401, R"({"error":"expired","session_token":"SECRET2"})"),
       R"(Bootstrap failed: HTTP 401 - {"error":"expired","session_token":"***"})"},
      {"token inside the address",
       Reply::json(200, R"({"session_token":"","ws_url":"wss://h/asr?token=SECRET&lang=zh"})"),
       R"(Bootstrap returned empty session_token: {"session_token":"***","ws_url":"wss://h/asr?lang=zh"})"},
      {"not JSON", Reply::json(200, "<html>"), "Bootstrap response parse error: expected value at line 1 column 1"},
      {"stall after headers", stalled_after_headers(), "Bootstrap response parse error: "},
  };
  for (const Case& c : cases) {
    SpeechServer server(SpeechServer::Script().on_bootstrap([&](const RecordedRequest&) { return c.reply; }));
    auto s = bootstrap(server.base_url(), "0.1.0", "", "zh-CN", "", 1);
    ASSERT_FALSE(s.ok()) << c.name;
    // Only the start is compared, because the stalled row leaves open what follows the colon.
    EXPECT_TRUE(s.error().starts_with(c.error)) << c.name << ": " << s.error();
  }
}

// A header line that looks like a status line is a header: the answer is the 200 it is.
TEST(Bootstrap, AHeaderNamedLikeAStatusLineIsAHeader) {
  SpeechServer server(SpeechServer::Script().on_bootstrap([&](const RecordedRequest&) {
    const std::string body = R"({"session_token":"t-1","ws_url":"ws://x"})";
    Reply r;
    // Raw bytes put a header named HTTP/1 right after the real status line. A client that took the
    // last line starting with HTTP/ for the status would report 401 here. Content-Length is
    // computed from the body, so the client can tell where the answer ends.
    r.pieces.push_back({"HTTP/1.1 200 OK\r\nHTTP/1: 401 Unauthorized\r\nContent-Type: application/json\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body});
    return r;
  }));
  auto s = bootstrap(server.base_url(), "0.1.0", "", "zh-CN", "", 10);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->session_token, "t-1");
}

TEST(Bootstrap, RequestFailures) {
  auto bad_url = bootstrap("not a url", "0.1.0", "", "zh-CN", "", 5);
  ASSERT_FALSE(bad_url.ok());
  EXPECT_TRUE(bad_url.error().starts_with("Bootstrap request failed: ")) << bad_url.error();

  // Nothing at all is sent back, so the one-second limit runs out before an answer begins and the
  // text is that of a failed request. A stall after the headers gives the parse error in
  // AnswerTable instead.
  SpeechServer server(SpeechServer::Script().on_bootstrap([](const RecordedRequest&) { return Reply::stall(); }));
  auto stalled = bootstrap(server.base_url(), "0.1.0", "", "zh-CN", "", 1);
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(stalled.error().starts_with("Bootstrap request failed: ")) << stalled.error();

  // A zero time-out expires at once instead of meaning "no time-out".
  auto zero = bootstrap(server.base_url(), "0.1.0", "", "zh-CN", "", 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_TRUE(zero.error().starts_with("Bootstrap request failed: "));
}

TEST(Bootstrap, AnAddressWithoutAWebSchemeIsRefusedBeforeAnyRequest) {
  SpeechServer server;
  const std::string port = std::to_string(server.http().port());
  for (const std::string& base : {"127.0.0.1:" + port + "/api", "localhost:" + port + "/api", "//127.0.0.1:" + port}) {
    auto s = bootstrap(base, "0.1.0", "dev-1", "zh-CN", "", 5);
    ASSERT_FALSE(s.ok()) << base;
    EXPECT_TRUE(s.error().starts_with("Bootstrap request failed: ")) << s.error();
  }
  EXPECT_TRUE(server.http().requests().empty());
  // The scheme's case does not matter.
  EXPECT_TRUE(bootstrap("HTTP://127.0.0.1:" + port + "/api", "0.1.0", "", "zh-CN", "", 5).ok());
}

// A failed answer's body as the error text quotes it.
TEST(Bootstrap, ErrorBodiesAreBoundedMaskedAndUtf8) {
  // The character takes three bytes in UTF-8. A quote holds at most 1024 bytes and is not cut
  // inside a character: 341 of them make 1023 bytes and one more would make 1026, hence the 1023
  // expected of the endless body.
  std::string cjk;
  while (cjk.size() < 100 * 1024) cjk += "中";
  auto endless = [&] {
    // More than is ever read, and the connection stays open after it.
    Reply r = Reply::streaming_head(500, "text/plain").then(cjk);
    r.after = Reply::After::Hold;
    return r;
  };
  struct Case {
    const char* name;
    Reply reply;
    std::string quoted;
  };
  // Masking works in plain text, HTML and JSON alike and ignores case (TOKEN=, bearer), and the
  // text around the secret stays. Bytes that are not valid UTF-8 each become U+FFFD, even though
  // the header names iso-8859-1.
  const Case cases[] = {
      {"bearer in plain text", Reply::with_body(401, "text/plain", "rejected Authorization: Bearer abc.DEF-12_3= (expired)"),
       "rejected Authorization: Bearer *** (expired)"},
      {"token items", Reply::with_body(400, "text/html", "<a href=\"/x?access_token=xyz&lang=zh\">retry</a> TOKEN=q1"),
       "<a href=\"/x?access_token=***&lang=zh\">retry</a> TOKEN=***"},
      {"bearer inside JSON", Reply::json(403, R"({"detail":"bearer   s3cr3t","n":1})"), R"({"detail":"bearer   ***","n":1})"},
      {"another charset", Reply::with_body(502, "text/html; charset=iso-8859-1", "acc\xE8s refus\xE9"),
       "acc\uFFFDs refus\uFFFD"},
      {"endless body", endless(), cjk.substr(0, 1023)},
  };
  for (const Case& c : cases) {
    SpeechServer server(SpeechServer::Script().on_bootstrap([&](const RecordedRequest&) { return c.reply; }));
    auto s = bootstrap(server.base_url(), "0.1.0", "", "zh-CN", "", 30);
    ASSERT_FALSE(s.ok()) << c.name;
    // Cuts the text after its first " - ". In "Bootstrap failed: HTTP 401 - ..." that separator
    // stands at 26, so status is the first 29 characters. Without a separator npos + 3 wraps round
    // to 2, status is just "Bo", and the next check fails.
    const std::string status = s.error().substr(0, s.error().find(" - ") + 3);
    EXPECT_TRUE(status.starts_with("Bootstrap failed: HTTP ")) << c.name << ": " << s.error();
    EXPECT_EQ(s.error().substr(status.size()), c.quoted) << c.name;
  }
}

// A JSON answer of exactly `bytes`: the session, padded.
std::string padded_session(std::size_t bytes, std::string_view token = "t", std::string_view ws_url = "wss://x") {
  std::string head = R"({"session_token":")" + std::string(token) + R"(","ws_url":")" + std::string(ws_url) +
                     R"(","pad":")";
  // The 2 stands for the closing quote and brace. With the default token and address the head is
  // 47 bytes, so an answer of 10'000 bytes gets 9951 of padding. `bytes` must be at least the head
  // plus 2, or the unsigned subtraction wraps round to a huge count.
  return head + std::string(bytes - head.size() - 2, 'p') + "\"}";
}

TEST(Bootstrap, AcceptedAnswersAreBoundedToo) {
  const std::string too_large =
      "the answer's body is larger than " + std::to_string(kLongestBootstrapAnswer) + " bytes";
  // An answer that fits the bound but lacks the token: quoted in 1 KiB.
  std::string big = R"({"ws_url":"wss://x","pad":")" + std::string(60 << 10, 'p') + "\"}";
  struct Case {
    const char* name;
    // A function rather than a finished Reply: the handler calls it, so a large body is built only
    // while its own case runs.
    std::function<Reply()> reply;
    std::string error;  // exact, or the start of a text that ends within 1 KiB
    bool exact;
  };
  const Case cases[] = {
      {"endless", [] { return Reply::repeated(200, "application/json", "[1,"); },
       "Bootstrap response parse error: " + too_large, true},
      {"100 MiB", [] { return Reply::repeated(200, "application/json", "[1,", 100ull << 20); },
       "Bootstrap response parse error: " + too_large, true},
      // Two million small elements cost seconds to read: the answer is refused at its bound.
      {"4 MiB of small elements", [] { return Reply::repeated(200, "application/json", "1,", 4ull << 20); },
       "Bootstrap response parse error: " + too_large, true},
      {"one byte past the bound", [] { return Reply::json(200, padded_session(kLongestBootstrapAnswer + 1)); },
       "Bootstrap response parse error: " + too_large, true},
      {"60 KiB without a token", [&] { return Reply::json(200, big); }, "Bootstrap returned empty session_token: ",
       false},
      {"a token past its bound",
       [] { return Reply::json(200, padded_session(10'000, std::string(kLongestSessionToken + 1, 'k'))); },
       "Bootstrap returned a session_token of 4097 bytes (at most 4096)", true},
      {"an address past its bound",
       [] { return Reply::json(200, padded_session(10'000, "t", "wss://h/" + std::string(kLongestWsUrl - 7, 'w'))); },
       "Bootstrap returned a ws_url of 8193 bytes (at most 8192)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechServer server(SpeechServer::Script().on_bootstrap([&](const RecordedRequest&) { return c.reply(); }));
    auto s = bootstrap(server.base_url(), "0.1.0", "", "zh-CN", "", 30);
    ASSERT_FALSE(s.ok());
    if (c.exact) {
      EXPECT_EQ(s.error(), c.error);
    } else {
      // An ASSERT, because the unsigned subtraction below holds only once the prefix is known to
      // be there. What follows the prefix is the quoted body, cut from over 60 KiB to at most 1024
      // bytes.
      ASSERT_TRUE(s.error().starts_with(c.error)) << s.error().substr(0, 200);
      EXPECT_LE(s.error().size() - c.error.size(), 1024u);
    }
  }

  // At their bounds the answer, the token and the address are taken.
  const std::string token(kLongestSessionToken, 'k');
  const std::string ws_url = "wss://h/" + std::string(kLongestWsUrl - 8, 'w');
  SpeechServer server(SpeechServer::Script().on_bootstrap(
      [&](const RecordedRequest&) { return Reply::json(200, padded_session(kLongestBootstrapAnswer, token, ws_url)); }));
  auto s = bootstrap(server.base_url(), "0.1.0", "", "zh-CN", "", 30);
  ASSERT_TRUE(s.ok()) << s.error().substr(0, 200);
  EXPECT_EQ(s->session_token, token);
  EXPECT_EQ(s->ws_url, ws_url);
}

TEST(Bootstrap, NeverLogsTheToken) {
  testing::LogCapture log;
  SpeechServer server(SpeechServer::Script().on_bootstrap([&](const RecordedRequest&) {
    // The same secret is planted twice, as the token and in the address's query, since either
    // could end up in the log. The log may show its length, 17, and the address without the token
    // item.
    return SpeechServer::bootstrap_ok("tok-SECRET-123456", "wss://asr.example/v1?token=tok-SECRET-123456&lang=zh");
  }));
  auto s = bootstrap(server.base_url(), "0.1.0", "", "zh-CN", "", 5);
  ASSERT_TRUE(s.ok());
  std::string text = log.text();
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("[Quilnex] Bootstrap OK, token=<17 chars>, ws_url=wss://asr.example/v1?lang=zh"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[Bootstrap] POST " + server.base_url() + "/v1/bootstrap"), std::string::npos);
}

// Only items named exactly token are dropped, so Token and atoken stay, and so do empty items. The
// question mark goes when no item is left, as with token=abc. An empty query counts as one empty
// item, which is why adding u1 to it gives ?&user_id=u1.
TEST(ConnectUrl, BuildTable) {
  struct Case {
    std::string ws_url, user_id, expected;
  };
  const Case cases[] = {
      {"wss://h/asr", "", "wss://h/asr"},
      {"wss://h/asr", "u1", "wss://h/asr?user_id=u1"},
      {"wss://h/asr?token=abc&lang=zh", "", "wss://h/asr?lang=zh"},
      {"wss://h/asr?token=abc&lang=zh", "u1", "wss://h/asr?lang=zh&user_id=u1"},
      {"wss://h/asr?token=abc", "", "wss://h/asr"},
      {"wss://h/asr?token=abc", "u1", "wss://h/asr?user_id=u1"},
      {"wss://h/asr?", "", "wss://h/asr?"},
      {"wss://h/asr?", "u1", "wss://h/asr?&user_id=u1"},
      {"wss://h/asr?Token=x&atoken=y&token=z", "", "wss://h/asr?Token=x&atoken=y"},
      {"wss://h/asr?a=1&&b=2&", "", "wss://h/asr?a=1&&b=2&"},
      {"wss://h/asr", "a b&c=d", "wss://h/asr?user_id=a%20b%26c%3Dd"},
  };
  for (const Case& c : cases) EXPECT_EQ(build_ws_url(c.ws_url, c.user_id), c.expected) << c.ws_url;
  // Splitting at each & gives four items, the last one empty. Both tokens go and the empty item is
  // kept.
  EXPECT_EQ(drop_token_query_items("token=1&x=2&token=3&"), (std::vector<std::string>{"x=2", ""}));
}

TEST(Base64, Table) {
  EXPECT_EQ(base64_encode(std::string_view("abc")), "YWJj");
  EXPECT_EQ(base64_encode(std::string_view("ab")), "YWI=");
  EXPECT_EQ(base64_encode(std::string_view("a")), "YQ==");
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  // The length is passed because a string_view made from the pointer alone would end at the zero
  // byte. The bytes ff fe 00 give //4A, which shows that the alphabet uses a slash, and the lone
  // 01 gives AQ and two padding signs.
  EXPECT_EQ(base64_encode(std::string_view("\xff\xfe\x00\x01", 4)), "//4AAQ==");
}

}  // namespace
}  // namespace quilnex::api::quilnex
