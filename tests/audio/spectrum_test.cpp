#include "audio/spectrum.h"

#include <gtest/gtest.h>

#include <random>

#include "audio/visualizer.h"
#include "audio_helpers.h"
#include "platform/fake/audio.h"
#include "support/log_capture.h"

namespace quilnex::audio {
namespace {

using namespace std::chrono_literals;
using spectrum::Bands;
using spectrum::SpectrumAnalyzer;

TEST(Spectrum, BandEdges) {
  SpectrumAnalyzer a;
  const std::array<std::size_t, 25> expected = {2,  2,  2,  3,  4,  5,  6,  8,   10,  12,  15,  18, 22,
                                                27, 33, 41, 50, 62, 76, 93, 114, 139, 170, 209, 256};
  EXPECT_EQ(a.band_edges(), expected);
}

TEST(Spectrum, ToneAtBin100LandsInBand19) {
  SpectrumAnalyzer a;
  // Bin 100 of a 512-point transform: 3125 Hz at 16 kHz, 9375 Hz at 48 kHz.
  for (double rate : {16000.0, 48000.0}) {
    SCOPED_TRACE(rate);
    Bands b = a.compute(testing::tone(100.0 * rate / 512.0, rate, 2000, 0.3));
    EXPECT_EQ(b[19], 1.0f);
    for (std::size_t j = 0; j < b.size(); ++j) {
      if (j != 19) {
        EXPECT_LT(b[j], 0.05f) << j;
      }
    }
  }
}

TEST(Spectrum, ZerosWhereThereIsNothingToShow) {
  SpectrumAnalyzer a;
  const Bands zeros{};
  EXPECT_EQ(a.compute(std::vector<float>(4096, 0.0f)), zeros);                   // silence
  EXPECT_EQ(a.compute(std::vector<float>(511, 0.5f)), zeros);                    // too few samples
  EXPECT_EQ(a.compute({}), zeros);
  // Only the newest 512 count: loud noise before them changes nothing.
  std::vector<float> s(1000, 0.0f);
  for (std::size_t i = 0; i < 488; ++i) s[i] = (i % 7) * 0.1f - 0.3f;
  EXPECT_EQ(a.compute(s), zeros);
}

TEST(Spectrum, NormalisedToTheStrongestBandAndFirstTwoBandsEmpty) {
  SpectrumAnalyzer a;
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (int round = 0; round < 5; ++round) {
    std::vector<float> s(600);
    for (float& v : s) v = d(gen) * (round + 1) * 0.2f;
    Bands b = a.compute(s);
    EXPECT_EQ(b[0], 0.0f);
    EXPECT_EQ(b[1], 0.0f);
    EXPECT_EQ(*std::max_element(b.begin(), b.end()), 1.0f);
    for (float v : b) EXPECT_GE(v, 0.0f);
  }
  // Very faint input stays unscaled: every band below 0.001.
  Bands faint = a.compute(testing::tone(3125, 16000, 512, 0.00001));
  EXPECT_LT(*std::max_element(faint.begin(), faint.end()), 0.001f);
  EXPECT_GT(faint[19], 0.0f);
}

namespace capture_side {

using capture::AudioManager;
using capture::AudioManagerOptions;
using capture::ShellAccess;
using platform::fake::FakeAudioBackend;
using platform::fake::FakeDevice;

// What the shell will provide, as plain fields a test sets and reads.
struct FakeShell {
  bool recording = false;
  std::optional<AudioManager> manager;
  int manager_uses = 0;
  std::vector<std::pair<std::string, std::string>> events;
  std::function<bool(std::uint64_t)> wait_for_capture;

  ShellAccess access() {
    return ShellAccess{
        [this] { return recording; },
        [this](const std::function<void(AudioManager*)>& use) {
          ++manager_uses;
          use(manager ? &*manager : nullptr);
        },
        [this](std::string_view name, const util::json::Value& payload) {
          events.emplace_back(std::string(name), util::json::write(payload));
        },
        wait_for_capture,
    };
  }
};

class VisualizerTest : public ::testing::Test {
 protected:
  quilnex::testing::LogCapture log;
  std::shared_ptr<FakeAudioBackend> fake = std::make_shared<FakeAudioBackend>();
  std::shared_ptr<testing::Gate> gate = std::make_shared<testing::Gate>();
  FakeShell shell;

