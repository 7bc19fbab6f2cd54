// Reading and writing a settings file with many hotwords, against nlohmann-json parsing
// the same text as the reference measured in the same run. Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <map>
#include <nlohmann/json.hpp>

#include "settings/settings.h"

namespace {

using quilnex::settings::Hotword;
using quilnex::settings::HotwordCategory;
using quilnex::settings::HotwordScene;
using quilnex::settings::Settings;

const std::string& settings_text() {
  static const std::string text = [] {
    Settings s;
    for (int i = 0; i < 200; ++i) {
      s.user_hotwords.push_back(Hotword::make("术语 term " + std::to_string(i), HotwordCategory::TechTerm,
                                              {HotwordScene::Coding, HotwordScene::Office}));
    }
    return quilnex::settings::settings_to_file_text(s);
  }();
  return text;
}

void BM_ReadSettings(benchmark::State& state) {
  for (auto _ : state) {
    auto s = quilnex::settings::settings_from_text(settings_text());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ReadSettings);

void BM_ReferenceNlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::ordered_json::parse(settings_text());
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_ReferenceNlohmannParse);

void BM_WriteSettings(benchmark::State& state) {
  auto s = quilnex::settings::settings_from_text(settings_text()).value();
  for (auto _ : state) {
    auto text = quilnex::settings::settings_to_file_text(s);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteSettings);

void BM_ReferenceNlohmannDump(benchmark::State& state) {
  auto j = nlohmann::ordered_json::parse(settings_text());
  for (auto _ : state) {
    auto text = j.dump(2);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ReferenceNlohmannDump);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* ours, const char* ref) {
      if (times_.count(ours) && times_.count(ref) && times_[ref] > 0) {
        std::printf("%s / %s = %.2f\n", ours, ref, times_[ours] / times_[ref]);
      }
    };
    ratio("BM_ReadSettings", "BM_ReferenceNlohmannParse");
    ratio("BM_WriteSettings", "BM_ReferenceNlohmannDump");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
