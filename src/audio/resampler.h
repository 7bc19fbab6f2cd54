// Our sample-rate converter for finished recordings: a 256-tap windowed sinc (the
// four-term Blackman-Harris window squared), tabulated at 256 points per input sample with
// linear interpolation between table points, cutoff 0.95 of the lower Nyquist frequency.
// Its start-up delay (128 input samples) is kept: output sample 0 is the filter's first
// output over an input that is zero before its first sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quilnex::audio::capture {

class SincResampler {
 public:
  static constexpr std::size_t kTaps = 256;
  static constexpr std::size_t kOversampling = 256;
  static constexpr double kCutoff = 0.95;

  // A converter from `in_rate` to `out_rate` (Hz); fails for a rate of 0.
  static util::Result<SincResampler, std::string> create(std::uint32_t in_rate, std::uint32_t out_rate);

  // Takes the next input samples (any number) and appends every output sample they
  // complete: after n input samples in all, ceil(n × out_rate / in_rate) outputs have been
  // given, however the input was split.
  void process(std::span<const float> input, std::vector<float>& out);

  struct Bank;

 private:
  explicit SincResampler(std::shared_ptr<const Bank> bank);

  std::shared_ptr<const Bank> bank_;
  // Input from absolute index base_ on: the filter's history, then input not yet used.
  std::vector<float> buf_;
  std::int64_t base_ = 0;
  // Index of the next output sample.
  std::uint64_t next_out_ = 0;
};

// Builds the filter bank of the converter from `in_rate` to `out_rate` (Hz) now and keeps it
// for the converters made afterwards, so that the first conversion does not spend the
// milliseconds it takes. Nothing for a rate of 0.
void prepare_resampler(std::uint32_t in_rate, std::uint32_t out_rate);

// The converter's inner products come in kernels of three vector widths, each keeping its
// sums in registers of its own width; all give the same bits. The widest one this
// processor runs is used.
enum class ResamplerKernel : std::uint8_t { Sse, Avx2, Avx512 };
// The kernels this processor can run, narrowest first.
std::vector<ResamplerKernel> runnable_resampler_kernels();
// The kernel in use.
ResamplerKernel resampler_kernel();
// Uses `kernel` from now on (nullopt: the widest this processor runs); false, and nothing
// changes, when the processor cannot run it. For tests and benchmarks.
bool use_resampler_kernel(std::optional<ResamplerKernel> kernel);
// "AVX2 (8 lanes)" and the like.
std::string_view resampler_kernel_name(ResamplerKernel kernel);

// Converts a whole signal the way finished recordings are: in consecutive chunks of
// `chunk` samples, the last one padded with zeros, output cut to floor(n × out / in).
util::Result<std::vector<float>, std::string> resample_in_chunks(std::span<const float> input,
                                                                 std::uint32_t in_rate, std::uint32_t out_rate,
                                                                 std::size_t chunk = 1024);

// The same for the first channel of `channels` interleaved ones (a last frame in part
// counts), into `out` (emptied first, its memory kept), with `scratch` for one chunk: no
// buffer for the whole channel is made.
util::Result<void, std::string> resample_first_channel(std::span<const float> input, std::uint16_t channels,
                                                       std::uint32_t in_rate, std::uint32_t out_rate,
                                                       std::size_t chunk, std::vector<float>& out,
                                                       std::vector<float>& scratch);

}  // namespace quilnex::audio::capture
