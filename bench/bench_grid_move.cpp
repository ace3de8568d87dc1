// Moving the adaptive grid: 256^3 float fields grown by 16 cells on every side (to
// 288^3), against memcpy of the same bytes.
//
// Every benchmark reports the bytes of the 256^3 fields it carries per second, so the
// memcpy figure divided by a move figure is how many times slower the move is than
// plain copying (goal for the grow into held storage: at most 1.5x its baseline,
// BM_MemcpyTouchedWithFlags, on as many threads). Nothing is cleared or filled inside
// a timed region except by the move itself. The move includes what it cannot avoid: fresh zeroed
// storage of the larger grid, whose first touch costs a page fault per page, and the
// release of the old. BM_MemcpyFresh shows that cost on its own: single-threaded
// memcpy into storage obtained for each copy. BM_GridGrow runs with the object's
// thread count (second argument), over which the move spreads its x-slabs;
// BM_MemcpyTouched takes the same arguments and splits its copies over as many threads.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "BenchBaselines.h"

#include "core/CacheRecords.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/FieldMemory.h"

namespace {

constexpr int kSide = 256;
constexpr int kGrow = 16;
constexpr int kContainer = kSide + 4 * kGrow;
constexpr size_t kCells = size_t{kSide} * kSide * kSide;
constexpr size_t kFieldBytes = kCells * sizeof(float);

const FieldId kFields[] = {FIELD_TEMPERATURE, FIELD_SMOKE, FIELD_VELOCITY_X, FIELD_VELOCITY_Y};

/// Page faults of this process so far (every thread's).
long MinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

/// An adaptive 256^3 grid in the middle of a 320^3 container with `count` float
/// fields, every page of them written.
void SetUpGrid(SmokeDynamicsMem& o, int count)
{
    o.Reset();
    vfCacheHeader h;
    h.adaptive = 1;
    h.voxelSize = 1.0f;
    for (int a = 0; a < 3; ++a) {
        h.Nmax[a] = kContainer;
        h.Lmax[a] = static_cast<float>(kContainer);
        h.N0[a] = 2 * kGrow;
        h.N[a] = kSide;
        h.L[a] = static_cast<float>(kSide);
    }
    o.SetGeometry(h);
    for (int f = 0; f < count; ++f) {
        if (!o.AllocateField(kFields[f])) std::abort();
        float* v = o.GetField(kFields[f]);
        for (size_t i = 0; i < kCells; ++i) v[i] = static_cast<float>(i & 1023);
    }
}

void BM_GridGrow(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    SmokeDynamicsMem o;
    o.threadCount = static_cast<int32_t>(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        SetUpGrid(o, count);
        state.ResumeTiming();
        if (o.GrowBoundaries(kGrow, kGrow, kGrow, kGrow, kGrow, kGrow) != 1) state.SkipWithError("grow failed");
        benchmark::DoNotOptimize(o.fieldData[kFields[0]]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count * static_cast<int64_t>(kFieldBytes));
}

/// memcpy of the fields into storage already touched, each split over the second
/// argument's number of threads (the baseline of the move on as many threads).
void BM_MemcpyTouched(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    std::vector<std::vector<float>> src(count, std::vector<float>(kCells, 1.0f));
    std::vector<std::vector<float>> dst(count, std::vector<float>(kCells, 0.0f));
    std::vector<std::pair<const void*, void*>> arrays;
    for (int f = 0; f < count; ++f) arrays.push_back({src[f].data(), dst[f].data()});
    for (auto _ : state) {
        bench::ParallelCopy(arrays, kFieldBytes, threads);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count * static_cast<int64_t>(kFieldBytes));
}

void BM_MemcpyFresh(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    std::vector<std::vector<float>> src(count, std::vector<float>(kCells, 1.0f));
    for (auto _ : state) {
        for (int f = 0; f < count; ++f) {
            void* dst = HeapAllocZeroed(kFieldBytes);
            std::memcpy(dst, src[f].data(), kFieldBytes);
            benchmark::DoNotOptimize(dst);
            HeapFree(dst);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count * static_cast<int64_t>(kFieldBytes));
}

/// The grow of BM_GridGrow into storage the object already holds: each iteration first
/// (untimed) shrinks the grid back to 256^3 with the flags and `count` fields, which
/// leaves the object the 288^3 storage of the last grow; the timed grow carries the
/// fields and the flags into it and clears the cells outside the old grid.
void BM_GridGrowHeld(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    SmokeDynamicsMem o;
    o.threadCount = static_cast<int32_t>(state.range(1));
    const bench::RowLoad load("BM_GridGrowHeld", state.range(2) != 0);
    SetUpGrid(o, count);
    if (!o.AllocateField(FIELD_FLAGS)) std::abort();
    if (o.GrowBoundaries(kGrow, kGrow, kGrow, kGrow, kGrow, kGrow) != 1) std::abort();
    auto shrink = [&] {
        if (o.ResizeBoundaries(-kGrow, -kGrow, -kGrow, -kGrow, -kGrow, -kGrow) != 1) std::abort();
        // The move makes these afresh; the grow should carry only the fields above.
        // Their storage stays with the object, as the next move of a simulation grid
        // would keep it when it makes them afresh again. A step writes them before
        // that move: storage made fresh by the shrink is written here as the step would
        // (untimed), so that what the grow takes is held storage, not pages never touched.
        for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_DIVERGENCE}) {
            if (o.fieldData[id] != nullptr)
                std::memset(o.fieldData[id], 0, static_cast<size_t>(o.cellCount) * sizeof(float));
            o.KeepAsMoveSpare(id);
        }
    };
    // One shrink and grow before the timing, so that the object holds what it holds in
    // a series (the first shrink after the fresh grow leaves some fields without room).
    shrink();
    if (o.GrowBoundaries(kGrow, kGrow, kGrow, kGrow, kGrow, kGrow) != 1) std::abort();
    long faults = 0;
    for (auto _ : state) {
        state.PauseTiming();
        shrink();
        const long before = MinorFaults();
        state.ResumeTiming();
        if (o.GrowBoundaries(kGrow, kGrow, kGrow, kGrow, kGrow, kGrow) != 1) state.SkipWithError("grow failed");
        benchmark::DoNotOptimize(o.fieldData[kFields[0]]);
        state.PauseTiming();
        faults += MinorFaults() - before;
        state.ResumeTiming();
    }
    // Held storage is touched already: a grow that faults took fresh storage somewhere.
    state.counters["faults_per_grow"] =
        benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            (count * static_cast<int64_t>(kFieldBytes) + static_cast<int64_t>(kCells) * 2));
}

