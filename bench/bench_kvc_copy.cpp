// KVC to KVC through the real kvrconvert, as a user runs it, against the least any
// conversion must cost: `cp` of the same files followed by `sync` of the copies. The
// series is `kvrgen --size 160 --frames 1 10` (its largest frame decodes to about
// 128 MiB), on the disk of KVR_BENCH_DIR (default /var/tmp) and on the memory file
// system /dev/shm, every row in one run, each without and with a competing load the
// benchmark starts itself (one busy thread per processor), the load average printed
// before each row. The inputs are read once before any row runs.
//
// Every figure is of child processes, taken by wait4: real time, CPU time (user and
// system, all threads) and peak resident memory. Rows per file system and load:
//   copy      `cp` then `sync` of the copies
//   one_cpu   kvrconvert on the first processor only (affinity set before exec)
//   all_cpus  kvrconvert on every processor
// Counters: x_copy_real and x_copy_cpu against the copy of the same file system and
// load (goals, quiet: real at most 1.5x on disk and 2x on /dev/shm, CPU at most 5x);
// x_one_real and x_one_cpu of all_cpus against one_cpu (goals, loaded: real at most
// 1x, CPU at most 1.3x); peak_vs_frame, the peak resident memory net of
// `kvrconvert -?`'s against the largest decoded frame (goal at most 1.2x).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BenchBaselines.h"
#include "BenchChild.h"
#include "BenchDecodedFrame.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFirst = 1, kLast = 10;
constexpr const char* kSize = "160";

/// The series in a folder under `base`, generated once and removed at exit.
struct Series {
    fs::path dir;
    std::vector<std::string> inputs;
    double largestFrameBytes = 0;

    explicit Series(const fs::path& base)
    {
        std::string pattern = (base / "kvrcopy-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        fs::create_directories(dir / "in");
        const bench::ChildUse g = bench::RunChildren({{KVRGEN_PATH, "--out", (dir / "in" / "plume_.kvc").string(), "--frames",
                                    std::to_string(kFirst), std::to_string(kLast), "--size", kSize}});
        if (!g.ok) std::abort();
        for (const auto& e : fs::directory_iterator(dir / "in")) inputs.push_back(e.path().string());
        std::sort(inputs.begin(), inputs.end());
        // Read once, so no row pays for the first read from the disk.
        std::vector<char> buffer(size_t{1} << 20);
        for (const std::string& p : inputs) {
            std::ifstream in(p, std::ios::binary);
            while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
            }
        }
        largestFrameBytes = LargestDecodedFrame();
    }
    ~Series()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    /// An empty output folder (outside every timed region): each run writes new files.
    std::string FreshOutput() const
    {
        std::error_code ec;
        fs::remove_all(dir / "out", ec);
        fs::create_directories(dir / "out");
        return (dir / "out").string();
    }

    /// Bytes of the fields a load of the largest frame fills.
    double LargestDecodedFrame() const
    {
        double largest = 0;
        for (const std::string& p : inputs) largest = std::max(largest, bench::DecodedFrameBytes(p));
        return largest;
    }
};

Series& Of(int fileSystem)
{
    static Series disk(std::getenv("KVR_BENCH_DIR") ? std::getenv("KVR_BENCH_DIR") : "/var/tmp");
    static Series memory("/dev/shm");
    return fileSystem == 0 ? disk : memory;
}

enum Row { kCopy, kOneCpu, kAllCpus };

/// Mean figures of the rows run so far, by (file system, loaded, row).
struct Mean {
    double real = 0, cpu = 0;
};
std::map<std::tuple<int, bool, Row>, Mean>& Figures()
{
    static std::map<std::tuple<int, bool, Row>, Mean> figures;
    return figures;
}

/// The rows: arguments file system (0 disk, 1 /dev/shm), loaded (0 or 1), row.
void BM_KvcCopy(benchmark::State& state)
{
    const int fileSystem = static_cast<int>(state.range(0));
    const bool loaded = state.range(1) != 0;
    const Row row = static_cast<Row>(state.range(2));
    Series& s = Of(fileSystem);
    static const bench::ChildUse usage = bench::RunChildren({{KVRCONVERT_PATH, "-?"}});

    const char* names[] = {"copy", "one_cpu", "all_cpus"};
    const std::string label = std::string(fileSystem == 0 ? "disk " : "shm ") + names[row];
    const bench::RowLoad load(label.c_str(), loaded);
    state.counters["load_avg"] = load.Load1();

    Mean sum;
    long peakKiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string out = s.FreshOutput();
        state.ResumeTiming();
        bench::ChildUse use;
        if (row == kCopy) {
            std::vector<std::string> cp = {"/bin/cp"}, sync = {"/bin/sync"};
            cp.insert(cp.end(), s.inputs.begin(), s.inputs.end());
            cp.push_back(out);
            for (const std::string& p : s.inputs) sync.push_back(out + "/" + fs::path(p).filename().string());
            use = bench::RunChildren({cp, sync});
        } else {
            use = bench::RunChildren({{KVRCONVERT_PATH, "-i", (s.dir / "in" / "plume_.kvc").string(), "-o", out + "/plume_.kvc",
                                "-r", std::to_string(kFirst), std::to_string(kLast), "1"}},
                              row == kOneCpu ? bench::FirstCpu() : -1);
        }
        if (!use.ok) {
            state.SkipWithError("a run failed");
            return;
        }
        state.SetIterationTime(use.realSeconds);
        sum.real += use.realSeconds;
        sum.cpu += use.cpuSeconds;
        peakKiB = std::max(peakKiB, use.peakKiB);
    }
    const double n = static_cast<double>(state.iterations());
    const Mean mean{sum.real / n, sum.cpu / n};
    Figures()[{fileSystem, loaded, row}] = mean;
    state.counters["real_s"] = mean.real;
    state.counters["cpu_s"] = mean.cpu;
    if (row == kCopy) return;

    const auto copy = Figures().find({fileSystem, loaded, kCopy});
    if (copy != Figures().end() && copy->second.real > 0 && copy->second.cpu > 0) {
        state.counters["x_copy_real"] = mean.real / copy->second.real;
        state.counters["x_copy_cpu"] = mean.cpu / copy->second.cpu;
    }
    const auto one = Figures().find({fileSystem, loaded, kOneCpu});
    if (row == kAllCpus && one != Figures().end() && one->second.real > 0 && one->second.cpu > 0) {
        state.counters["x_one_real"] = mean.real / one->second.real;
        state.counters["x_one_cpu"] = mean.cpu / one->second.cpu;
    }
    const double net = 1024.0 * static_cast<double>(peakKiB - usage.peakKiB);
    state.counters["peak_net_MiB"] = net / (1 << 20);
    state.counters["frame_MiB"] = s.largestFrameBytes / (1 << 20);
    state.counters["peak_vs_frame"] = s.largestFrameBytes > 0 ? net / s.largestFrameBytes : 0;
}

void Rows(benchmark::internal::Benchmark* b)
{
    for (int fileSystem : {0, 1})
        for (int loaded : {0, 1})
            for (int row : {kCopy, kOneCpu, kAllCpus}) b->Args({fileSystem, loaded, row});
    b->ArgNames({"fs", "loaded", "row"});
}

}  // namespace

BENCHMARK(BM_KvcCopy)->Apply(Rows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
