// Side-by-side figures: a benchmark program names pairs of rows, a project
// row and the raw-library row that does the same work, runs all its rows in
// one run, and prints after them each project row's time as a ratio of its
// raw row's (1.00: no overhead). Rows pair up by their arguments: the
// project row "BM_X/2/48000" goes with the raw row "BM_XRaw/2/48000".
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct KyvBenchPair {
  std::string Project;  // family name of the project row
  std::string Raw;      // family name of the raw-library row
};

class KyvRatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal.
  explicit KyvRatioReporter(std::vector<KyvBenchPair> aPairs)
      : benchmark::ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular), f_Pairs(std::move(aPairs)) {}

  void ReportRuns(const std::vector<Run>& aRuns) override {
    benchmark::ConsoleReporter::ReportRuns(aRuns);
    for (const Run& r : aRuns) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      // Seconds per iteration: CPU time, and the manual time of rows that
      // measure their own (the engine's thread CPU).
      const double unit = benchmark::GetTimeUnitMultiplier(r.time_unit);
      const std::string name = Key(r.benchmark_name());
      f_Times[name] = r.GetAdjustedCPUTime() / unit;
      f_Manual[name] = r.GetAdjustedRealTime() / unit;
      f_Labels[name] = r.report_label;
    }
  }

  void Finalize() override {
    benchmark::ConsoleReporter::Finalize();
    std::printf("\nproject row / its raw-library row, same run (time per iteration):\n");
    bool any = false;
    for (const auto& [name, t] : f_Times) {
      for (const auto& p : f_Pairs) {
        if (name.compare(0, p.Project.size(), p.Project) != 0) continue;
        const std::string rest = name.substr(p.Project.size());
        if (!rest.empty() && rest[0] != '/') continue;
        const auto raw = f_Times.find(p.Raw + rest);
        if (raw == f_Times.end() || raw->second <= 0) continue;
        const bool manual = f_ManualPairs.count(p.Project) != 0;
        const double a = manual ? f_Manual[name] : t;
        const double b = manual ? f_Manual[raw->first] : raw->second;
        std::printf("  %-44s %6.2f  %s\n", name.c_str(), a / b, f_Labels[name].c_str());
        any = true;
      }
    }
    if (!any) std::printf("  (no pair ran)\n");
  }

  // Pairs whose rows set their own (manual) time.
  void UseManualTime(const std::string& aProject) { f_ManualPairs[aProject] = true; }

 private:
  // The run's name without its iteration count, which a raw row may set
  // apart from its project row.
  static std::string Key(std::string aName) {
    const size_t at = aName.find("/iterations:");
    if (at != std::string::npos) {
      const size_t end = aName.find('/', at + 1);
      aName.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return aName;
  }

  std::vector<KyvBenchPair> f_Pairs;
  std::map<std::string, double> f_Times, f_Manual;
  std::map<std::string, std::string> f_Labels;
  std::map<std::string, bool> f_ManualPairs;
};

inline int KyvBenchMain(int aArgc, char** aArgv, KyvRatioReporter& aReporter) {
  benchmark::Initialize(&aArgc, aArgv);
  if (benchmark::ReportUnrecognizedArguments(aArgc, aArgv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&aReporter);
  benchmark::Shutdown();
  return 0;
}
