#include "audio/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "audio_helpers.h"
#include "platform/fake/audio.h"
#include "platform/fake/data_dir.h"
#include "support/log_capture.h"
#include "util/clock.h"
#include "util/wakeup.h"

namespace quilnex::audio::capture {
namespace {

using namespace std::chrono_literals;
using audio::testing::Gate;
using platform::SampleFormat;
using platform::fake::FakeAudioBackend;
using platform::fake::FakeDevice;
using platform::fake::FakeStream;

// A manager on a fake 16 kHz mono microphone whose audio thread a test can hold before any
// request, with every wait as the test sets it.
class ManagerTest : public ::testing::Test {
 protected:
  quilnex::testing::LogCapture log;
  std::shared_ptr<FakeAudioBackend> fake = std::make_shared<FakeAudioBackend>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  AudioTimeouts timeouts;
  std::shared_ptr<util::FakeClock> clock_ = std::make_shared<util::FakeClock>();
  util::FakeClock& clock = *clock_;

  ManagerTest() {
    FakeDevice d;
    d.id = "mic";
    d.name = "Mic";
    d.config = {16000, 1, SampleFormat::F32};
    fake->set_devices({d}, "mic");
  }
  ~ManagerTest() override { gate->release(); }

  AudioManager make() {
    AudioManagerOptions o;
    o.backend = fake;
    o.timeouts = timeouts;
    o.before_request = [g = gate] { g->hold(); };
    o.clock = clock_;
    auto m = AudioManager::create(std::nullopt, std::move(o));
    EXPECT_TRUE(m.ok()) << m.error().to_string();
    return std::move(*m);
  }
  std::shared_ptr<FakeStream> stream() { return fake->wait_stream(); }
};

TEST_F(ManagerTest, TwoStopsReturnTheSameRecording) {
  AudioManager m = make();
  ASSERT_TRUE(m.start().ok());
  ASSERT_TRUE(stream()->push_f32(audio::testing::tone(440, 16000, 12000)));
  auto first = m.stop();
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  auto second = m.stop();
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->size(), 44u + 2 * 12000);
}

// The samples of a recording as the audio thread holds them.
std::vector<float> recorded(AudioManager& m) { return m.get_samples(1u << 20); }


std::vector<float> run(float from, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i) * 0.0001f;
  return v;
}

std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(ManagerTest, SamplesHeldFromThePressBeginTheRecording) {
  AudioManager m = make();
  auto s = stream();
  const auto before = run(0.1f, 160), pressed = run(0.2f, 480), armed = run(0.3f, 320);
  ASSERT_TRUE(s->push_f32(before));
  // The press: what arrives from now on belongs to the recording that the start arms.
  m.hold_samples();
  ASSERT_TRUE(s->push_f32(pressed));
  ASSERT_TRUE(m.start().ok());
  ASSERT_TRUE(s->push_f32(armed));
  EXPECT_EQ(recorded(m), joined({pressed, armed}));
  auto wav = m.stop();
  ASSERT_FALSE(wav.ok());  // 0.05 s: too short, but every sample was there

  // A refused start drops what was held: the next recording begins at its own start.
  m.hold_samples();
  ASSERT_TRUE(s->push_f32(pressed));
  m.drop_held_samples();
  ASSERT_TRUE(s->push_f32(before));
  ASSERT_TRUE(m.start().ok());
  ASSERT_TRUE(s->push_f32(armed));
  EXPECT_EQ(recorded(m), armed);

  // A press during a recording leaves the recording as it is.
  m.hold_samples();
  ASSERT_TRUE(s->push_f32(pressed));
  m.drop_held_samples();
  EXPECT_EQ(recorded(m), joined({armed, pressed}));
  (void)m.stop();

  // A hold that no start ends lapses after 10 s of audio instead of growing.
  m.hold_samples();
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(s->push_f32(std::vector<float>(16000, 0.01f)));
  ASSERT_TRUE(m.start().ok());
  EXPECT_TRUE(recorded(m).empty());
}

