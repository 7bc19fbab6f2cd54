// The finished-recording pipeline on 48 kHz stereo speech-like audio (a stop of 60 s and of
// a 30-minute recording, from the recording's blocks to the file), our sinc converter
// against libsoxr (SOXR_VHQ and SOXR_HQ) on the same 60 s input as the references measured
// in the same run, one streaming flush pass and the data callback's appends. Every figure
// is the thread's CPU time, printed with the wall time, the involuntary context switches
// and the page faults beside it; the targets are judged on CPU time, which the machine's
// load does not inflate.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numbers>
#include <random>

#include "audio/capture.h"
#include "audio/recording.h"
#include "audio/resampler.h"
#include "audio/streaming.h"
#include "logging/logging.h"
#include "thread_usage.h"

namespace {

using namespace quilnex::audio::capture;
using quilnex::bench::ThreadMeter;
using quilnex::bench::ThreadUsage;

// The involuntary switches and page faults of a benchmark's loop, per iteration, beside
// its wall and CPU columns.
void count_usage(benchmark::State& state, const ThreadMeter& meter) {
  const ThreadUsage u = meter.elapsed();
  state.counters["invol_sw"] = benchmark::Counter(static_cast<double>(u.involuntary), benchmark::Counter::kAvgIterations);
  state.counters["faults"] = benchmark::Counter(static_cast<double>(u.faults), benchmark::Counter::kAvgIterations);
}

// A recording as the data callback leaves it: `in` appended to the blocks, `times` over.
void record_into(SampleStore& store, const std::vector<float>& in, int times = 1) {
  for (int i = 0; i < times; ++i) store.append(in);
}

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

// As the audio thread does it: the stopped recording's blocks taken into the workspace kept
// from one recording to the next and finished in place (the recording itself is filled
// untimed, as the data callback fills it while the user speaks).
void BM_FinishRecording(benchmark::State& state) {
  const std::vector<float>& in = input(static_cast<int>(state.range(0)));
  WavWorkspace work;
  SampleStore recorded(in.size());
  ThreadMeter meter;
  for (auto _ : state) {
    state.PauseTiming();
    release_workspace_beyond(work, in.size());
    record_into(recorded, in);
    state.ResumeTiming();
    take_recording(recorded, work);
    auto wav = finish_taken_recording(work, 48000, 2);
    benchmark::DoNotOptimize(wav);
  }
  count_usage(state, meter);
}
BENCHMARK(BM_FinishRecording)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

void BM_SincResample60s(benchmark::State& state) {
  ThreadMeter meter;
  for (auto _ : state) {
    auto out = resample_in_chunks(mono60(), 48000, 16000, kResampleChunk);
    benchmark::DoNotOptimize(out);
  }
  count_usage(state, meter);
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
  ThreadMeter meter;
  for (auto _ : state) {
    s.position = 20 * kPass - kPass;
    flush_pass(shared, s, 48000, 2);
    frames->clear();
  }
  count_usage(state, meter);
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
    auto figures = [&](const char* n) {
      char out[96];
      std::snprintf(out, sizeof out, "CPU %.3f ms (wall %.3f ms)", cpu_[n] * 1e3, times_[n] * 1e3);
      return std::string(out);
    };
    if (has("BM_FinishRecording/10")) {
      std::printf("stop -> WAV, 10 s of 48 kHz stereo, steady state: %s\n", figures("BM_FinishRecording/10").c_str());
    }
    if (has("BM_FinishRecording/60")) {
      const double ms = cpu_["BM_FinishRecording/60"] * 1e3;
      std::printf("stop -> WAV, 60 s of 48 kHz stereo, steady state: %s (target CPU <= 60 ms: %.2f of target)\n",
                  figures("BM_FinishRecording/60").c_str(), ms / 60.0);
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
      const double ms = cpu_["BM_FlushPass48kStereo"] * 1e3;
      std::printf("flush pass, 40 ms of 48 kHz stereo: %s (target CPU <= 0.5 ms: %.3f of target)\n",
                  figures("BM_FlushPass48kStereo").c_str(), ms / 0.5);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> cpu_;
};

// The process's resident memory now and at its peak since the peak was last reset, in MB.
double status_mb(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, std::strlen(key)) == 0) kb = std::atof(line + std::strlen(key));
  }
  std::fclose(f);
  return kb / 1024.0;
}
void reset_peak_memory() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// One stop of `minutes` of 48 kHz stereo: the recording's blocks to the file, with its
// figures against the targets: CPU at most `cpu_ms_per_minute` per minute of audio, at most
// one page fault per 4 KiB of the file, peak memory about the recording and its 16 kHz copy.
void stop_once(const char* what, int minutes, double cpu_ms_per_minute, SampleStore& recorded, WavWorkspace& work) {
  const std::size_t recording_bytes = recorded.size() * sizeof(float);
  const std::size_t copy_bytes = recorded.size() / 2 / 3 * sizeof(float);
  const double before_mb = status_mb("VmRSS:") - static_cast<double>(recorded.held_bytes()) / 1048576.0;
  reset_peak_memory();
  ThreadMeter meter;
  take_recording(recorded, work);
  auto wav = finish_taken_recording(work, 48000, 2);
  const ThreadUsage u = meter.elapsed();
  const double peak_mb = status_mb("VmHWM:");
  if (!wav) {
    std::printf("%s: failed: %s\n", what, wav.error().to_string().c_str());
    return;
  }
  const double pages = static_cast<double>(wav->size()) / 4096.0;
  const double budget_ms = cpu_ms_per_minute * minutes;
  const double expected_mb = before_mb + static_cast<double>(recording_bytes + copy_bytes) / 1048576.0;
  std::printf("%s, %d min of 48 kHz stereo: %s (target CPU <= %.0f ms: %.2f of target); %.3f page faults per 4 KiB of the file (target <= 1: %.2f of target); peak memory %.0f MB against the recording %.0f MB + its 16 kHz copy %.0f MB + the rest of the process %.0f MB (%.2f of that)\n",
              what, minutes, u.text().c_str(), budget_ms, u.cpu_ms / budget_ms, static_cast<double>(u.faults) / pages,
              static_cast<double>(u.faults) / pages, peak_mb, static_cast<double>(recording_bytes) / 1048576.0,
              static_cast<double>(copy_bytes) / 1048576.0, before_mb, peak_mb / expected_mb);
  benchmark::DoNotOptimize(wav);
}

