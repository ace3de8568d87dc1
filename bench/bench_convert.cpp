// The whole conversion as a user runs it: ConvertFrames over a series of ten kvrgen
// frames (--size 176, frames 10 to 19: grids of 2.9 to 8 million cells, about 160^3 on
// average) into native, OpenVDB and Field3D frames, against copying the same input
// files into the same output folder (read, then written through the atomic writer: a
// synced temporary renamed over the target, as every output is) in the same run, on the
// disk of KVR_BENCH_DIR (default /tmp) and on a memory file system (/dev/shm). Both use
// all processors this process may run on; the CPU figures are process CPU time over all
// threads.
//
// Goals: a native conversion at most 1.5x the durable copy's real time on disk and at
// most 2x on the memory file system; CPU time at most 5x the copy's. The OpenVDB and
// Field3D rows are reported against the same copy.
//
// Every row also counts what shows where the time goes besides the bytes, per frame:
// system calls that read and that write (the kernel's syscr and syscw), minor page
// faults, and voluntary and involuntary context switches (a thread that waited for a
// lock, a helper or the disk; a thread preempted).
//
// BM_GrowingOneCpu runs the real kvrconvert on the same growing series (memory file
// system) pinned to one CPU, and reports its page faults (ru_minflt), CPU time and peak
// resident memory net of `kvrconvert -?`'s, against the largest decoded frame (goal: at
// most 1.2x). Arg 1 runs the converter named by KVR_BENCH_BASE_CONVERTER instead (an
// earlier build), as the baseline of the same run.
//
// BM_LoadedAllVsOne runs the real kvrconvert on a series (memory file system) under a
// competing load of one busy thread per processor, on all processors and pinned to one,
// alternately in each iteration; all_vs_one is the ratio of their real times (goal: at
// most 1.0: helpers never make a busy machine's conversion slower) and cpu_all_vs_one
// that of their CPU times (goal: at most 1.3). The first argument 1 runs the converter
// of KVR_BENCH_BASE_CONVERTER; the second chooses the series: 0 the large one above, 1
// a small one (kvrgen --size 128, frames 1 to 8, about 61 MB), whose frames are short
// enough that what a frame costs besides its work (waking helpers, the commit thread)
// shows.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "converter/Console.h"
#include "converter/Convert.h"
#include "core/Factories.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/AtomicFile.h"
#include "platform/WideString.h"
#include "BenchBaselines.h"
#include "BenchChild.h"
#include "BenchDecodedFrame.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFirst = 10, kLast = 19;
constexpr const char* kSize = "176";
/// The small series of the loaded rows.
constexpr int kSmallFirst = 1, kSmallLast = 8;
constexpr const char* kSmallSize = "128";

class NullConsole final : public Console {
public:
    void Write(const std::wstring&) override {}
    void WriteError(const std::wstring&) override {}
};

/// A series of frames in a folder under `base`, removed at exit.
struct Series {
    fs::path dir;
    std::vector<fs::path> inputs;

    int first = kFirst, last = kLast;

    explicit Series(const fs::path& base, const char* size = kSize, int firstFrame = kFirst, int lastFrame = kLast)
        : first(firstFrame), last(lastFrame)
    {
        std::string pattern = (base / "kvrconv-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        fs::create_directories(dir / "in");
        fs::create_directories(dir / "out");
        const std::string out = (dir / "in" / "plume_.kvc").string();
        if (!bench::RunChild(KVRGEN_PATH, {"--out", out, "--frames", std::to_string(first), std::to_string(last), "--size",
                                           size})
                 .ok)
            std::abort();
        for (const auto& e : fs::directory_iterator(dir / "in")) inputs.push_back(e.path());
    }
    ~Series()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    uint64_t InputBytes() const
    {
        uint64_t total = 0;
        for (const fs::path& p : inputs) total += fs::file_size(p);
        return total;
    }
};

Series& OnDisk()
{
    static Series s(std::getenv("KVR_BENCH_DIR") ? std::getenv("KVR_BENCH_DIR") : "/tmp");
    return s;
}

Series& InMemory()
{
    static Series s("/dev/shm");
    return s;
}

Series& SmallInMemory()
{
    static Series s("/dev/shm", kSmallSize, kSmallFirst, kSmallLast);
    return s;
}

Series& Of(benchmark::State& state) { return state.range(0) == 0 ? OnDisk() : InMemory(); }

/// This process's counts of what a row's work cost besides its bytes.
struct Counts {
    long reads = 0, writes = 0, faults = 0, waits = 0, preempted = 0;

