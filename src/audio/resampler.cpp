#include "audio/resampler.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <atomic>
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

// Σ x[k] h[k] over 256 samples. The order of the additions is fixed, and with it every bit
// of the result. Let A_j (j = 0 … 31) be the sum, in order of k, of the products at
// k ≡ j (mod 32); with l_j = (A_j + A_{8+j}) + (A_{16+j} + A_{24+j}) (j = 0 … 7) the
// result is ((l0+l4)+(l1+l5))+((l2+l6)+(l3+l7)). Each kernel below computes exactly these
// operations in registers of its own width (16, 8 or 4 lanes, so that its accumulators
// stay in registers), and every kernel gives the same bits.
typedef float v16f __attribute__((vector_size(64)));
typedef float v8f __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));

// One load for each width, built for the instruction set of the kernels that use it (a
// function that hands back a wider vector than its own instruction set holds has no agreed
// way to return it); each is inlined into those kernels.
__attribute__((target("avx512f"), always_inline)) inline v16f load16(const float* p) {
  v16f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
__attribute__((target("avx2"), always_inline)) inline v8f load8(const float* p) {
  v8f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline v4f load4(const float* p) {
  v4f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The final fold of the eight l_j.
[[gnu::always_inline]] inline float fold8(const float* l) {
  return ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
}

// 16 lanes: A_0..15 in one register, A_16..31 in the other; up to four outputs at once.
[[gnu::always_inline]] inline float fold16(const v16f& a, const v16f& b) {
  float la[16], lb[16], l[8];
  std::memcpy(la, &a, sizeof la);
  std::memcpy(lb, &b, sizeof lb);
  for (int j = 0; j < 8; ++j) l[j] = (la[j] + la[8 + j]) + (lb[j] + lb[8 + j]);
  return fold8(l);
}

__attribute__((target("avx512f"))) void dot_avx512_1(const float* const* x, const float* const* h, float* y) {
  v16f a = {}, b = {};
  const float* x0 = x[0];
  const float* h0 = h[0];
  for (std::size_t k = 0; k < kTaps; k += 32) {
    a += load16(x0 + k) * load16(h0 + k);
    b += load16(x0 + k + 16) * load16(h0 + k + 16);
  }
  y[0] = fold16(a, b);
}

__attribute__((target("avx512f"))) void dot_avx512_4(const float* const* x, const float* const* h, float* y) {
  v16f a0 = {}, b0 = {}, a1 = {}, b1 = {}, a2 = {}, b2 = {}, a3 = {}, b3 = {};
  const float *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
  const float *h0 = h[0], *h1 = h[1], *h2 = h[2], *h3 = h[3];
  for (std::size_t k = 0; k < kTaps; k += 32) {
    a0 += load16(x0 + k) * load16(h0 + k);
    b0 += load16(x0 + k + 16) * load16(h0 + k + 16);
    a1 += load16(x1 + k) * load16(h1 + k);
    b1 += load16(x1 + k + 16) * load16(h1 + k + 16);
    a2 += load16(x2 + k) * load16(h2 + k);
    b2 += load16(x2 + k + 16) * load16(h2 + k + 16);
    a3 += load16(x3 + k) * load16(h3 + k);
    b3 += load16(x3 + k + 16) * load16(h3 + k + 16);
  }
  y[0] = fold16(a0, b0);
  y[1] = fold16(a1, b1);
  y[2] = fold16(a2, b2);
  y[3] = fold16(a3, b3);
}

// 8 lanes: A_0..7, A_8..15, A_16..23, A_24..31 in four registers; two outputs at a time keep
// eight chains of additions within the sixteen registers.
[[gnu::always_inline]] inline float fold8x4(const v8f& p, const v8f& q, const v8f& r, const v8f& t) {
  const v8f lv = (p + q) + (r + t);
  float l[8];
  std::memcpy(l, &lv, sizeof l);
  return fold8(l);
}

__attribute__((target("avx2"))) inline void dot_avx2_pair(const float* x0, const float* x1, const float* h0,
                                                          const float* h1, float* y) {
  v8f p0 = {}, q0 = {}, r0 = {}, t0 = {}, p1 = {}, q1 = {}, r1 = {}, t1 = {};
#pragma GCC unroll 8
  for (std::size_t k = 0; k < kTaps; k += 32) {
    p0 += load8(x0 + k) * load8(h0 + k);
    q0 += load8(x0 + k + 8) * load8(h0 + k + 8);
    r0 += load8(x0 + k + 16) * load8(h0 + k + 16);
    t0 += load8(x0 + k + 24) * load8(h0 + k + 24);
    p1 += load8(x1 + k) * load8(h1 + k);
    q1 += load8(x1 + k + 8) * load8(h1 + k + 8);
    r1 += load8(x1 + k + 16) * load8(h1 + k + 16);
    t1 += load8(x1 + k + 24) * load8(h1 + k + 24);
  }
  y[0] = fold8x4(p0, q0, r0, t0);
  y[1] = fold8x4(p1, q1, r1, t1);
}

// A single output (the last few of a chunk, rates that interpolate the table) takes the pair's
// path for itself twice.
__attribute__((target("avx2"))) void dot_avx2_1(const float* const* x, const float* const* h, float* y) {
  float both[2];
  dot_avx2_pair(x[0], x[0], h[0], h[0], both);
  y[0] = both[0];
}

__attribute__((target("avx2"))) void dot_avx2_4(const float* const* x, const float* const* h, float* y) {
  dot_avx2_pair(x[0], x[1], h[0], h[1], y);
  dot_avx2_pair(x[2], x[3], h[2], h[3], y + 2);
}

// 4 lanes: A_0..31 in eight registers; one output at a time.
[[gnu::always_inline]] inline float dot_sse_one(const float* x0, const float* h0) {
  v4f c0 = {}, c1 = {}, c2 = {}, c3 = {}, c4 = {}, c5 = {}, c6 = {}, c7 = {};
#pragma GCC unroll 8
  for (std::size_t k = 0; k < kTaps; k += 32) {
    c0 += load4(x0 + k) * load4(h0 + k);
    c1 += load4(x0 + k + 4) * load4(h0 + k + 4);
    c2 += load4(x0 + k + 8) * load4(h0 + k + 8);
    c3 += load4(x0 + k + 12) * load4(h0 + k + 12);
    c4 += load4(x0 + k + 16) * load4(h0 + k + 16);
    c5 += load4(x0 + k + 20) * load4(h0 + k + 20);
    c6 += load4(x0 + k + 24) * load4(h0 + k + 24);
    c7 += load4(x0 + k + 28) * load4(h0 + k + 28);
  }
  // l_0..3 from A_0..3, A_8..11, A_16..19, A_24..27; l_4..7 from the next four of each.
  const v4f lo = (c0 + c2) + (c4 + c6);
  const v4f hi = (c1 + c3) + (c5 + c7);
  float l[8];
  std::memcpy(l, &lo, sizeof lo);
  std::memcpy(l + 4, &hi, sizeof hi);
  return fold8(l);
}

void dot_sse_1(const float* const* x, const float* const* h, float* y) { y[0] = dot_sse_one(x[0], h[0]); }

void dot_sse_4(const float* const* x, const float* const* h, float* y) {
  for (int o = 0; o < 4; ++o) y[o] = dot_sse_one(x[o], h[o]);
}

struct Kernels {
  ResamplerKernel kind;
  void (*one)(const float* const*, const float* const*, float*);
  void (*four)(const float* const*, const float* const*, float*);
};

constexpr Kernels kKernels[] = {
    {ResamplerKernel::Sse, &dot_sse_1, &dot_sse_4},
    {ResamplerKernel::Avx2, &dot_avx2_1, &dot_avx2_4},
    {ResamplerKernel::Avx512, &dot_avx512_1, &dot_avx512_4},
};

bool can_run(ResamplerKernel k) {
  switch (k) {
    case ResamplerKernel::Sse: return true;
    case ResamplerKernel::Avx2: return __builtin_cpu_supports("avx2");
    case ResamplerKernel::Avx512: return __builtin_cpu_supports("avx512f");
  }
  return false;
}

ResamplerKernel widest_kernel() {
  if (can_run(ResamplerKernel::Avx512)) return ResamplerKernel::Avx512;
  if (can_run(ResamplerKernel::Avx2)) return ResamplerKernel::Avx2;
  return ResamplerKernel::Sse;
}

std::atomic<const Kernels*> g_kernels{nullptr};

const Kernels& kernels() {
  const Kernels* k = g_kernels.load(std::memory_order_acquire);
  if (!k) {
    k = &kKernels[static_cast<int>(widest_kernel())];
    g_kernels.store(k, std::memory_order_release);
  }
  return *k;
}

float dot256(const float* x, const float* h) {
  float y;
  kernels().one(&x, &h, &y);
  return y;
}

void dot256x4(const float* const* x, const float* const* h, float* y) { kernels().four(x, h, y); }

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

std::vector<ResamplerKernel> runnable_resampler_kernels() {
  std::vector<ResamplerKernel> out;
  for (const Kernels& k : kKernels) {
    if (can_run(k.kind)) out.push_back(k.kind);
  }
  return out;
}

ResamplerKernel resampler_kernel() { return kernels().kind; }

bool use_resampler_kernel(std::optional<ResamplerKernel> kernel) {
  const ResamplerKernel k = kernel.value_or(widest_kernel());
  if (!can_run(k)) return false;
  g_kernels.store(&kKernels[static_cast<int>(k)], std::memory_order_release);
  return true;
}

std::string_view resampler_kernel_name(ResamplerKernel kernel) {
  switch (kernel) {
    case ResamplerKernel::Sse: return "SSE (4 lanes)";
    case ResamplerKernel::Avx2: return "AVX2 (8 lanes)";
    case ResamplerKernel::Avx512: return "AVX-512 (16 lanes)";
  }
  return "?";
}

void prepare_resampler(std::uint32_t in_rate, std::uint32_t out_rate) {
  if (in_rate != 0 && out_rate != 0) (void)bank_for(in_rate, out_rate);
}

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
  // The outputs this input completes: those whose newest input is there.
  const auto end_of = [&](std::uint64_t i) { return static_cast<std::int64_t>(i * b.down / b.up); };
  const auto window_of = [&](std::uint64_t i) {
    return buf_.data() + (end_of(i) - static_cast<std::int64_t>(kTaps - 1) - base_);
  };
  std::uint64_t stop = next_out_;
  if (last >= 0) {
    // The first output past the input: ceil((last + 1) × L / M).
    stop = (static_cast<std::uint64_t>(last + 1) * b.up + b.down - 1) / b.down;
  }
  if (stop < next_out_) stop = next_out_;
  out.reserve(out.size() + (stop - next_out_));
  if (b.up == 1 && next_out_ + 4 <= stop) {
    // One filter, and output i's window starts i × M inputs further on.
    const std::size_t step = static_cast<std::size_t>(b.down);
    const float* x = window_of(next_out_);
    std::size_t n = out.size();
    const std::size_t groups = static_cast<std::size_t>(stop - next_out_) / 4;
    out.resize(n + 4 * groups);
    for (std::size_t g = 0; g < groups; ++g, x += 4 * step, n += 4) {
      const float* xs[4] = {x, x + step, x + 2 * step, x + 3 * step};
      const float* hs[4] = {filters, filters, filters, filters};
      dot256x4(xs, hs, out.data() + n);
    }
    next_out_ += 4 * groups;
  }
  if (b.per_phase && next_out_ + 4 <= stop) {
    // Output i's newest input is floor(i × M / L) and its phase (i × M) mod L; both move on
    // by M / L and M mod L from one output to the next.
    const std::uint64_t whole = b.down / b.up, part = b.down % b.up;
    std::uint64_t phase = (next_out_ * b.down) % b.up;
    const float* x = window_of(next_out_);
    std::size_t n = out.size();
    const std::size_t groups = static_cast<std::size_t>(stop - next_out_) / 4;
    out.resize(n + 4 * groups);
    for (std::size_t g = 0; g < groups; ++g, n += 4) {
      const float* xs[4];
      const float* hs[4];
      for (int j = 0; j < 4; ++j) {
        xs[j] = x;
        hs[j] = filters + phase * kTaps;
        x += whole;
        phase += part;
        if (phase >= b.up) {
          phase -= b.up;
          ++x;
        }
      }
      dot256x4(xs, hs, out.data() + n);
    }
    next_out_ += 4 * groups;
  }
  for (; next_out_ < stop; ++next_out_) {
    const float* x = window_of(next_out_);
    std::uint64_t phase = (next_out_ * b.down) % b.up;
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
  }
  // Keep only what the next output needs: its 256 inputs onwards.
  std::int64_t keep_from = end_of(next_out_) - static_cast<std::int64_t>(kTaps - 1);
  if (keep_from > base_) {
    std::int64_t drop = std::min<std::int64_t>(keep_from - base_, static_cast<std::int64_t>(buf_.size()));
    buf_.erase(buf_.begin(), buf_.begin() + drop);
    base_ += drop;
  }
}

util::Result<void, std::string> resample_first_channel(std::span<const float> input, std::uint16_t channels,
                                                       std::uint32_t in_rate, std::uint32_t out_rate,
                                                       std::size_t chunk, std::vector<float>& out,
                                                       std::vector<float>& scratch) {
  out.clear();
  auto conv = SincResampler::create(in_rate, out_rate);
  if (!conv) return util::unexpected(conv.error());
  if (chunk == 0) return util::unexpected(std::string("chunk size must be above 0"));
  if (channels == 0) channels = 1;
  const std::size_t length = (input.size() + channels - 1) / channels;
  double ratio = static_cast<double>(out_rate) / static_cast<double>(in_rate);
  out.reserve(static_cast<std::size_t>(ratio * static_cast<double>(length + chunk)) + 2);
  for (std::size_t at = 0; at < length; at += chunk) {
    std::size_t n = std::min(chunk, length - at);
    if (n == chunk && channels == 1) {
      conv->process(input.subspan(at, n), out);
      continue;
    }
    scratch.resize(chunk);
    const float* from = input.data() + at * channels;
    for (std::size_t i = 0; i < n; ++i) scratch[i] = from[i * channels];
    std::fill(scratch.begin() + static_cast<std::ptrdiff_t>(n), scratch.end(), 0.0f);
    conv->process(scratch, out);
  }
  auto keep = static_cast<std::size_t>(ratio * static_cast<double>(length));
  if (out.size() > keep) out.resize(keep);
  return {};
}

util::Result<std::vector<float>, std::string> resample_in_chunks(std::span<const float> input,
                                                                 std::uint32_t in_rate, std::uint32_t out_rate,
                                                                 std::size_t chunk) {
  std::vector<float> out, scratch;
  if (auto r = resample_first_channel(input, 1, in_rate, out_rate, chunk, out, scratch); !r) {
    return util::unexpected(r.error());
  }
  return out;
}

}  // namespace quilnex::audio::capture
