// A console reporter that also keeps each benchmark's throughput (its
// bytes_per_second counter) by run name, so that a benchmark program can
// print ratios after the usual table. With --benchmark_repetitions the
// median counts, else the single run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace zel {

class TzelThroughputReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& aRuns) override {
    for (const auto& run : aRuns) {
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        FBytesPerSecond[name] = it->second.value;
        FFromMedian[name] = true;
      } else if (run.run_type == Run::RT_Iteration && !FFromMedian[name]) {
        FBytesPerSecond[name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(aRuns);
  }

  /// Bytes per second of the benchmark run aName ("BM_x/64"); 0 when it did
  /// not run.
  double BytesPerSecond(const std::string& aName) const {
    const auto it = FBytesPerSecond.find(aName);
    return it == FBytesPerSecond.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> FBytesPerSecond;
  std::map<std::string, bool> FFromMedian;
};

/// The main of a benchmark program: runs the benchmarks through aReporter,
/// then aSummary (which prints the ratios).
template <class TSummary>
int zelRunBenchmarks(int argc, char** argv, TSummary aSummary) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TzelThroughputReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  aSummary(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace zel