    static Counts Now()
    {
        Counts c;
        bench::ProcessCallCounts(static_cast<long>(getpid()), c.reads, c.writes);
        rusage r{};
        getrusage(RUSAGE_SELF, &r);
        c.faults = r.ru_minflt;
        c.waits = r.ru_nvcsw;
        c.preempted = r.ru_nivcsw;
        return c;
    }
    /// Puts the counts since `start` per frame of the iterations into the row.
    void PerFrameSince(const Counts& start, benchmark::State& state) const
    {
        const double frames = static_cast<double>(state.iterations()) * (kLast - kFirst + 1);
        auto put = [&](const char* name, long now, long then) {
            state.counters[name] = frames > 0 ? static_cast<double>(now - then) / frames : 0.0;
        };
        put("reads/frame", reads, start.reads);
        put("writes/frame", writes, start.writes);
        put("minflt/frame", faults, start.faults);
        put("vcsw/frame", waits, start.waits);
        put("ivcsw/frame", preempted, start.preempted);
    }
};

/// Output ending of a conversion row's second argument.
const char* const kEndings[] = {"kvc", "vdb", "f3d"};

void BM_Convert(benchmark::State& state)
{
    Series& s = Of(state);
    NullConsole console;
    const std::wstring out = L"plume_." + WidenBytes(kEndings[state.range(1)]);
    const std::vector<std::wstring> args = {L"-i", FromPath(s.dir / "in" / "plume_.kvc"), L"-o",
                                            FromPath(s.dir / "out" / out), L"-r",
                                            std::to_wstring(kFirst), std::to_wstring(kLast), L"1"};
    const Counts start = Counts::Now();
    for (auto _ : state)
        if (RunConverter(args, console) != 0) state.SkipWithError("conversion failed");
    Counts::Now().PerFrameSince(start, state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.InputBytes()));
}

void BM_CopyDurable(benchmark::State& state)
{
    Series& s = Of(state);
    std::vector<char> buffer(size_t{8} << 20);
    const Counts start = Counts::Now();
    for (auto _ : state) {
        for (const fs::path& from : s.inputs) {
            const fs::path to = s.dir / "out" / from.filename();
            fs::remove(to);
            // The same durable replacement a converted frame gets: a temporary synced
            // and renamed over the target.
            const int in = open(from.c_str(), O_RDONLY);
            AtomicFileWriter out;
            if (in < 0 || !out.Open(to)) state.SkipWithError("cannot open");
            ssize_t n;
            while (in >= 0 && (n = read(in, buffer.data(), buffer.size())) > 0)
                if (!out.Write(buffer.data(), static_cast<size_t>(n))) state.SkipWithError("write failed");
            if (!out.Commit()) state.SkipWithError("write failed");
            if (in >= 0) close(in);
        }
    }
    Counts::Now().PerFrameSince(start, state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.InputBytes()));
}

/// Bytes of the series' largest frame as decoded.
double LargestDecodedFrameBytes(const Series& s)
{
    double largest = 0;
    for (const fs::path& p : s.inputs) largest = std::max(largest, bench::DecodedFrameBytes(p.string()));
    return largest;
}

/// The converter a run measures: this tree's, or for range(0) == 1 the baseline that
/// KVR_BENCH_BASE_CONVERTER names; false (the run skipped) without one.
bool ConverterOf(benchmark::State& state, std::string* converter)
{
    *converter = KVRCONVERT_PATH;
    if (state.range(0) != 1) return true;
    const char* base = std::getenv("KVR_BENCH_BASE_CONVERTER");
    if (!base) {
        state.SkipWithError("KVR_BENCH_BASE_CONVERTER names no baseline converter");
        return false;
    }
    *converter = base;
    return true;
}

void BM_GrowingOneCpu(benchmark::State& state)
{
    Series& s = InMemory();
    std::string converter;
    if (!ConverterOf(state, &converter)) return;
    const int cpu = bench::FirstCpu();

    static const double frameBytes = LargestDecodedFrameBytes(s);
    const bench::ChildUse usage = bench::RunChild(converter, {"-?"}, cpu);
    const std::vector<std::string> args = {"-i", (s.dir / "in" / "plume_.kvc").string(), "-o",
                                           (s.dir / "out" / "plume_.kvc").string(), "-r", std::to_string(kFirst),
                                           std::to_string(kLast), "1"};
    state.counters["load_avg"] = bench::LoadAverage1();
    double faults = 0, cpuSeconds = 0, peakNet = 0;
    for (auto _ : state) {
        const bench::ChildUse run = bench::RunChild(converter, args, cpu);
        if (!run.ok || !usage.ok) {
            state.SkipWithError("conversion failed");
            return;
        }
        faults += static_cast<double>(run.minorFaults);
        cpuSeconds += run.cpuSeconds;
        peakNet = std::max(peakNet, 1024.0 * static_cast<double>(run.peakKiB - usage.peakKiB));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["minflt"] = faults / n;
    state.counters["cpu_s"] = cpuSeconds / n;
    state.counters["peak_net_MiB"] = peakNet / (1 << 20);
    state.counters["frame_MiB"] = frameBytes / (1 << 20);
    state.counters["peak_vs_frame"] = frameBytes > 0 ? peakNet / frameBytes : 0;
}

/// The middle value (the mean of the middle two); 0 for none.
double Median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t m = values.size() / 2;
    return values.size() % 2 ? values[m] : (values[m - 1] + values[m]) / 2;
}

