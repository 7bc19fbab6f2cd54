/*
 * Checks the capture side against a fake audio backend: which device is opened, how opening fails,
 * how samples are converted and kept, and how microphones are listed. Most tests describe devices
 * to the fake, create an AudioManager on it, then push buffers through the stream it built and
 * read them back with get_samples(). The level ring has no such reader here, so its test opens an
 * AudioThread directly and looks into its shared state. Tables of cases put a new fake in place
 * for each case, so streams and injected errors do not carry over.
 */
#include "audio/capture.h"

#include <gtest/gtest.h>

#include <numeric>

#include "audio/manager.h"
#include "audio_helpers.h"
#include "platform/fake/audio.h"
#include "support/log_capture.h"

namespace quilnex::audio::capture {
namespace {

using platform::SampleFormat;
using platform::StreamConfig;
using platform::fake::FakeAudioBackend;
using platform::fake::FakeDevice;

// A name of nullopt stands for a device whose name cannot be read. The default format is 16 kHz
// mono float, for tests to which the format does not matter.
FakeDevice device(std::string id, std::optional<std::string> name, StreamConfig config = {16000, 1, SampleFormat::F32}) {
  FakeDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.config = config;
  return d;
}

class CaptureTest : public ::testing::Test {
 protected:
  quilnex::testing::LogCapture log;
  std::shared_ptr<FakeAudioBackend> fake = std::make_shared<FakeAudioBackend>();

