// Start-up of the converter: fork + exec of `kvrconvert -?` against fork + exec of
// /bin/true, in the same run and interleaved, so that both see the same machine. The
// difference of the medians is what the converter's own loading and initialising costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchBaselines.h"
#include "BenchChild.h"

namespace {

constexpr int kRuns = 20;

/// Wall seconds of one fork + exec + wait of `command` with its output thrown away;
/// negative when the program could not be run or did not exit with 0.
double RunOnce(const std::vector<std::string>& command)
{
    const bench::ChildUse use = bench::RunChildren({command});
    return use.ok ? use.realSeconds : -1.0;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

/// Argument: 0 quiet, 1 with a competing load on every processor.
void BM_StartupUsage(benchmark::State& state)
{
    const std::vector<std::string> trueArgs = {"/bin/true"};
    const std::vector<std::string> convertArgs = {KVRCONVERT_PATH, "-?"};
    bench::RowLoad load("startup", state.range(0) != 0);
    // One run of each first, so that both programs' files are in the page cache.
    if (RunOnce(trueArgs) < 0 || RunOnce(convertArgs) < 0) {
        state.SkipWithError("kvrconvert -? or /bin/true did not run");
        return;
    }
    for (auto _ : state) {
        std::vector<double> baseline, convert;
        for (int i = 0; i < kRuns; ++i) {
            // Alternating which goes first spreads any drift of the machine over both.
            const bool trueFirst = i % 2 == 0;
            const double a = RunOnce(trueFirst ? trueArgs : convertArgs);
            const double b = RunOnce(trueFirst ? convertArgs : trueArgs);
            if (a < 0 || b < 0) {
                state.SkipWithError("kvrconvert -? or /bin/true failed");
                return;
            }
            baseline.push_back(trueFirst ? a : b);
            convert.push_back(trueFirst ? b : a);
        }
        const double t = Median(baseline), c = Median(convert);
        state.SetIterationTime(c - t);
        state.counters["true_ms"] = t * 1e3;
        state.counters["kvrconvert_ms"] = c * 1e3;
        state.counters["excess_ms"] = (c - t) * 1e3;
    }
    state.counters["load_avg"] = load.Load1();
}

}  // namespace

// Each iteration is the median of 20 runs of each program; the reported time is the
// difference of the two medians.
BENCHMARK(BM_StartupUsage)->ArgName("loaded")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

BENCHMARK_MAIN();
