// Reading and writing a settings file with many hotwords, against nlohmann-json parsing
// the same text as the reference measured in the same run. Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <map>
#include <nlohmann/json.hpp>

#include "settings/settings.h"
#include "util/json.h"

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

// Parsing must stay linear in the text whatever it holds: an object of many distinct keys
// (each looked up among the earlier ones) and a long string whose last byte is not UTF-8.
std::string many_keys(std::int64_t n) {
  std::string text = "{";
  for (std::int64_t i = 0; i < n; ++i) text += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"end\":0}";
  return text;
}

void BM_ParseManyKeys(benchmark::State& state) {
  const std::string text = many_keys(state.range(0));
  for (auto _ : state) {
    auto v = quilnex::util::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseManyKeys)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_ParseBadLastByte(benchmark::State& state) {
  const std::string text = "\"" + std::string(static_cast<std::size_t>(state.range(0)), 'a') + "\xFF\"";
  for (auto _ : state) {
    auto v = quilnex::util::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseBadLastByte)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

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
    // Ten times the input: about ten times the time when parsing is linear, a hundred
    // times when it is quadratic.
    ratio("BM_ParseManyKeys/100000", "BM_ParseManyKeys/10000");
    ratio("BM_ParseBadLastByte/1000000", "BM_ParseBadLastByte/100000");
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
