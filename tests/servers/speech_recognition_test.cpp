// The local speech server recognising real speech (pocketsphinx-testdata's LibriVox clips)
// through the program's own recognition client, streamed and in one shot, against the
// recogniser's words on the same file and the clip's transcript.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "api/quilnex/client.h"
#include "servers/recogniser.h"
#include "servers/speech_server.h"
#include "support/speech_corpus.h"
#include "support/test_paths.h"
#include "util/json.h"

namespace quilnex::testing {
namespace {

namespace api = quilnex::api::quilnex;
using namespace std::chrono_literals;

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A 16-bit mono WAV file of `samples` at `rate`.
std::vector<std::uint8_t> wav_of(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  std::vector<std::uint8_t> b;
  auto put = [&](std::uint32_t v, int n) {
    for (int k = 0; k < n; ++k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  };
  auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
  const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
  tag("RIFF"), put(36 + data, 4), tag("WAVE"), tag("fmt "), put(16, 4), put(1, 2), put(1, 2), put(rate, 4),
      put(rate * 2, 4), put(2, 2), put(16, 2), tag("data"), put(data, 4);
  for (std::int16_t s : samples) put(static_cast<std::uint16_t>(s), 2);
  return b;
}

// The partials a session showed, as the windows were sent them.
struct Shown {
  std::mutex mu;
  std::vector<std::string> partials;
  api::Emit emit() {
    return [this](std::string_view event, const util::json::Value& payload) {
      if (event != "transcription-streaming" || !payload.is_string()) return;
      std::lock_guard lock(mu);
      partials.push_back(payload.as_string());
    };
  }
};

// Streams the samples as the recorder does, in 40 ms frames, as fast as they are taken.
util::Result<api::SttResult, std::string> stream(const SpeechServer& server, const std::vector<std::int16_t>& samples,
                                                 const api::Emit& emit) {
  auto frames = std::make_shared<api::FrameChannel>();
  auto pending = std::async(std::launch::async, [&] {
    return api::stream_transcribe(frames, emit, api::StreamConfig{}, server.ws_url(), "", 30);
  });
  constexpr std::size_t kFrame = 640;
  for (std::size_t at = 0; at < samples.size(); at += kFrame) {
    const std::size_t n = std::min(kFrame, samples.size() - at);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data() + at);
    if (!frames->send(std::vector<std::uint8_t>(bytes, bytes + 2 * n))) break;
  }
  frames->close();
  return pending.get();
}

class LocalRecognition : public ::testing::Test {
 protected:
  void SetUp() override {
    if (librivox_clips().empty()) GTEST_FAIL() << "pocketsphinx-testdata is not installed at " << paths::librivox();
  }
};

// The recogniser's own words on a clip are the reference the pasted text is held to: they
// must be near the reader's transcript, and the server must give exactly those words for
// the same samples however they arrive (a live stream of frames, or the finished file).
TEST_F(LocalRecognition, StreamAndRecordingGiveTheRecognisersWordsOnTheFile) {
  for (const char* suffix : {"-0880", "-0920"}) {
    SCOPED_TRACE(suffix);
    auto clip = librivox_clip(suffix);
    ASSERT_TRUE(clip);
    auto samples = read_mono_wav(clip->wav);
    ASSERT_TRUE(samples);
    const std::string reference = Recogniser::shared().recognise(*samples);
    EXPECT_LE(word_error_rate(clip->transcript, reference), 0.5) << "\"" << reference << "\" for \"" << clip->transcript << "\"";

    SpeechServer server(SpeechServer::Script{}.recognising_speech());
    Shown shown;
    auto streamed = stream(server, *samples, shown.emit());
    ASSERT_TRUE(streamed.ok()) << streamed.error();
    EXPECT_EQ(streamed->text, reference);
    ASSERT_FALSE(shown.partials.empty()) << "no partial words while the stream ran";
    // The partials are the words heard so far: the last of them, sent before the stop, holds
    // most of the final words (the search may still revise a word or two at the end).
    EXPECT_LE(word_error_rate(reference, shown.partials.back()), 0.5) << "last partial: " << shown.partials.back();

    auto recorded = api::transcribe({}, file_bytes(clip->wav), server.ws_url(), "", api::StreamConfig{}, 30);
    ASSERT_TRUE(recorded.ok()) << recorded.error();
    EXPECT_EQ(recorded->text, reference);
  }
}

// What the recogniser cannot take is answered with an error naming it, never with words;
// silence is recognised as no speech; a command needs the real service.
TEST_F(LocalRecognition, RefusalsAndSilenceAreSaidInWords) {
  auto clip = librivox_clip("-0880");
  ASSERT_TRUE(clip);
  auto samples = read_mono_wav(clip->wav);
  ASSERT_TRUE(samples);

  SpeechServer server(SpeechServer::Script{}.recognising_speech());
  auto at48 = api::transcribe({}, wav_of(*samples, 48000), server.ws_url(), "", api::StreamConfig{}, 30);
  ASSERT_FALSE(at48.ok());
  EXPECT_NE(at48.error().find("16 kHz mono 16-bit PCM; the WAV file holds format 1, 1 channel(s), 48000 Hz"),
            std::string::npos)
      << at48.error();

  auto silent = stream(server, std::vector<std::int16_t>(16000, 0), {});
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), "无语音输入");

  auto command = api::execute_command(server.base_url(), "test-session-token", "make it shorter", std::string("text"),
                                      "general", "en-US", {}, "", 10);
  ASSERT_FALSE(command.ok());
  EXPECT_NE(command.error().find("Command mode needs the Quilnex speech service"), std::string::npos) << command.error();

  SpeechServer streams_only(SpeechServer::Script{}.recognising_speech({.streams = true, .recordings = false}));
  auto refused = api::transcribe({}, file_bytes(clip->wav), streams_only.ws_url(), "", api::StreamConfig{}, 30);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("this server recognises live streams only"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace quilnex::testing