// Idle, the stream hands over long fragments, so the buffers that come after a press carry
// audio captured before it. The stream's own timing says where the press fell: what came
// before it is dropped, whether it arrives while the press is held or after the start.
TEST_F(ManagerTest, AudioCapturedBeforeThePressIsDroppedByTheStreamsTiming) {
  AudioManager m = make();
  auto s = stream();
  const auto before = run(0.1f, 160), earlier = run(0.4f, 800), pressed = run(0.2f, 480), armed = run(0.3f, 320);
  ASSERT_TRUE(s->push_f32(before));
  // Pressed while the sound system still holds `earlier`, captured before the press.
  auto press = [&] {
    s->set_captured_ahead(earlier.size());
    m.hold_samples();
    s->set_captured_ahead(0);
  };
  press();
  ASSERT_TRUE(s->push_f32(joined({earlier, pressed})));
  ASSERT_TRUE(m.start().ok());
  ASSERT_TRUE(s->push_f32(armed));
  EXPECT_EQ(recorded(m), joined({pressed, armed})) << "held across the press";
  (void)m.stop();

  // The press's first buffer comes only after the start has armed the recording.
  press();
  ASSERT_TRUE(m.start().ok());
  ASSERT_TRUE(s->push_f32(joined({earlier, pressed})));
  EXPECT_EQ(recorded(m), pressed) << "arriving after the start";
  (void)m.stop();

  // A start without a held press begins at its own moment.
  s->set_captured_ahead(earlier.size());
  ASSERT_TRUE(m.start().ok());
  s->set_captured_ahead(0);
  ASSERT_TRUE(s->push_f32(joined({earlier, armed})));
  EXPECT_EQ(recorded(m), armed) << "a start of its own";
  (void)m.stop();
}

// The stream's mark is held against what the stream delivered. A mark before the audio
// delivered by the press would keep audio from before it. A mark past
// anything the stream can hold back (a server whose count ran ahead of what it handed over)
// would keep nothing of the press, nor of what follows until the stream got that far; and a
// mark that never comes would keep everything held. Either way the recording begins where
// the audio's arrival places the press: a buffer that arrives t after the press holds at most
// t of audio captured after it.
TEST_F(ManagerTest, AMarkOutsideWhatTheStreamDeliveredIsNotTrusted) {
  timeouts.start = 5s;
  AudioManager m = make();
  auto s = stream();
  const auto before = run(0.1f, 160), earlier = run(0.4f, 800), pressed = run(0.2f, 480), armed = run(0.3f, 320);
  const auto lasting = [](const std::vector<float>& samples) {
    return std::chrono::microseconds(samples.size() * 1'000'000 / 16000);
  };
  struct Case {
    const char* name;
    std::int64_t mark_error;
    bool unanswered;
    const char* line;
  };
  for (const Case& c : {Case{"before the press", -400, false, "The stream placed the press"},
                        Case{"past what the stream holds", 20 * 16000, false, "The stream placed the press"},
                        Case{"never answered", 0, true, "The stream did not say where the press fell"}}) {
    SCOPED_TRACE(c.name);
    const std::size_t logged = log.text().size();
    ASSERT_TRUE(s->push_f32(before));
    s->set_mark_error(c.mark_error, c.unanswered);
    m.hold_samples();
    s->set_mark_error(0);
    // `earlier`, captured before the press, arrives with the press's own audio, as long after
    // the press as the press's audio lasts.
    clock.advance(lasting(pressed));
    ASSERT_TRUE(s->push_f32(joined({earlier, pressed})));
    ASSERT_TRUE(m.start().ok());
    ASSERT_TRUE(s->push_f32(armed));
    EXPECT_EQ(recorded(m), joined({pressed, armed}));
    EXPECT_NE(log.text().find(c.line, logged), std::string::npos) << log.text().substr(logged);
    (void)m.stop();
  }
}

