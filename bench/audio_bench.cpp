// The finished-recording pipeline on 48 kHz stereo speech-like audio, our sinc converter
// against libsoxr (SOXR_VHQ and SOXR_HQ) on the same 60 s input as the references measured
// in the same run, and one streaming flush pass. Prints the figures against their targets
// at the end; the converter is compared by CPU time.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <random>

#include "audio/capture.h"
#include "audio/recording.h"
#include "audio/resampler.h"
#include "audio/streaming.h"
#include "logging/logging.h"

namespace {

using namespace quilnex::audio::capture;

// Syllable-like bursts: a few harmonics of a gliding pitch under a 4 Hz envelope, breath
// noise, and a pause every 2 s. Interleaved stereo, the right channel a quieter copy.
std::vector<float> speech_like(double seconds, std::uint32_t rate = 48000) {
  auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> out(frames * 2);
  std::mt19937 gen(42);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  double phase = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / rate;
    double pitch = 140 + 40 * std::sin(2 * std::numbers::pi * 0.7 * t);
    phase += 2 * std::numbers::pi * pitch / rate;
    double env = std::fmod(t, 2.0) < 1.6 ? std::pow(std::sin(std::numbers::pi * 4 * t), 2) : 0.0;
    double v = env * (0.4 * std::sin(phase) + 0.2 * std::sin(2 * phase) + 0.1 * std::sin(3 * phase) +
                      0.05 * std::sin(7 * phase));
    float s = static_cast<float>(v) + noise(gen);
    out[2 * i] = s;
    out[2 * i + 1] = 0.7f * s;
  }
  return out;
}

const std::vector<float>& input(int seconds) {
  static std::map<int, std::vector<float>> cache;
  auto it = cache.find(seconds);
  if (it == cache.end()) it = cache.emplace(seconds, speech_like(seconds)).first;
  return it->second;
}

const std::vector<float>& mono60() {
  static const std::vector<float> m = first_channel(input(60), 2);
  return m;
}

// As the audio thread does it: the work buffers kept from one recording to the next.
void BM_FinishRecording(benchmark::State& state) {
  const std::vector<float>& in = input(static_cast<int>(state.range(0)));
  WavWorkspace work;
  for (auto _ : state) {
    auto wav = finish_recording(in, 48000, 2, work);
    benchmark::DoNotOptimize(wav);
  }
}
BENCHMARK(BM_FinishRecording)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

