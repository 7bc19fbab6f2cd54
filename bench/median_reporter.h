// Prints the benchmarks' usual table, then one line per benchmark with its median time,
// written by `line` (the benchmark's name and its median real time in nanoseconds).
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quilnex::bench {

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  explicit MedianReporter(std::function<void(const std::string& name, double ns)> line)
      : line_(std::move(line)) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name == "median") medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, ns] : medians_) line_(name, ns);
  }

 private:
  std::function<void(const std::string&, double)> line_;
  std::map<std::string, double> medians_;
};

}  // namespace quilnex::bench
