/*
 * Turns the interleaved samples of a stopped recording into a WAV file held in memory.
 * take_recording swaps the samples into a WavWorkspace; finish_taken_recording then makes a 16 kHz
 * mono signal of them, finds its peak, picks the stretch to keep and encodes it. Trimming and
 * encoding read sample i through one function that applies the gain on demand, so no scaled copy
 * is made. Conversion may overwrite the recording, so it must run once only: take_recording clears
 * `finished`, a successful conversion sets it, and a later call on the same workspace starts from
 * the converted signal.
 */
#include "audio/recording.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "audio/capture.h"
#include "audio/channels.h"
#include "audio/resampler.h"
#include "logging/logging.h"

namespace quilnex::audio::capture {

// Zero channels count as one. A last frame in part still gives its first sample: 5 samples in 2
// channels yield samples 0, 2 and 4.
std::vector<float> first_channel(std::span<const float> samples, std::uint16_t channels) {
  if (channels <= 1) return {samples.begin(), samples.end()};
  std::vector<float> mono;
  mono.reserve(samples.size() / channels + 1);
  for (std::size_t i = 0; i < samples.size(); i += channels) mono.push_back(samples[i]);
  return mono;
}

namespace {

// Clamps to -1..1; NaN becomes 0.
inline float clamp_unit(float x) {
  // NaN fails both comparisons below and would pass through unclamped.
  if (std::isnan(x)) return 0.0f;
  return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
}

// Shifts put the low byte first whatever the machine's own byte order, as RIFF requires.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}

// The array holds four letters and a terminating zero; the zero is not written.
void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

// A recording this close to 16 kHz keeps its first channel as it is.
bool at_target_rate(std::uint32_t rate) {
  // Both rates are whole numbers, so a difference under 1 means exactly 16000; 16001 Hz already
  // goes through the converter.
  return std::fabs(static_cast<float>(rate) - static_cast<float>(kTargetRate)) < 1.0f;
}

}  // namespace

namespace {

// The 16 kHz signal a recording finishes from, in pieces of 2^shift samples: the blocks of
// the recording itself, or one vector.
struct Signal {
  std::vector<const float*> pieces;
  // With 62 every real index falls into piece 0, which suits a signal held in one vector.
  unsigned shift = 62;
  std::size_t size = 0;
  float operator[](std::size_t i) const {
    // The high bits pick the piece, the low bits the place in it: with shift 20, index 1048581 is
    // sample 5 of piece 1.
    return pieces[i >> shift][i & ((std::size_t{1} << shift) - 1)];
  }
};

// The gain that brings `peak` to 0.891, at most kMaxGain; none for a silent signal. Logs it.
std::optional<float> gain_for_peak(float peak) {
  if (peak <= kSilentPeak) {
    logging::warn(kTarget, "Audio is essentially silent (peak={:.8f})", peak);
    return std::nullopt;
  }
  // A peak of 0.25 gets a gain of 3.564. A peak of 0.001 would need 891, is held to 100 and ends
  // at 0.1.
  float gain = std::min(kNormalizedPeak / peak, kMaxGain);
  logging::info(kTarget, "Normalize: peak={:.4f}, gain={:.2f}x ({:+.1f}dB)", peak, gain,
                20.0 * std::log10(static_cast<double>(gain)));
  return gain;
}

float peak_of(const Signal& s) {
  float peak = 0.0f;
  const std::size_t piece = std::size_t{1} << s.shift;
  for (std::size_t at = 0, p = 0; at < s.size; at += piece, ++p) {
    const float* x = s.pieces[p];
    // The last piece may be longer than what the signal uses of it, so only the part below `size`
    // is read.
    const std::size_t n = std::min(piece, s.size - at);
    for (std::size_t i = 0; i < n; ++i) {
      float a = std::fabs(x[i]);
      if (a > peak) peak = a;  // a NaN never compares greater
    }
  }
  return peak;
}

// Sample i as normalised: x × gain clamped (NaN to 0), or x itself when there is no gain.
struct Normalised {
  // Held by reference: the Signal, and the memory its pieces point into, must outlive this.
  const Signal& s;
  std::optional<float> gain;
  float operator()(std::size_t i) const { return gain ? clamp_unit(s[i] * *gain) : s[i]; }
};

// Compares the RMS of n samples with the trim level, so one stray click weighs less than steady
// sound. n must be above 0.
template <class Get>
bool loud_at(std::size_t from, std::size_t n, const Get& get) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = get(from + i);
    sum += x * x;
  }
  float level = std::sqrt(sum / static_cast<float>(n));
  return level > kTrimLevel;  // false for NaN
}