/// Baseline of BM_GridGrowHeld: the same bytes read and written. The grow reads the
/// fields and the flags of the 256^3 grid and writes those of the 288^3 grid (the old
/// cells copied, the new ones cleared, since storage kept from an earlier move holds old
/// bytes there); so does this: memcpy of the 256^3 bytes into touched storage of the
/// 288^3 size and memset of the rest, each array cut over as many threads.
void BM_MemcpyTouchedWithFlags(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const bench::RowLoad load("BM_MemcpyTouchedWithFlags", state.range(2) != 0);
    const size_t bytes = count * kFieldBytes + kCells * 2;
    const size_t grownCells = size_t{kSide + 2 * kGrow} * (kSide + 2 * kGrow) * (kSide + 2 * kGrow);
    const size_t grownBytes = count * grownCells * sizeof(float) + grownCells * 2;
    std::vector<uint8_t> src = bench::Touched(bytes), dst = bench::Touched(grownBytes, 0);
    auto share = [&](int t) {
        auto cut = [&](size_t n, int i) { return n * static_cast<size_t>(i) / static_cast<size_t>(threads); };
        std::memcpy(dst.data() + cut(bytes, t), src.data() + cut(bytes, t), cut(bytes, t + 1) - cut(bytes, t));
        const size_t rest = grownBytes - bytes;
        std::memset(dst.data() + bytes + cut(rest, t), 0, cut(rest, t + 1) - cut(rest, t));
    };
    for (auto _ : state) {
        std::vector<std::thread> team;
        for (int t = 1; t < threads; ++t) team.emplace_back(share, t);
        share(0);
        for (std::thread& th : team) th.join();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

}  // namespace

// Arguments: fields, threads, competing load (1: one busy thread per processor).
BENCHMARK(BM_MemcpyTouchedWithFlags)
    ->ArgsProduct({{1, 4}, {1, 4, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_GridGrowHeld)
    ->ArgsProduct({{1, 4}, {1, 4, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Arguments: fields, threads.
BENCHMARK(BM_MemcpyTouched)
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({1, 4})
    ->Args({4, 4})
    ->Args({1, 8})
    ->Args({4, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MemcpyFresh)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
// Arguments: fields, threads.
BENCHMARK(BM_GridGrow)
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({1, 4})
    ->Args({4, 4})
    ->Args({1, 8})
    ->Args({4, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
