// A local stand-in for the Quilnex speech server: /v1/bootstrap, /v1/rewrite (server-sent
// events), /v1/command and the recognition WebSocket. Every endpoint can be scripted per
// test; the default script answers like a working server, so a person can run Quilnex
// against it by hand. Recognition either answers one fixed sentence for any audio, or
// (`recognising_speech`) recognises English speech with the offline recogniser.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "servers/http_server.h"

namespace quilnex::testing {

// Which sessions the recogniser answers; a session of the other kind gets an "error".
struct SpeechRecognition {
  bool streams = true;     // raw frames sent while recording
  bool recordings = true;  // a finished WAV file sent at once
  // When set, sees each chunk's samples as they are recognised, and whether they come
  // from a stream (rather than a finished recording): what the server heard, for tests
  // that look at the audio itself. Called on the session's thread.
  std::function<void(std::span<const std::int16_t> samples, bool stream)> heard = nullptr;
};

class SpeechServer {
 public:
  using HttpScript = std::function<Reply(const RecordedRequest&)>;

  // The sentence every recording is recognised as by default.
  static constexpr std::string_view kSentence = "今天天气很好我们去公园散步吧";

  using SpeechRecognition = testing::SpeechRecognition;

  struct Script {
    HttpScript bootstrap;   // default: a session whose ws_url points at this server
    HttpScript rewrite;     // default: the polished text in three deltas, then done
    // default: command_ok of the spoken text; with the recogniser, 501 and a text saying
    // that command mode needs the Quilnex speech service
    HttpScript command;
    // default: ready, partials, final and done: of kSentence, or of what the recogniser
    // heard when `speech` is set
    HttpServer::WsHandler recognition;
    std::optional<SpeechRecognition> speech;

    Script& on_bootstrap(HttpScript f) { bootstrap = std::move(f); return *this; }
    Script& on_rewrite(HttpScript f) { rewrite = std::move(f); return *this; }
    Script& on_command(HttpScript f) { command = std::move(f); return *this; }
    Script& on_recognition(HttpServer::WsHandler f) { recognition = std::move(f); return *this; }
    Script& recognising_speech(SpeechRecognition what = {}) { speech = what; return *this; }
  };

  explicit SpeechServer(Script script = {}, std::uint16_t port = 0);

  // "http://127.0.0.1:<port>/api": the base URL to put in the settings.
  std::string base_url() const;
  // The recognition address the default bootstrap hands out (with a token item).
  std::string ws_url() const;
  HttpServer& http() { return server_; }

  // Default answers, for scripts that change only part of the behaviour.
  static Reply bootstrap_ok(std::string_view session_token, std::string_view ws_url);
  // Server-sent events: one "delta" per piece, then "done".
  static Reply sse(const std::vector<std::string>& deltas);
  static std::string polish(std::string_view text);
  // A command answer: {"result": {"text": …}, "resolved_intent": {"name": …}}.
  static Reply command_ok(std::string_view result_text, std::string_view intent);
  // What the default command answers: the target text with the spoken instruction applied
  // as "<instruction>：<target>" (or the instruction alone without a target).
  static std::string apply_command(std::string_view spoken, std::string_view target);
  // Answers "start" with "ready", sends a partial every 10 chunks, and on "stop" a final
  // of `sentence` and "done". `audio_bytes`, when given, grows by each chunk's audio bytes.
  static void recognise(WsPeer& peer, std::string_view sentence, std::atomic<std::size_t>* audio_bytes = nullptr);
  // Recognises what the session sends with the offline recogniser: 16 kHz mono 16-bit
  // frames as they come (a stream), or a WAV file of such samples (a finished recording).
  // Answers "start" with "ready" (or "error" when the audio's format is not that, or the
  // model cannot be loaded), sends the words heard so far as a "partial" every 10 chunks
  // while they change, and on "stop" a "final" of the words (empty when none) and "done".
  static void recognise_speech(WsPeer& peer, SpeechRecognition what = {});
  // What the default command answers with the recogniser: this server has no language model
  // to carry out a spoken instruction.
  static Reply command_needs_the_service();

 private:
  Reply route(const RecordedRequest& r);
  Script script_;
  HttpServer server_;
};

}  // namespace quilnex::testing
