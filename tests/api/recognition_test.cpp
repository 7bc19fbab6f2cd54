#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>

#include "api/quilnex/client.h"
#include "api/quilnex/ws_connection.h"
#include "servers/speech_server.h"
#include "support/log_capture.h"
#include "util/json.h"
#include "util/utf.h"

namespace quilnex::api::quilnex {
namespace {

namespace json = util::json;
using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::SpeechServer;
using testing::WsPeer;

// A flag one thread raises and another waits for (with a generous bound).
class Signal {
 public:
  void raise() {
    std::lock_guard lock(mu_);
    up_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return up_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = false;
};

// A fake clock that counts how often the code under test reads it, so that a test can
// wait until the code has looked at the time (and so set its deadline, or seen a move)
// instead of guessing with real-time pauses.
class WatchedClock final : public util::Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return fake_.now(); }
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mu_);
    ++reads_;
    cv_.notify_all();
    return fake_.steady_now();
  }
  void advance(std::chrono::nanoseconds d) { fake_.advance(d); }
  // Waits (bounded) until the clock has been read `more` further times.
  bool wait_reads(int more) const {
    std::unique_lock lock(mu_);
    long target = reads_ + more;
    return cv_.wait_for(lock, 10s, [&] { return reads_ >= target; });
  }

 private:
  util::FakeClock fake_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable long reads_ = 0;
};

// After the server saw the last message before a wait: lets the client set its deadline
// (it reads the clock at most three times before its wait reads it again), moves the clock
// to one second short of `timeout_secs` and checks the call still waits, then moves it the
// last second and answers whether the call ended.
template <class T>
bool times_out_after(WatchedClock& clock, std::future<T>& pending, int timeout_secs) {
  if (!clock.wait_reads(4)) return false;
  clock.advance(std::chrono::seconds(timeout_secs - 1));
  clock.wait_reads(2);  // the wait has seen the move
  bool early = pending.wait_for(0ms) == std::future_status::ready;
  clock.advance(1s);
  bool ended = pending.wait_for(10s) == std::future_status::ready;
  if (!ended) {
    // Far past any deadline, so that the test can end.
    clock.advance(std::chrono::hours(24 * 365));
    pending.wait();
  }
  return !early && ended;
}

// Collects emitted events.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, json::Value>> seen;
  Emit emit() {
    return [this](std::string_view name, const json::Value& payload) {
      std::lock_guard lock(mu);
      seen.emplace_back(std::string(name), payload);
    };
  }
};

std::string type_of(const std::string& msg) {
  auto v = json::parse(msg);
  if (!v || !v->is_object()) return "";
  const json::Value* t = v->find("type");
  return t && t->is_string() ? t->as_string() : "";
}

// Reads client messages until one of `type` arrives (or the connection ends).
bool read_until(WsPeer& peer, std::string_view type) {
  for (;;) {
    auto m = peer.read(10s);
    if (!m) return false;
    if (type_of(*m) == type) return true;
  }
}

StreamConfig config_with(std::vector<settings::AsrHotword> hotwords = {}) {
  StreamConfig c;
  c.locale = "zh-CN";
  c.scene_hint = "chat";
  c.host_app_package = "org.example.chat";
  c.host_app_name = "Chat";
  c.boosting_table_id = "00000000-0000-4000-8000-000000000000";
  c.hotwords = std::move(hotwords);
  return c;
}

std::vector<std::uint8_t> wav_of(std::size_t bytes) {
  std::vector<std::uint8_t> w(bytes, 0);
  const char* riff = "RIFF";
  for (int i = 0; i < 4 && i < static_cast<int>(bytes); ++i) w[i] = static_cast<std::uint8_t>(riff[i]);
  return w;
}

util::Result<SttResult, std::string> one_shot(SpeechServer& server, const Emit& emit = {},
                                              std::uint64_t t = 5, const util::Clock& clock = util::system_clock()) {
  return transcribe(emit, wav_of(3000), server.ws_url(), "", config_with(), t, clock);
}

TEST(StartMessage, ExactBytes) {
  EXPECT_EQ(start_message("sid-1", config_with()),
            R"({"asr_hints":{"boosting_table_id":"00000000-0000-4000-8000-000000000000","hotwords":[]},)"
            R"("audio":{"channels":1,"codec":"pcm16","frame_ms":40,"locale":"zh-CN","sample_rate":16000},)"
            R"("context":{"host_app_name":"Chat","host_app_package":"org.example.chat","scene_hint":"chat"},)"
            R"("speech_session_id":"sid-1","type":"start"})");
  auto with = start_message("sid-2", config_with({{"Quilnex", "company_product", {"coding", "office"}},
                                                  {"张三", "person", {"general"}}}));
  EXPECT_NE(with.find(R"("hotwords":[{"category":"company_product","scenes":["coding","office"],"term":"Quilnex"},)"
                      R"({"category":"person","scenes":["general"],"term":"张三"}])"),
            std::string::npos)
      << with;
}

