#include "audio/streaming.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "audio/manager.h"
#include "audio/recording.h"
#include "audio/resampler.h"
#include "audio_helpers.h"
#include "platform/fake/audio.h"
#include "support/log_capture.h"

namespace quilnex::audio::capture {
namespace {

using namespace std::chrono_literals;
using audio::testing::Ticks;
using platform::SampleFormat;
using platform::fake::FakeAudioBackend;
using platform::fake::FakeDevice;

std::vector<float> ramp(std::size_t n, float from, float step) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + step * static_cast<float>(i);
  return v;
}

std::vector<std::uint8_t> expected_frame(std::span<const float> samples) { return frame_bytes(samples); }

// A manager on a fake microphone whose flush threads pass only when the test ticks.
class StreamingTest : public ::testing::Test {
 protected:
  quilnex::testing::LogCapture log;
  std::shared_ptr<FakeAudioBackend> fake = std::make_shared<FakeAudioBackend>();
  std::shared_ptr<Ticks> ticks = std::make_shared<Ticks>();
  std::optional<AudioManager> manager;

  void open(std::uint32_t rate, std::uint16_t channels) {
    FakeDevice d;
    d.id = "mic";
    d.name = "Mic";
    d.config = {rate, channels, SampleFormat::F32};
    fake->set_devices({d}, "mic");
    AudioManagerOptions o;
    o.backend = fake;
    o.flush_sleep = [t = ticks](std::chrono::milliseconds) { t->sleep(); };
    auto m = AudioManager::create(std::nullopt, std::move(o));
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    manager.emplace(std::move(*m));
  }
  ~StreamingTest() override {
    manager.reset();
    ticks->open();  // let every flush thread see the end
  }
  void push(std::span<const float> s) { ASSERT_TRUE(fake->wait_stream()->push_f32(s)); }
  static std::vector<std::uint8_t> next(FrameChannel& ch) {
    auto f = ch.recv_for(5s);
    return f.ok() ? std::move(f.value()) : std::vector<std::uint8_t>{};
  }
  // Plays `interleaved` as the microphone delivers it, in 10 ms buffers, a flush pass after
  // every 40 ms; the last buffers, less than 40 ms, are not passed before the stop.
  void play(std::span<const float> interleaved, std::uint32_t rate, std::uint16_t channels) {
    const std::size_t buffer = rate / 100 * channels;
    for (std::size_t at = 0, n = 0; at < interleaved.size(); at += buffer) {
      push(interleaved.subspan(at, std::min(buffer, interleaved.size() - at)));
      if (++n % 4 == 0) ticks->tick();
    }
  }
  // Every sample the stream carried, up to its end.
  static std::vector<std::int16_t> received(FrameChannel& ch) {
    std::vector<std::int16_t> out;
    for (;;) {
      auto f = ch.recv_for(10s);
      if (!f.ok()) break;
      for (std::size_t i = 0; i + 1 < f->size(); i += 2) {
        out.push_back(static_cast<std::int16_t>((*f)[i] | ((*f)[i + 1] << 8)));
      }
    }
    return out;
  }
  // A stream of `interleaved`, stopped right after the last buffer.
  std::vector<std::int16_t> stream_of(std::span<const float> interleaved, std::uint32_t rate, std::uint16_t channels) {
    open(rate, channels);
    auto frames = std::make_shared<FrameChannel>();
    EXPECT_TRUE(manager->start_streaming(frames).ok());
    play(interleaved, rate, channels);
    (void)manager->stop();
    return received(*frames);
  }
  // The stream's samples as the 16-bit values of `converted`.
  static std::vector<std::int16_t> quantised(std::span<const float> converted) {
    std::vector<std::int16_t> out;
    for (float x : converted) out.push_back(float_to_i16(x));
    return out;
  }
};

double rms16(std::span<const std::int16_t> x) {
  double s = 0;
  for (std::int16_t v : x) s += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(s / static_cast<double>(x.size())) / 32767.0;
}

// What lies above 8 kHz (coil whine, an ultrasonic beacon) has no place in a 16 kHz stream:
// sent as it is, it folds into the speech band. Speech-band tones pass.
TEST_F(StreamingTest, ToneAbove8kHzIsAttenuatedAndSpeechBandPasses) {
  struct Case {
    std::uint32_t rate;
    double freq;
    double min_gain, max_gain;
  };
  const Case cases[] = {
      {48000, 17000, 0, 0.001}, {48000, 10000, 0, 0.001}, {44100, 12000, 0, 0.001},
      {48000, 1000, 0.95, 1.05}, {44100, 1000, 0.95, 1.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, tone at " + std::to_string(c.freq) + " Hz");
    const double amp = 0.5;
    std::vector<std::int16_t> s = stream_of(audio::testing::tone(c.freq, c.rate, c.rate, amp), c.rate, 1);
    ASSERT_GE(s.size(), 16000u);
    // Past the filter's start and before its end.
    const double gain = rms16(std::span(s).subspan(640, 16000 - 1280)) / (amp / std::sqrt(2.0));
    EXPECT_GE(gain, c.min_gain);
    EXPECT_LE(gain, c.max_gain);
    manager.reset();
    ticks->open();
    ticks = std::make_shared<Ticks>();
    fake = std::make_shared<FakeAudioBackend>();
  }
}

// Speech-like audio: a gliding pitch with harmonics under a syllable envelope, and hiss.
std::vector<float> speech_like(std::size_t frames, std::uint32_t rate, double level, unsigned seed) {
  std::vector<float> out(frames);
  std::mt19937 gen(seed);
  std::normal_distribution<float> hiss(0.0f, 0.002f);
  double phase = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    phase += 2 * std::numbers::pi * (140 + 40 * std::sin(2 * std::numbers::pi * 0.7 * t)) / rate;
    const double env = std::pow(std::sin(std::numbers::pi * 3 * t), 2);
    out[i] = static_cast<float>(level * env * (std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(5 * phase))) +
             hiss(gen);
  }
  return out;
}

// The stream's samples are the finished recording's conversion of the same audio, sample for
// sample, however the microphone's buffers and the passes cut it: no drift, no jump.
TEST_F(StreamingTest, ALongStreamLinesUpWithTheRecording) {
  for (std::uint32_t rate : {48000u, 44100u}) {
    SCOPED_TRACE(std::to_string(rate) + " Hz");
    const std::size_t frames = static_cast<std::size_t>(rate) * 12 + 77;
    const std::vector<float> mono = speech_like(frames, rate, 0.3, rate);
    std::vector<std::int16_t> s = stream_of(mono, rate, 1);
    auto converted = resample_in_chunks(mono, rate, 16000);
    ASSERT_TRUE(converted.ok());
    const std::vector<std::int16_t> want = quantised(*converted);
    ASSERT_GE(s.size(), want.size());
    std::size_t first_apart = want.size();
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (s[i] != want[i]) {
        first_apart = i;
        break;
      }
    }
    EXPECT_EQ(first_apart, want.size()) << "the stream leaves the recording at sample " << first_apart << " of "
                                        << want.size();
    manager.reset();
    ticks->open();
    ticks = std::make_shared<Ticks>();
    fake = std::make_shared<FakeAudioBackend>();
  }
}