// The keyboard hook begins the hold where it reads the press, and the start's own hold, however
// late, takes it over: the recording holds what came in between. The stream is asked where
// the press fell only once the hook has answered its keys, and the mark is dated at the
// press: audio delivered meanwhile is kept, and what the stream had captured before the
// press but handed over after it is dropped.
TEST_F(ManagerTest, AHoldBegunWhereTheHookReadsThePressKeepsWhatCameBeforeTheStart) {
  fake->set_clock(clock_);
  AudioManager m = make();
  auto s = stream();
  ASSERT_TRUE(s->push_f32(run(0.1f, 1600)));
  s->set_captured_ahead(800);  // captured before the press, handed over after it
  clock.advance(20ms);
  const auto pressed = clock.steady_now();
  const std::size_t fragments = s->fragments().size();

  std::promise<void> held, answered;
  std::thread hook([&] {
    util::defer_wakes_on_this_thread();
    hold_from_press(pressed);
    held.set_value();
    answered.get_future().wait();
    util::finish_deferred_wakes();
  });
  held.get_future().wait();
  EXPECT_EQ(s->fragments().size(), fragments) << "the hook's thread spoke to the stream before its key was answered";
  clock.advance(20ms);
  const auto before = run(0.2f, 800), after = run(0.5f, 1600);
  ASSERT_TRUE(s->push_f32(joined({before, after})));
  s->set_captured_ahead(0);
  answered.set_value();
  hook.join();
  EXPECT_EQ(s->fragments().back(), std::chrono::microseconds(kActiveFragment));
  EXPECT_FALSE(s->idle());

  // The dispatcher gets to the start long after the press.
  clock.advance(400ms);
  m.hold_samples();
  const auto checked = run(0.7f, 320);
  ASSERT_TRUE(s->push_f32(checked));
  ASSERT_TRUE(m.start().ok());
  const auto recording = run(0.9f, 320);
  ASSERT_TRUE(s->push_f32(recording));
  EXPECT_EQ(recorded(m), joined({after, checked, recording}));
  (void)m.stop();
}

TEST_F(ManagerTest, AHeldStreamingStartStreamsThePressOn) {
  AudioManager m = make();
  auto s = stream();
  m.hold_samples();
  // 1.5 frames of speech before the start.
  ASSERT_TRUE(s->push_f32(std::vector<float>(960, 0.5f)));
  auto frames = std::make_shared<FrameChannel>();
  ASSERT_TRUE(m.start_streaming(frames).ok());
  auto first = frames->recv_for(5s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)[0], 0xff);  // 0.5 as 16383
  EXPECT_EQ((*first)[1], 0x3f);
  (void)m.stop();
}

TEST_F(ManagerTest, TheStreamGathersLongFragmentsUntilSomethingListens) {
  AudioManager m = make();
  auto s = stream();
  using us = std::chrono::microseconds;
  const us standby = kStandbyFragment, active = kActiveFragment;
  std::vector<us> want = {standby};
  // Idle (nobody needs the audio: the stream may pause) exactly while the fragment is long.
  auto expect_fragments = [&](const std::vector<us>& w) {
    EXPECT_EQ(s->fragments(), w);
    EXPECT_EQ(s->idle(), w.back() == standby);
  };
  expect_fragments(want);

  // A recording: short from its start to its stop.
  ASSERT_TRUE(m.start().ok());
  want.push_back(active);
  expect_fragments(want);
  (void)m.stop();
  want.push_back(standby);
  expect_fragments(want);

  // A press: short at once, back when the start is refused; the start of a held press
  // keeps the short fragment.
  m.hold_samples();
  want.push_back(active);
  expect_fragments(want);
  m.drop_held_samples();
  want.push_back(standby);
  expect_fragments(want);
  m.hold_samples();
  ASSERT_TRUE(m.start().ok());
  (void)m.stop();
  want.push_back(active);
  want.push_back(standby);
  expect_fragments(want);

  // A level poll: short until a second has passed without another one.
  (void)m.get_level();
  want.push_back(active);
  expect_fragments(want);
  clock.advance(500ms);
  (void)m.get_level();
  clock.advance(900ms);
  (void)m.get_samples(1);  // the thread looks at the clock with every request
  expect_fragments(want);
  clock.advance(200ms);
  (void)m.get_samples(1);
  want.push_back(standby);
  expect_fragments(want);

  // A recording that runs while the level is polled keeps the short fragment throughout.
  (void)m.get_level();
  ASSERT_TRUE(m.start().ok());
  clock.advance(2s);
  (void)m.get_samples(1);
  (void)m.stop();
  want.push_back(active);
  want.push_back(standby);
  expect_fragments(want);
}