// What the server sends before "ready", and how the session ends.
TEST(RecognitionReady, WaitTable) {
  struct Case {
    const char* name;
    std::function<void(WsPeer&)> before_ready;  // runs after "start" arrived
    std::string error;                          // empty: the recognition succeeds
  };
  const Case cases[] = {
      {"noise is skipped",
       [](WsPeer& p) {
         p.send_text(R"({"type":"partial","text":"lost"})");
         p.send_text(R"({"type":"closing","message":"x"})");
         p.send_binary("\x01\x02");
         p.send_text("not json");
         p.send_text(R"({"type":7})");
         p.send_text(R"({"type":"ready"})");
       },
       ""},
      {"error with message", [](WsPeer& p) { p.send_text(R"({"type":"error","message":"busy"})"); },
       "STT error before ready: busy"},
      {"error without message", [](WsPeer& p) { p.send_text(R"({"type":"error","message":3})"); },
       "STT error before ready: unknown"},
      {"closed before ready", [](WsPeer& p) { p.close(); }, "WS closed before ready"},
      {"dropped before ready", [](WsPeer& p) { p.drop(); }, "WS closed before ready"},
  };
  for (const Case& c : cases) {
    SpeechServer server(SpeechServer::Script().on_recognition([&](const RecordedRequest&, WsPeer& peer) {
      if (!read_until(peer, "start")) return;
      c.before_ready(peer);
      if (!read_until(peer, "stop")) return;
      peer.send_text(R"({"type":"final","text":"好"})");
      peer.send_text(R"({"type":"done"})");
      peer.hold();
    }));
    auto r = one_shot(server);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(r->text, "好");
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(RecognitionReady, SilenceTimesOutAtT) {
  WatchedClock clock;
  Signal started;
  SpeechServer server(SpeechServer::Script().on_recognition([&](const RecordedRequest&, WsPeer& peer) {
    if (read_until(peer, "start")) started.raise();
    peer.hold();
  }));
  auto pending = std::async(std::launch::async, [&] { return one_shot(server, {}, 7, clock); });
  ASSERT_TRUE(started.wait());
  EXPECT_TRUE(times_out_after(clock, pending, 7));
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "等待 ready 超时 (7s)");
}

TEST(RecognitionConnect, FailuresHaveTheirTexts) {
  SpeechServer server;
  std::string url = server.ws_url();
  server.http().stop();
  auto refused = transcribe({}, wav_of(100), url, "", config_with(), 5);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("WS 连接失败: ")) << refused.error();
  auto bad = transcribe({}, wav_of(100), "http://127.0.0.1:1/x", "", config_with(), 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("WS 连接失败: ")) << bad.error();
  auto zero = transcribe({}, wav_of(100), server.ws_url(), "", config_with(), 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "WS 连接超时 (0s)");
}

// A host name is looked up on a thread of its own that the call abandons at its deadline,
// so a look-up that hangs ends the call with the connect time-out; a numeric address is
// connected to at once, without any look-up, even while one hangs.
TEST(RecognitionConnect, ALookUpThatHangsTimesOutAndANumericAddressNeedsNone) {
  SpeechServer server;
  struct Lookups {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> hosts;
    bool hang = true;
    void answer() {
      std::lock_guard lock(mu);
      hang = false;
      cv.notify_all();
    }
    std::vector<std::string> seen() {
      std::lock_guard lock(mu);
      return hosts;
    }
  };
  auto lookups = std::make_shared<Lookups>();
  set_lookup_hook([lookups](const std::string& host) {
    std::unique_lock lock(lookups->mu);
    lookups->hosts.push_back(host);
    lookups->cv.notify_all();
    lookups->cv.wait(lock, [&] { return !lookups->hang; });
  });
  std::string by_name = server.ws_url();
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");

  WatchedClock clock;
  auto pending = std::async(std::launch::async, [&] {
    return transcribe({}, wav_of(3000), by_name, "", config_with(), 3, clock);
  });
  // However the test ends, the hung call ends before `pending` is waited for.
  struct Release {
    std::shared_ptr<Lookups> lookups;
    WatchedClock& clock;
    ~Release() {
      set_lookup_hook(nullptr);
      lookups->answer();
      clock.advance(std::chrono::hours(24 * 365));
    }
  } release{lookups, clock};
  {
    std::unique_lock lock(lookups->mu);
    EXPECT_TRUE(lookups->cv.wait_for(lock, 10s, [&] { return !lookups->hosts.empty(); }));
  }
  auto numeric = one_shot(server);
  EXPECT_TRUE(numeric.ok()) << numeric.error();
  EXPECT_EQ(lookups->seen(), std::vector<std::string>{"localhost"});
  EXPECT_TRUE(times_out_after(clock, pending, 3));
  auto hung = pending.get();
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error(), "WS 连接超时 (3s)");

  // Once look-ups answer, the name connects.
  lookups->answer();
  auto named = transcribe({}, wav_of(3000), by_name, "", config_with(), 5);
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_EQ(lookups->seen(), (std::vector<std::string>{"localhost", "localhost"}));
}

