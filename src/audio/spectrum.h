// The visualiser's spectrum: the newest 512 samples, Hann-windowed, through a 512-point
// FFT, reduced to 24 logarithmically spaced bands and scaled so the strongest band is 1.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

namespace quilnex::audio::spectrum {

inline constexpr std::size_t kFftSize = 512;
inline constexpr std::size_t kBands = 24;

using Bands = std::array<float, kBands>;

class SpectrumAnalyzer {
 public:
  SpectrumAnalyzer();
  ~SpectrumAnalyzer();
  SpectrumAnalyzer(const SpectrumAnalyzer&) = delete;
  SpectrumAnalyzer& operator=(const SpectrumAnalyzer&) = delete;

  // 24 band values in 0..1; 24 zeros for fewer than 512 samples.
  Bands compute(std::span<const float> samples);

  const std::array<float, kFftSize>& window() const { return window_; }
  // Band j covers the FFT bins edges[j] up to but not including edges[j + 1].
  const std::array<std::size_t, kBands + 1>& band_edges() const { return edges_; }

 private:
  struct Transform;  // built on first use
  std::unique_ptr<Transform> transform_;
  std::array<float, kFftSize> window_;
  std::array<std::size_t, kBands + 1> edges_;
};

}  // namespace quilnex::audio::spectrum
