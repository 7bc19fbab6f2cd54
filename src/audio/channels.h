// Which channels of a multi-channel input carry the voice. A stereo input often has the
// microphone on one channel only (a mono microphone on a stereo jack, a headset that puts
// it on the second channel) and dither or hiss on the other; some arrays give two
// microphones whose signals are opposed in phase. From the channels' energies and their
// correlation: the loudest channel, with every other channel that is at most 10 dB below it
// and not opposed to it, mixed at equal weights. A constant offset counts for nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quilnex::audio::capture {

// The channels taken and how they are mixed: the mean of `channels`.
struct ChannelMix {
  std::vector<std::uint16_t> channels{0};
  friend bool operator==(const ChannelMix&, const ChannelMix&) = default;
};

// A channel this far below the loudest one (in energy) carries no voice of its own.
inline constexpr double kQuietChannelRatio = 0.1;  // -10 dB
// Channels whose correlation is below this are opposed: mixed, they would cancel.
inline constexpr double kOpposedCorrelation = -0.2;

class ChannelStats {
 public:
  explicit ChannelStats(std::uint16_t channels = 1);
  std::uint16_t channels() const { return channels_; }
  // Takes the whole frames of `interleaved` into account (a part frame at the end is not).
  void add(std::span<const float> interleaved);
  // The mix for what was added so far; the first channel while nothing tells them apart.
  ChannelMix choice() const;

 private:
  std::uint16_t channels_;
  std::uint64_t frames_ = 0;
  std::vector<double> sum_;   // per channel
  std::vector<double> gram_;  // channels × channels products
};

// Mono from `frames` interleaved frames of `channels`, by `mix`, appended to `out`.
void mix_frames(const float* interleaved, std::size_t frames, std::uint16_t channels, const ChannelMix& mix,
                float* out);

}  // namespace quilnex::audio::capture