// How the messages after "stop" settle a one-shot recognition.
TEST(RecognitionResult, RuleTable) {
  struct Case {
    const char* name;
    std::vector<std::string> after_stop;  // "<close>" closes the connection
    std::optional<SttResult> result;
    std::string error;
  };
  const Case cases[] = {
      {"a later final replaces text and clears emotion",
       {R"({"type":"final","text":"一","emotion":"happy","gender":"f"})", R"({"type":"final","text":"二"})",
        R"({"type":"done"})"},
       SttResult{"二", std::nullopt, std::nullopt}, ""},
      {"emotion and gender come back", {R"({"type":"final","text":"三","emotion":"calm","gender":"m"})", R"({"type":"done"})"},
       SttResult{"三", "calm", "m"}, ""},
      {"empty emotion is absent", {R"({"type":"final","text":"三","emotion":"","gender":""})", R"({"type":"done"})"},
       SttResult{"三", std::nullopt, std::nullopt}, ""},
      {"error after a final succeeds", {R"({"type":"final","text":"好的"})", R"({"type":"error","message":"late"})"},
       SttResult{"好的", std::nullopt, std::nullopt}, ""},
      {"close after a final succeeds", {R"({"type":"final","text":"好的"})", "<close>"},
       SttResult{"好的", std::nullopt, std::nullopt}, ""},
      {"done without final", {R"({"type":"done"})"}, std::nullopt, "无语音输入"},
      {"empty final then done", {R"({"type":"final","text":""})", R"({"type":"done"})"}, std::nullopt, "无语音输入"},
      {"error without message", {R"({"type":"error"})"}, std::nullopt, "STT 服务端关闭/错误: unknown"},
      {"closing with message", {R"({"type":"closing","message":"bye"})"}, std::nullopt, "STT 服务端关闭/错误: bye"},
      {"close without result", {"<close>"}, std::nullopt, "WS closed without result"},
      {"unknown types are skipped", {R"({"type":"stats"})", "{}", R"({"type":"final","text":"x"})", R"({"type":"done"})"},
       SttResult{"x", std::nullopt, std::nullopt}, ""},
  };
  for (const Case& c : cases) {
    SpeechServer server(SpeechServer::Script().on_recognition([&](const RecordedRequest&, WsPeer& peer) {
      if (!read_until(peer, "start")) return;
      peer.send_text(R"({"type":"ready"})");
      if (!read_until(peer, "stop")) return;
      for (const std::string& m : c.after_stop) {
        if (m == "<close>") {
          peer.close();
          return;
        }
        peer.send_text(m);
      }
      peer.hold();
    }));
    auto r = one_shot(server);
    if (c.result) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.result) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// A server's "error" or "closing" message is quoted as an answer's body is: at most 1 KiB of
// valid UTF-8 with the session's token masked, however long the message, in both modes and
// before and after "ready".
TEST(RecognitionResult, HugeServerMessagesAreQuotedBounded) {
  std::string message = "test-session-token refused: ";
  // As long as a message may be.
  while (message.size() < kMaxWsMessageBytes - 64) message += "中文 token=abc ";
  json::Value m = json::Value::object();
  m.set("message", message);
  struct Case {
    const char* name;
    bool streaming;
    bool before_ready;
    std::string type;
    std::string prefix;
  };
  const Case cases[] = {
      {"one-shot, error before ready", false, true, "error", "STT error before ready: "},
      {"one-shot, error", false, false, "error", "STT 服务端关闭/错误: "},
      {"one-shot, closing", false, false, "closing", "STT 服务端关闭/错误: "},
      {"streaming, error before ready", true, true, "error", "STT error before ready: "},
      {"streaming, closing", true, false, "closing", "STT 服务端关闭/错误: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.set("type", c.type);
    const std::string text = json::write(m);
    SpeechServer server(SpeechServer::Script().on_recognition([&](const RecordedRequest&, WsPeer& peer) {
      if (!read_until(peer, "start")) return;
      if (!c.before_ready) {
        peer.send_text(R"({"type":"ready"})");
        if (!read_until(peer, "stop")) return;
      }
      peer.send_text(text);
      peer.hold();
    }));
    util::Result<SttResult, std::string> r = util::unexpected(std::string());
    if (c.streaming) {
      auto frames = std::make_shared<FrameChannel>();
      frames->close();
      r = stream_transcribe(frames, {}, config_with(), server.ws_url(), "", 30);
    } else {
      r = one_shot(server, {}, 30);
    }
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().starts_with(c.prefix + "*** refused: 中文 token=*** 中文")) << r.error().substr(0, 200);
    EXPECT_LE(r.error().size() - c.prefix.size(), kErrorQuoteBytes);
    EXPECT_GT(r.error().size() - c.prefix.size(), kErrorQuoteBytes - 4);
    EXPECT_TRUE(util::is_valid_utf8(r.error()));
    EXPECT_EQ(r.error().find("test-session-token"), std::string::npos);
    server.http().stop();
  }
}

// A message is taken only up to its bound, and a frame that breaks the protocol ends the
// recognition at once with its own error, in both modes. (The time-out is far beyond the
// test: a wait for it shows as its text.)
TEST(RecognitionResult, MessagesAreBoundedAndBrokenFramesEndTheSessionAtOnce) {
  const std::string at_bound_prefix = R"({"type":"final","text":")";
  const std::string at_bound_text(kMaxWsMessageBytes - at_bound_prefix.size() - 2, 'a');
  struct Case {
    const char* name;
    std::function<void(WsPeer&)> send;
    std::string error;  // empty: the result is at_bound_text
  };
  const Case cases[] = {
      {"a ping of 200 bytes",
       [](WsPeer& p) { p.send_raw(std::string("\x89\x7e\x00\xc8", 4) + std::string(200, 'p')); },
       "WS protocol error: the server sent a frame that breaks the WebSocket protocol"},
      {"a frame of 2^63 bytes",
       [](WsPeer& p) { p.send_raw(std::string("\x81\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10) + "{\"type\""); },
       "WS protocol error: the server sent a frame that breaks the WebSocket protocol"},
      {"a message one byte past the bound",
       [&](WsPeer& p) { p.send_text(at_bound_prefix + at_bound_text + "a\"}"); },
       "WS message larger than 1048576 bytes"},
      {"a message of 15 MB in frames of 1 MB",
       [&](WsPeer& p) {
         std::string frame = std::string("\x01\x7f\x00\x00\x00\x00\x00\x10\x00\x00", 10) + std::string(1 << 20, ' ');
         for (int i = 0; i < 15; ++i) {
           frame[0] = i == 0 ? '\x01' : '\x00';
           p.send_raw(frame);
         }
       },
       "WS message larger than 1048576 bytes"},
      {"a message at the bound",
       [&](WsPeer& p) {
         p.send_text(at_bound_prefix + at_bound_text + "\"}");
         p.send_text(R"({"type":"done"})");
       },
       ""},
  };
  for (const Case& c : cases) {
    for (bool streaming : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (streaming ? ", streaming" : ", one-shot"));
      SpeechServer server(SpeechServer::Script().on_recognition([&](const RecordedRequest&, WsPeer& peer) {
        if (!read_until(peer, "start")) return;
        peer.send_text(R"({"type":"ready"})");
        if (!read_until(peer, "stop")) return;
        c.send(peer);
        peer.hold();
      }));
      util::Result<SttResult, std::string> r = util::unexpected(std::string());
      if (streaming) {
        auto frames = std::make_shared<FrameChannel>();
        frames->close();
        r = stream_transcribe(frames, {}, config_with(), server.ws_url(), "", 30);
      } else {
        r = one_shot(server, {}, 30);
      }
      if (c.error.empty()) {
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->text, at_bound_text);
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
      }
      server.http().stop();
    }
  }
}

