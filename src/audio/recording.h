// A finished recording to the file that one-shot recognition sends: the channel that carries
// the voice (channels.h), 16 kHz (sinc conversion), peak-normalised to about -1 dBFS with
// a bounded gain, leading and trailing silence trimmed, 16-bit mono PCM WAV in memory. Too
// short a recording is refused. The recording is finished from its own blocks: the 16 kHz
// signal is written over the samples already read, and the blocks past it are given back
// as soon as they are read, so that stopping a long recording neither copies it nor
// touches memory beyond the file it makes.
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
// At or below this peak (four 16-bit steps) a recording counts as silent and gets no gain:
// dither and the noise of an idle 16-bit microphone are never raised to speech level.
inline constexpr float kSilentPeak = 4.5f / 32768.0f;
// The most the normalisation raises a recording: +40 dB.
inline constexpr float kMaxGain = 100.0f;
// Silence trimming: windows of 10 ms, a window louder than this is speech, 50 ms margins.
inline constexpr std::size_t kTrimWindow = 160;
inline constexpr float kTrimLevel = 0.005f;
inline constexpr std::size_t kTrimMargin = 800;
// The shortest result: 0.5 s at 16 kHz.
inline constexpr std::size_t kMinKeptSamples = 8000;

// The WAV bytes, or why there are none.
using CaptureResult = util::Result<std::vector<std::uint8_t>, AudioError>;

// How many of a stopped recording's newest samples stay for GetSamples.
inline constexpr std::size_t kStoppedTail = 2048;

// What finishing a recording works in, kept from one recording to the next by whoever
// finishes them (the audio thread): memory the process has not touched yet costs a page
// fault for every 4 KiB of it.
struct WavWorkspace {
  // The recording as it stopped; once finished, its first samples are its 16 kHz signal
  // (unless that is in `converted`).
  SampleStore recording;
  std::vector<float> converted;  // the 16 kHz signal of a recording below 16 kHz
  std::vector<float> chunk;      // one chunk of the mono signal on its way to the converter
  std::vector<float> out;        // what the converter made of one chunk
  // The newest interleaved samples of the recording as it stopped (at most kStoppedTail),
  // for whoever asks for them before the next start.
  std::vector<float> tail;
  // `recording` holds the recording last stopped, and none was armed since.
  bool taken = false;
  // The 16 kHz signal is made (a second stop encodes it again), and what was logged then.
  bool finished = false;
  bool in_place = false;
  std::size_t length = 0;  // of the 16 kHz signal
  std::size_t samples = 0, mono = 0;
  std::uint32_t rate = 0;
  std::uint16_t channels = 1;
};

// Does now the one-time work of finishing recordings at `rate` Hz (the converter's filter
// bank), so that the first recording does not wait for it.
void prepare_finish_recording(std::uint32_t rate);

// Takes the stopped recording into `work` without copying it; `recorded` is left empty,
// with the spare blocks of the recording finished before. Once taken, the same recording
// stays in `work` until `work.taken` is reset (a new recording is armed), so that a second
// stop finishes it again.
void take_recording(SampleStore& recorded, WavWorkspace& work);
// A new recording is armed: the workspace's memory beyond `samples` floats' worth (what a
// long recording made it) is given back; `work.taken` is reset.
void release_workspace_beyond(WavWorkspace& work, std::size_t samples);

// Finishes the recording taken into `work`, interleaved at `rate` Hz with `channels`.
CaptureResult finish_taken_recording(WavWorkspace& work, std::uint32_t rate, std::uint16_t channels);

// The whole pipeline on a copy of interleaved samples at `rate` Hz with `channels` channels.
CaptureResult finish_recording(std::span<const float> samples, std::uint32_t rate, std::uint16_t channels);

// The samples of the first channel.
std::vector<float> first_channel(std::span<const float> samples, std::uint16_t channels);

// Scales so that the peak becomes 0.891, by at most kMaxGain (samples clamped to -1..1,
// NaN to 0); leaves a silent signal unchanged. Logs what it did.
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