// The release cuts a word: the last 30 ms, never passed, and the samples still pending
// reach the stream before its end, the last frame padded with silence.
TEST_F(StreamingTest, AHoldCutMidWordStreamsItsLastSamples) {
  const std::vector<float> word = audio::testing::tone(400, 48000, 48000 + 1440, 0.5);
  std::vector<std::int16_t> s = stream_of(word, 48000, 1);
  EXPECT_EQ(s.size() % 640, 0u);
  const std::size_t spoken = word.size() / 3;  // 16 kHz samples of the word
  ASSERT_GE(s.size(), spoken);
  // The word's last 30 ms are there at full level.
  EXPECT_GT(rms16(std::span(s).subspan(spoken - 480, 400)), 0.3);
  // Beyond the word (and the converter's delay): the padding's silence.
  EXPECT_EQ(rms16(std::span(s).subspan(spoken + 100)), 0.0);
}

// A mono microphone on the second channel of a stereo input, 16-bit dither on the first:
// the stream and the recording carry the voice, not amplified dither.
TEST_F(StreamingTest, StereoWithTheVoiceInTheSecondChannel) {
  const std::size_t frames = 48000 * 3;
  const std::vector<float> voice = speech_like(frames, 48000, 0.1, 7);
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> lsb(-1, 1);
  std::vector<float> dither(frames);
  for (float& d : dither) d = static_cast<float>(lsb(gen) + lsb(gen)) / 32768.0f;
  const std::vector<float> in = audio::testing::interleave({dither, voice});
  auto converted = resample_in_chunks(voice, 48000, 16000);
  ASSERT_TRUE(converted.ok());
  const std::vector<std::int16_t> want = quantised(*converted);

  open(48000, 2);
  auto frames_ch = std::make_shared<FrameChannel>();
  ASSERT_TRUE(manager->start_streaming(frames_ch).ok());
  play(in, 48000, 2);
  CaptureResult wav = manager->stop();
  std::vector<std::int16_t> s = received(*frames_ch);
  ASSERT_GE(s.size(), want.size());
  // Signal to noise of the stream against the voice as the recording converts it: the
  // channel may be taken a little late while the stream tells the channels apart.
  double sig = 0, err = 0;
  for (std::size_t i = 1600; i < want.size(); ++i) {
    sig += static_cast<double>(want[i]) * want[i];
    err += static_cast<double>(s[i] - want[i]) * (s[i] - want[i]);
  }
  EXPECT_GT(10 * std::log10(sig / std::max(err, 1.0)), 40.0);

  // The recording: normalised voice, its correlation with the voice near 1.
  ASSERT_TRUE(wav.ok()) << wav.error().to_string();
  const std::vector<std::int16_t> got = audio::testing::wav_samples(*wav);
  ASSERT_EQ(got.size(), want.size());  // loud enough throughout: nothing trimmed
  double xy = 0, xx = 0, yy = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    xy += static_cast<double>(got[i]) * want[i];
    xx += static_cast<double>(got[i]) * got[i];
    yy += static_cast<double>(want[i]) * want[i];
  }
  EXPECT_GT(xy / std::sqrt(xx * yy), 0.999);
}