TEST(RecognitionResult, PartialsReachTheWindows) {
  // A partial longer than the windows are shown: its newest characters go on.
  std::string long_partial = "旧";
  for (std::size_t i = 1; i < kMaxShownPartialChars + 500; ++i) long_partial += i % 2 ? "字" : "新";
  Events events;
  SpeechServer server(SpeechServer::Script().on_recognition([&](const RecordedRequest&, WsPeer& peer) {
    if (!read_until(peer, "start")) return;
    peer.send_text(R"({"type":"ready"})");
    if (!read_until(peer, "stop")) return;
    peer.send_text(R"({"type":"partial","text":"今天"})");
    peer.send_text(R"({"type":"partial","text":""})");
    peer.send_text(R"({"type":"partial"})");
    peer.send_text(R"({"type":"partial","text":"今天天气"})");
    peer.send_text(R"({"type":"partial","text":")" + long_partial + R"("})");
    peer.send_text(R"({"type":"final","text":"今天天气好"})");
    peer.send_text(R"({"type":"done"})");
    peer.hold();
  }));
  auto r = one_shot(server, events.emit());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(events.seen.size(), 3u);
  EXPECT_EQ(events.seen[0].first, "transcription-streaming");
  EXPECT_EQ(events.seen[0].second, json::Value("今天"));
  EXPECT_EQ(events.seen[1].second, json::Value("今天天气"));
  const std::string& shown = events.seen[2].second.as_string();
  EXPECT_EQ(util::utf8_char_count(shown), kMaxShownPartialChars);
  EXPECT_TRUE(long_partial.ends_with(shown));
}

