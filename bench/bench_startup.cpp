// Start-up of the converter: fork + exec of `kvrconvert -?` against fork + exec of
// /bin/true, in the same run and interleaved, so that both see the same machine. The
// difference of the medians is what the converter's own loading and initialising costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "BenchBaselines.h"

namespace {

constexpr int kRuns = 20;

/// Wall seconds of one fork + exec + wait of `argv` with its output thrown away; negative
/// when the program could not be run or did not exit with 0.
double RunOnce(char* const argv[])
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execv(argv[0], argv);
        _exit(127);
    }
    if (child < 0) return -1.0;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1.0;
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
    char truePath[] = "/bin/true";
    char convertPath[] = KVRCONVERT_PATH;
    char usage[] = "-?";
    char* const trueArgs[] = {truePath, nullptr};
    char* const convertArgs[] = {convertPath, usage, nullptr};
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