TEST(FrameBytes, LittleEndianSixteenBit) {
  EXPECT_EQ(frame_bytes(std::vector<float>{0.5f, 1.0f, -1.0f, 0.0f}),
            (std::vector<std::uint8_t>{0xff, 0x3f, 0xff, 0x7f, 0x01, 0x80, 0x00, 0x00}));
}

TEST_F(StreamingTest, At16kFramesCarryTheSamplesInOrder) {
  open(16000, 1);
  auto frames = std::make_shared<FrameChannel>();
  ASSERT_TRUE(manager->start_streaming(frames).ok());
  std::vector<float> s = ramp(1000, -0.5f, 0.001f);
  push(s);
  ticks->tick();
  EXPECT_EQ(next(*frames), expected_frame(std::span(s).subspan(0, 640)));
  // The other 360 wait for more.
  push(std::vector<float>(280, 0.25f));
  ticks->tick();
  std::vector<float> second(s.begin() + 640, s.end());
  second.resize(640, 0.25f);
  EXPECT_EQ(next(*frames), expected_frame(second));

  ASSERT_FALSE(manager->stop().ok());  // far too short, but the frame stream ends
  auto end = frames->recv_for(5s);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), util::RecvError::Closed);
}

TEST_F(StreamingTest, At48kStereo1920FramesMakeOneFrameOfTheChannelThatCarriesTheVoice) {
  open(48000, 2);
  auto frames = std::make_shared<FrameChannel>();
  ASSERT_TRUE(manager->start_streaming(frames).ok());
  // The right channel only has an offset: the left one is sent, through the converter of
  // finished recordings.
  std::vector<float> left = ramp(1920, 0.0f, 0.0005f), right(1920, -0.9f);
  push(audio::testing::interleave({left, right}));
  ticks->tick();
  auto converted = resample_in_chunks(left, 48000, 16000, 1920);
  ASSERT_TRUE(converted.ok());
  std::vector<std::uint8_t> frame = next(*frames);
  EXPECT_EQ(frame.size(), 1280u);
  EXPECT_EQ(frame, expected_frame(*converted));
  EXPECT_FALSE(frames->try_recv().ok());
}

