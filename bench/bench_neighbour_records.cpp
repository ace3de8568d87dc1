// What a run's start costs beside large records of other caches: a shot folder where a
// one-frame cache (pyro.kvc) lies beside five caches whose records list half a million
// frames each, two whose frame names can be pyro's (pyro2.kvc, pyro3.kvc) and three
// whose cannot (shot1_.kvc ...). The start reads of a neighbour only what can name a
// file of its own: BM_RunFilesBesideLargeRecords, against one plain listing of the same
// folder (BM_ListingBesideLargeRecords). Its peak of heap memory is the counter peak_MB
// (every allocation of the program is counted), against the records' own size on disk.
// Before each frame it saves, a run looks again at the neighbours whose frame names its
// frame's name can be (pyro20001.kvc is frame 1 of pyro2.kvc): BM_SaveCheckKeepingRecords
// reads a neighbour's record again only when its file changed, against
// BM_SaveCheckReadingRecords, which reads it on every save.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "platform/WideString.h"
#include "tools/kvrsim/RunFiles.h"
#include "BenchFolder.h"

namespace {

std::atomic<long long> g_live{0}, g_peak{0};

void Count(long long bytes)
{
    const long long now = g_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    long long peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

}  // namespace

// Every allocation carries its size in front of it, so that a delete can count it off.
void* operator new(std::size_t bytes)
{
    auto* block = static_cast<std::size_t*>(std::malloc(bytes + 16));
    if (block == nullptr) throw std::bad_alloc();
    *block = bytes;
    Count(static_cast<long long>(bytes));
    return reinterpret_cast<char*>(block) + 16;
}
void operator delete(void* p) noexcept
{
    if (p == nullptr) return;
    auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16);
    Count(-static_cast<long long>(*block));
    std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr int kFrames = 500000;

struct LargeRecords {
    bench::Folder folder;
    double recordsMB = 0.0;
    LargeRecords()
    {
        std::ofstream(folder.dir / "pyro0001.kvc").put('x');
        for (const char* cache : {"pyro2.kvc", "pyro3.kvc", "shot1_.kvc", "shot2_.kvc", "shot3_.kvc"}) {
            const std::filesystem::path path = folder.dir / (std::string(cache) + ".kvrun");
            std::ofstream out(path);
            out << "version 4\ncache " << cache << "\nscene plume\ncells 48 48 64\nvoxel 1\nfactor 1\nthreads 4\n"
                << "skip none\n";
            char line[64];
            for (int f = 1; f <= kFrames; ++f) {
                std::snprintf(line, sizeof line, "frame %d 405951 7a8ebb38\n", f);
                out << line;
            }
            out << "done 1 " << kFrames << " --frames 1 " << kFrames << "\n";
            out.close();
            recordsMB += static_cast<double>(std::filesystem::file_size(path)) / 1e6;
        }
    }
};

LargeRecords& Records()
{
    static LargeRecords r;
    return r;
}

void BM_ListingBesideLargeRecords(benchmark::State& state)
{
    const std::filesystem::path& dir = Records().folder.dir;
    for (auto _ : state) benchmark::DoNotOptimize(bench::CountEntries(dir));
}

void BM_RunFilesBesideLargeRecords(benchmark::State& state)
{
    LargeRecords& r = Records();
    simscene::RunFiles files;
    files.base = FromPath(r.folder.dir / "pyro.kvc");
    files.first = 1;
    files.last = 1;
    long long peak = 0;
    for (auto _ : state) {
        const long long before = g_live.load();
        g_peak.store(before);
        files.Read();
        benchmark::DoNotOptimize(files.existing.data());
        peak = std::max(peak, g_peak.load() - before);
    }
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["records_MB"] = r.recordsMB;
}

void SaveCheck(benchmark::State& state, bool keep)
{
    LargeRecords& r = Records();
    const std::wstring own = FromPath(r.folder.dir / "pyro.kvc"), frame = FromPath(r.folder.dir / "pyro20001.kvc");
    simscene::NeighbourRecords kept;
    for (auto _ : state) benchmark::DoNotOptimize(simscene::NameTakenByAnother(own, frame, keep ? &kept : nullptr));
}

void BM_SaveCheckReadingRecords(benchmark::State& state) { SaveCheck(state, false); }
void BM_SaveCheckKeepingRecords(benchmark::State& state) { SaveCheck(state, true); }

}  // namespace

BENCHMARK(BM_SaveCheckReadingRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SaveCheckKeepingRecords)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ListingBesideLargeRecords)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_RunFilesBesideLargeRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
