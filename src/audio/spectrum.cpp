/*
 * Turns the newest kFftSize samples into band levels: windowed, transformed by FFTW, reduced to
 * magnitudes and averaged over each band's bins. The constructor fills the window and band edges;
 * compute() builds the transform on its first long enough input and reuses its buffers, so calls
 * on one analyzer must not overlap.
 */
#include "audio/spectrum.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>

namespace quilnex::audio::spectrum {
namespace {

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex& planner_mutex() {
  // Never deleted, so analyzers destroyed during program exit can still lock it.
  static std::mutex* mu = new std::mutex;
  return *mu;
}

}  // namespace

struct SpectrumAnalyzer::Transform {
  float* in = nullptr;
  fftwf_complex* out = nullptr;
  fftwf_plan plan = nullptr;

  Transform() {
    in = fftwf_alloc_real(kFftSize);
    out = fftwf_alloc_complex(kFftSize / 2 + 1);
    if (!in || !out) {
      release();
      throw std::bad_alloc();
    }
    std::lock_guard lock(planner_mutex());
    plan = fftwf_plan_dft_r2c_1d(static_cast<int>(kFftSize), in, out, FFTW_ESTIMATE);
    if (!plan) {
      // The planner lock is still held; release() takes it only for a non-null plan, so this does
      // not deadlock.
      release();
      throw std::bad_alloc();
    }
  }
  ~Transform() { release(); }
  void release() {
    if (plan) {
      std::lock_guard lock(planner_mutex());
      fftwf_destroy_plan(plan);
      plan = nullptr;
    }
    if (in) fftwf_free(in);
    if (out) fftwf_free(out);
    in = nullptr;
    out = nullptr;
  }
};

SpectrumAnalyzer::SpectrumAnalyzer() {
  for (std::size_t i = 0; i < kFftSize; ++i) {
    window_[i] = 0.5f * (1.0f - std::cos(static_cast<float>(i) * 6.2831855f / 511.0f));
  }
  for (std::size_t j = 0; j <= kBands; ++j) {
    // j = 0 gives 2, j = 12 gives 22.6, cut to 22, and j = 24 gives 256.
    float e = 2.0f * std::pow(2.0f, static_cast<float>(j) / 24.0f * 7.0f);
    edges_[j] = std::min<std::size_t>(256, static_cast<std::size_t>(e));
  }
}

SpectrumAnalyzer::~SpectrumAnalyzer() = default;

Bands SpectrumAnalyzer::compute(std::span<const float> samples) {
  Bands bands{};
  if (samples.size() < kFftSize) return bands;
  if (!transform_) transform_ = std::make_unique<Transform>();
  std::span<const float> newest = samples.subspan(samples.size() - kFftSize);
  for (std::size_t i = 0; i < kFftSize; ++i) transform_->in[i] = newest[i] * window_[i];
  // A real input gives the same bins 0 … 256 as the complex transform of (x × w, 0).
  fftwf_execute(transform_->plan);

  std::array<float, kFftSize / 2> mag;
  for (std::size_t k = 0; k < kFftSize / 2; ++k) {
    mag[k] = std::hypot(transform_->out[k][0], transform_->out[k][1]) / 22.627417f;
  }
  for (std::size_t j = 0; j < kBands; ++j) {
    std::size_t lo = edges_[j];
    std::size_t hi = std::min<std::size_t>(edges_[j + 1], 256);
    // Low edges can coincide once cut to integers: edges 0 and 1 are both 2, so band 0 has no bins
    // and stays 0.
    if (lo >= hi) continue;
    float sum = 0.0f;
    for (std::size_t k = lo; k < hi; ++k) sum += mag[k];
    bands[j] = sum / static_cast<float>(hi - lo);
  }
  float top = 0.0f;
  for (float b : bands) top = std::max(top, b);
  // Near silence stays unscaled, which also avoids dividing by zero.
  if (top > 0.001f) {
    for (float& b : bands) b = std::min(b / top, 1.0f);
  }
  return bands;
}

}  // namespace quilnex::audio::spectrum