// A new streaming start within 40 ms of the last one, with or without a stop between:
// the old recording's samples never reach the new receiver, and the new one's frames come
// in order.
TEST_F(StreamingTest, RestartWithin40msKeepsRecordingsApart) {
  for (bool stop_between : {false, true}) {
    SCOPED_TRACE(stop_between ? "stop, then start" : "start again");
    open(16000, 1);
    auto old_frames = std::make_shared<FrameChannel>();
    ASSERT_TRUE(manager->start_streaming(old_frames).ok());
    push(std::vector<float>(1000, -0.75f));  // the old recording, passed only by its stop
    if (stop_between) (void)manager->stop();
    auto frames = std::make_shared<FrameChannel>();
    ASSERT_TRUE(manager->start_streaming(frames).ok());
    std::vector<float> s = ramp(1300, 0.0f, 0.0005f);
    push(s);
    ticks->tick(2);  // both flush threads wake; the old one ends without a pass
    EXPECT_EQ(next(*frames), expected_frame(std::span(s).subspan(0, 640)));
    EXPECT_EQ(next(*frames), expected_frame(std::span(s).subspan(640, 640)));
    EXPECT_FALSE(frames->try_recv().ok());
    // The old receiver got its own recording at its stop (the last frame padded), or
    // nothing when a new start took over, and was told the end.
    if (stop_between) {
      std::vector<float> own(1280, 0.0f);
      std::fill(own.begin(), own.begin() + 1000, -0.75f);
      EXPECT_EQ(next(*old_frames), expected_frame(std::span(own).subspan(0, 640)));
      EXPECT_EQ(next(*old_frames), expected_frame(std::span(own).subspan(640, 640)));
    }
    auto old = old_frames->try_recv();
    ASSERT_FALSE(old.ok());
    EXPECT_EQ(old.error(), util::RecvError::Closed);
    manager.reset();
    ticks->open();
    ticks = std::make_shared<Ticks>();
    fake = std::make_shared<FakeAudioBackend>();
  }
}

TEST_F(StreamingTest, PlainStartAfterStreamingSendsNothingMore) {
  open(16000, 1);
  auto frames = std::make_shared<FrameChannel>();
  ASSERT_TRUE(manager->start_streaming(frames).ok());
  ASSERT_TRUE(manager->start().ok());
  push(std::vector<float>(2000, 0.5f));
  ticks->tick();
  auto f = frames->recv_for(5s);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), util::RecvError::Closed);
  EXPECT_EQ(manager->get_samples(5000).size(), 2000u);
}

TEST_F(StreamingTest, ClosedReceiverDoesNotStopTheRecording) {
  open(16000, 1);
  auto frames = std::make_shared<FrameChannel>();
  ASSERT_TRUE(manager->start_streaming(frames).ok());
  frames->close();  // the receiving side went away
  for (int i = 0; i < 3; ++i) {
    push(audio::testing::tone(300, 16000, 3200, 0.5, i));
    ticks->tick();
  }
  auto wav = manager->stop();
  ASSERT_TRUE(wav.ok()) << wav.error().to_string();
  EXPECT_EQ(wav->size(), 44u + 2 * 9600);
}

TEST_F(StreamingTest, DroppingTheManagerEndsTheFrameStream) {
  open(16000, 1);
  auto frames = std::make_shared<FrameChannel>();
  ASSERT_TRUE(manager->start_streaming(frames).ok());
  manager.reset();
  ASSERT_TRUE(fake->wait_streams_closed());
  auto f = frames->recv_for(5s);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), util::RecvError::Closed);
}

}  // namespace
}  // namespace quilnex::audio::capture