// Scans windows forward from the start and backward from the end, each until the first loud one,
// then widens by the margin. With m = 16000 and steady loud sound in 4800..12799, start is 4800,
// end is 12800 and the result is {4000, 13600}.
template <class Get>
std::pair<std::size_t, std::size_t> trim_bounds_of(std::size_t m, const Get& get) {
  std::size_t start = m;
  for (std::size_t at = 0; at < m; at += kTrimWindow) {
    if (loud_at(at, std::min(kTrimWindow, m - at), get)) {
      start = at;
      break;
    }
  }
  std::size_t end = m;
  for (std::size_t p = m; p > 0;) {
    std::size_t lo = p > kTrimWindow ? p - kTrimWindow : 0;
    if (loud_at(lo, p - lo, get)) break;
    end -= std::min(end, p - lo);
    // p is unsigned: subtracting a whole window from a shorter rest would wrap round to a huge
    // index.
    if (p <= kTrimWindow) break;
    p -= kTrimWindow;
  }
  std::size_t begin = start >= kTrimMargin ? start - kTrimMargin : 0;
  std::size_t stop = std::min(m, end + kTrimMargin);
  // With no loud window, start stays m and end falls to 0. For m = 16000 that gives begin 15200
  // and stop 800, so the whole signal is kept.
  if (begin >= stop) return {0, m};
  return {begin, stop};
}