// The first 60 s recordings of this process, before anything else has used the memory
// they need: the workspace is new to the process on the first one only. As on the audio
// thread: the one-time work is done when the stream opens, each recording fills the
// recording's blocks while it runs (not measured here), and its stop takes the blocks into
// the workspace and finishes them in place.
void first_calls() {
  const std::vector<float>& in = input(60);
  ThreadMeter prepare;
  prepare_finish_recording(48000);
  std::printf("pipeline, one-time work done when the stream opens: %s\n", prepare.elapsed().text().c_str());
  WavWorkspace work;
  SampleStore recorded(in.size());
  for (int call = 1; call <= 3; ++call) {
    release_workspace_beyond(work, in.size());  // a new recording was armed
    record_into(recorded, in);
    const std::string what = "stop -> WAV, call " + std::to_string(call) + " in a fresh process";
    // A minute's stop is what most dictations pay: 60 ms, as in the steady state.
    stop_once(what.c_str(), 1, 60.0, recorded, work);
  }
}

// A hands-free recording stopped after half an hour.
void long_stop(int minutes) {
  const std::vector<float>& in = input(60);
  WavWorkspace work;
  SampleStore recorded;
  record_into(recorded, in, minutes);
  stop_once("stop -> WAV of a long recording", minutes, 100.0, recorded, work);
}

// A hands-free recording as the data callback fills it: 10 ms buffers of 48 kHz stereo
// 16-bit audio converted and appended under the recording's lock, for `minutes`. Prints the
// costliest append of each 5-minute stretch by CPU time (with its wall time, involuntary
// switches and page faults): it stays flat when no append copies what is already kept. The
// same with one vector that grows by doubling, as the reference.
void slowest_appends(int minutes) {
  constexpr std::size_t kBuffer = 960;  // 10 ms of 48 kHz stereo
  std::vector<std::int16_t> device(kBuffer, 1000);
  const std::size_t buffers_per_minute = 6000;
  auto run = [&](const char* what, auto&& append) {
    ThreadUsage worst_all;
    double slowest_wall = 0;
    std::printf("costliest append of a %d-minute recording, %s:", minutes, what);
    for (int span = 0; span < minutes / 5; ++span) {
      ThreadUsage worst;
      for (std::size_t i = 0; i < 5 * buffers_per_minute; ++i) {
        ThreadMeter meter;
        append(device);
        const ThreadUsage u = meter.elapsed();
        if (u.cpu_ms > worst.cpu_ms) worst = u;
        slowest_wall = std::max(slowest_wall, u.wall_ms);
      }
      if (worst.cpu_ms > worst_all.cpu_ms) worst_all = worst;
      std::printf(" %d-%d min CPU %.3f ms (system %.3f ms, wall %.3f ms, %ld faults);", span * 5, span * 5 + 5,
                  worst.cpu_ms, worst.system_ms, worst.wall_ms, worst.faults);
    }
    std::printf(" costliest: %s; slowest by wall %.3f ms (target CPU <= 1 ms: %.2f of target)\n",
                worst_all.text().c_str(), slowest_wall, worst_all.cpu_ms / 1.0);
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
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char load[64] = {};
    if (std::fgets(load, sizeof load, f)) std::printf("load average at the start: %s", load);
    std::fclose(f);
  }
  first_calls();
  long_stop(30);
  slowest_appends(20);
  register_kernel_benchmarks();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
