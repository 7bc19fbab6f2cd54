// A finished recording to the file that one-shot recognition sends: first channel only,
// 16 kHz (sinc conversion), peak-normalised to about -1 dBFS, leading and trailing silence
// trimmed, 16-bit mono PCM WAV in memory. Too short a recording is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "audio/error.h"
#include "audio/sample_store.h"
#include "util/result.h"

namespace quilnex::audio::capture {

inline constexpr std::uint32_t kTargetRate = 16000;
inline constexpr std::size_t kResampleChunk = 1024;
// The peak after normalisation: -1.0 dBFS.
inline constexpr float kNormalizedPeak = 0.891f;
// Below this peak a recording counts as silent and gets no gain.
inline constexpr float kSilentPeak = 0.000001f;
// Silence trimming: windows of 10 ms, a window louder than this is speech, 50 ms margins.
inline constexpr std::size_t kTrimWindow = 160;
inline constexpr float kTrimLevel = 0.005f;
inline constexpr std::size_t kTrimMargin = 800;
// The shortest result: 0.5 s at 16 kHz.
inline constexpr std::size_t kMinKeptSamples = 8000;

// The WAV bytes, or why there are none.
using CaptureResult = util::Result<std::vector<std::uint8_t>, AudioError>;

// The buffers that finishing a recording works in, kept from one recording to the next
// by whoever finishes them (the audio thread): a 60 s recording's are megabytes, and
// memory the process has not touched yet costs a page fault for every 4 KiB of it.
struct WavWorkspace {
  std::vector<float> samples;    // the recording as it stopped, for the audio thread
  std::vector<float> converted;  // the first channel at 16 kHz
  std::vector<float> chunk;      // one chunk of the first channel on its way to the converter
  // `samples` holds the recording last stopped, and none was armed since.
  bool taken = false;
};

// Does now the one-time work of finishing recordings at `rate` Hz (the converter's filter
// bank), so that the first recording does not wait for it.
void prepare_finish_recording(std::uint32_t rate);

// Moves the stopped recording into `work.samples` (into the memory it has from earlier
// recordings); `recorded` is left empty, with its spare blocks for the next recording. Once
// taken, the same recording stays in `work.samples` until `work.taken` is reset (a new
// recording is armed), so that a second stop finishes it again.
void take_recording(SampleStore& recorded, WavWorkspace& work);
// A new recording is armed: the workspace's buffers that hold more than `samples` floats'
// worth of memory (what a long recording made them) are given back; `work.taken` is reset.
void release_workspace_beyond(WavWorkspace& work, std::size_t samples);

// The whole pipeline on interleaved samples at `rate` Hz with `channels` channels.
CaptureResult finish_recording(std::span<const float> samples, std::uint32_t rate, std::uint16_t channels);
CaptureResult finish_recording(std::span<const float> samples, std::uint32_t rate, std::uint16_t channels,
                               WavWorkspace& work);

// The samples of the first channel.
std::vector<float> first_channel(std::span<const float> samples, std::uint16_t channels);

// Scales so that the peak becomes 0.891 (samples clamped to -1..1, NaN to 0); leaves a
// silent signal unchanged. Logs what it did.
void normalize_peak(std::vector<float>& samples);

// The stretch of the signal to keep, [begin, end): from 800 samples before the first loud
// window to 800 samples after the last one; the whole signal when that is empty.
std::pair<std::size_t, std::size_t> trim_bounds(std::span<const float> samples);

// x × 32767, clamped to the 16-bit range and truncated toward zero; NaN becomes 0.
std::int16_t float_to_i16(float x);

// A 16 kHz mono 16-bit PCM WAV file (44-byte header). Error: the text of a file too large
// for WAV.
util::Result<std::vector<std::uint8_t>, std::string> encode_wav(std::span<const float> samples);

}  // namespace quilnex::audio::capture