// Resident memory of the process, in bytes.
std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long total = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &total, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// A long hands-free recording (12 minutes, 46 MB of samples here) leaves the capture holding
// no more than a few minutes' worth once the next, short one is done: the process is back
// near where short recordings alone keep it.
TEST_F(ManagerTest, AfterALongRecordingTheNextShortOneGivesItsMemoryBack) {
  AudioManager m = make();
  auto s = stream();
  const std::vector<float> ten_seconds = audio::testing::tone(440, 16000, 160000, 0.3);
  auto record = [&](int seconds) {
    ASSERT_TRUE(m.start().ok());
    for (int i = 0; i < seconds / 10; ++i) ASSERT_TRUE(s->push_f32(ten_seconds));
    auto wav = m.stop();
    ASSERT_TRUE(wav.ok()) << wav.error().to_string();
  };
  record(10);
  record(10);
  const std::size_t short_only = resident_bytes();
  record(720);
  record(10);
  const std::size_t after_long = resident_bytes();
  const std::size_t kept = static_cast<std::size_t>(kKeptRecordingMemory.count()) * 16000 * sizeof(float);
  const std::size_t grown = after_long > short_only ? after_long - short_only : 0;
  EXPECT_LE(grown, kept + (8u << 20)) << "the process keeps " << (grown >> 20) << " MB more after the long recording";
}

FakeDevice device(std::string id, std::string name, platform::StreamConfig config) {
  FakeDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.config = config;
  return d;
}

// Polls `done` every millisecond for at most 5 s; whether it came true.
template <class F>
bool soon(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// With no microphone chosen the stream follows the system's default one: a headset made
// the default gets the stream (in its own format) at the next quiet moment; a recording in
// progress keeps its source until it stops.
TEST_F(ManagerTest, WithoutAChosenMicrophoneTheStreamFollowsTheDefaultBetweenRecordings) {
  AudioManager m = make();
  auto mic = stream();
  const FakeDevice built_in = device("mic", "Mic", {16000, 1, SampleFormat::F32});
  const FakeDevice headset = device("headset", "Headset", {48000, 2, SampleFormat::F32});

  // A recording runs while the headset becomes the default: it keeps the microphone.
  ASSERT_TRUE(m.start().ok());
  fake->set_devices({built_in, headset}, "headset");
  ASSERT_TRUE(mic->push_f32(std::vector<float>(16000, 0.25f)));
  EXPECT_EQ(fake->streams_built(), 1);
  auto wav = m.stop();
  ASSERT_TRUE(wav.ok()) << wav.error().to_string();
  EXPECT_EQ(wav->size(), 44u + 2 * 16000);
  // Once it has stopped, the stream moves.
  ASSERT_TRUE(soon([&] { return fake->streams_built() == 2; }));
  auto moved = fake->wait_stream();
  EXPECT_EQ(moved->device_id(), "headset");
  EXPECT_EQ(moved->config().sample_rate, 48000u);
  ASSERT_TRUE(soon([&] { return !mic->alive() && moved->started(); }));

  // The next recording is the headset's.
  ASSERT_TRUE(m.start().ok());
  ASSERT_TRUE(moved->push_f32(std::vector<float>(2 * 48000, 0.5f)));
  wav = m.stop();
  ASSERT_TRUE(wav.ok()) << wav.error().to_string();
  EXPECT_EQ(wav->size(), 44u + 2 * 16000);
  EXPECT_NE(log.text().find("The default input device changed: now using Headset (Rate: 48000, Ch: 2, Fmt: F32)"),
            std::string::npos);

  // Idle, a new default is followed at once.
  fake->set_devices({built_in, headset}, "mic");
  ASSERT_TRUE(soon([&] { return fake->streams_built() == 3; }));
  EXPECT_EQ(fake->wait_stream()->device_id(), "mic");
}

TEST_F(ManagerTest, AChosenMicrophoneStaysWhenTheDefaultChanges) {
  AudioManagerOptions o;
  o.backend = fake;
  auto m = AudioManager::create(std::string("Mic"), std::move(o));
  ASSERT_TRUE(m.ok());
  const FakeDevice built_in = device("mic", "Mic", {16000, 1, SampleFormat::F32});
  const FakeDevice headset = device("headset", "Headset", {48000, 2, SampleFormat::F32});
  fake->set_devices({built_in, headset}, "headset");
  (void)m->get_level();  // the thread has served whatever came before
  EXPECT_EQ(fake->streams_built(), 1);
}

TEST_F(ManagerTest, StopWithNothingRecorded) {
  AudioManager m = make();
  auto r = m.stop();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Failed to encode WAV: No audio data recorded");
}

// A failed stream keeps what it recorded. While the microphone is gone, starts are refused;
// once it is back, the audio thread runs a new stream on it by itself, and the next start
// records from it without making the engine anew.
TEST_F(ManagerTest, ADeadStreamKeepsItsRecordingAndRunsAgainOnceTheMicrophoneIsBack) {
  AudioManager m = make();
  ASSERT_TRUE(m.start().ok());
  auto s = stream();
  ASSERT_TRUE(s->push_f32(audio::testing::tone(440, 16000, 9000)));
  FakeDevice mic;
  mic.id = "mic";
  mic.name = "Mic";
  mic.config = {16000, 1, SampleFormat::F32};
  fake->set_devices({}, std::nullopt);  // unplugged
  s->fail("device removed");
  EXPECT_NE(log.text().find("Audio stream error (device likely disconnected): device removed"), std::string::npos);

  // What was recorded up to the failure can still be stopped and processed.
  auto wav = m.stop();
  ASSERT_TRUE(wav.ok()) << wav.error().to_string();
  EXPECT_EQ(wav->size(), 44u + 2 * 9000);

  auto started = m.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().to_string(), "Failed to build input stream: 音频设备已断开，请检查麦克风连接");
  auto frames = std::make_shared<FrameChannel>();
  auto streaming = m.start_streaming(frames);
  ASSERT_FALSE(streaming.ok());
  EXPECT_EQ(streaming.error().to_string(), "Failed to build input stream: 音频设备已断开，请检查麦克风连接");
  EXPECT_TRUE(frames->closed());  // the receiver sees the end at once
  EXPECT_NE(log.text().find("Audio stream is dead (device disconnected), cannot start capture"), std::string::npos);
  EXPECT_EQ(fake->streams_built(), 1);

  // Plugged in again: a new stream runs before anyone presses, at the next look (every
  // request looks at the clock first).
  fake->set_devices({mic}, "mic");
  clock.advance(kReopenLongest);
  (void)m.get_samples(1);
  ASSERT_EQ(fake->streams_built(), 2) << log.text();
  auto again = stream();
  ASSERT_TRUE(again->started());
  EXPECT_NE(log.text().find("The microphone is back: capturing from Mic again"), std::string::npos);
  ASSERT_TRUE(m.start().ok()) << log.text();
  const auto after = run(0.5f, 320);
  ASSERT_TRUE(again->push_f32(after));
  EXPECT_EQ(recorded(m), after);
  (void)m.stop();
}

