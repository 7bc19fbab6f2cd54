#include "audio/recording.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <soxr.h>
#include <sys/resource.h>

#include <cmath>
#include <numbers>
#include <random>

#include "audio/channels.h"
#include "audio/resampler.h"
#include "audio_helpers.h"
#include "support/log_capture.h"

namespace quilnex::audio::capture {
namespace {

using audio::testing::interleave;
using audio::testing::rms;
using audio::testing::tone;
using audio::testing::wav_samples;

std::vector<float> noise(std::size_t n, float amp, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  std::vector<float> out(n);
  for (float& v : out) v = d(gen);
  return out;
}

class RecordingTest : public ::testing::Test {
 protected:
  quilnex::testing::LogCapture log;
  bool logged(const std::string& line) { return log.text().find(line) != std::string::npos; }
};

TEST_F(RecordingTest, LengthRefusals) {
  struct Case {
    const char* what;
    std::size_t frames;
    std::uint32_t rate;
    std::uint16_t channels;
    std::vector<float> (*signal)(std::size_t);
    std::string error;  // empty: a WAV results
  };
  auto loud = [](std::size_t n) { return tone(300, 48000, n, 0.5); };
  auto quiet_then_blip = [](std::size_t n) {
    std::vector<float> s(n, 0.0f);
    for (std::size_t i = 0; i < 1600; ++i) s[i + n / 2] = 0.5f;  // 0.1 s of sound in 1 s
    return s;
  };
  auto none = [](std::size_t) { return std::vector<float>{}; };
  const std::string too_short = "Recording too short (< 0.5s), discarded to avoid ASR hallucination";
  const Case cases[] = {
      {"exactly 0.5 s", 24000, 48000, 2, loud, ""},
      {"one frame less", 23999, 48000, 2, loud, too_short},
      {"exactly 0.5 s at 16 kHz", 8000, 16000, 1, loud, ""},
      {"under 0.5 s once trimmed", 16000, 16000, 1, quiet_then_blip, too_short},
      {"nothing recorded", 0, 16000, 1, none, "Failed to encode WAV: No audio data recorded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> mono = c.signal(c.frames);
    std::vector<std::vector<float>> chans(c.channels, mono);
    auto r = finish_recording(interleave(chans), c.rate, c.channels);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->size(), 44u + 2 * 8000);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST_F(RecordingTest, StereoAt48kGives16000SamplesOfTheVoicesChannel) {
  // Left: silent for 0.5 s, then sound. Right: an offset only, no signal. The left channel
  // is taken alone: its leading half second is trimmed.
  std::vector<float> left = tone(440, 48000, 48000, 0.5);
  std::fill(left.begin(), left.begin() + 24000, 0.0f);
  std::vector<float> right(48000, 0.2f);
  auto r = finish_recording(interleave({left, right}), 48000, 2);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(logged("Collected 96000 samples (48000 frames, 1.00s at 48000Hz/2ch)"));
  EXPECT_TRUE(logged("Resampled: 48000→16000 samples (48000Hz→16000Hz, sinc)"));
  // Sound from 8000 (plus the converter's 43-sample delay, inside the first loud window)
  // minus the 800-sample margin, to the end.
  std::vector<std::int16_t> s = wav_samples(*r);
  EXPECT_EQ(s.size(), 16000u - 7200);
  EXPECT_TRUE(logged("Audio pipeline: 48000→48000 frames (mono), resample 48000→16000Hz, trim 16000→8800 frames"));
}

// Which channel a multi-channel recording keeps: the one that carries the voice, or the
// mean of those that carry it alike.
TEST(ChannelChoice, TheChannelsThatCarryTheVoice) {
  const std::vector<float> voice = tone(300, 16000, 16000, 0.3);
  const std::vector<float> other = tone(700, 16000, 16000, 0.25, 1.0);
  std::vector<float> inverted = voice;
  for (float& v : inverted) v = -v;
  std::vector<float> dither = noise(16000, 2.0f / 32768, 5);
  std::vector<float> quiet = voice;
  for (float& v : quiet) v *= 0.2f;  // -14 dB
  const std::vector<float> offset(16000, -0.5f);
  struct Case {
    const char* what;
    std::vector<std::vector<float>> channels;
    std::vector<std::uint16_t> taken;
  };
  const Case cases[] = {
      {"mono", {voice}, {0}},
      {"the voice in the second channel, dither in the first", {dither, voice}, {1}},
      {"the voice in the first channel, an offset in the second", {voice, offset}, {0}},
      {"the same voice in both", {voice, voice}, {0, 1}},
      {"two voices alike in level", {other, voice}, {0, 1}},
      {"opposed channels: the louder one", {inverted, quiet}, {0}},
      {"the second far quieter", {voice, quiet}, {0}},
      {"the voice in the third of four", {dither, dither, voice, offset}, {2}},
      {"silence everywhere: the first", {std::vector<float>(16000, 0.0f), std::vector<float>(16000, 0.0f)}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChannelStats stats(static_cast<std::uint16_t>(c.channels.size()));
    const std::vector<float> in = interleave(c.channels);
    // In pieces, as a stream hears it.
    for (std::size_t at = 0; at < in.size(); at += 4000) stats.add(std::span(in).subspan(at, std::min<std::size_t>(4000, in.size() - at)));
    EXPECT_EQ(stats.choice().channels, c.taken);
  }
}

// Dither and the hiss of an idle microphone are never raised to speech level: a peak of a
// few 16-bit steps is silence, and the gain is bounded.
TEST_F(RecordingTest, NearSilenceIsNotRaisedToSpeechLevel) {
  struct Case {
    const char* what;
    float noise_peak;
    int max_peak;  // of the file, in 16-bit steps
  };
  const Case cases[] = {
      {"dither of two steps", 2.0f / 32768, 2},
      {"noise of four steps", 4.0f / 32768, 4},
      {"noise of forty steps: at most +40 dB", 40.0f / 32768, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> s = noise(32000, c.noise_peak, 9);
    for (float& v : s) v = std::round(v * 32768) / 32768;  // 16-bit samples
    auto r = finish_recording(s, 16000, 1);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    int peak = 0;
    for (std::int16_t v : wav_samples(*r)) peak = std::max(peak, std::abs(static_cast<int>(v)));
    EXPECT_LE(peak, c.max_peak);
  }
}

TEST_F(RecordingTest, At44100TheResultIsCutToTheRatio) {
  auto out = resample_in_chunks(tone(440, 44100, 50000), 44100, 16000);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), static_cast<std::size_t>(50000 * (16000.0 / 44100.0)));
  EXPECT_EQ(out->size(), 18140u);
  auto r = finish_recording(tone(440, 44100, 50000), 44100, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(logged("Resampled: 50000→18140 samples (44100Hz→16000Hz, sinc)"));
}

TEST_F(RecordingTest, At16kNothingIsConvertedAndSilenceIsTrimmedWithMargins) {
  std::vector<float> s = noise(48000, 0.0001f);
  std::vector<float> speech = tone(220, 16000, 16000, 0.5);
  std::copy(speech.begin(), speech.end(), s.begin() + 16000);  // 1.0 s to 2.0 s
  auto r = finish_recording(s, 16000, 1);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(logged("Resampled"));
  EXPECT_TRUE(logged("Audio pipeline: 48000→48000 frames (mono), resample 16000→16000Hz, trim 48000→17600 frames"));
  std::vector<std::int16_t> got = wav_samples(*r);
  ASSERT_EQ(got.size(), 32800u - 15200u);
  // What is kept is [15200, 32800) of the normalised signal.
  float peak = 0.0f;
  for (float v : speech) peak = std::max(peak, std::fabs(v));
  const float gain = kNormalizedPeak / peak;
  for (std::size_t i = 0; i < got.size(); i += 997) {
    EXPECT_EQ(got[i], float_to_i16(std::clamp(s[15200 + i] * gain, -1.0f, 1.0f))) << i;
  }
}

TEST_F(RecordingTest, TrimBoundsAtTheEdges) {
  struct Case {
    const char* what;
    std::vector<float> signal;
    std::size_t begin, end;
  };
  // 1000 samples: the walk from the start ends on a window of 40 samples, [960, 1000), and
  // so does the walk from the end, [0, 40).
  std::vector<float> loud_start(4000, 0.0f), loud_end(4000, 0.0f), quiet(1600, 0.0f), ragged_end(1000, 0.0f),
      ragged_start(1000, 0.0f);
  std::fill(loud_start.begin(), loud_start.begin() + 10, 0.9f);
  std::fill(loud_end.end() - 10, loud_end.end(), 0.9f);
  ragged_end[995] = 0.9f;
  ragged_start[20] = 0.9f;
  const Case cases[] = {
      {"loud at the very start", loud_start, 0, 960},
      {"loud at the very end", loud_end, 4000 - 160 - 800, 4000},
      {"quiet throughout: nothing trimmed", quiet, 0, 1600},
      {"loud only in the short last window", ragged_end, 160, 1000},
      {"loud only in the end walk's short window", ragged_start, 0, 840},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [b, e] = trim_bounds(c.signal);
    EXPECT_EQ(b, c.begin);
    EXPECT_EQ(e, c.end);
  }
}

TEST_F(RecordingTest, ClippingTakePeaksAt0891) {
  std::vector<float> s = tone(200, 16000, 16000, 3.0);
  for (float& v : s) v = std::clamp(v, -1.0f, 1.0f);
  auto r = finish_recording(s, 16000, 1);
  ASSERT_TRUE(r.ok());
  int peak = 0;
  for (std::int16_t v : wav_samples(*r)) peak = std::max(peak, std::abs(static_cast<int>(v)));
  EXPECT_EQ(peak, float_to_i16(0.891f));
  EXPECT_TRUE(logged("Normalize: peak=1.0000, gain=0.89x (-1.0dB)"));
}

TEST_F(RecordingTest, SilentTakeIsEncodedWithoutGain) {
  std::vector<float> s(16000, 0.0000005f);
  s[100] = -0.0000009f;
  auto r = finish_recording(s, 16000, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(logged("Audio is essentially silent (peak=0.00000090)"));
  EXPECT_FALSE(logged("Normalize:"));
  std::vector<std::int16_t> got = wav_samples(*r);
  ASSERT_EQ(got.size(), 16000u);  // no loud window: nothing trimmed
  for (std::int16_t v : got) ASSERT_EQ(v, 0);
}

TEST_F(RecordingTest, NanSamplesNeverBecomeClicks) {
  std::vector<float> s = tone(300, 16000, 16000, 0.5);
  s[5000] = std::nanf("");
  auto r = finish_recording(s, 16000, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(wav_samples(*r)[5000], 0);
  EXPECT_TRUE(logged("Normalize: peak=0.5000, gain=1.78x (+5.0dB)"));
}

TEST(WavEncoding, HeaderGoldenBytes) {
  auto wav = encode_wav(std::vector<float>{0.5f, -1.0f, 1.0f});
  ASSERT_TRUE(wav.ok());
  const std::vector<std::uint8_t> expected = {
      'R', 'I', 'F', 'F', 42, 0, 0, 0, 'W', 'A', 'V', 'E',          //
      'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,                  // PCM, mono
      0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0, 2, 0, 16, 0,              // 16000 Hz, 32000 B/s, 2, 16 bits
      'd', 'a', 't', 'a', 6, 0, 0, 0,                               //
      0xff, 0x3f, 0x01, 0x80, 0xff, 0x7f,                           // 16383, -32767, 32767
  };
  EXPECT_EQ(*wav, expected);
}

TEST(WavEncoding, FloatTo16BitIsDefinedForEveryInput) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {
      {0.0f, 0},           {0.5f, 16383},         {-0.5f, -16383},       {1.0f, 32767},
      {-1.0f, -32767},     {2.0f, 32767},         {-2.0f, -32768},       {1e30f, 32767},
      {-1e30f, -32768},    {INFINITY, 32767},     {-INFINITY, -32768},   {std::nanf(""), 0},
      {0.00001f, 0},       {-0.99999f, -32766},
  };
  for (const Case& c : cases) EXPECT_EQ(float_to_i16(c.in), c.out) << c.in;
}

// --- the sinc converter ---

TEST(SincResampler, OutputLengthDoesNotDependOnHowInputIsSplit) {
  for (std::uint32_t rate : {48000u, 44100u, 22050u, 8000u, 44056u}) {
    SCOPED_TRACE(rate);
    auto conv = SincResampler::create(rate, 16000);
    ASSERT_TRUE(conv.ok());
    std::vector<float> out;
    std::vector<float> in(777, 0.25f);
    std::uint64_t total = 0;
    for (int i = 0; i < 9; ++i) {
      conv->process(std::span(in).subspan(0, 100 + 70 * i), out);
      total += 100 + 70 * i;
      EXPECT_EQ(out.size(), (total * 16000 + rate - 1) / rate);
    }
  }
  EXPECT_FALSE(SincResampler::create(0, 16000).ok());
}

TEST(SincResampler, ChunkedOutputEqualsOnePassOutput) {
  for (std::uint32_t rate : {48000u, 44100u, 8000u, 44056u}) {
    SCOPED_TRACE(rate);
    std::vector<float> in = noise(20 * 1024, 0.8f, rate);
    auto one = SincResampler::create(rate, 16000);
    auto chunked = SincResampler::create(rate, 16000);
    std::vector<float> a, b;
    one->process(in, a);
    for (std::size_t at = 0; at < in.size(); at += 1024) chunked->process(std::span(in).subspan(at, 1024), b);
    EXPECT_EQ(a, b);
  }
}

TEST(SincResampler, UnitGainAtDc) {
  for (std::uint32_t rate : {48000u, 44100u, 32000u, 8000u, 44056u}) {
    SCOPED_TRACE(rate);
    auto out = resample_in_chunks(std::vector<float>(rate, 0.5f), rate, 16000);
    ASSERT_TRUE(out.ok());
    // Past the start-up delay (256 outputs when doubling the rate) and the ramp.
    for (std::size_t i = 600; i < out->size() - 600; ++i) ASSERT_NEAR((*out)[i], 0.5f, 0.5e-4) << i;
  }
}

TEST(SincResampler, PassesSpeechBandAndStopsAliases) {
  struct Case {
    std::uint32_t rate;
    double freq;
    double min_db, max_db;
  };
  const Case cases[] = {
      {48000, 1000, -0.1, 0.1},
      {44100, 1000, -0.1, 0.1},
      {8000, 1000, -0.1, 0.1},
      {48000, 10000, -1000, -60},  // above the new Nyquist frequency
      {44100, 10000, -1000, -60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.freq);
    SCOPED_TRACE(c.rate);
    std::vector<float> in = tone(c.freq, c.rate, c.rate, 0.5);
    auto out = resample_in_chunks(in, c.rate, 16000);
    ASSERT_TRUE(out.ok());
    std::span<const float> steady = std::span<const float>(*out).subspan(1000, out->size() - 2000);
    double db = 20 * std::log10(rms(steady) / (0.5 / std::sqrt(2.0)));
    EXPECT_GE(db, c.min_db);
    EXPECT_LE(db, c.max_db);
  }
}

TEST(SincResampler, AgreesWithSoxrOnBandLimitedAudio) {
  // 32 kHz to 16 kHz: the start-up delay is exactly 64 output samples, so the two outputs
  // can be compared sample by sample.
  std::vector<float> in(32000, 0.0f);
  for (double f : {150.0, 700.0, 2300.0, 5100.0}) {
    auto t = tone(f, 32000, in.size(), 0.2, f);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] += t[i];
  }
  auto ours = resample_in_chunks(in, 32000, 16000);
  ASSERT_TRUE(ours.ok());
  std::vector<float> ref(16000 + 64);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  std::size_t done = 0;
  soxr_error_t err =
      soxr_oneshot(32000, 16000, 1, in.data(), in.size(), nullptr, ref.data(), ref.size(), &done, nullptr, &q, nullptr);
  ASSERT_EQ(err, nullptr);
  double worst = 0;
  for (std::size_t i = 500; i + 64 < ours->size() && i < done - 500; ++i) {
    worst = std::max(worst, std::fabs(static_cast<double>((*ours)[i + 64]) - ref[i]));
  }
  EXPECT_LT(worst, 1e-3);
}

// The converter's output and the finished WAV are fixed to the bit: every faster way of
// computing them must give exactly these bytes. The input is made by an integer generator
// (the same on every machine): white noise under two tones.
std::vector<float> fixed_signal(std::size_t n, std::uint32_t rate) {
  std::vector<float> out(n);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    float white = static_cast<float>(static_cast<std::int32_t>(state >> 8) - (1 << 23)) / static_cast<float>(1 << 24);
    double t = static_cast<double>(i) / rate;
    out[i] = white * 0.2f + static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                                               0.2 * std::sin(2 * std::numbers::pi * 3100 * t));
  }
  return out;
}

// FNV-1a over the bytes of `data`.
template <class T>
std::uint64_t digest(std::span<const T> data) {
  std::uint64_t h = 1469598103934665603ull;
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  for (std::size_t i = 0; i < data.size_bytes(); ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Every kernel this processor runs (SSE, AVX2, AVX-512 widths) gives these same bits.
TEST(SincResampler, OutputIsBitForBitTheSameAsEverWithEveryKernel) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t expected;
  };
  // 48000, 44100 and 22050 Hz take one filter per phase, 44056 Hz interpolates the table,
  // 8000 Hz doubles the rate.
  const Case cases[] = {
      {48000, 0xc62c2b315cc6efcdull},
      {44100, 0x4d69a4aa4f82d76eull},
      {22050, 0x4e17aa1cdbb5134eull},
      {44056, 0x826ad6dff5944551ull},
      {8000, 0x83fc512103849e01ull},
  };
  const std::vector<ResamplerKernel> kernels = runnable_resampler_kernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernels.front(), ResamplerKernel::Sse);
  struct Restore {
    ~Restore() { use_resampler_kernel(std::nullopt); }
  } restore;
  for (ResamplerKernel k : kernels) {
    SCOPED_TRACE(std::string(resampler_kernel_name(k)));
    ASSERT_TRUE(use_resampler_kernel(k));
    EXPECT_EQ(resampler_kernel(), k);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.rate);
      std::vector<float> in = fixed_signal(c.rate * 3 + 517, c.rate);
      auto out = resample_in_chunks(in, c.rate, 16000);
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(digest(std::span<const float>(*out)), c.expected) << std::hex << digest(std::span<const float>(*out));
    }
  }
}

