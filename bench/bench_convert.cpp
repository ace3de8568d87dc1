// The whole conversion, KVC to KVC, as a user runs it: ConvertFrames over a series of
// ten kvrgen frames (--size 176, frames 10 to 19: grids of 2.9 to 7 million cells, about
// 160^3 on average) against copying the same input files into the same output folder
// (read, then written through the atomic writer: a synced temporary renamed over the
// target, as every output is) in the same run, on the disk of KVR_BENCH_DIR (default
// /tmp) and on a memory file system (/dev/shm). Both use all processors this process
// may run on; the CPU figures are process CPU time over all threads.
//
// Goals: conversion at most 1.5x the durable copy's real time on disk and at most 2x on
// the memory file system; CPU time at most 5x the copy's.
//
// BM_GrowingOneCpu runs the real kvrconvert on the same growing series (memory file
// system) pinned to one CPU, and reports its page faults (ru_minflt), CPU time and peak
// resident memory net of `kvrconvert -?`'s, against the largest decoded frame (goal: at
// most 1.2x). Arg 1 runs the converter named by KVR_BENCH_BASE_CONVERTER instead (an
// earlier build), as the baseline of the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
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

class NullConsole final : public Console {
public:
    void Write(const std::wstring&) override {}
    void WriteError(const std::wstring&) override {}
};

/// A series of frames in a folder under `base`, removed at exit.
struct Series {
    fs::path dir;
    std::vector<fs::path> inputs;

    explicit Series(const fs::path& base)
    {
        std::string pattern = (base / "kvrconv-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        fs::create_directories(dir / "in");
        fs::create_directories(dir / "out");
        const std::string out = (dir / "in" / "plume_.kvc").string();
        const std::string first = std::to_string(kFirst), last = std::to_string(kLast);
        if (!bench::RunChild(KVRGEN_PATH, {"--out", out, "--frames", first, last, "--size", kSize}).ok) std::abort();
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

Series& Of(benchmark::State& state) { return state.range(0) == 0 ? OnDisk() : InMemory(); }

void BM_Convert(benchmark::State& state)
{
    Series& s = Of(state);
    NullConsole console;
    const std::vector<std::wstring> args = {L"-i", FromPath(s.dir / "in" / "plume_.kvc"), L"-o",
                                            FromPath(s.dir / "out" / "plume_.kvc"), L"-r",
                                            std::to_wstring(kFirst), std::to_wstring(kLast), L"1"};
    for (auto _ : state)
        if (RunConverter(args, console) != 0) state.SkipWithError("conversion failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.InputBytes()));
}

void BM_CopyDurable(benchmark::State& state)
{
    Series& s = Of(state);
    std::vector<char> buffer(size_t{8} << 20);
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
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.InputBytes()));
}

/// Bytes of the series' largest frame as decoded.
double LargestDecodedFrameBytes(const Series& s)
{
    double largest = 0;
    for (const fs::path& p : s.inputs) largest = std::max(largest, bench::DecodedFrameBytes(p.string()));
    return largest;
}

void BM_GrowingOneCpu(benchmark::State& state)
{
    Series& s = InMemory();
    std::string converter = KVRCONVERT_PATH;
    if (state.range(0) == 1) {
        const char* base = std::getenv("KVR_BENCH_BASE_CONVERTER");
        if (!base) {
            state.SkipWithError("KVR_BENCH_BASE_CONVERTER names no baseline converter");
            return;
        }
        converter = base;
    }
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

}  // namespace

// Argument: 0 the disk of KVR_BENCH_DIR, 1 the memory file system.
BENCHMARK(BM_CopyDurable)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);
BENCHMARK(BM_Convert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);

// Argument: 0 the converter of this build, 1 the baseline of KVR_BENCH_BASE_CONVERTER.
BENCHMARK(BM_GrowingOneCpu)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
