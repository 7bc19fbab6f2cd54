// The recognition and polish stage on its own: the speech session cache, the realtime
// transcript, the missing context and the empty server address.
#include <gtest/gtest.h>

#include "context/context.h"
#include "pipeline/pipeline_fixture.h"

namespace quilnex::pipeline::testing {
namespace {

using quilnex::testing::RecordedRequest;
using Strings = std::vector<std::string>;

const std::string kSentence(SpeechServer::kSentence);

class Stage : public PipelineFixture {
 protected:
  // The focus context of a recording made in a code editor.
  static std::shared_ptr<const context::AppContext> editor_context(context::AppCategory category) {
    context::AppContext c;
    c.window_info = {"code", "main.cpp - Visual Studio Code"};
    c.category = category;
    return std::make_shared<const context::AppContext>(c);
  }
  // A real recording's WAV: what the audio thread made of a second of tone.
  std::vector<std::uint8_t> wav() {
    // The manager has to be started before the tone is pushed and stopped after it, since stop()
    // hands back the WAV. The checks are EXPECT because ASSERT needs a function returning void; a
    // failed stop() therefore yields an empty vector and the calling test runs on.
    auto m = audio::capture::AudioManager::create(std::nullopt);
    EXPECT_TRUE(m.ok());
    EXPECT_TRUE(m->start().ok());
    EXPECT_TRUE(fx.audio->wait_stream()->push_f32(audio::testing::tone(440, 16000, 16000)));
    auto w = m->stop();
    EXPECT_TRUE(w.ok());
    return w.ok() ? *w : std::vector<std::uint8_t>{};
  }
  bool cached() { return fx.state->stream_session.lock()->has_value(); }
  // Compares only the end of the target and answers a copy of the first match. An empty result is
  // how the tests show that a kind of request was not made.
  std::optional<RecordedRequest> request_to(std::string_view path) {
    for (const auto& r : server->http().requests()) {
      if (r.target.ends_with(path)) return r;
    }
    return std::nullopt;
  }
};

TEST_F(Stage, RealtimeTranscriptWithACachedSessionNeedsOnlyTheRewrite) {
  // With the session cached and a transcript passed in, the empty audio vector is enough: the one
  // request left is the rewrite.
  cache_session();
  auto r = transcribe_and_polish({}, std::string("实时文字"), editor_context(context::AppCategory::Code), fx.app,
                                 fx.state);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->raw, "实时文字");
  EXPECT_EQ(r->polished, "实时文字。");
  EXPECT_EQ(r->label, "code");
  EXPECT_EQ(server->http().requests().size(), 1u) << "no bootstrap, no recognition";
  auto rewrite = request_to("/v1/rewrite");
  ASSERT_TRUE(rewrite);
  EXPECT_NE(rewrite->body.find(R"("scene_hint":"code")"), std::string::npos);
  EXPECT_EQ(fx.event_names().front(), "context-detected");
  EXPECT_EQ(fx.events()[1], "transcription-done \"实时文字\"");
  // The length is in bytes, not characters: the four characters of the transcript take three UTF-8
  // bytes each, which gives 12.
  EXPECT_EQ(fx.analytics.lines(), (Strings{R"(stt_completed {"stt_engine":"quilnex_ws","text_length":12})"}));
}

TEST_F(Stage, RealtimeTranscriptWithoutASessionBootstrapsForTheRewriteAndKeepsIt) {
  // A known id, so that the bootstrap body below can be checked for it.
  fx.state->settings.lock()->device_id = "dev-42";
  auto r = transcribe_and_polish({}, std::string("实时文字"), nullptr, fx.app, fx.state);
  ASSERT_TRUE(r.ok()) << r.error().message;
  auto boot = request_to("/v1/bootstrap");
  ASSERT_TRUE(boot);
  EXPECT_NE(boot->body.find(R"("device_id":"dev-42")"), std::string::npos) << boot->body;
  // The session obtained for the rewrite stays in the cache, with the token and the socket address
  // from the bootstrap reply.
  EXPECT_EQ(*fx.state->stream_session.lock(),
            (api::quilnex::StreamSession{"test-session-token", server->ws_url()}));
  EXPECT_FALSE(request_to("/v1/asr")) << "no recognition for a live transcript";
}

TEST_F(Stage, WithoutAContextTheSceneIsGeneralAndTheLabelEmpty) {
  cache_session();
  auto r = transcribe_and_polish(wav(), std::nullopt, nullptr, fx.app, fx.state);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->label, "");
  EXPECT_EQ(r->raw, kSentence);
  auto names = fx.event_names();
  // A missing context is not announced as an empty one: no event goes out at all, although the
  // server is still told a scene.
  EXPECT_EQ(std::count(names.begin(), names.end(), "context-detected"), 0);
  // The recognition's start message: general scene, no host, the default boosting table.
  bool saw_start = false;
  // The start message is picked out of all socket messages by its type. Without saw_start the loop
  // would also pass if no such message had been sent.
  for (const std::string& m : server->http().ws_messages()) {
    if (m.find(R"("type":"start")") == std::string::npos) continue;
    saw_start = true;
    EXPECT_NE(m.find(R"("context":{"host_app_name":"","host_app_package":"","scene_hint":"general"})"),
              std::string::npos)
        << m;
    EXPECT_NE(m.find(boosting_table_for_scene("general")), std::string::npos) << m;
  }
  EXPECT_TRUE(saw_start);
}