  void open_manager(std::chrono::milliseconds level_wait = 100ms) {
    FakeDevice d;
    d.id = "mic";
    d.name = "Mic";
    d.config = {16000, 1, platform::SampleFormat::F32};
    fake->set_devices({d}, "mic");
    AudioManagerOptions o;
    o.backend = fake;
    o.timeouts.level = level_wait;
    o.before_request = [g = gate] { g->hold(); };
    auto m = AudioManager::create(std::nullopt, o);
    ASSERT_TRUE(m.ok());
    shell.manager.emplace(std::move(*m));
  }
  ~VisualizerTest() override { gate->release(); }
};

TEST_F(VisualizerTest, EmitsOnlyWhileRecordingWithSamples) {
  SpectrumAnalyzer a;
  // Not recording: the manager slot is not even looked at.
  EXPECT_FALSE(capture::visualizer_cycle(shell.access(), a));
  EXPECT_EQ(shell.manager_uses, 0);
  // Recording without a manager, and with a manager but an empty recording: no event.
  shell.recording = true;
  EXPECT_FALSE(capture::visualizer_cycle(shell.access(), a));
  open_manager();
  ASSERT_TRUE(shell.manager->start().ok());
  EXPECT_FALSE(capture::visualizer_cycle(shell.access(), a));
  EXPECT_TRUE(shell.events.empty());

  // 300 samples: 24 zeros and the level of those 300.
  ASSERT_TRUE(fake->wait_stream()->push_f32(std::vector<float>(300, 0.25f)));
  EXPECT_TRUE(capture::visualizer_cycle(shell.access(), a));
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].first, "audio-visualizer-update");
  EXPECT_EQ(shell.events[0].second,
            R"({"rms":0.25,"spectrum":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]})");

  // With 512 samples and more, the spectrum of the newest 512.
  ASSERT_TRUE(fake->wait_stream()->push_f32(testing::tone(3125, 16000, 1024, 0.5)));
  EXPECT_TRUE(capture::visualizer_cycle(shell.access(), a));
  auto payload = util::json::parse(shell.events.back().second);
  ASSERT_TRUE(payload.ok());
  const auto& bands = payload->find("spectrum")->as_array();
  ASSERT_EQ(bands.size(), 24u);
  EXPECT_EQ(bands[19].as_double(), 1.0);
  EXPECT_NEAR(payload->find("rms")->as_double(), 0.5 / std::sqrt(2.0), 1e-3);
}

TEST_F(VisualizerTest, LoopPausesFiftyMillisecondsBetweenCycles) {
  open_manager();
  shell.recording = true;
  ASSERT_TRUE(shell.manager->start().ok());
  ASSERT_TRUE(fake->wait_stream()->push_f32(std::vector<float>(600, 0.1f)));
  std::vector<std::chrono::milliseconds> pauses;
  capture::run_visualizer(shell.access(), [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    return pauses.size() < 3;
  });
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, 50ms));
  EXPECT_EQ(shell.events.size(), 3u);
}

TEST_F(VisualizerTest, BetweenRecordingsTheLoopSleepsUntilACaptureIsArmed) {
  open_manager();
  std::vector<std::string> steps;
  // Idle: the loop waits for a capture instead of pausing 50 ms again and again. The test
  // arms one from inside the wait, as a recording start on another thread would.
  shell.wait_for_capture = [&](std::uint64_t seen) {
    steps.push_back("wait");
    if (steps.size() > 1) return false;
    EXPECT_EQ(capture::capture_starts(), seen);
    EXPECT_TRUE(shell.manager->start().ok());
    EXPECT_GT(capture::capture_starts(), seen);
    EXPECT_TRUE(fake->wait_stream()->push_f32(std::vector<float>(600, 0.1f)));
    shell.recording = true;
    return true;
  };
  capture::run_visualizer(shell.access(), [&](std::chrono::milliseconds d) {
    steps.push_back("pause " + std::to_string(d.count()));
    if (steps.size() == 3) {
      // The recording ends: back to waiting.
      shell.recording = false;
      EXPECT_TRUE(shell.manager->stop().error().to_string().find("too short") != std::string::npos);
    }
    return true;
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"wait", "pause 50", "pause 50", "wait"}));
  EXPECT_EQ(shell.events.size(), 2u);
}

TEST_F(VisualizerTest, ArmingACaptureEndsTheWaitForOne) {
  open_manager();
  std::uint64_t seen = capture::capture_starts();
  EXPECT_FALSE(capture::wait_for_capture_start(seen, 0ms));
  ASSERT_TRUE(shell.manager->start().ok());
  EXPECT_TRUE(capture::wait_for_capture_start(seen, 5s));
}

TEST_F(VisualizerTest, AudioRmsAnswersZeroWhenItCannotAsk) {
  EXPECT_EQ(capture::get_audio_rms(shell.access()), 0.0f);  // no manager
  open_manager(1ms);
  // The ring fills whether or not a recording runs; the level is the newest 1024 samples.
  std::vector<float> s(2048, 0.9f);
  std::fill(s.end() - 1024, s.end(), -0.5f);
  ASSERT_TRUE(fake->wait_stream()->push_f32(s));
  // A 1 ms wait can be missed on a loaded machine; ask again until the answer comes.
  auto answered = [&] {
    float rms = 0.0f;
    for (int i = 0; i < 200 && rms == 0.0f; ++i) rms = capture::get_audio_rms(shell.access());
    return rms;
  };
  EXPECT_EQ(answered(), 0.5f);
  // The audio thread is busy: 0 once the (here 1 ms) wait is over.
  gate->arm();
  EXPECT_EQ(capture::get_audio_rms(shell.access()), 0.0f);
  ASSERT_TRUE(gate->wait_entered());
  gate->release();
  EXPECT_EQ(answered(), 0.5f);
}

}  // namespace capture_side
}  // namespace
}  // namespace quilnex::audio