// After the stream failed, the audio thread looks for the microphone 250 ms later, then twice
// as long after each miss, up to every 2 s, by the manager's clock: a microphone back
// meanwhile runs again at the first look due, not before it.
TEST_F(ManagerTest, AFailedStreamLooksForTheMicrophoneAgainOnItsClock) {
  FakeDevice mic;
  mic.id = "mic";
  mic.name = "Mic";
  mic.config = {16000, 1, SampleFormat::F32};
  struct Case {
    int misses;  // looks that found nothing before the microphone came back
    std::chrono::milliseconds next;  // from the last miss (or the failure) to the look that finds it
  };
  for (const Case c : {Case{0, 250ms}, Case{1, 500ms}, Case{2, 1000ms}, Case{3, 2000ms}, Case{4, 2000ms}}) {
    SCOPED_TRACE(c.misses);
    fake->set_devices({mic}, "mic");
    AudioManager m = make();
    auto s = stream();
    const int built = fake->streams_built();
    fake->set_devices({}, std::nullopt);
    s->fail("device removed");
    (void)m.get_samples(1);  // the failure is taken in before the clock moves
    std::chrono::milliseconds wait = 250ms;
    for (int i = 0; i < c.misses; ++i) {
      clock.advance(wait);
      (void)m.get_samples(1);
      wait = std::min<std::chrono::milliseconds>(wait * 2, kReopenLongest);
    }
    ASSERT_EQ(wait, c.next);
    fake->set_devices({mic}, "mic");
    clock.advance(c.next - 1ms);
    (void)m.get_samples(1);
    EXPECT_EQ(fake->streams_built(), built) << "looked before its time";
    clock.advance(1ms);
    (void)m.get_samples(1);
    EXPECT_EQ(fake->streams_built(), built + 1) << "did not look when due";
  }
}