// Failures of the stage and what each does to the session cache.
TEST_F(Stage, FailureTable) {
  auto reply = [](Reply r) { return [r](const RecordedRequest&) { return r; }; };
  // One row is one failure. The first flags and the script set the stage up, the last three say
  // what must be left afterwards: the cached session, the recognized text in the error, and
  // whether recognition is marked as what failed. error_prefix holds the whole message, as it is
  // compared for equality.
  struct Case {
    const char* name;
    bool cache_first;
    SpeechServer::Script script;
    bool empty_url;
    std::string error_prefix;
    bool cached_after;
    bool raw_kept;
    bool recognition_failed;
  };
  Case cases[] = {
      {"empty server address", true, {}, true, "Quilnex 服务端地址未配置（QUILNEX_SERVER_URL）", true, false, false},
      {"bootstrap fails", false, SpeechServer::Script{}.on_bootstrap(reply(Reply::json(500, "{}"))), false,
       "Quilnex bootstrap 失败: Bootstrap failed: HTTP 500 - {}", false, false, false},
      {"no speech", true,
       SpeechServer::Script{}.on_recognition([](const RecordedRequest&, quilnex::testing::WsPeer& peer) {
         // Reads one message before answering ready and another after it, then drains the rest
         // until the stop message. Sending done without any text in between makes the recognition
         // end in good order with nothing recognized. An empty read also leaves the loop, so a
         // silent client cannot hold the script there.
         peer.read(std::chrono::seconds(10));
         peer.send_text(R"({"type":"ready"})");
         peer.read(std::chrono::seconds(10));
         while (auto m = peer.read(std::chrono::seconds(10))) {
           if (m->find(R"("type":"stop")") != std::string::npos) break;
         }
         peer.send_text(R"({"type":"done"})");
         peer.hold();
       }),
       false, "STT 失败: 无语音输入", false, false, true},
      {"rewrite fails", true, SpeechServer::Script{}.on_rewrite(reply(Reply::json(500, "x"))), false,
       "润色失败: 润色请求失败: HTTP 500 - x", false, true, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_server(std::move(c.script));
    // Emptied for each row before it is filled on request, so a session left by the previous row
    // cannot decide this one's result.
    fx.state->stream_session.lock()->reset();
    if (c.cache_first) cache_session();
    if (c.empty_url) fx.state->settings.lock()->quilnex_server_url.clear();
    fx.shell->clear_ops();
    // Taken just before the call, so that events()[before] is the first event of this row whatever
    // the earlier rows left in the list.
    const std::size_t before = fx.shell->events().size();
    auto r = transcribe_and_polish(wav(), std::nullopt, editor_context(context::AppCategory::Code), fx.app, fx.state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error_prefix);
    // A missing address is found before the session is used, so the cache survives. The two rows
    // that fail with a session in use, no speech and a failed rewrite, drop it, and the next stage
    // has to bootstrap again.
    EXPECT_EQ(cached(), c.cached_after);
    EXPECT_EQ(r.error().label, "code");
    // Only the failed rewrite keeps the raw text, because it alone fails after recognition has
    // delivered something.
    EXPECT_EQ(r.error().raw.has_value(), c.raw_kept);
    EXPECT_EQ(r.error().recognition, c.recognition_failed);
    EXPECT_EQ(fx.shell->events()[before].name, "context-detected") << "announced before anything can fail";
    if (c.empty_url) {
      EXPECT_TRUE(server->http().requests().empty()) << "no request without an address";
    }
  }
}

TEST(Hints, EnabledHotwordsInOrderWhateverTheirScene) {
  auto gaming = settings::Hotword::make("Dota", settings::HotwordCategory::Other, {settings::HotwordScene::Gaming});
  auto off = settings::Hotword::make("Off", settings::HotwordCategory::Other, {});
  off.enabled = false;
  auto person = settings::Hotword::make("张三", settings::HotwordCategory::Person, {});
  // Of the three words the disabled one drops out and the other two keep their order. The gaming
  // scene does not filter its word; it travels along as the string "gaming".
  auto hints = collect_asr_hotwords({gaming, off, person});
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0].term, "Dota");
  EXPECT_EQ(hints[0].scenes, (std::vector<std::string>{"gaming"}));
  EXPECT_EQ(hints[1].term, "张三");
  EXPECT_TRUE(collect_asr_hotwords({}).empty());
}

TEST(Hints, BoostingTables) {
  std::set<std::string> ids;
  for (const char* scene : {"email", "chat", "code", "document", "general"}) {
    std::string id = boosting_table_for_scene(scene);
    EXPECT_EQ(id.size(), 36u) << scene;
    ids.insert(id);
  }
  // A set drops duplicates, so five entries mean that no two scenes share a table.
  EXPECT_EQ(ids.size(), 5u);
  // An unknown scene falls back to the general table. Names are matched with their case: "Email"
  // gets the general table, not the one for "email".
  EXPECT_EQ(boosting_table_for_scene("gaming"), boosting_table_for_scene("general"));
  EXPECT_EQ(boosting_table_for_scene("Email"), boosting_table_for_scene("general"));
}

}  // namespace
}  // namespace quilnex::pipeline::testing