TEST(OneShot, UploadsTheWavInChunks) {
  testing::LogCapture log;
  SpeechServer server;
  auto wav = wav_of(32044);
  auto r = transcribe({}, wav, server.ws_url(), "u1", config_with(), 5);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, SpeechServer::kSentence);
  auto msgs = server.http().ws_messages();
  ASSERT_EQ(msgs.size(), 28u);  // start, 26 chunks, stop
  EXPECT_EQ(type_of(msgs.front()), "start");
  EXPECT_EQ(type_of(msgs.back()), "stop");
  std::string sid;
  for (std::size_t i = 1; i <= 26; ++i) {
    auto v = json::parse(msgs[i]);
    ASSERT_TRUE(v.ok());
    // Compact, with its keys in byte order.
    EXPECT_EQ(msgs[i], json::write(*v, {.sort_keys = true}));
    EXPECT_EQ(v->find("type")->as_string(), "audio_chunk");
    EXPECT_EQ(v->find("seq")->as_uint(), i);
    std::string b64 = v->find("payload_base64")->as_string();
    EXPECT_EQ(b64.size(), i == 26 ? 60u : 1708u);  // 44 and 1280 bytes
    if (i == 1) {
      EXPECT_TRUE(b64.starts_with("UklGR")) << "RIFF";
    }
    if (sid.empty()) sid = v->find("speech_session_id")->as_string();
    EXPECT_EQ(v->find("speech_session_id")->as_string(), sid);
  }
  EXPECT_EQ(sid.size(), 36u);
  EXPECT_EQ(server.http().requests().back().target, "/api/v1/asr?lang=zh&user_id=u1");
  EXPECT_NE(log.text().find("[Quilnex STT] 发送 stop (共 26 帧, "), std::string::npos);
  EXPECT_EQ(log.text().find("test-session-token"), std::string::npos);
}

// Wraps a real connection and hands every call on to it.
class Forwarding : public WsConnection {
 public:
  explicit Forwarding(std::unique_ptr<WsConnection> inner) : inner_(std::move(inner)) {}
  util::Result<void, std::string> send_text(std::string_view text, SteadyTime deadline) override {
    return inner_->send_text(text, deadline);
  }
  ReadItem read(SteadyTime deadline) override { return inner_->read(deadline); }
  bool readable() override { return inner_->readable(); }
  void wait(SteadyTime deadline) override { inner_->wait(deadline); }
  void wake() override { inner_->wake(); }

 protected:
  std::unique_ptr<WsConnection> inner_;
};

// Fails the nth message sent (a batch counts each of its messages).
class FailingSend final : public Forwarding {
 public:
  FailingSend(std::unique_ptr<WsConnection> inner, int fail_at) : Forwarding(std::move(inner)), fail_at_(fail_at) {}
  util::Result<void, std::string> send_text(std::string_view text, SteadyTime deadline) override {
    if (++sends_ == fail_at_) return util::unexpected(std::string("injected"));
    return inner_->send_text(text, deadline);
  }

 private:
  int fail_at_;
  int sends_ = 0;
};