void BM_SincResample60s(benchmark::State& state) {
  for (auto _ : state) {
    auto out = resample_in_chunks(mono60(), 48000, 16000, kResampleChunk);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SincResample60s)->Unit(benchmark::kMillisecond);

// The same with each kernel this processor runs (the one in use is the widest).
void register_kernel_benchmarks() {
  for (ResamplerKernel k : runnable_resampler_kernels()) {
    benchmark::RegisterBenchmark(("BM_SincResample60s_" + std::string(resampler_kernel_name(k))).c_str(),
                                 [k](benchmark::State& state) {
                                   use_resampler_kernel(k);
                                   for (auto _ : state) {
                                     auto out = resample_in_chunks(mono60(), 48000, 16000, kResampleChunk);
                                     benchmark::DoNotOptimize(out);
                                   }
                                   use_resampler_kernel(std::nullopt);
                                 })
        ->Unit(benchmark::kMillisecond);
  }
}

void soxr_reference(benchmark::State& state, unsigned long quality) {
  const std::vector<float>& in = mono60();
  std::vector<float> out(in.size() / 3 + 16);
  soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
  // The first call in a process sets up soxr's transforms and can take far longer than
  // the conversion; untimed, so that a slow first call is never the whole reference.
  std::size_t warm = 0;
  soxr_oneshot(48000, 16000, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &warm, nullptr, &q, nullptr);
  for (auto _ : state) {
    std::size_t done = 0;
    soxr_error_t err =
        soxr_oneshot(48000, 16000, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, nullptr, &q, nullptr);
    if (err) state.SkipWithError(err);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_ReferenceSoxrVHQ60s(benchmark::State& state) { soxr_reference(state, SOXR_VHQ); }
BENCHMARK(BM_ReferenceSoxrVHQ60s)->Unit(benchmark::kMillisecond);

void BM_ReferenceSoxrHQ60s(benchmark::State& state) { soxr_reference(state, SOXR_HQ); }
BENCHMARK(BM_ReferenceSoxrHQ60s)->Unit(benchmark::kMillisecond);

void BM_FlushPass48kStereo(benchmark::State& state) {
  // 40 ms of 48 kHz stereo: 3840 new interleaved samples each pass.
  constexpr std::size_t kPass = 3840;
  CaptureShared shared;
  shared.recording_buffer.lock()->append(std::span<const float>(input(10)).first(20 * kPass));
  StreamingState s;
  auto frames = std::make_shared<FrameChannel>();
  s.frame_sender = frames;
  for (auto _ : state) {
    s.position = 20 * kPass - kPass;
    flush_pass(shared, s, 48000, 2);
    frames->clear();
  }
}
BENCHMARK(BM_FlushPass48kStereo)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Seconds per iteration, whatever unit the benchmark shows.
      times_[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto has = [&](const char* n) { return times_.count(n) != 0; };
    if (has("BM_FinishRecording/10")) {
      std::printf("pipeline 10 s of 48 kHz stereo: %.2f ms\n", times_["BM_FinishRecording/10"] * 1e3);
    }
    if (has("BM_FinishRecording/60")) {
      double ms = times_["BM_FinishRecording/60"] * 1e3;
      std::printf("pipeline 60 s of 48 kHz stereo, steady state: %.2f ms (target <= 60 ms: %.2f of target)\n", ms, ms / 60.0);
    }
    if (has("BM_SincResample60s") && has("BM_ReferenceSoxrVHQ60s")) {
      std::printf("sinc converter / soxr VHQ on 60 s, CPU time: %.2f (target <= 1.00)\n",
                  cpu_["BM_SincResample60s"] / cpu_["BM_ReferenceSoxrVHQ60s"]);
    }
    if (has("BM_ReferenceSoxrVHQ60s")) {
      for (ResamplerKernel k : runnable_resampler_kernels()) {
        const std::string name = "BM_SincResample60s_" + std::string(resampler_kernel_name(k));
        if (!has(name.c_str())) continue;
        std::printf("  kernel %s / soxr VHQ, CPU time: %.2f%s\n", std::string(resampler_kernel_name(k)).c_str(),
                    cpu_[name] / cpu_["BM_ReferenceSoxrVHQ60s"], k == resampler_kernel() ? " (the one in use)" : "");
      }
    }
    if (has("BM_SincResample60s") && has("BM_ReferenceSoxrHQ60s")) {
      std::printf("sinc converter / soxr HQ on 60 s, CPU time: %.2f (no target: the lighter reference)\n",
                  cpu_["BM_SincResample60s"] / cpu_["BM_ReferenceSoxrHQ60s"]);
    }
    if (has("BM_FlushPass48kStereo")) {
      double ms = times_["BM_FlushPass48kStereo"] * 1e3;
      std::printf("flush pass, 40 ms of 48 kHz stereo: %.4f ms (target <= 0.5 ms: %.3f of target)\n", ms, ms / 0.5);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> cpu_;
};

long minor_faults() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_minflt;
}

// The first 60 s recordings of this process, before anything else has used the memory
// they need: the buffers are new to the process on the first one only. As on the audio
// thread: the one-time work is done when the stream opens, each recording fills the
// recording buffer while it runs (not timed here), and its stop hands that buffer to the
// workspace and finishes it.
void first_calls() {
  const std::vector<float>& in = input(60);
  const auto p0 = std::chrono::steady_clock::now();
  prepare_finish_recording(48000);
  std::printf("pipeline, one-time work done when the stream opens: %.2f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - p0).count());
  WavWorkspace work;
  SampleStore recorded(in.size());
  for (int call = 1; call <= 3; ++call) {
    recorded.append(in);
    work.taken = false;  // a new recording was armed
    const long faults = minor_faults();
    const auto t0 = std::chrono::steady_clock::now();
    take_recording(recorded, work);
    auto wav = finish_recording(work.samples, 48000, 2, work);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(wav);
    std::printf("pipeline 60 s of 48 kHz stereo, call %d in a fresh process: %.2f ms, %ld page faults (target <= 60 ms: %.2f of target)\n",
                call, ms, minor_faults() - faults, ms / 60.0);
  }
}

// A hands-free recording as the data callback fills it: 10 ms buffers of 48 kHz stereo
// 16-bit audio converted and appended under the recording's lock, for `minutes`. Prints the
// slowest append of each 5-minute stretch: it stays flat when no append copies what is
// already kept. The same with one vector that grows by doubling, as the reference.
void slowest_appends(int minutes) {
  constexpr std::size_t kBuffer = 960;  // 10 ms of 48 kHz stereo
  std::vector<std::int16_t> device(kBuffer, 1000);
  const std::size_t buffers_per_minute = 6000;
  auto run = [&](const char* what, auto&& append) {
    double worst_all = 0;
    std::printf("slowest append of a %d-minute recording, %s:", minutes, what);
    for (int span = 0; span < minutes / 5; ++span) {
      double worst = 0;
      for (std::size_t i = 0; i < 5 * buffers_per_minute; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        append(device);
        worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      worst_all = std::max(worst_all, worst);
      std::printf(" %d-%d min %.3f ms;", span * 5, span * 5 + 5, worst);
    }
    std::printf(" worst %.3f ms (target <= 1 ms: %.2f of target)\n", worst_all, worst_all / 1.0);
  };
  {
    quilnex::util::Guarded<SampleStore> store{"recording_buffer"};
    run("blocks", [&](const std::vector<std::int16_t>& d) {
      auto rec = store.lock();
      rec->append_with(d.size(), [&](float* dest, std::size_t offset, std::size_t n) {
        convert_samples_to(quilnex::platform::SampleFormat::I16, d.data() + offset, n, dest);
      });
    });
  }
  {
    quilnex::util::Guarded<std::vector<float>> vec{"recording_buffer"};
    run("one doubling vector (reference)", [&](const std::vector<std::int16_t>& d) {
      auto rec = vec.lock();
      convert_samples(quilnex::platform::SampleFormat::I16, d.data(), d.size(), *rec);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The pipeline logs each step; keep the figures readable.
  quilnex::logging::init_logging(quilnex::logging::LogConfig{.dir = {}, .console = nullptr});
  std::printf("vector width of this processor: %s; converter kernel in use: %s\n",
              __builtin_cpu_supports("avx512f") ? "AVX-512 (16 floats)"
              : __builtin_cpu_supports("avx2")  ? "AVX2 (8 floats)"
                                                : "SSE (4 floats)",
              std::string(resampler_kernel_name(resampler_kernel())).c_str());
  first_calls();
  slowest_appends(20);
  register_kernel_benchmarks();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
