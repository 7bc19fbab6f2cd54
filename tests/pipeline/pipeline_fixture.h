// A dictation set-up: the scripted desktop with a mail window in front, the local speech
// server, and the application state of support/app_fixture.h.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../audio/audio_helpers.h"
#include "injection/injection.h"
#include "injection/testing.h"
#include "pipeline/pipeline.h"
#include "platform/fake/accessibility.h"
#include "platform/fake/desktop.h"
#include "servers/speech_server.h"
#include "support/app_fixture.h"

namespace quilnex::pipeline::testing {

using quilnex::testing::Reply;
using quilnex::testing::SpeechServer;

inline constexpr platform::WindowId kMail = 0x2a;

class PipelineFixture : public ::testing::Test {
 protected:
  platform::fake::ScopedFakeDesktop desk;
  injection::ScopedInjectionState injection_state{desk.get().get()};
  platform::fake::ScopedFakeAccessibility access;
  quilnex::testing::AppFixture fx;
  std::unique_ptr<SpeechServer> server;

  PipelineFixture() {
    desk->add_window(platform::fake::FakeAppWindow(
        kMail, platform::WindowDetails{"Inbox - Mozilla Thunderbird", "thunderbird", 4242, platform::WindowKind::Normal}));
    desk->focus(kMail);
    use_server({});
    fx.state->hooks.bridge_wait = kBridgeBound;
  }

  // How long a stop waits for a streaming recording's live recognition. Here every live
  // session ends on its own, and a bound this long lets a loaded machine finish it; the
  // program's 5 s would run out there and fall back to a one-shot recognition.
  static constexpr std::chrono::milliseconds kBridgeBound{60000};

  // A live recognition session that gives `sentence` as its final transcript only after the
  // stop and once `release` is ready: the speech server holding its final answer.
  static void recognise_when_released(quilnex::testing::WsPeer& peer, std::shared_future<void> release,
                                      std::string_view sentence) {
    for (;;) {
      auto msg = peer.read(kBridgeBound);
      if (!msg) return;
      if (msg->find(R"("type":"start")") != std::string::npos) peer.send_text(R"({"type":"ready"})");
      if (msg->find(R"("type":"stop")") != std::string::npos) break;
    }
    release.wait_for(kBridgeBound);
    peer.send_text(std::string(R"({"type":"final","text":")") + std::string(sentence) + R"("})");
    peer.send_text(R"({"type":"done"})");
    peer.hold();
  }

  // While on, the injection fails with an exception at its first step, as a paste worker
  // that crashes would.
  void crash_pastes(bool on) {
    injection::set_sleeper(on ? static_cast<util::Sleeper*>(&crashing_) : &*desk);
  }

  void use_server(SpeechServer::Script script) {
    if (server) server->http().stop();
    server = std::make_unique<SpeechServer>(std::move(script));
    fx.state->settings.lock()->quilnex_server_url = server->base_url();
  }
  // Caches a speech session, so that the next start streams.
  void cache_session() {
    *fx.state->stream_session.lock() = api::quilnex::StreamSession{"test-session-token", server->ws_url()};
  }

  // Starts a recording from the page and feeds it `samples` of a tone (16 kHz).
  void speak(std::size_t samples = 16000) {
    auto started = start_recording(fx.app, fx.state);
    ASSERT_TRUE(started.ok()) << started.error();
    auto stream = fx.audio->wait_stream();
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(stream->push_f32(audio::testing::tone(440, 16000, samples)));
  }

  // What the pages heard, without the live partial transcripts (their number depends on
  // how the audio was cut into frames).
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const std::string& e : fx.events()) {
      if (!e.starts_with("transcription-streaming ")) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const std::string& e : fx.event_names()) {
      if (e != "transcription-streaming") out.push_back(e);
    }
    return out;
  }
  std::string typed() { return desk->window(kMail).typed; }

 private:
  struct CrashingSleeper final : util::Sleeper {
    void sleep_for(std::chrono::nanoseconds) override { throw std::runtime_error("paste worker crashed"); }
  } crashing_;

 protected:
  // Delays of the island hides that were asked for, in order, once `expected` of them have
  // begun (each runs on a thread of its own).
  std::vector<long long> hides(std::size_t expected) {
    EXPECT_TRUE(fx.sleeper.wait_sleeping(static_cast<int>(expected)));
    return fx.sleeper.delays();
  }
  int requests_to(std::string_view path) const {
    int n = 0;
    for (const auto& r : server->http().requests()) n += r.target.find(path) != std::string::npos;
    return n;
  }
};

// The mail window's context, as the pages receive it.
inline const char* kMailContext =
    R"({"window_info":{"process_name":"thunderbird","window_title":"Inbox - Mozilla Thunderbird"},"category":"Email"})";

}  // namespace quilnex::pipeline::testing