template <class Get>
util::Result<std::vector<std::uint8_t>, std::string> encode_wav_of(std::size_t from, std::size_t count,
                                                                   const Get& get) {
  // The RIFF size field holds 36 plus the data bytes in 32 bits, so the data must leave room for
  // those 36. At 16 kHz the limit is about 37 hours.
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint32_t>::max() - 36;
  std::uint64_t data_bytes = static_cast<std::uint64_t>(count) * 2;
  if (data_bytes > kLargest) return util::unexpected(std::string("audio too long for a WAV file"));
  std::vector<std::uint8_t> out;
  out.reserve(44 + data_bytes);
  put_tag(out, "RIFF");
  // Counts everything after the first 8 bytes. One second of audio has 32000 data bytes, 32036
  // here and a file of 32044. The data size is always even, so no RIFF padding byte is needed.
  put_u32(out, static_cast<std::uint32_t>(36 + data_bytes));
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // mono
  put_u32(out, kTargetRate);
  put_u32(out, kTargetRate * 2);  // bytes per second
  put_u16(out, 2);                // block alignment
  put_u16(out, 16);               // bits per sample
  put_tag(out, "data");
  put_u32(out, static_cast<std::uint32_t>(data_bytes));
  // In blocks, so that the file's memory is written once, with the samples.
  std::uint8_t block[2048];
  for (std::size_t at = 0; at < count;) {
    const std::size_t n = std::min(count - at, sizeof block / 2);
    for (std::size_t i = 0; i < n; ++i) {
      // The unsigned cast keeps the two's complement bits, so the shift below yields a plain high
      // byte: -1 is written as FF FF.
      const auto v = static_cast<std::uint16_t>(float_to_i16(get(from + at + i)));
      block[2 * i] = static_cast<std::uint8_t>(v & 0xff);
      block[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    out.insert(out.end(), block, block + 2 * n);
    at += n;
  }
  return out;
}

// Borrows the vector's memory; the vector must not be resized or destroyed while the Signal is in
// use.
Signal signal_of(const std::vector<float>& v) { return Signal{{v.data()}, 62, v.size()}; }

// Reads and writes the recording's samples by index across its blocks.
struct Blocks {
  SampleStore& store;
  float& operator[](std::size_t i) const {
    return store.block(i / SampleStore::kBlockSamples)[i % SampleStore::kBlockSamples];
  }
  // Frame f's mix into mono.
  float mixed(std::size_t f, std::uint16_t channels, const ChannelMix& mix) const {
    const std::size_t base = f * channels;
    const std::size_t in_block = base % SampleStore::kBlockSamples;
    // The quick path needs the whole frame in one block and inside the recording. With 3 channels,
    // frame 349525 starts at sample 1048575, the last of block 0, and takes the slower path below.
    if (in_block + channels <= SampleStore::kBlockSamples && base + channels <= store.size()) {
      float y;
      mix_frames(store.block(base / SampleStore::kBlockSamples) + in_block, 1, channels, mix, &y);
      return y;
    }
    // A frame across two blocks, or the last frame in part (its missing channels are 0).
    std::vector<float> frame(channels, 0.0f);
    for (std::size_t k = 0; k < channels && base + k < store.size(); ++k) frame[k] = (*this)[base + k];
    float y;
    mix_frames(frame.data(), 1, channels, mix, &y);
    return y;
  }
};

ChannelMix choose_channels(const SampleStore& store, std::uint16_t channels) {
  ChannelStats stats(channels);
  if (channels <= 1) return stats.choice();
  // Whole frames within each block; the few frames across two blocks do not count.
  for (std::size_t b = 0, at = 0; b < store.block_count(); ++b, at += SampleStore::kBlockSamples) {
    const std::size_t n = std::min(SampleStore::kBlockSamples, store.size() - at);
    // Skips the rest of a frame begun in the block before, so that samples are counted for the
    // right channel. With 3 channels, block 1 starts at sample 1048576, one sample into a frame,
    // so 2 are skipped.
    const std::size_t skip = (channels - at % channels) % channels;
    if (skip >= n) continue;
    stats.add(std::span<const float>(store.block(b) + skip, n - skip));
  }
  return stats.choice();
}

// Makes the 16 kHz mono signal of the recording in `work`: over the recording's own samples
// when it is not longer than them (16 kHz and above), in `work.converted` otherwise.
util::Result<void, std::string> convert_taken(WavWorkspace& work, std::uint32_t rate, std::uint16_t channels) {
  SampleStore& store = work.recording;
  const std::size_t n = store.size();
  const std::size_t mono_len = (n + channels - 1) / channels;  // a last frame in part counts
  const ChannelMix mix = choose_channels(store, channels);
  // Logged only when the choice is not simply the first channel; the log numbers channels from 1.
  if (mix.channels != std::vector<std::uint16_t>{0}) {
    std::string names;
    for (std::uint16_t c : mix.channels) names += (names.empty() ? "" : "+") + std::to_string(c + 1);
    logging::info(kTarget, "Voice channel: {} of {}", names, channels);
  }
  Blocks blocks{store};
  work.mono = mono_len;
  if (at_target_rate(rate)) {
    // Frame i's mix goes to sample i, which frame i has already been read from.
    if (channels > 1) {
      for (std::size_t i = 0; i < mono_len; ++i) blocks[i] = blocks.mixed(i, channels, mix);
    }
    store.truncate(mono_len);
    work.in_place = true;
    work.length = mono_len;
    return {};
  }
  auto conv = SincResampler::create(rate, kTargetRate);
  // Nothing has been written to the recording yet and `finished` is still false, so a later call
  // can try again from the same samples.
  if (!conv) return util::unexpected(conv.error());
  const double ratio = static_cast<double>(kTargetRate) / static_cast<double>(rate);
  // The length the signal should have, rounded down: 32001 frames at 32000 Hz give 16000. It caps
  // the output, since the last chunk is padded with zeros and can yield more.
  const auto keep = static_cast<std::size_t>(ratio * static_cast<double>(mono_len));
  // Above 16 kHz every output lies at or before the samples its chunk was read from.
  work.in_place = rate > kTargetRate;
  if (!work.in_place) {
    work.converted.clear();
    work.converted.reserve(keep);
  }
  // The blocks that the 16 kHz signal never reaches go back once read.
  const std::size_t signal_blocks = (keep + SampleStore::kBlockSamples - 1) / SampleStore::kBlockSamples;
  std::size_t given_back = signal_blocks;
  std::size_t written = 0;
  work.chunk.resize(kResampleChunk);
  for (std::size_t at = 0; at < mono_len; at += kResampleChunk) {
    const std::size_t m = std::min(kResampleChunk, mono_len - at);
    const std::size_t end = (at + m) * channels;  // what this chunk reads up to
    // Three ways to fill the chunk, quickest first: a plain copy for mono, one mix call when the
    // chunk lies complete in a single block, and frame by frame otherwise. The last serves chunks
    // that cross a block boundary, as happens with 3 channels, and a last frame in part.
    if (channels == 1 && (at % SampleStore::kBlockSamples) + m <= SampleStore::kBlockSamples) {
      const float* x = store.block(at / SampleStore::kBlockSamples) + at % SampleStore::kBlockSamples;
      std::copy(x, x + m, work.chunk.begin());
    } else if (const std::size_t from = at * channels; from % SampleStore::kBlockSamples + m * channels <= SampleStore::kBlockSamples &&
                                                       end <= n) {
      mix_frames(store.block(from / SampleStore::kBlockSamples) + from % SampleStore::kBlockSamples, m, channels, mix,
                 work.chunk.data());
    } else {
      for (std::size_t i = 0; i < m; ++i) work.chunk[i] = blocks.mixed(at + i, channels, mix);
    }
    // The buffer is reused, so a short last chunk would otherwise carry old samples into the
    // converter.
    std::fill(work.chunk.begin() + static_cast<std::ptrdiff_t>(m), work.chunk.end(), 0.0f);
    work.out.clear();
    conv->process(work.chunk, work.out);
    const std::size_t take = std::min(work.out.size(), keep - written);
    if (work.in_place) {
      for (std::size_t i = 0; i < take; ++i) blocks[written + i] = work.out[i];
    } else {
      work.converted.insert(work.converted.end(), work.out.begin(), work.out.begin() + static_cast<std::ptrdiff_t>(take));
    }
    written += take;
    // Rounded down, so a block of which only a part has been read is kept for the next chunk.
    const std::size_t read_blocks = std::min(end, n) / SampleStore::kBlockSamples;
    for (; given_back < read_blocks; ++given_back) store.give_back_block(given_back);
  }
  if (work.in_place) {
    store.truncate(written);
  } else {
    store.clear();
  }
  work.length = written;
  return {};
}

}  // namespace

void take_recording(SampleStore& recorded, WavWorkspace& work) {
  // A second stop must not swap again: that would clear the recording which is to be finished once
  // more.
  if (work.taken) return;
  // The recording finished before gives its blocks to the next one.
  work.recording.clear();
  std::swap(recorded, work.recording);
  work.tail.clear();
  // Copied now because conversion may overwrite these samples. Of 5000 samples the tail starts at
  // 2952; a recording shorter than kStoppedTail is copied whole.
  work.recording.copy_tail(work.recording.size() - std::min(work.recording.size(), kStoppedTail), work.tail);
  work.taken = true;
  work.finished = false;
}

void release_workspace_beyond(WavWorkspace& work, std::size_t samples) {
  work.taken = false;
  work.finished = false;
  work.recording.clear();
  for (std::vector<float>* v : {&work.converted, &work.chunk, &work.out}) {
    // Swapping with an empty vector frees the memory; clear() would keep the capacity.
    if (v->capacity() > samples) std::vector<float>().swap(*v);
  }
}

// At 16 kHz convert_taken returns before it makes a converter, so there is nothing to prepare.
void prepare_finish_recording(std::uint32_t rate) {
  if (!at_target_rate(rate)) prepare_resampler(rate, kTargetRate);
}

void normalize_peak(std::vector<float>& samples) {
  const std::optional<float> gain = gain_for_peak(peak_of(signal_of(samples)));
  if (!gain) return;
  for (float& x : samples) x = clamp_unit(x * *gain);
}

std::pair<std::size_t, std::size_t> trim_bounds(std::span<const float> s) {
  return trim_bounds_of(s.size(), [&](std::size_t i) { return s[i]; });
}

// Tests come before the cast because casting NaN or an out-of-range float to an integer is
// undefined. 0.5 gives 16383.5 and so 16383; -1.0 gives -32767, and only values below that range
// reach -32768.
std::int16_t float_to_i16(float x) {
  float v = x * 32767.0f;
  if (std::isnan(v)) return 0;
  if (v <= -32768.0f) return std::numeric_limits<std::int16_t>::min();
  if (v >= 32767.0f) return std::numeric_limits<std::int16_t>::max();
  return static_cast<std::int16_t>(v);  // truncates toward zero
}

util::Result<std::vector<std::uint8_t>, std::string> encode_wav(std::span<const float> samples) {
  return encode_wav_of(0, samples.size(), [&](std::size_t i) { return samples[i]; });
}

// Uses a workspace of its own, so the caller's samples stay unchanged and nothing is kept for a
// second call.
CaptureResult finish_recording(std::span<const float> samples, std::uint32_t rate, std::uint16_t channels) {
  WavWorkspace work;
  work.recording.append(samples);
  work.taken = true;
  return finish_taken_recording(work, rate, channels);
}

CaptureResult finish_taken_recording(WavWorkspace& work, std::uint32_t rate, std::uint16_t channels) {
  if (channels == 0) channels = 1;
  if (!work.finished) {
    // Noted before conversion, which changes the size of `recording`: two seconds of 48 kHz stereo
    // are 192000 samples now but about 32000 afterwards. A repeated call needs the first figure
    // for the duration check and the log.
    work.samples = work.recording.size();
    work.rate = rate;
    work.channels = channels;
  }
  // A second stop finishes the recording as it was taken.
  rate = work.rate;
  channels = work.channels;
  const std::size_t n = work.samples;
  const std::size_t frames = n / channels;
  const float duration = static_cast<float>(frames) / static_cast<float>(rate);
  logging::info(kTarget, "Collected {} samples ({} frames, {:.2f}s at {}Hz/{}ch)", n, frames, duration, rate,
                channels);
  // Tested before the duration, so that an empty recording gets its own message and not the one
  // for a short recording.
  if (n == 0) return util::unexpected(AudioError::wav_encode("No audio data recorded"));
  if (duration < kMinRecordingSeconds) return util::unexpected(AudioError::too_short(kMinRecordingSeconds));

  if (!work.finished) {
    auto converted = convert_taken(work, rate, channels);
    if (!converted) return util::unexpected(AudioError::wav_encode("Failed to create resampler: " + converted.error()));
    work.finished = true;
  }
  if (!at_target_rate(rate)) {
    logging::info(kTarget, "Resampled: {}→{} samples ({}Hz→{}Hz, sinc)", work.mono, work.length, rate, kTargetRate);
  }
  Signal audio;
  if (work.in_place) {
    // Must match the block size, since Signal finds a sample by shifting its index; the assertion
    // below ties the two together.
    audio.shift = 20;
    static_assert(SampleStore::kBlockSamples == std::size_t{1} << 20);
    for (std::size_t b = 0; b < work.recording.block_count(); ++b) audio.pieces.push_back(work.recording.block(b));
    audio.size = work.length;
  } else {
    audio = signal_of(work.converted);
  }

  // The gain comes from the peak of the whole signal, and trimming then judges the scaled samples.
  // With a peak of 0.001 and so a gain of 100, a window with an RMS of 0.0001 counts as 0.01 and
  // is loud.
  const Normalised value{audio, gain_for_peak(peak_of(audio))};
  auto [begin, end] = trim_bounds_of(audio.size, value);
  logging::info(kTarget, "Audio pipeline: {}→{} frames (mono), resample {}→{}Hz, trim {}→{} frames", frames,
                work.mono, rate, kTargetRate, audio.size, end - begin);
  // A long recording can still fail here: a single loud window with both margins keeps 160 + 2 ×
  // 800 = 1760 samples, well under 8000.
  if (end - begin < kMinKeptSamples) return util::unexpected(AudioError::too_short(kMinRecordingSeconds));

  auto wav = encode_wav_of(begin, end - begin, value);
  if (!wav) return util::unexpected(AudioError::wav_encode(wav.error()));
  logging::info(kTarget, "WAV encoded: {} bytes ({:.2f}s)", wav->size(),
                static_cast<float>(end - begin) / static_cast<float>(kTargetRate));
  // The two Result types differ in their error, so the bytes are moved across; without std::move
  // the whole file would be copied.
  return std::move(*wav);
}

}  // namespace quilnex::audio::capture