struct ScopedWrapper {
  explicit ScopedWrapper(int fail_at) {
    set_connection_wrapper([fail_at](std::unique_ptr<WsConnection> c) {
      return std::unique_ptr<WsConnection>(new FailingSend(std::move(c), fail_at));
    });
  }
  ~ScopedWrapper() { set_connection_wrapper(nullptr); }
};

TEST(OneShot, SendFailuresNameTheChunk) {
  SpeechServer server;
  {
    ScopedWrapper third_chunk(4);  // start, chunk 0, chunk 1, chunk 2
    auto r = transcribe({}, wav_of(32044), server.ws_url(), "", config_with(), 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "发送音频帧 2 失败: injected");
  }
  {
    ScopedWrapper start(1);
    auto r = transcribe({}, wav_of(100), server.ws_url(), "", config_with(), 5);
    EXPECT_EQ(r.error(), "发送 start 失败: injected");
  }
  {
    ScopedWrapper stop(3);  // start, one chunk, stop
    auto r = transcribe({}, wav_of(100), server.ws_url(), "", config_with(), 5);
    EXPECT_EQ(r.error(), "发送 stop 失败: injected");
  }
}

// Counts the sends asked of the connection: a message on its own or a batch of them.
class CountingSends final : public Forwarding {
 public:
  CountingSends(std::unique_ptr<WsConnection> inner, std::shared_ptr<int> sends)
      : Forwarding(std::move(inner)), sends_(std::move(sends)) {}
  util::Result<void, std::string> send_text(std::string_view text, SteadyTime deadline) override {
    ++*sends_;
    return inner_->send_text(text, deadline);
  }
  util::Result<void, SendFailure> send_texts(std::size_t count, const MessageSource& message,
                                             const std::function<SteadyTime()>& deadline) override {
    ++*sends_;
    return inner_->send_texts(count, message, deadline);
  }

 private:
  std::shared_ptr<int> sends_;
};

TEST(OneShot, TenSecondsGoOutInAFewWritesAsTheSameFrames) {
  // 10 s of audio: 251 chunks, several batches of frames.
  std::vector<std::uint8_t> wav(320044);
  for (std::size_t i = 0; i < wav.size(); ++i) wav[i] = static_cast<std::uint8_t>(i * 7 + 3);
  auto sends = std::make_shared<int>(0);
  set_connection_wrapper([sends](std::unique_ptr<WsConnection> c) {
    return std::unique_ptr<WsConnection>(new CountingSends(std::move(c), sends));
  });
  SpeechServer server;
  auto r = transcribe({}, wav, server.ws_url(), "", config_with(), 5);
  set_connection_wrapper(nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  // start, the chunks, stop: not one write per chunk.
  EXPECT_LE(*sends, 3);
  // Every frame came with a masking key of its own, across the many refills of the keys.
  EXPECT_GE(server.http().ws_frames().size(), 253u);
  EXPECT_EQ(server.http().ws_masking_faults(), std::vector<std::string>{});

  // The server read every chunk as a message of its own (its WebSocket stream checks each
  // frame's header and mask), with the bytes of one send per chunk.
  auto msgs = server.http().ws_messages();
  ASSERT_EQ(msgs.size(), 253u);
  std::string sid = json::parse(msgs[1])->find("speech_session_id")->as_string();
  for (std::size_t i = 1; i <= 251; ++i) {
    std::size_t at = (i - 1) * 1280;
    std::string_view bytes(reinterpret_cast<const char*>(wav.data()) + at, std::min<std::size_t>(1280, wav.size() - at));
    std::string expected = R"({"payload_base64":")" + base64_encode(bytes) + R"(","seq":)" + std::to_string(i) +
                           R"(,"speech_session_id":")" + sid + R"(","type":"audio_chunk"})";
    ASSERT_EQ(msgs[i], expected) << i;
  }
  EXPECT_EQ(type_of(msgs.back()), "stop");
}

TEST(OneShot, ResultWaitIsT) {
  WatchedClock clock;
  Signal stopped;
  SpeechServer server(SpeechServer::Script().on_recognition([&](const RecordedRequest&, WsPeer& peer) {
    if (!read_until(peer, "start")) return;
    peer.send_text(R"({"type":"ready"})");
    if (read_until(peer, "stop")) stopped.raise();
    peer.hold();
  }));
  auto pending = std::async(std::launch::async, [&] { return one_shot(server, {}, 5, clock); });
  ASSERT_TRUE(stopped.wait());
  EXPECT_TRUE(times_out_after(clock, pending, 5));
  auto r = pending.get();
  EXPECT_EQ(r.error(), "等待识别结果超时 (5s)");
}

// ---------------------------------------------------------------------------------------
// Streaming

std::vector<std::uint8_t> frame(int n) { return std::vector<std::uint8_t>(1280, static_cast<std::uint8_t>(n)); }

TEST(Streaming, FramesBeforeReadyAreAllSentInOrder) {
  auto frames = std::make_shared<FrameChannel>();
  Signal queued;
  SpeechServer server(SpeechServer::Script().on_recognition([&](const RecordedRequest&, WsPeer& peer) {
    if (!read_until(peer, "start")) return;
    queued.wait();  // far more than 16 frames pile up before "ready"
    peer.send_text(R"({"type":"ready"})");
    if (!read_until(peer, "stop")) return;
    peer.send_text(R"({"type":"final","text":"流式"})");
    peer.send_text(R"({"type":"done"})");
    peer.hold();
  }));
  auto pending = std::async(std::launch::async, [&] {
    return stream_transcribe(frames, {}, config_with(), server.ws_url(), "", 5);
  });
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(frames->send(frame(i)));
  queued.raise();
  for (int i = 40; i < 45; ++i) ASSERT_TRUE(frames->send(frame(i)));
  frames->close();
  auto r = pending.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "流式");
  auto msgs = server.http().ws_messages();
  ASSERT_EQ(msgs.size(), 47u);
  for (int i = 1; i <= 45; ++i) {
    auto v = json::parse(msgs[i]);
    EXPECT_EQ(v->find("seq")->as_uint(), static_cast<std::uint64_t>(i));
    EXPECT_EQ(v->find("payload_base64")->as_string(), base64_encode(frame(i - 1)));
  }
  EXPECT_EQ(type_of(msgs.back()), "stop");
}

