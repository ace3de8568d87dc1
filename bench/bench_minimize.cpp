// Grid minimizing of a 256^3 adaptive frame whose data fill its middle eighth (cells 64
// to 191 on each axis), against memcpy of the bytes the crop keeps.
//
// The frame holds what a converted simulation frame usually does: smoke, temperature,
// fuel, velocity and the flags. The crop keeps 130^3 cells (the data box grown by one
// cell) of each of the seven arrays; the baseline copies exactly that many bytes
// between buffers that are already resident, split over the same number of threads as
// the minimize it is compared with. Every benchmark reports those kept bytes per
// second, so each figure divided by the memcpy figure of the same thread count is the
// ratio (goal: the minimize within 3x of memcpy). BM_MinimizeGrid/0 is the operation as
// hosts and the converter call it (up to eight threads on a grid this size), /1 to /8
// the same work on that many threads.
//
// Outside the data box every array is written explicitly (zeros), so the scan reads
// real memory rather than the system's shared zero page.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "BenchBaselines.h"

#include "cache/MinimizeGrid.h"
#include "core/CacheRecords.h"
#include "core/SmokeDynamicsMem.h"

namespace {

constexpr int kSide = 256;
constexpr int kDataLow = 64, kDataHigh = 191;  // inclusive
constexpr int64_t kCells = int64_t{kSide} * kSide * kSide;
constexpr int kKeptSide = kDataHigh - kDataLow + 3;
constexpr int64_t kKeptCells = int64_t{kKeptSide} * kKeptSide * kKeptSide;
constexpr float kVoxel = 0.1f;
constexpr ChannelMask kMask = CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_FIRE | CHANNEL_VEL;
constexpr FieldId kFloatFields[] = {FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE,
                                    FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z};
constexpr int64_t kKeptBytes = kKeptCells * (4 * 6 + 2);

/// The uncropped frame's arrays, made once.
struct Pristine {
    std::vector<std::vector<float>> floats;
    std::vector<uint16_t> flags;
};

const Pristine& Frame()
{
    static const Pristine frame = [] {
        Pristine p;
        p.floats.assign(6, std::vector<float>(kCells, 0.0f));
        p.flags.assign(kCells, 0);
        for (int x = kDataLow; x <= kDataHigh; ++x)
            for (int y = kDataLow; y <= kDataHigh; ++y)
                for (int z = kDataLow; z <= kDataHigh; ++z) {
                    const int64_t i = (int64_t{x} * kSide + y) * kSide + z;
                    const float r = static_cast<float>((x * 7 + y * 13 + z * 3) % 97) / 97.0f;
                    p.floats[0][i] = 0.2f + r;           // smoke
                    p.floats[1][i] = 300.0f * r;         // temperature
                    p.floats[2][i] = -r;                 // fire
                    p.floats[3][i] = r - 0.5f;           // velocity
                    p.floats[4][i] = 0.5f - r;
                    p.floats[5][i] = 2.0f * r;
                    p.flags[i] = static_cast<uint16_t>(x ^ y ^ z);
                }
        return p;
    }();
    return frame;
}

/// The uncropped frame's geometry, as a loader sets it from the header.
void SetFrameGeometry(SmokeDynamicsMem& o)
{
    vfCacheHeader h;
    h.adaptive = 1;
    h.voxelSize = kVoxel;
    for (int a = 0; a < 3; ++a) {
        h.N[a] = kSide;
        h.N0[a] = 16;
        h.Nmax[a] = kSide + 32;
        h.L[a] = kSide * kVoxel;
        h.Lmax[a] = (kSide + 32) * kVoxel;
    }
    o.SetGeometry(h);
}

/// Puts the uncropped frame back into the object: geometry and every array in full.
void Restore(SmokeDynamicsMem& o)
{
    SetFrameGeometry(o);
    const Pristine& p = Frame();
    for (int f = 0; f < 6; ++f)
        std::memcpy(o.fieldData[kFloatFields[f]], p.floats[f].data(), kCells * sizeof(float));
    std::memcpy(o.fieldData[FIELD_FLAGS], p.flags.data(), kCells * sizeof(uint16_t));
}

void MakeObject(SmokeDynamicsMem& o)
{
    SetFrameGeometry(o);
    o.invVoxelSize = 1.0f / kVoxel;
    o.AllocateChannelFields(kSide, kSide, kSide, kSide * kVoxel, kSide * kVoxel, kSide * kVoxel, kVoxel, kMask);
    Restore(o);
}

/// MinimizeGrid alone, the work fields already allocated (operation 93 untimed), on as
/// many threads as the operation chooses itself (argument 0) or on the given count.
void BM_MinimizeGrid(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    SmokeDynamicsMem o;
    MakeObject(o);
    for (auto _ : state) {
        state.PauseTiming();
        Restore(o);
        o.BeginProcessing(3);
        state.ResumeTiming();
        if (threads == 0)
            o.MinimizeGrid(kMask);
        else
            MinimizeGridOnThreads(o, kMask, threads);
        state.PauseTiming();
        if (o.Nx() != kKeptSide || o.Ny() != kKeptSide || o.Nz() != kKeptSide) state.SkipWithError("wrong crop");
        o.EndProcessing(3);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kKeptBytes);
}

/// The converter's whole minimize step: operations 93, 105 and 94.
void BM_MinimizeWithProcessing(benchmark::State& state)
{
    SmokeDynamicsMem o;
    MakeObject(o);
    for (auto _ : state) {
        state.PauseTiming();
        Restore(o);
        state.ResumeTiming();
        o.BeginProcessing(3);
        o.MinimizeGrid(kMask);
        o.EndProcessing(3);
    }
    state.SetBytesProcessed(state.iterations() * kKeptBytes);
}

/// Baseline: memcpy of the kept bytes of each array into resident buffers, each array
/// split by consecutive ranges over the argument's number of threads.
void BM_MemcpyKeptBytes(benchmark::State& state)
{
    const Pristine& p = Frame();
    const int threads = static_cast<int>(state.range(0));
    std::vector<std::vector<float>> out(6, std::vector<float>(kKeptCells, 1.0f));
    std::vector<uint16_t> outFlags(kKeptCells, 1);
    std::vector<std::pair<const void*, void*>> floats;
    for (int f = 0; f < 6; ++f) floats.push_back({p.floats[f].data(), out[f].data()});
    const std::vector<std::pair<const void*, void*>> flags = {{p.flags.data(), outFlags.data()}};
    for (auto _ : state) {
        bench::ParallelCopy(floats, kKeptCells * sizeof(float), threads);
        bench::ParallelCopy(flags, kKeptCells * sizeof(uint16_t), threads);
        benchmark::DoNotOptimize(out[0].data());
        benchmark::DoNotOptimize(outFlags.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kKeptBytes);
}

}  // namespace

// Argument: threads (0: as many as the operation chooses itself).
BENCHMARK(BM_MemcpyKeptBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Arg(1)->Arg(2)->Arg(4)->Arg(8);
BENCHMARK(BM_MinimizeGrid)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8);
BENCHMARK(BM_MinimizeWithProcessing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

BENCHMARK_MAIN();
