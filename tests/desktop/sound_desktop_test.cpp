// The desktop's sound servers: PulseAudio's own and PipeWire's PulseAudio service, each
// with the test microphone paced like a device.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "desktop/pulse_server.h"
#include "desktop/session.h"
#include "desktop/sink_player.h"
#include "platform/audio.h"
#include "support/alignment.h"

namespace quilnex::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SoundServer : public ::testing::TestWithParam<SoundServerKind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    ASSERT_TRUE(desktop.start_sound_server({.kind = GetParam(), .paced = true})) << desktop.error();
  }
  DesktopSession& desktop = DesktopSession::get();
};

// What a capture stream got and when: each delivery's arrival and the frames delivered up
// to its end.
struct Arrivals {
  std::mutex mu;
  std::vector<float> left;
  std::vector<std::pair<Clock::time_point, std::size_t>> at;
};

// The microphone keeps time like a device: a stream that asks for a long latency (as the
// program's idle capture does) never has more audio than time has passed since it started,
// and, once it has the short fragment of a press, a clip played into the sink shows up in it
// where the moment it reached the sink says, within the sink's pace and the way through the
// server.
TEST_P(SoundServer, TheMicrophoneKeepsTime) {
  std::unique_ptr<platform::AudioHost> host = platform::pulse_audio_backend()->open_host();
  std::optional<platform::AudioDevice> mic;
  auto devices = host->input_devices();
  ASSERT_TRUE(devices.ok()) << devices.error();
  for (const platform::AudioDevice& d : *devices) {
    if (d.name == std::string(PulseServer::kMicDescription)) mic = d;
  }
  ASSERT_TRUE(mic) << "no test microphone";
  auto config = host->default_input_config(*mic);
  ASSERT_TRUE(config.ok()) << config.error();


  Arrivals got;
  const std::size_t channels = config->channels;
  const double rate = config->sample_rate;
  auto stream = host->build_input_stream(
      *mic, *config, 2s,
      [&](const void* data, std::size_t count) {
        const auto now = Clock::now();
        std::vector<float> samples;
        if (config->format == platform::SampleFormat::F32) {
          const auto* f = static_cast<const float*>(data);
          samples.assign(f, f + count);
        } else {
          const auto* s = static_cast<const std::int16_t*>(data);
          for (std::size_t i = 0; i < count; ++i) samples.push_back(static_cast<float>(s[i]) / 32768.0f);
        }
        std::lock_guard l(got.mu);
        for (std::size_t i = 0; i < samples.size(); i += channels) got.left.push_back(samples[i]);
        got.at.emplace_back(now, got.left.size());
      },
      [](const std::string&) {});
  ASSERT_TRUE(stream.ok()) << stream.error();
  const Clock::time_point started = Clock::now();
  ASSERT_TRUE((*stream)->start().ok());
  // Then as at a press: the short fragment hands over what the stream holds at once.
  // Nothing plays into the sink until then; a player comes only for the clip.
  std::this_thread::sleep_until(started + 2500ms);
  (*stream)->set_fragment(10ms);
  SinkPlayer player(SinkPlayer::noise(200ms), 20ms);
  ASSERT_EQ(player.error(), "");
  std::this_thread::sleep_until(started + 3000ms);
  player.play();
  std::this_thread::sleep_until(started + 4000ms);
  stream->reset();

  std::lock_guard l(got.mu);
  ASSERT_FALSE(got.at.empty()) << "the microphone delivered nothing";
  // Ahead of time: audio delivered beyond the time since the start.
  double ahead = -1e9;
  for (const auto& [t, frames] : got.at) {
    ahead = std::max(ahead, static_cast<double>(frames) / rate - std::chrono::duration<double>(t - started).count());
  }
  std::printf("%s: the microphone was at most %.1f ms ahead of time\n",
              std::string(sound_server_name(GetParam())).c_str(), ahead * 1000);
  EXPECT_LT(ahead, 0.05) << "the microphone hands over audio before its time";

  // Where the clip is in what was captured: its first 10 ms against every place.
  const std::vector<float> want = player.clip_left();
  const Match found = best_match(got.left, std::span<const float>(want).first(static_cast<std::size_t>(rate / 100)), 0,
                                 got.left.size());
  const double best = found.correlation;
  const std::size_t best_at = found.at;
  ASSERT_GT(best, 0.95) << "the clip is not in what the microphone captured";
  ASSERT_TRUE(player.started_at());
  // How long after the clip reached the sink each later delivery came, less the audio it
  // brought since the clip's start: the least of it is the way from the sink to the stream.
  double late_ms = 1e9;
  for (const auto& [t, frames] : got.at) {
    if (frames <= best_at) continue;
    const double lag = std::chrono::duration<double>(t - *player.started_at()).count() -
                       static_cast<double>(frames - best_at) / rate;
    late_ms = std::min(late_ms, lag * 1000);
  }
  std::printf("%s: the clip arrived %.1f ms after it reached the sink\n",
              std::string(sound_server_name(GetParam())).c_str(), late_ms);
  EXPECT_GT(late_ms, -30.0) << "the clip came before it was played";
  EXPECT_LT(late_ms, 100.0) << "the clip came late";
}

INSTANTIATE_TEST_SUITE_P(OnDesktop, SoundServer, ::testing::ValuesIn(kSoundServers),
                         sound_server_test_name<::testing::TestParamInfo<SoundServerKind>>);

}  // namespace
}  // namespace quilnex::testing