TEST_F(RecordingTest, FinishedWavIsBitForBitTheSameAsEver) {
  std::vector<float> left = fixed_signal(48000 * 4 + 333, 48000);
  std::vector<float> right(left.size(), 0.1f);
  auto wav = finish_recording(interleave({left, right}), 48000, 2);
  ASSERT_TRUE(wav.ok());
  EXPECT_EQ(digest(std::span<const std::uint8_t>(*wav)), 0x762d0b67cff5ec16ull) << std::hex << digest(std::span<const std::uint8_t>(*wav));
}

// Page faults taken by this thread so far: each is a page of memory touched for the first
// time.
long minor_faults() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_minflt;
}

TEST_F(RecordingTest, AStopTouchesNoMemoryBeyondItsFileAndGivesTheBlocksBack) {
  // 20 s of 48 kHz stereo in the recording's blocks.
  const std::size_t frames = 48000 * 20;
  std::vector<float> left = tone(300, 48000, frames, 0.5);
  std::vector<float> right = noise(frames, 2.0f / 32768, 4);
  const std::vector<float> in = interleave({left, right});
  // Every large block from the system anew, as in a fresh process (otherwise the
  // allocator's dynamic threshold keeps freed blocks warm after the first of each size).
  ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 128 * 1024), 1);
  const std::vector<std::uint8_t> expected = *finish_recording(in, 48000, 2);
  auto pages = [](std::size_t bytes) { return static_cast<long>(bytes / 4096); };
  const long wav_pages = pages(expected.size());
  const long slack = 256;  // the small allocations of the steps and their log lines

  SampleStore recorded;
  recorded.append(in);
  const std::size_t recorded_bytes = recorded.held_bytes();
  WavWorkspace work;
  take_recording(recorded, work);
  long before = minor_faults();
  auto first = finish_taken_recording(work, 48000, 2);
  const long first_faults = minor_faults() - before;
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, expected);
  // At most one page fault for every 4 KiB of the file: the 16 kHz signal is written over
  // the recording.
  EXPECT_LE(first_faults, wav_pages * 5 / 4 + slack) << first_faults << " pages touched; file " << wav_pages << " pages";
  // What the 16 kHz signal does not need went back.
  EXPECT_LE(work.recording.held_bytes(), recorded_bytes / 6 + 2 * SampleStore::kBlockSamples * sizeof(float));

  // A second stop before a new start encodes the same recording again.
  auto second = finish_taken_recording(work, 48000, 2);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, expected);
}

}  // namespace
}  // namespace quilnex::audio::capture