TEST(Streaming, NoFramesGiveAnImmediateStop) {
  testing::LogCapture log;
  auto frames = std::make_shared<FrameChannel>();
  frames->close();
  SpeechServer server;
  auto r = stream_transcribe(frames, {}, config_with(), server.ws_url(), "", 5);
  ASSERT_TRUE(r.ok()) << r.error();
  auto msgs = server.http().ws_messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(type_of(msgs[1]), "stop");
  EXPECT_NE(log.text().find("[Quilnex Stream] 发送 stop (共 0 帧, "), std::string::npos);
}

TEST(Streaming, TheDeadlineAfterReady) {
  for (bool with_final : {true, false}) {
    WatchedClock clock;
    auto frames = std::make_shared<FrameChannel>();
    Signal ready_sent;
    SpeechServer server(SpeechServer::Script().on_recognition([&](const RecordedRequest&, WsPeer& peer) {
      if (!read_until(peer, "start")) return;
      peer.send_text(R"({"type":"ready"})");
      if (with_final) peer.send_text(R"({"type":"final","text":"先到的"})");
      // The first frame comes only once the client has taken "ready" and set its deadline.
      if (read_until(peer, "audio_chunk")) ready_sent.raise();
      peer.hold();
    }));
    // The recording goes on; only the deadline ends the session.
    ASSERT_TRUE(frames->send(frame(1)));
    auto pending = std::async(std::launch::async, [&] {
      return stream_transcribe(frames, {}, config_with(), server.ws_url(), "", 5, clock);
    });
    ASSERT_TRUE(ready_sent.wait());
    EXPECT_TRUE(times_out_after(clock, pending, 65));
    auto r = pending.get();
    if (with_final) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->text, "先到的");
    } else {
      EXPECT_EQ(r.error(), "等待识别结果超时 (65s)");
    }
    frames->close();
  }
}

