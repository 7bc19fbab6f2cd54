// Prints the benchmarks' usual table, then one line per benchmark with its median time,
// written by `line` (the benchmark's name, its median real time and its median CPU time of
// the benchmark's thread, in nanoseconds).
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quilnex::bench {

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  explicit MedianReporter(std::function<void(const std::string& name, double ns, double cpu_ns)> line)
      : line_(std::move(line)) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name == "median") {
        medians_[r.run_name.function_name] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, t] : medians_) line_(name, t.first, t.second);
  }

 private:
  std::function<void(const std::string&, double, double)> line_;
  std::map<std::string, std::pair<double, double>> medians_;
};

}  // namespace quilnex::bench