// A level answer that comes after its request gave up must not be taken by the stop that
// follows: the stop would fail and its recording would be lost.
TEST_F(ManagerTest, LateReplyIsDroppedNotTakenByTheNextRequest) {
  timeouts.level = 1ms;
  timeouts.samples = 1ms;
  AudioManager m = make();
  ASSERT_TRUE(m.start().ok());
  ASSERT_TRUE(stream()->push_f32(audio::testing::tone(440, 16000, 8000)));

  gate->arm();
  EXPECT_EQ(m.get_level(), 0.0f);  // the thread is held: no answer in time
  ASSERT_TRUE(gate->wait_entered());
  gate->arm();
  gate->release();
  EXPECT_TRUE(m.get_samples(10).empty());  // held again: its answer is late too
  // Release only once the thread holds on the second request: two releases in a row
  // could be taken as one.
  ASSERT_TRUE(gate->wait_entered());
  gate->release();

  auto wav = m.stop();
  ASSERT_TRUE(wav.ok()) << wav.error().to_string();
  EXPECT_EQ(wav->size(), 44u + 2 * 8000);
  // And the requests after it get their own answers. Their waits are only 1 ms, which a
  // loaded machine can miss, so each may be asked again; a late answer is never taken.
  float level = 0.0f;
  for (int i = 0; i < 200 && level <= 0.1f; ++i) level = m.get_level();
  EXPECT_GT(level, 0.1f);
  std::size_t samples = 0;
  for (int i = 0; i < 200 && samples == 0; ++i) samples = m.get_samples(10).size();
  EXPECT_EQ(samples, 10u);
}

TEST_F(ManagerTest, EveryRequestWaitIsBounded) {
  timeouts.start = 1ms;
  timeouts.stop = 1ms;
  timeouts.level = 1ms;
  timeouts.samples = 1ms;
  AudioManager m = make();
  struct Case {
    const char* what;
    std::function<std::string(AudioManager&)> call;
    std::string expected;
  };
  const Case cases[] = {
      {"start", [](AudioManager& a) { auto r = a.start(); return r.ok() ? "ok" : r.error().to_string(); },
       "Audio thread error: Unexpected response"},
      {"start_streaming",
       [](AudioManager& a) {
         auto r = a.start_streaming(std::make_shared<FrameChannel>());
         return r.ok() ? "ok" : r.error().to_string();
       },
       "Audio thread error: Unexpected response"},
      {"stop", [](AudioManager& a) { auto r = a.stop(); return r.ok() ? "ok" : r.error().to_string(); },
       "Audio thread error: Timeout waiting for response"},
      {"get_level", [](AudioManager& a) { return std::to_string(a.get_level()); }, std::to_string(0.0f)},
      {"get_samples", [](AudioManager& a) { return std::to_string(a.get_samples(512).size()); }, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gate->arm();
    EXPECT_EQ(c.call(m), c.expected);
    ASSERT_TRUE(gate->wait_entered());
    gate->release();
  }
}

// A long recording at 48 kHz stereo, filled at once by the fake microphone, whose finish
// the test makes slow.
class LongStopTest : public ManagerTest {
 protected:
  std::shared_ptr<Gate> finish = std::make_shared<Gate>();
  AudioManager make_long(std::chrono::seconds audio) {
    FakeDevice d;
    d.id = "mic";
    d.name = "Mic";
    d.config = {48000, 2, SampleFormat::F32};
    fake->set_devices({d}, "mic");
    AudioManagerOptions o;
    o.backend = fake;
    o.timeouts = timeouts;
    o.before_finish = [g = finish] { g->hold(); };
    auto m = AudioManager::create(std::nullopt, std::move(o));
    EXPECT_TRUE(m.ok()) << m.error().to_string();
    EXPECT_TRUE(m->start().ok());
    const std::vector<float> second = audio::testing::interleave(
        {audio::testing::tone(300, 48000, 48000, 0.3), audio::testing::tone(300, 48000, 48000, 0.3)});
    for (int i = 0; i < audio.count(); ++i) EXPECT_TRUE(stream()->push_f32(second));
    return std::move(*m);
  }
  // Stops `m` on another thread; returns once the finish is held.
  std::future<CaptureResult> stop_held(AudioManager& m) {
    finish->arm();
    auto stopped = std::async(std::launch::async, [&m] { return m.stop(); });
    EXPECT_TRUE(finish->wait_entered());
    return stopped;
  }
};

TEST_F(LongStopTest, AStopWhoseFinishOutlastsTheFixedBoundStillGivesItsFile) {
  timeouts.stop = 1s;
  timeouts.stop_per_audio_second = 1s;
  AudioManager m = make_long(60s);
  auto stopped = stop_held(m);
  // The finish takes twice the fixed bound.
  std::this_thread::sleep_for(2 * timeouts.stop);
  finish->release();
  CaptureResult wav = stopped.get();
  ASSERT_TRUE(wav.ok()) << wav.error().to_string();
  EXPECT_EQ(wav->size(), 44u + 2 * 60u * 16000u);
}

TEST_F(LongStopTest, AFileNobodyWaitedForIsKeptInTheDataFolder) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / ("kept-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  platform::fake::ScopedDataDir data(dir);
  timeouts.stop = 200ms;
  timeouts.stop_per_audio_second = 0ms;
  timeouts.level = 60s;
  AudioManager m = make_long(3s);
  auto stopped = stop_held(m);
  CaptureResult late = stopped.get();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().to_string(), "Audio thread error: Timeout waiting for response");
  finish->release();
  // The audio thread makes the file and keeps it before it serves the next request.
  (void)m.get_level();
  std::vector<std::filesystem::path> kept;
  if (std::filesystem::exists(dir / "recordings")) {
    for (const auto& e : std::filesystem::directory_iterator(dir / "recordings")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].extension(), ".wav");
  EXPECT_EQ(std::filesystem::file_size(kept[0]), 44u + 2 * 3u * 16000u);
  EXPECT_NE(log.text().find("Recording kept as " + kept[0].string()), std::string::npos) << log.text();
  std::filesystem::remove_all(dir);
}

