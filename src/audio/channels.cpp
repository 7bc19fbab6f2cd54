/*
 * Gathers running sums and pairwise products of interleaved channels, picks from their covariances
 * the channels worth mixing, and averages those into mono. Only totals are kept between add()
 * calls, so input may come in pieces of whole frames; choice() reads the totals without changing
 * them, and mix_frames() applies its result to samples.
 */
#include "audio/channels.h"

#include <cmath>

namespace quilnex::audio::capture {

// Zero channels count as one, so add() never divides by zero. channels_ is declared before the
// vectors, which are therefore sized from the corrected value.
ChannelStats::ChannelStats(std::uint16_t channels)
    : channels_(channels == 0 ? 1 : channels),
      sum_(channels_, 0.0),
      gram_(static_cast<std::size_t>(channels_) * channels_, 0.0) {}

void ChannelStats::add(std::span<const float> x) {
  const std::size_t c = channels_;
  const std::size_t frames = x.size() / c;
  if (c == 1) {
    frames_ += frames;
    return;
  }
  // Sums of each stretch in single precision (fast), gathered in double precision.
  constexpr std::size_t kStretch = 4096;
  // Float totals restart for each stretch, which limits the rounding error that a long run of
  // additions would build up.
  std::vector<float> sum(c), gram(c * c);
  for (std::size_t at = 0; at < frames; at += kStretch) {
    const std::size_t n = std::min(kStretch, frames - at);
    std::fill(sum.begin(), sum.end(), 0.0f);
    std::fill(gram.begin(), gram.end(), 0.0f);
    const float* f = x.data() + at * c;
    if (c == 2) {
      float s0 = 0, s1 = 0, g00 = 0, g01 = 0, g11 = 0;
      for (std::size_t i = 0; i < n; ++i) {
        float a = f[2 * i], b = f[2 * i + 1];
        // A single NaN or infinity would stay in the totals for good, so it counts as silence; its
        // frame is still counted.
        if (!std::isfinite(a)) a = 0;
        if (!std::isfinite(b)) b = 0;
        s0 += a;
        s1 += b;
        g00 += a * a;
        g01 += a * b;
        g11 += b * b;
      }
      sum[0] = s0, sum[1] = s1, gram[0] = g00, gram[1] = g01, gram[2] = g01, gram[3] = g11;
    } else {
      for (std::size_t i = 0; i < n; ++i, f += c) {
        for (std::size_t j = 0; j < c; ++j) {
          const float a = std::isfinite(f[j]) ? f[j] : 0.0f;
          sum[j] += a;
          // Only pairs with k >= j are summed; choice() swaps its indices to match.
          for (std::size_t k = j; k < c; ++k) {
            const float b = std::isfinite(f[k]) ? f[k] : 0.0f;
            gram[j * c + k] += a * b;
          }
        }
      }
    }
    for (std::size_t j = 0; j < c; ++j) {
      sum_[j] += sum[j];
      for (std::size_t k = j; k < c; ++k) gram_[j * c + k] += gram[j * c + k];
    }
  }
  frames_ += frames;
}

ChannelMix ChannelStats::choice() const {
  const std::size_t c = channels_;
  if (c == 1 || frames_ == 0) return {};
  const double n = static_cast<double>(frames_);
  // Covariances: a constant offset is no signal.
  auto cov = [&](std::size_t j, std::size_t k) {
    if (j > k) std::swap(j, k);
    // This is the covariance times n; the factor cancels in the comparisons below. Samples 1 and 3
    // give 10 - 4 * 4 / 2 = 2, while a constant 3, 3 gives 18 - 6 * 6 / 2 = 0.
    return gram_[j * c + k] - sum_[j] * sum_[k] / n;
  };
  std::size_t loudest = 0;
  for (std::size_t j = 1; j < c; ++j) {
    if (cov(j, j) > cov(loudest, loudest)) loudest = j;
  }
  const double top = cov(loudest, loudest);
  // Written as a negation so that a NaN also ends in the default mix.
  if (!(top > 0.0)) return {};
  ChannelMix mix;
  mix.channels.clear();
  for (std::size_t j = 0; j < c; ++j) {
    if (j == loudest) {
      mix.channels.push_back(static_cast<std::uint16_t>(j));
      continue;
    }
    const double e = cov(j, j);
    if (!(e >= kQuietChannelRatio * top)) continue;
    // The correlation test with its divisor multiplied out: for top 50 and e 8 the root is 20, so
    // a covariance below -4 drops the channel.
    if (cov(j, loudest) < kOpposedCorrelation * std::sqrt(e * top)) continue;
    mix.channels.push_back(static_cast<std::uint16_t>(j));
  }
  return mix;
}

// Writes `frames` samples starting at out[0]. Every index in `mix` must be below `channels`, since
// none is checked here.
void mix_frames(const float* x, std::size_t frames, std::uint16_t channels, const ChannelMix& mix, float* out) {
  const std::size_t c = channels == 0 ? 1 : channels;
  if (mix.channels.size() <= 1) {
    const std::size_t k = mix.channels.empty() ? 0 : mix.channels.front();
    for (std::size_t i = 0; i < frames; ++i) out[i] = x[i * c + k];
    return;
  }
  const float weight = 1.0f / static_cast<float>(mix.channels.size());
  if (mix.channels.size() == 2) {
    const std::size_t a = mix.channels[0], b = mix.channels[1];
    for (std::size_t i = 0; i < frames; ++i) out[i] = (x[i * c + a] + x[i * c + b]) * weight;
    return;
  }
  for (std::size_t i = 0; i < frames; ++i) {
    float s = 0.0f;
    for (std::uint16_t k : mix.channels) s += x[i * c + k];
    out[i] = s * weight;
  }
}

}  // namespace quilnex::audio::capture
