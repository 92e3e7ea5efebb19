#pragma once

// A console reporter that also keeps each benchmark's real time per iteration by name, in the
// benchmark's own time unit, for the ratios a benchmark prints against its reference after the
// run. With repetitions the median stands for the benchmark.

#include <benchmark/benchmark.h>
#include <map>
#include <string>
#include <vector>

namespace orvane::bench {

class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            // A benchmark's aggregates come after its repetitions: the median is the last word.
            if (run.run_type == Run::RT_Iteration ||
                (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")) {
                times[run.run_name.str()] = run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> times;
};

} // namespace orvane::bench