TEST_F(ManagerTest, CreationGivesUpAfterItsWaitAndTheLateEngineIsClosed) {
  timeouts.init = 1ms;
  fake->hold_open();
  AudioManagerOptions o;
  o.backend = fake;
  o.timeouts = timeouts;
  auto m = AudioManager::create(std::nullopt, o);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().to_string(), "Audio thread error: Audio thread initialization timeout");

  // The device opens after all; nobody takes its Ready, so the stream is closed again.
  fake->release_open();
  ASSERT_TRUE(fake->wait_stream());
  EXPECT_TRUE(fake->wait_streams_closed());
}

TEST_F(ManagerTest, CreationReportsAFaultInTheEngine) {
  fake->throw_on_open("bad driver");
  AudioManagerOptions o;
  o.backend = fake;
  auto m = AudioManager::create(std::nullopt, o);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().to_string(), "Audio thread error: Audio init panic: bad driver");
  EXPECT_NE(log.text().find("AudioThread::new() panicked: bad driver"), std::string::npos);
}

TEST_F(ManagerTest, DroppingTheManagerEndsTheThreadAfterItsCurrentRequest) {
  timeouts.stop = 1ms;
  {
    AudioManager m = make();
    ASSERT_TRUE(m.start().ok());
    ASSERT_TRUE(stream()->push_f32(audio::testing::tone(440, 16000, 8000)));
    gate->arm();
    EXPECT_FALSE(m.stop().ok());
    ASSERT_TRUE(gate->wait_entered());
  }  // dropped while the thread is still busy with the stop
  gate->release();
  EXPECT_TRUE(fake->wait_streams_closed());
  std::string text = log.text();
  auto dropping = text.find("AudioManager dropping, sending shutdown command");
  auto shutting = text.find("Audio thread shutting down");
  auto exited = text.find("Audio thread exited");
  ASSERT_NE(dropping, std::string::npos);
  ASSERT_NE(shutting, std::string::npos);
  ASSERT_NE(exited, std::string::npos);
  EXPECT_LT(shutting, exited);
  // The stop still ran; its answer had no taker.
  EXPECT_NE(text.find("WAV encoded: 16044 bytes (0.50s)"), std::string::npos);
}

TEST_F(ManagerTest, MovedFromManagerRefusesRequests) {
  AudioManager m = make();
  AudioManager other = std::move(m);
  auto r = m.start();  // NOLINT(bugprone-use-after-move): the point of the test
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Audio thread error: Failed to send start command");
  EXPECT_EQ(m.stop().error().to_string(), "Audio thread error: Failed to send stop command");
  EXPECT_EQ(m.get_level(), 0.0f);
  EXPECT_TRUE(other.start().ok());
}

}  // namespace
}  // namespace quilnex::audio::capture
