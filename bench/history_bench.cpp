// The history operations on a full table of 100 rows in a real database file: insert with
// prune, a search, and the statistics. Prints each median time per call and its ratio to
// the 1 ms target.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "goal.h"
#include "median_reporter.h"
#include "history/history.h"
#include "platform/fake/data_dir.h"

namespace {

using namespace quilnex;

// Owns a throwaway history database: a fresh temporary directory, the override that makes it the
// data directory, and the open database filled with 100 rows.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<platform::fake::ScopedDataDir> scoped;
  std::unique_ptr<history::HistoryDb> db;

  Fixture() {
    // mkdtemp replaces the six X's in this buffer, so it needs a writable string, and dir takes
    // its copy before the string goes.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quilnex-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    // The open below takes no path, so the override has to be in place first.
    scoped = std::make_unique<platform::fake::ScopedDataDir>(dir);
    db = std::move(history::open_history_db()).value();
    for (int i = 0; i < 100; ++i) {
      (void)history::insert_history(*db, "今天下午三点开会讨论第 " + std::to_string(i) + " 个方案",
                                    "今天下午三点开会，讨论第 " + std::to_string(i) + " 个方案。", "chat", "u");
    }
  }
  ~Fixture() {
    // Members would otherwise outlive this body, so the database and then the override are
    // released by hand before their directory is deleted.
    db.reset();
    scoped.reset();
    std::filesystem::remove_all(dir);
  }
};

// Built on first use and shared until exit, so rows written by one benchmark are what the next one
// reads.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_InsertWithPrune(benchmark::State& state) {
  for (auto _ : state) {
    auto r = history::insert_history(*fixture().db, "原文", "润色后的文本", "general", "u");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_InsertWithPrune)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SearchFullTable(benchmark::State& state) {
  for (auto _ : state) {
    auto r = history::get_history(*fixture().db, std::string("方案"), 20, 0);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SearchFullTable)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Statistics(benchmark::State& state) {
  for (auto _ : state) {
    auto r = history::get_stats_summary(*fixture().db);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Statistics)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Times arrive in nanoseconds: 250000 becomes 0.25 ms, ratio 0.25, met. CPU time goes in the
  // note, hence the null usage.
  bench::MedianReporter reporter([](const std::string& name, double ns, double cpu_ns) {
    bench::goal_line(name + ", median per call", ns / 1e6, "ms", 1, nullptr, false,
                     "the calling thread's CPU " + std::to_string(cpu_ns / 1e6) + " ms");
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