void BM_LoadedAllVsOne(benchmark::State& state)
{
    Series& s = state.range(1) == 0 ? InMemory() : SmallInMemory();
    std::string converter;
    if (!ConverterOf(state, &converter)) return;
    const std::vector<std::string> args = {"-i", (s.dir / "in" / "plume_.kvc").string(), "-o",
                                           (s.dir / "out" / "plume_.kvc").string(), "-r", std::to_string(s.first),
                                           std::to_string(s.last), "1"};
    const int cpu = bench::FirstCpu();
    const bench::RowLoad load("BM_LoadedAllVsOne", true);
    double all = 0, one = 0, allCpu = 0, oneCpu = 0;
    std::vector<double> wallRatios, cpuRatios;  // per iteration: one change of the machine's load moves one
    bench::ChildUse allUse, oneUse;
    auto add = [](bench::ChildUse& sum, const bench::ChildUse& run) {
        sum.minorFaults += run.minorFaults;
        sum.voluntarySwitches += run.voluntarySwitches;
        sum.involuntarySwitches += run.involuntarySwitches;
        sum.readCalls += run.readCalls;
        sum.writeCalls += run.writeCalls;
    };
    for (auto _ : state) {
        // Alternately, so that a change of the machine's own load falls on both.
        const bench::ChildUse a = bench::RunChild(converter, args);
        const bench::ChildUse o = bench::RunChild(converter, args, cpu);
        if (!a.ok || !o.ok) {
            state.SkipWithError("conversion failed");
            return;
        }
        all += a.realSeconds;
        one += o.realSeconds;
        allCpu += a.cpuSeconds;
        oneCpu += o.cpuSeconds;
        add(allUse, a);
        add(oneUse, o);
        if (o.realSeconds > 0) wallRatios.push_back(a.realSeconds / o.realSeconds);
        if (o.cpuSeconds > 0) cpuRatios.push_back(a.cpuSeconds / o.cpuSeconds);
        state.SetIterationTime(a.realSeconds);
    }
    const double n = static_cast<double>(state.iterations());
    const double frames = n * (s.last - s.first + 1);
    state.counters["load_avg"] = load.Load1();
    state.counters["all_s"] = all / n;
    state.counters["one_s"] = one / n;
    state.counters["all_vs_one"] = one > 0 ? all / one : 0;
    state.counters["cpu_all_vs_one"] = oneCpu > 0 ? allCpu / oneCpu : 0;
    state.counters["all_vs_one_median"] = Median(wallRatios);
    state.counters["cpu_all_vs_one_median"] = Median(cpuRatios);
    state.counters["all_vcsw/frame"] = static_cast<double>(allUse.voluntarySwitches) / frames;
    state.counters["all_ivcsw/frame"] = static_cast<double>(allUse.involuntarySwitches) / frames;
    state.counters["one_ivcsw/frame"] = static_cast<double>(oneUse.involuntarySwitches) / frames;
    state.counters["all_minflt/frame"] = static_cast<double>(allUse.minorFaults) / frames;
}

}  // namespace

// Argument: 0 the disk of KVR_BENCH_DIR, 1 the memory file system; the conversions' second
// the output format: 0 native, 1 OpenVDB, 2 Field3D.
BENCHMARK(BM_CopyDurable)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);
BENCHMARK(BM_Convert)->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);
BENCHMARK(BM_Convert)->Args({0, 1})->Args({1, 1})->Args({0, 2})->Args({1, 2})->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1);

// Argument: 0 the converter of this build, 1 the baseline of KVR_BENCH_BASE_CONVERTER; the
// loaded rows' second the series: 0 the large one, 1 the small one.
BENCHMARK(BM_GrowingOneCpu)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LoadedAllVsOne)->Args({1, 0})->Args({0, 0})->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_LoadedAllVsOne)->Args({1, 1})->Args({0, 1})->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

BENCHMARK_MAIN();
