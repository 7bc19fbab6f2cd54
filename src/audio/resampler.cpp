#include "audio/resampler.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <numbers>
#include <numeric>

namespace quilnex::audio::capture {

// Output sample i sits at input position c = i × in / out = i × M / L (M, L the reduced
// rates). Its value is Σ x[n] h(c − 128 − n) over the 256 inputs n = floor(c) − 255 …
// floor(c): the filter is causal, hence the delay of 128 input samples. With f = c − floor(c)
// the taps are h(f + 127 − k), k = 0 … 255, read from the table at (f + 255 − k) × 256.
struct SincResampler::Bank {
  std::uint64_t up = 1;    // L
  std::uint64_t down = 1;  // M
  // With few distinct positions (L ≤ kMaxPhases) one filter per phase p = (i × M) mod L;
  // otherwise the 257 table columns, interpolated for each output.
  bool per_phase = true;
  std::vector<float> filters;  // kTaps floats per phase or per column
};

namespace {

constexpr std::size_t kTaps = SincResampler::kTaps;
constexpr std::size_t kOver = SincResampler::kOversampling;
constexpr std::uint64_t kMaxPhases = 1024;

typedef float v8f __attribute__((vector_size(32)));

// Σ x[k] h[k] over 256 samples, with four partial sums in vector lanes.
__attribute__((target_clones("avx2", "default"))) float dot256(const float* x, const float* h) {
  v8f a0 = {}, a1 = {}, a2 = {}, a3 = {};
  for (std::size_t k = 0; k < kTaps; k += 32) {
    v8f x0, x1, x2, x3, h0, h1, h2, h3;
    std::memcpy(&x0, x + k, sizeof x0);
    std::memcpy(&x1, x + k + 8, sizeof x1);
    std::memcpy(&x2, x + k + 16, sizeof x2);
    std::memcpy(&x3, x + k + 24, sizeof x3);
    std::memcpy(&h0, h + k, sizeof h0);
    std::memcpy(&h1, h + k + 8, sizeof h1);
    std::memcpy(&h2, h + k + 16, sizeof h2);
    std::memcpy(&h3, h + k + 24, sizeof h3);
    a0 += x0 * h0;
    a1 += x1 * h1;
    a2 += x2 * h2;
    a3 += x3 * h3;
  }
  v8f s = (a0 + a1) + (a2 + a3);
  float lanes[8];
  std::memcpy(lanes, &s, sizeof lanes);
  return ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
}

// The windowed sinc at u = m / 256 − 128 input samples, m = 0 … 65536, scaled to unit gain.
std::vector<double> sinc_table(double cutoff) {
  const std::size_t n = kTaps * kOver;
  std::vector<double> t(n + 1);
  const double pi = std::numbers::pi;
  for (std::size_t m = 0; m <= n; ++m) {
    double x = static_cast<double>(m) / static_cast<double>(n);  // 0 … 1 across the window
    double bh = 0.35875 - 0.48829 * std::cos(2 * pi * x) + 0.14128 * std::cos(4 * pi * x) -
                0.01168 * std::cos(6 * pi * x);
    double u = static_cast<double>(m) / kOver - static_cast<double>(kTaps / 2);
    double arg = cutoff * u;
    double sinc = arg == 0.0 ? 1.0 : std::sin(pi * arg) / (pi * arg);
    t[m] = cutoff * sinc * bh * bh;
  }
  // Unit gain at DC: every table column sums to about the same; scale their mean to 1.
  double total = std::accumulate(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
  double scale = static_cast<double>(kOver) / total;
  for (double& v : t) v *= scale;
  return t;
}

std::shared_ptr<const SincResampler::Bank> build_bank(std::uint32_t in_rate, std::uint32_t out_rate) {
  std::uint64_t g = std::gcd<std::uint64_t, std::uint64_t>(in_rate, out_rate);
  auto bank = std::make_shared<SincResampler::Bank>();
  bank->up = out_rate / g;
  bank->down = in_rate / g;
  double ratio = static_cast<double>(out_rate) / static_cast<double>(in_rate);
  std::vector<double> table = sinc_table(SincResampler::kCutoff * std::min(1.0, ratio));
  auto column = [&](std::size_t j, std::size_t k) { return table[j + (kTaps - 1 - k) * kOver]; };
  if (bank->up <= kMaxPhases) {
    bank->per_phase = true;
    bank->filters.resize(bank->up * kTaps);
    for (std::uint64_t p = 0; p < bank->up; ++p) {
      std::uint64_t sub = p * kOver;  // position × 256 × L
      std::size_t j = static_cast<std::size_t>(sub / bank->up);
      double a = static_cast<double>(sub % bank->up) / static_cast<double>(bank->up);
      for (std::size_t k = 0; k < kTaps; ++k) {
        double v = (1.0 - a) * column(j, k) + (a == 0.0 ? 0.0 : a * column(j + 1, k));
        bank->filters[p * kTaps + k] = static_cast<float>(v);
      }
    }
  } else {
    bank->per_phase = false;
    bank->filters.resize((kOver + 1) * kTaps);
    for (std::size_t j = 0; j <= kOver; ++j) {
      for (std::size_t k = 0; k < kTaps; ++k) bank->filters[j * kTaps + k] = static_cast<float>(column(j, k));
    }
  }
  return bank;
}

// Building a bank costs a few milliseconds; recordings come from the same device again
// and again, so the last one is kept.
std::shared_ptr<const SincResampler::Bank> bank_for(std::uint32_t in_rate, std::uint32_t out_rate) {
  static std::mutex mu;
  static std::uint32_t last_in = 0, last_out = 0;
  static std::shared_ptr<const SincResampler::Bank> last;
  std::lock_guard lock(mu);
  if (!last || last_in != in_rate || last_out != out_rate) {
    last = build_bank(in_rate, out_rate);
    last_in = in_rate;
    last_out = out_rate;
  }
  return last;
}

}  // namespace

SincResampler::SincResampler(std::shared_ptr<const Bank> bank)
    : bank_(std::move(bank)), buf_(kTaps - 1, 0.0f), base_(-static_cast<std::int64_t>(kTaps - 1)) {}

util::Result<SincResampler, std::string> SincResampler::create(std::uint32_t in_rate, std::uint32_t out_rate) {
  if (in_rate == 0 || out_rate == 0) {
    return util::unexpected(std::string("sample rates must be above 0 Hz (got ") + std::to_string(in_rate) +
                            " Hz to " + std::to_string(out_rate) + " Hz)");
  }
  return SincResampler(bank_for(in_rate, out_rate));
}

void SincResampler::process(std::span<const float> input, std::vector<float>& out) {
  buf_.insert(buf_.end(), input.begin(), input.end());
  const Bank& b = *bank_;
  const std::int64_t last = base_ + static_cast<std::int64_t>(buf_.size()) - 1;  // newest input index
  const float* filters = b.filters.data();
  for (;;) {
    std::uint64_t pos = next_out_ * b.down;
    auto end = static_cast<std::int64_t>(pos / b.up);  // floor(c)
    if (end > last) break;
    const float* x = buf_.data() + (end - static_cast<std::int64_t>(kTaps - 1) - base_);
    std::uint64_t phase = pos % b.up;
    float y;
    if (b.per_phase) {
      y = dot256(x, filters + phase * kTaps);
    } else {
      std::uint64_t sub = phase * kOver;
      std::size_t j = static_cast<std::size_t>(sub / b.up);
      float a = static_cast<float>(static_cast<double>(sub % b.up) / static_cast<double>(b.up));
      y = (1.0f - a) * dot256(x, filters + j * kTaps) + a * dot256(x, filters + (j + 1) * kTaps);
    }
    out.push_back(y);
    ++next_out_;
  }
  // Keep only what the next output needs: its 256 inputs onwards.
  auto next_end = static_cast<std::int64_t>(next_out_ * b.down / b.up);
  std::int64_t keep_from = next_end - static_cast<std::int64_t>(kTaps - 1);
  if (keep_from > base_) {
    std::int64_t drop = std::min<std::int64_t>(keep_from - base_, static_cast<std::int64_t>(buf_.size()));
    buf_.erase(buf_.begin(), buf_.begin() + drop);
    base_ += drop;
  }
}

util::Result<std::vector<float>, std::string> resample_in_chunks(std::span<const float> input,
                                                                 std::uint32_t in_rate, std::uint32_t out_rate,
                                                                 std::size_t chunk) {
  auto conv = SincResampler::create(in_rate, out_rate);
  if (!conv) return util::unexpected(conv.error());
  if (chunk == 0) return util::unexpected(std::string("chunk size must be above 0"));
  std::vector<float> out;
  double ratio = static_cast<double>(out_rate) / static_cast<double>(in_rate);
  out.reserve(static_cast<std::size_t>(ratio * static_cast<double>(input.size() + chunk)) + 2);
  std::vector<float> padded;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    std::size_t n = std::min(chunk, input.size() - at);
    if (n == chunk) {
      conv->process(input.subspan(at, n), out);
    } else {
      padded.assign(chunk, 0.0f);
      std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), n, padded.begin());
      conv->process(padded, out);
    }
  }
  auto keep = static_cast<std::size_t>(ratio * static_cast<double>(input.size()));
  if (out.size() > keep) out.resize(keep);
  return out;
}

}  // namespace quilnex::audio::capture
