#include "audio/streaming.h"

#include <gtest/gtest.h>

#include "audio/manager.h"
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
};

TEST(FrameBytes, LittleEndianSixteenBit) {
  EXPECT_EQ(frame_bytes(std::vector<float>{0.5f, 1.0f, -1.0f, 0.0f}),
            (std::vector<std::uint8_t>{0xff, 0x3f, 0xff, 0x7f, 0x01, 0x80, 0x00, 0x00}));
}

TEST(LinearTo16k, EachBlockOnItsOwn) {
  // 48 kHz: every third sample.
  EXPECT_EQ(linear_to_16k(ramp(9, 0.0f, 1.0f), 48000), (std::vector<float>{0, 3, 6}));
  // 16 kHz: unchanged.
  EXPECT_EQ(linear_to_16k(ramp(4, 0.5f, 0.25f), 16000), ramp(4, 0.5f, 0.25f));
  // 8 kHz: halfway points, the last input used as it is.
  EXPECT_EQ(linear_to_16k(std::vector<float>{0.0f, 1.0f, 0.0f}, 8000),
            (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f, 0.0f, 0.0f}));
  // 44.1 kHz: trunc(N × r) samples.
  EXPECT_EQ(linear_to_16k(std::vector<float>(1000, 0.1f), 44100).size(), 362u);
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

TEST_F(StreamingTest, At48kStereo1920FramesMakeOneFrameFromTheFirstChannel) {
  open(48000, 2);
  auto frames = std::make_shared<FrameChannel>();
  ASSERT_TRUE(manager->start_streaming(frames).ok());
  std::vector<float> left = ramp(1920, 0.0f, 0.0005f), right(1920, -0.9f);
  push(audio::testing::interleave({left, right}));
  ticks->tick();
  std::vector<float> every_third;
  for (std::size_t i = 0; i < 1920; i += 3) every_third.push_back(left[i]);
  std::vector<std::uint8_t> frame = next(*frames);
  EXPECT_EQ(frame.size(), 1280u);
  EXPECT_EQ(frame, expected_frame(every_third));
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
    push(std::vector<float>(1000, -0.75f));  // the old recording, never passed
    if (stop_between) (void)manager->stop();
    auto frames = std::make_shared<FrameChannel>();
    ASSERT_TRUE(manager->start_streaming(frames).ok());
    std::vector<float> s = ramp(1300, 0.0f, 0.0005f);
    push(s);
    ticks->tick(2);  // both flush threads wake; the old one ends without a pass
    EXPECT_EQ(next(*frames), expected_frame(std::span(s).subspan(0, 640)));
    EXPECT_EQ(next(*frames), expected_frame(std::span(s).subspan(640, 640)));
    EXPECT_FALSE(frames->try_recv().ok());
    // The old receiver got nothing and was told the end.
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
