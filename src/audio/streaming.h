// Live streaming frames: while a streaming recording runs, a flush thread takes the new
// samples of the recording every 40 ms, keeps the channel that carries the voice (or the mix
// of the channels, see channels.h), converts it to 16 kHz with the finished recording's
// converter (its low-pass keeps what lies above 8 kHz out of the speech band) and sends each
// complete 640-sample frame as 1280 bytes of little-endian 16-bit samples. The converter,
// with its filter's history and its position, lives from the stream's start to its end, so
// the stream's samples are the recording's, with no drift and no jump between passes. At
// the stop the last samples, the converter's tail and the samples pending are sent, the last
// frame padded with silence, before the stream ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/capture.h"
#include "audio/channels.h"
#include "audio/resampler.h"

namespace quilnex::audio::capture {

inline constexpr std::size_t kFrameSamples = 640;
inline constexpr std::chrono::milliseconds kFlushInterval{40};

// How the flush thread waits between passes.
using FlushSleep = std::function<void(std::chrono::milliseconds)>;

// One stream's conversion to 16 kHz mono, from its first pass to its last.
class StreamConverter {
 public:
  StreamConverter(std::uint32_t rate, std::uint16_t channels);
  // Appends the 16 kHz samples that the next interleaved samples complete (whole frames;
  // the caller keeps a part frame for the next call).
  void convert(std::span<const float> interleaved, std::vector<float>& out);
  // The end of the stream: appends the samples still inside the converter's filter.
  void finish(std::vector<float>& out);
  const ChannelMix& mix() const { return mix_; }

 private:
  std::uint32_t rate_;
  std::uint16_t channels_;
  ChannelStats stats_;
  ChannelMix mix_;
  std::optional<SincResampler> resampler_;  // none at 16 kHz
  std::vector<float> mono_;
};

// 640 samples as 1280 bytes.
std::vector<std::uint8_t> frame_bytes(std::span<const float> samples);

// One pass, with the streaming lock already held: takes the samples recorded since the last
// pass, converts them and sends every complete frame.
void flush_pass(CaptureShared& shared, StreamingState& state, std::uint32_t rate, std::uint16_t channels);
// The stream's end, with the streaming lock held and capture stopped: a last pass, then the
// converter's tail and the pending samples, padded with silence to a whole frame, are sent.
void finish_stream(CaptureShared& shared, StreamingState& state, std::uint32_t rate, std::uint16_t channels);

// The flush thread of the streaming start with generation `generation`: a pass every 40 ms
// while capturing, one last pass when capture has stopped; it ends early, without a pass,
// once a newer start has taken over.
void run_flush_thread(std::shared_ptr<CaptureShared> shared, std::uint32_t rate, std::uint16_t channels,
                      std::uint64_t generation, FlushSleep sleep);

}  // namespace quilnex::audio::capture
