// The focus context and the accessibility probe on a private desktop: detect_context
// without the probe (the real X11 window information, an accessibility service that has
// nothing to report; target 1 ms), and the AT-SPI probe of the GTK test editor's entry
// (target 20 ms). Prints each median time and its ratio to the target.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "context/context.h"
#include "context/uia.h"
#include "desktop/session.h"
#include "desktop/text_app.h"
#include "goal.h"
#include "median_reporter.h"
#include "platform/fake/accessibility.h"
#include "platform/window_system.h"

namespace {

using namespace quilnex;

struct Desktop {
  testing::DesktopSession& session = testing::DesktopSession::get();
  std::unique_ptr<testing::TextApp> app;
  bool ready = false;
  // Why the benchmarks cannot run, when they cannot.
  std::string why;

  Desktop() {
    if (!session.ok()) {
      why = "no private desktop: " + session.error();
      return;
    }
    app = std::make_unique<testing::TextApp>("Bench Editor");
    if (!app->ok()) {
      why = "the test editor did not start";
      return;
    }
    auto windows = platform::windows();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      platform::WindowId w = windows->foreground_window();
      if (w != 0 && windows->window_pid(w) == static_cast<std::uint32_t>(app->pid())) {
        context::CONTEXT_TARGET_WINDOW.store(w);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    app->focus("entry");
    app->set("entry", "今天下午三点开会，讨论第二个方案");
    app->select("entry", 4, 8);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto r = context::uia::query_with_timeout(false); r && r->snapshot) {
        ready = true;
        break;
      }
    }
    if (!ready) why = "the accessibility probe never read the test editor's entry";
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

void BM_DetectContextWithoutProbe(benchmark::State& state) {
  if (!desktop().ready) return state.SkipWithError(desktop().why.c_str());
  platform::fake::ScopedFakeAccessibility nothing_focused;
  for (auto _ : state) benchmark::DoNotOptimize(context::detect_context());
}
BENCHMARK(BM_DetectContextWithoutProbe)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ProbeTheEditorsEntry(benchmark::State& state) {
  if (!desktop().ready) return state.SkipWithError(desktop().why.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(context::uia::query_with_timeout(false));
}
BENCHMARK(BM_ProbeTheEditorsEntry)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::MedianReporter reporter([](const std::string& name, double ns, double cpu_ns) {
    const double target_ms = name == "BM_ProbeTheEditorsEntry" ? 20.0 : 1.0;
    bench::goal_line(name + ", median per call", ns / 1e6, "ms", target_ms, nullptr, false,
                     "the calling thread's CPU " + std::to_string(cpu_ns / 1e6) + " ms");
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