// A server that floods the session with empty pings (and drains the pongs) ends it once a
// few thousand control frames came without a message between them, with a log line that
// names the cause; the session has answered no more pings than that. Without the budget it
// would answer every ping until the time-out, a core busy all along.
TEST(RecognitionResult, AFloodOfPingsEndsTheSessionWithinItsBudget) {
  const std::string flooded = "WS protocol error: the server sent more than 4096 control frames without a message";
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming" : "one-shot");
    testing::LogCapture log;
    std::atomic<bool> finished{false};
    SpeechServer server(SpeechServer::Script().on_recognition([&](const RecordedRequest&, WsPeer& peer) {
      if (!read_until(peer, "start")) return;
      peer.send_text(R"({"type":"ready"})");
      if (!read_until(peer, streaming ? "audio_chunk" : "stop")) return;
      // 2 million pings at most, 32768 to a write; each read takes in the pongs that came.
      std::string pings;
      for (int i = 0; i < 32768; ++i) pings += std::string("\x89\x00", 2);
      for (int i = 0; i < 64 && !finished; ++i) {
        peer.send_raw(pings);
        peer.read(1ms);
      }
    }));
    auto frames = std::make_shared<FrameChannel>();
    ASSERT_TRUE(frames->send(frame(1)));  // the recording goes on
    timespec cpu_before{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_before);
    const auto start = std::chrono::steady_clock::now();
    auto r = streaming ? stream_transcribe(frames, {}, config_with(), server.ws_url(), "", 5) : one_shot(server, {}, 5);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    timespec cpu_after{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_after);
    finished = true;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), flooded);
    EXPECT_NE(log.text().find("WebSocket session ended: " + flooded), std::string::npos) << log.text();
    server.http().stop();
    std::size_t pongs = 0;
    for (const testing::WsFrame& f : server.http().ws_frames()) pongs += f.opcode == 0xA ? 1 : 0;
    EXPECT_LE(pongs, 4096u);
    const double cpu_ms = (cpu_after.tv_sec - cpu_before.tv_sec) * 1e3 + (cpu_after.tv_nsec - cpu_before.tv_nsec) / 1e6;
    std::printf("flooded session: %zu pongs, ended after %lld ms, %.1f ms of the session thread's CPU\n", pongs,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()), cpu_ms);
    frames->close();
  }
}

TEST(Streaming, ConnectionEndings) {
  struct Case {
    const char* name;
    std::vector<std::string> after_ready;
    bool drop;
    std::string error;
  };
  const Case cases[] = {
      {"closed after a final", {R"({"type":"final","text":"好"})"}, false, ""},
      {"closed before a final", {}, false, "WS 连接关闭"},
      {"dropped before a final", {}, true, "WS 连接关闭"},
      {"error", {R"({"type":"error","message":"overloaded"})"}, false, "STT 服务端关闭/错误: overloaded"},
      {"error quoting a token", {R"({"type":"error","message":"bad ?token=abc"})"}, false, "STT 服务端关闭/错误: bad ?token=***"},
      {"done without final", {R"({"type":"done"})"}, false, "无语音输入"},
  };
  for (const Case& c : cases) {
    auto frames = std::make_shared<FrameChannel>();
    SpeechServer server(SpeechServer::Script().on_recognition([&](const RecordedRequest&, WsPeer& peer) {
      if (!read_until(peer, "start")) return;
      peer.send_text(R"({"type":"ready"})");
      for (const std::string& m : c.after_ready) peer.send_text(m);
      c.drop ? peer.drop() : peer.close();
    }));
    auto r = stream_transcribe(frames, {}, config_with(), server.ws_url(), "", 5);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // A session that ended takes no more frames: the recorder's sends fail at once.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(frames->send(frame(i))) << c.name;
  }
}

TEST(Streaming, ASessionThatEndsEarlyStopsTakingFrames) {
  // Frames queued in the recorder's channel when the session fails are dropped with it.
  auto frames = std::make_shared<FrameChannel>();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(frames->send(frame(i)));
  auto refused = stream_transcribe(frames, {}, config_with(), "ws://127.0.0.1:1/asr", "", 5);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("WS 连接失败: ")) << refused.error();
  EXPECT_FALSE(frames->send(frame(40)));
  EXPECT_FALSE(frames->try_recv().ok());

  // A session that settles while the recording still runs.
  auto live = std::make_shared<FrameChannel>();
  SpeechServer server(SpeechServer::Script().on_recognition([&](const RecordedRequest&, WsPeer& peer) {
    if (!read_until(peer, "start")) return;
    peer.send_text(R"({"type":"ready"})");
    if (!read_until(peer, "audio_chunk")) return;
    peer.send_text(R"({"type":"final","text":"早到"})");
    peer.send_text(R"({"type":"done"})");
    peer.hold();
  }));
  ASSERT_TRUE(live->send(frame(0)));
  auto r = stream_transcribe(live, {}, config_with(), server.ws_url(), "", 5);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "早到");
  EXPECT_FALSE(live->send(frame(1)));
}

TEST(Streaming, SendFailureNamesTheSeq) {
  auto frames = std::make_shared<FrameChannel>();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(frames->send(frame(i)));
  SpeechServer server;
  ScopedWrapper third_frame(4);  // start, frames 1 and 2, frame 3
  auto r = stream_transcribe(frames, {}, config_with(), server.ws_url(), "", 5);
  EXPECT_EQ(r.error(), "发送音频帧 3 失败: injected");
  frames->close();
}

}  // namespace
}  // namespace quilnex::api::quilnex
