#include "audio/recording.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "audio/capture.h"
#include "audio/resampler.h"
#include "logging/logging.h"

namespace quilnex::audio::capture {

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
  if (std::isnan(x)) return 0.0f;
  return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
}

bool loud(std::span<const float> window) {
  float sum = 0.0f;
  for (float x : window) sum += x * x;
  float level = std::sqrt(sum / static_cast<float>(window.size()));
  return level > kTrimLevel;  // false for NaN
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}

void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

// A recording this close to 16 kHz keeps its first channel as it is.
bool at_target_rate(std::uint32_t rate) {
  return std::fabs(static_cast<float>(rate) - static_cast<float>(kTargetRate)) < 1.0f;
}

}  // namespace

void take_recording(SampleStore& recorded, WavWorkspace& work) {
  if (work.taken) return;
  recorded.move_into(work.samples);
  work.taken = true;
}

void release_workspace_beyond(WavWorkspace& work, std::size_t samples) {
  work.taken = false;
  for (std::vector<float>* v : {&work.samples, &work.converted, &work.chunk}) {
    if (v->capacity() > samples) std::vector<float>().swap(*v);
  }
}

void prepare_finish_recording(std::uint32_t rate) {
  if (!at_target_rate(rate)) prepare_resampler(rate, kTargetRate);
}

void normalize_peak(std::vector<float>& samples) {
  float peak = 0.0f;
  for (float x : samples) {
    float a = std::fabs(x);
    if (a > peak) peak = a;  // a NaN never compares greater
  }
  if (peak < kSilentPeak) {
    logging::warn(kTarget, "Audio is essentially silent (peak={:.8f})", peak);
    return;
  }
  float gain = kNormalizedPeak / peak;
  logging::info(kTarget, "Normalize: peak={:.4f}, gain={:.2f}x ({:+.1f}dB)", peak, gain,
                20.0 * std::log10(static_cast<double>(gain)));
  for (float& x : samples) x = clamp_unit(x * gain);
}

std::pair<std::size_t, std::size_t> trim_bounds(std::span<const float> s) {
  const std::size_t m = s.size();
  std::size_t start = m;
  for (std::size_t at = 0; at < m; at += kTrimWindow) {
    if (loud(s.subspan(at, std::min(kTrimWindow, m - at)))) {
      start = at;
      break;
    }
  }
  std::size_t end = m;
  for (std::size_t p = m; p > 0;) {
    std::size_t lo = p > kTrimWindow ? p - kTrimWindow : 0;
    if (loud(s.subspan(lo, p - lo))) break;
    end -= std::min(end, p - lo);
    if (p <= kTrimWindow) break;
    p -= kTrimWindow;
  }
  std::size_t begin = start >= kTrimMargin ? start - kTrimMargin : 0;
  std::size_t stop = std::min(m, end + kTrimMargin);
  if (begin >= stop) return {0, m};
  return {begin, stop};
}

std::int16_t float_to_i16(float x) {
  float v = x * 32767.0f;
  if (std::isnan(v)) return 0;
  if (v <= -32768.0f) return std::numeric_limits<std::int16_t>::min();
  if (v >= 32767.0f) return std::numeric_limits<std::int16_t>::max();
  return static_cast<std::int16_t>(v);  // truncates toward zero
}

util::Result<std::vector<std::uint8_t>, std::string> encode_wav(std::span<const float> samples) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint32_t>::max() - 36;
  std::uint64_t data_bytes = static_cast<std::uint64_t>(samples.size()) * 2;
  if (data_bytes > kLargest) return util::unexpected(std::string("audio too long for a WAV file"));
  std::vector<std::uint8_t> out;
  out.reserve(44 + data_bytes);
  put_tag(out, "RIFF");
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
  for (std::size_t at = 0; at < samples.size();) {
    const std::size_t n = std::min(samples.size() - at, sizeof block / 2);
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = static_cast<std::uint16_t>(float_to_i16(samples[at + i]));
      block[2 * i] = static_cast<std::uint8_t>(v & 0xff);
      block[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    out.insert(out.end(), block, block + 2 * n);
    at += n;
  }
  return out;
}

CaptureResult finish_recording(std::span<const float> samples, std::uint32_t rate, std::uint16_t channels) {
  WavWorkspace work;
  return finish_recording(samples, rate, channels, work);
}

CaptureResult finish_recording(std::span<const float> samples, std::uint32_t rate, std::uint16_t channels,
                               WavWorkspace& work) {
  if (channels == 0) channels = 1;
  const std::size_t n = samples.size();
  const std::size_t frames = n / channels;
  const float duration = static_cast<float>(frames) / static_cast<float>(rate);
  logging::info(kTarget, "Collected {} samples ({} frames, {:.2f}s at {}Hz/{}ch)", n, frames, duration, rate,
                channels);
  if (n == 0) return util::unexpected(AudioError::wav_encode("No audio data recorded"));
  if (duration < kMinRecordingSeconds) return util::unexpected(AudioError::too_short(kMinRecordingSeconds));

  // The first channel (a last frame in part counts).
  const std::size_t mono_len = (n + channels - 1) / channels;
  std::vector<float>& audio = work.converted;
  if (at_target_rate(rate)) {
    audio.clear();
    audio.reserve(mono_len);
    for (std::size_t i = 0; i < n; i += channels) audio.push_back(samples[i]);
  } else {
    auto converted = resample_first_channel(samples, channels, rate, kTargetRate, kResampleChunk, audio, work.chunk);
    if (!converted) return util::unexpected(AudioError::wav_encode("Failed to create resampler: " + converted.error()));
    logging::info(kTarget, "Resampled: {}→{} samples ({}Hz→{}Hz, sinc)", mono_len, audio.size(), rate, kTargetRate);
  }

  normalize_peak(audio);

  auto [begin, end] = trim_bounds(audio);
  std::span<const float> kept = std::span<const float>(audio).subspan(begin, end - begin);
  logging::info(kTarget, "Audio pipeline: {}→{} frames (mono), resample {}→{}Hz, trim {}→{} frames", frames,
                mono_len, rate, kTargetRate, audio.size(), kept.size());
  if (kept.size() < kMinKeptSamples) return util::unexpected(AudioError::too_short(kMinRecordingSeconds));

  auto wav = encode_wav(kept);
  if (!wav) return util::unexpected(AudioError::wav_encode(wav.error()));
  logging::info(kTarget, "WAV encoded: {} bytes ({:.2f}s)", wav->size(),
                static_cast<float>(kept.size()) / static_cast<float>(kTargetRate));
  return std::move(*wav);
}

}  // namespace quilnex::audio::capture
