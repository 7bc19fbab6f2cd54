// Live streaming frames: while a streaming recording runs, a flush thread takes the new
// samples of the recording every 40 ms, keeps the first channel, converts it to 16 kHz by
// linear interpolation and sends each complete 640-sample frame as 1280 bytes of
// little-endian 16-bit samples.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "audio/capture.h"

namespace quilnex::audio::capture {

inline constexpr std::size_t kFrameSamples = 640;
inline constexpr std::chrono::milliseconds kFlushInterval{40};

// How the flush thread waits between passes.
using FlushSleep = std::function<void(std::chrono::milliseconds)>;

// Converts one block to 16 kHz on its own: trunc(N × r) samples, r = 16000 / rate, each
// interpolated between its two neighbouring inputs (the last input used as it is).
std::vector<float> linear_to_16k(std::span<const float> mono, std::uint32_t rate);

// 640 samples as 1280 bytes.
std::vector<std::uint8_t> frame_bytes(std::span<const float> samples);

// One pass, with the streaming lock already held: takes the samples recorded since the last
// pass, converts them and sends every complete frame.
void flush_pass(CaptureShared& shared, StreamingState& state, std::uint32_t rate, std::uint16_t channels);

// The flush thread of the streaming start with generation `generation`: a pass every 40 ms
// while capturing, one last pass when capture has stopped; it ends early, without a pass,
// once a newer start has taken over.
void run_flush_thread(std::shared_ptr<CaptureShared> shared, std::uint32_t rate, std::uint16_t channels,
                      std::uint64_t generation, FlushSleep sleep);

}  // namespace quilnex::audio::capture
