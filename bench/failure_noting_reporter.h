#pragma once
// A console reporter that remembers whether any run failed, so that the
// program can exit non-zero: Google Benchmark itself only prints a failed run
// (SkipWithError) and exits 0.
#include <benchmark/benchmark.h>

#include <vector>

class FailureNotingReporter : public benchmark::ConsoleReporter {
public:
    bool anyFailed = false;
    int runsSeen = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            ++runsSeen;
            if (run.error_occurred) anyFailed = true;
        }
        benchmark::ConsoleReporter::ReportRuns(runs);
    }
    // The program's exit status: a failed run, or none at all, is a failure.
    int exitStatus() const { return anyFailed || runsSeen == 0 ? 1 : 0; }
};