  // Reads `fake` at the time of the call, so a test that replaces the backend must do so before it
  // asks for options.
  AudioManagerOptions options() {
    AudioManagerOptions o;
    o.backend = fake;
    return o;
  }
};

// A preference is matched by name, while the default is given by id. A missing preference with no
// default is refused, although with no preference at all the first enumerated device would be
// opened.
TEST_F(CaptureTest, ChoosesTheDevice) {
  struct Case {
    const char* what;
    std::vector<FakeDevice> devices;
    std::optional<std::string> default_id;
    std::optional<std::string> preferred;
    std::optional<std::string> opened;  // device id; nullopt: "No input device available"
    const char* log_line;
  };
  const Case cases[] = {
      {"preferred present", {device("a", "USB Mic"), device("b", "Headset")}, "a", "Headset", "b",
       "Using input device: Headset"},
      {"preferred missing, default used", {device("a", "USB Mic"), device("b", "Headset")}, "a", "Webcam", "a",
       "Preferred device 'Webcam' not found, falling back to default"},
      {"preferred missing and no default: no fallback", {device("a", "USB Mic")}, std::nullopt, "Webcam",
       std::nullopt, "No input device available"},
      {"no preference: the default", {device("a", "USB Mic"), device("b", "Headset")}, "b", std::nullopt, "b",
       "Using input device: Headset"},
      {"no preference, no default: the first device", {device("a", "USB Mic"), device("b", "Headset")},
       std::nullopt, std::nullopt, "a", "No default input device, trying enumeration fallback..."},
      {"duplicate names: the first", {device("a", "Mic"), device("b", "Mic")}, "b", "Mic", "a",
       "Using input device: Mic"},
      {"unreadable names never match", {device("a", std::nullopt), device("b", "Mic")}, "a", "Mic", "b",
       "Using input device: Mic"},
      {"default with unreadable name", {device("a", std::nullopt)}, "a", std::nullopt, "a",
       "Using input device: Unknown"},
      {"no devices at all", {}, std::nullopt, std::nullopt, std::nullopt,
       "No input device available (native pre-check)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One capture per case, so that a line logged by an earlier case cannot satisfy the search
    // below.
    quilnex::testing::LogCapture case_log;
    fake = std::make_shared<FakeAudioBackend>();
    fake->set_devices(c.devices, c.default_id);
    auto m = AudioManager::create(c.preferred, options());
    if (c.opened) {
      ASSERT_TRUE(m.ok()) << m.error().to_string();
      auto stream = fake->wait_stream();
      ASSERT_TRUE(stream);
      EXPECT_EQ(stream->device_id(), *c.opened);
      EXPECT_TRUE(stream->started());
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().to_string(), "No input device available");
      // The refusal has to come before any stream is built, not after a failed attempt.
      EXPECT_EQ(fake->streams_built(), 0);
    }
    EXPECT_NE(case_log.text().find(c.log_line), std::string::npos) << case_log.text();
  }
}

// The cases fail at successive steps: reading the configuration, building the stream, starting it.
// An unsupported sample format is reported as a configuration error, and a failed start carries
// the same prefix as a failed build.
TEST_F(CaptureTest, OpeningFailuresNameTheirCause) {
  struct Case {
    const char* what;
    FakeDevice dev;
    const char* error;
  };
  FakeDevice i32 = device("a", "Mic", {48000, 2, SampleFormat::I32});
  FakeDevice f64 = device("a", "Mic", {48000, 2, SampleFormat::F64});
  FakeDevice no_config = device("a", "Mic");
  no_config.config_error = "device busy";
  FakeDevice no_build = device("a", "Mic");
  no_build.build_error = "Access denied";
  FakeDevice no_start = device("a", "Mic");
  no_start.start_error = "Timeout";
  const Case cases[] = {
      {"I32", i32, "Failed to get default input config: Unsupported format: I32"},
      {"F64", f64, "Failed to get default input config: Unsupported format: F64"},
      {"configuration", no_config, "Failed to get default input config: device busy"},
      {"build", no_build, "Failed to build input stream: Access denied"},
      {"start", no_start, "Failed to build input stream: Timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = std::make_shared<FakeAudioBackend>();
    fake->set_devices({c.dev}, "a");
    auto m = AudioManager::create(std::nullopt, options());
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().to_string(), c.error);
    // Whatever was built is released again.
    EXPECT_TRUE(fake->wait_streams_closed());
  }
}

TEST_F(CaptureTest, ConvertsEachAcceptedFormatToFloat) {
  struct Case {
    SampleFormat format;
    std::uint16_t channels;
    std::vector<std::uint8_t> bytes;
    std::vector<float> expected;
  };
  // Raw bytes let one Case type hold samples of three different types; the switch below casts them
  // back by format.
  auto bytes_of = [](auto values) {
    std::vector<std::uint8_t> b(values.size() * sizeof(values[0]));
    std::memcpy(b.data(), values.data(), b.size());
    return b;
  };
  // Both integer formats are scaled by 32768, and U16 is first centred on 32768: 49152 gives
  // (49152 - 32768) / 32768 = 0.5. The highest value therefore ends just below 1, at 32767/32768,
  // while the lowest is exactly -1.
  const Case cases[] = {
      {SampleFormat::I16, 1, bytes_of(std::vector<std::int16_t>{-32768, -16384, 0, 16384, 32767}),
       {-1.0f, -0.5f, 0.0f, 0.5f, 32767.0f / 32768.0f}},
      {SampleFormat::U16, 1, bytes_of(std::vector<std::uint16_t>{0, 16384, 32768, 49152, 65535}),
       {-1.0f, -0.5f, 0.0f, 0.5f, 32767.0f / 32768.0f}},
      // Stereo stays interleaved: nothing is mixed or dropped here.
      {SampleFormat::F32, 2, bytes_of(std::vector<float>{0.25f, -0.75f, 1.0f, -1.0f}),
       {0.25f, -0.75f, 1.0f, -1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::sample_format_name(c.format));
    fake = std::make_shared<FakeAudioBackend>();
    fake->set_devices({device("a", "Mic", {16000, c.channels, c.format})}, "a");
    auto m = AudioManager::create(std::nullopt, options());
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    // The recording must be armed before the push, since buffers that arrive unarmed are not
    // recorded.
    ASSERT_TRUE(m->start().ok());
    auto stream = fake->wait_stream();
    // Counts single samples, not bytes or frames: the stereo case has 4 samples in 2 frames.
    std::size_t count = c.expected.size();
    switch (c.format) {
      case SampleFormat::I16:
        ASSERT_TRUE(stream->push_i16({reinterpret_cast<const std::int16_t*>(c.bytes.data()), count}));
        break;
      case SampleFormat::U16:
        ASSERT_TRUE(stream->push_u16({reinterpret_cast<const std::uint16_t*>(c.bytes.data()), count}));
        break;
      default: ASSERT_TRUE(stream->push_f32({reinterpret_cast<const float*>(c.bytes.data()), count})); break;
    }
    // 100 is more than any case delivers, so the whole recording is compared, including its
    // length.
    EXPECT_EQ(m->get_samples(100), c.expected);
  }
}

TEST_F(CaptureTest, LevelRingKeepsTheNewest2048SamplesInPlace) {
  fake->set_devices({device("a", "Mic", {48000, 2, SampleFormat::F32})}, "a");
  auto engine = AudioThread::open(*fake, std::nullopt);
  ASSERT_TRUE(engine.ok()) << engine.error().to_string();
  auto stream = fake->wait_stream();
  std::vector<float> all(5000);
  // Each sample's value is its own index, which floats hold exactly at this size, so a comparison
  // shows which part of the input was kept.
  std::iota(all.begin(), all.end(), 0.0f);
  // Returns a copy made under the lock, which is released before the comparison.
  auto ring = [&] { return *(*engine)->shared()->level_ring.lock(); };
  // Taken before the first buffer and only compared at the end: an equal address shows that the
  // ring still uses the same storage after overflowing twice.
  const float* storage = (*engine)->shared()->level_ring.lock()->data();

  // Small buffers first: below 2048 everything stays.
  ASSERT_TRUE(stream->push_f32(std::span(all).subspan(0, 1000)));
  EXPECT_EQ(ring(), std::vector<float>(all.begin(), all.begin() + 1000));
  // Crossing 2048: only the newest 2048 of everything delivered.
  ASSERT_TRUE(stream->push_f32(std::span(all).subspan(1000, 1500)));
  // 2500 samples delivered so far, so the oldest one kept is 2500 - 2048 = 452.
  EXPECT_EQ(ring(), std::vector<float>(all.begin() + 452, all.begin() + 2500));
  // One buffer larger than the ring: exactly its newest 2048.
  ASSERT_TRUE(stream->push_f32(std::span(all).subspan(2500, 2500)));
  // 5000 - 2048 = 2952, which lies inside this last buffer; nothing older survives.
  EXPECT_EQ(ring(), std::vector<float>(all.begin() + 2952, all.end()));
  EXPECT_EQ((*engine)->shared()->level_ring.lock()->data(), storage);
  // Nothing was recorded: no recording is armed.
  EXPECT_TRUE((*engine)->shared()->recording_buffer.lock()->empty());
}

TEST_F(CaptureTest, RecordsWholeBuffersOnlyWhileArmed) {
  fake->set_devices({device("a", "Mic", {16000, 1, SampleFormat::F32})}, "a");
  auto m = AudioManager::create(std::nullopt, options());
  ASSERT_TRUE(m.ok());
  auto stream = fake->wait_stream();
  // A different value for each buffer, so a sample from the wrong side of start or stop would show
  // in the comparison.
  const std::vector<float> before(100, 0.1f), first(160, 0.2f), second(320, 0.3f), after(100, 0.4f);
  ASSERT_TRUE(stream->push_f32(before));
  ASSERT_TRUE(m->start().ok());
  ASSERT_TRUE(stream->push_f32(first));
  ASSERT_TRUE(stream->push_f32(second));
  (void)m->stop();
  ASSERT_TRUE(stream->push_f32(after));

  std::vector<float> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  // The recording stays readable after the stop. 10000 exceeds its 160 + 320 = 480 samples, so all
  // of it comes back.
  EXPECT_EQ(m->get_samples(10000), expected);
  // get_samples gives the newest ones.
  EXPECT_EQ(m->get_samples(3), std::vector<float>(3, 0.3f));
  // A new start begins with an empty recording.
  ASSERT_TRUE(m->start().ok());
  EXPECT_TRUE(m->get_samples(10000).empty());
}

// The default flag goes by name, not id, so every device sharing the default's name is flagged.
// With zero endpoints or a failed enumeration the list is empty, even though the fake has a
// device.
TEST_F(CaptureTest, ListsDevicesByNameWithTheDefaultFlag) {
  struct Case {
    const char* what;
    std::vector<FakeDevice> devices;
    std::optional<std::string> default_id;
    std::optional<std::uint32_t> endpoints;
    std::optional<std::string> enumeration_error;
    std::vector<MicrophoneInfo> expected;
  };
  const Case cases[] = {
      {"default flagged", {device("a", "USB Mic"), device("b", "Headset")}, "b", {}, {},
       {{"USB Mic", false}, {"Headset", true}}},
      {"same name as the default: both flagged", {device("a", "Mic"), device("b", "Mic"), device("c", "Other")}, "b",
       {}, {}, {{"Mic", true}, {"Mic", true}, {"Other", false}}},
      {"unreadable names left out; unreadable default flags none",
       {device("a", std::nullopt), device("b", "Mic")}, "a", {}, {}, {{"Mic", false}}},
      {"no default", {device("a", "Mic")}, std::nullopt, {}, {}, {{"Mic", false}}},
      {"no capture endpoint", {device("a", "Mic")}, "a", 0u, {}, {}},
      {"enumeration fails", {device("a", "Mic")}, "a", {}, "server gone", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = std::make_shared<FakeAudioBackend>();
    fake->set_devices(c.devices, c.default_id);
    fake->set_endpoint_count(c.endpoints);
    fake->set_enumeration_error(c.enumeration_error);
    EXPECT_EQ(list_input_devices(fake), c.expected);
  }
  // Searches the fixture's log, which spans all the cases; the count of 3 comes from the case with
  // two devices of the same name.
  EXPECT_NE(log.text().find("list_input_devices: found 3 device(s)"), std::string::npos);
}

// Without an argument, listing takes the backend that `scoped` puts in place, not the fixture's
// `fake`.
TEST_F(CaptureTest, ListingUsesTheProcessWideBackend) {
  platform::fake::ScopedAudioBackend scoped;
  scoped->set_devices({device("a", "Mic")}, "a");
  EXPECT_EQ(list_input_devices(), (std::vector<MicrophoneInfo>{{"Mic", true}}));
}

TEST_F(CaptureTest, ListingSurvivesAFaultAndAnswersJson) {
  fake->set_devices({device("a", "Mic")}, "a");
  // The exception must not reach the caller: it turns into an empty list and a log line carrying
  // its message.
  fake->throw_on_open("connection reset");
  EXPECT_TRUE(list_input_devices(fake).empty());
  EXPECT_NE(log.text().find("list_input_devices panicked: connection reset"), std::string::npos);

  EXPECT_EQ(util::json::write(microphones_to_json({{"USB \"Mic\"", true}, {"麦克风", false}})),
            R"([{"name":"USB \"Mic\"","is_default":true},{"name":"麦克风","is_default":false}])");
}

}  // namespace
}  // namespace quilnex::audio::capture
