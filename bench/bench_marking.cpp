// Empty-voxel marking of a 256^3 frame (smoke, fuel, temperature and velocity selected)
// against memcpy of the bytes it reads (six float fields and the flags), both on the
// same number of threads (the argument). Read the results as ratios: the marking's
// bytes per second over the copy's (goal: the copy at most 1.5x faster). BM_Marking
// runs the object's own way (the process's helper threads, none started per call).
//
// Every cell of the fixture (zeros included) is written before any row runs, so that
// neither the marking nor the copy reads pages the system has never backed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "BenchBaselines.h"
#include "cache/EmptyVoxels.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "core/VoxelSample.h"

namespace {

constexpr int kN = 256;
constexpr FieldId kRead[] = {FIELD_OUT_SMOKE,      FIELD_OUT_FIRE,       FIELD_OUT_TEMPERATURE,
                             FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z};
constexpr int kSelector = SAMPLE_SMOKE | SAMPLE_FUEL | SAMPLE_TEMPERATURE | SAMPLE_VELOCITY;
constexpr size_t kCells = size_t{kN} * kN * kN;

/// A plume in the middle of the grid (about 40% of the cells hold data) and a few
/// obstacle voxels.
SmokeDynamicsMem& Frame()
{
    static SmokeDynamicsMem* o = [] {
        auto* f = new SmokeDynamicsMem;
        f->AllocateChannelFields(kN, kN, kN, kN * 0.1f, kN * 0.1f, kN * 0.1f, 0.1f,
                                 CHANNEL_SMOKE | CHANNEL_FIRE | CHANNEL_TEMP | CHANNEL_VEL);
        auto* flags = static_cast<uint16_t*>(f->fieldData[FIELD_FLAGS]);
        for (int x = 0; x < kN; ++x)
            for (int y = 0; y < kN; ++y)
                for (int z = 0; z < kN; ++z) {
                    const size_t i = (size_t{static_cast<size_t>(x)} * kN + y) * kN + z;
                    const float dx = x - kN * 0.5f, dy = y - kN * 0.5f;
                    const float r = std::sqrt(dx * dx + dy * dy) / (kN * 0.36f);
                    flags[i] = (x * 7 + y * 13 + z) % 97 == 0 ? VOXEL_OBSTACLE : 0;
                    const float v = r >= 1.0f ? 0.0f : (1.0f - r) * 0.5f;
                    for (FieldId id : kRead) static_cast<float*>(f->fieldData[id])[i] = v;
                }
        return f;
    }();
    return *o;
}

constexpr size_t ReadBytes() { return kCells * (sizeof(float) * 6 + sizeof(uint16_t)); }

void BM_Marking(benchmark::State& state)
{
    SmokeDynamicsMem& o = Frame();
    const int threads = static_cast<int>(state.range(0));
    const bench::RowLoad load("BM_Marking", state.range(1) != 0);
    // The object has marked a frame of this size before, as in a conversion.
    MarkEmptyVoxelsOnPool(o, kSelector, threads);
    for (auto _ : state) MarkEmptyVoxelsOnPool(o, kSelector, threads);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ReadBytes()));
}

void BM_MemcpyMarkedBytes(benchmark::State& state)
{
    SmokeDynamicsMem& o = Frame();
    const int threads = static_cast<int>(state.range(0));
    const bench::RowLoad load("BM_MemcpyMarkedBytes", state.range(1) != 0);
    std::vector<std::vector<uint8_t>> copies;
    std::vector<std::pair<const void*, void*>> arrays;
    for (FieldId id : kRead) {
        copies.push_back(bench::Touched(kCells * sizeof(float)));
        arrays.push_back({o.fieldData[id], copies.back().data()});
    }
    // The flags, as four-byte units of half as many cells.
    copies.push_back(bench::Touched(kCells * sizeof(float)));
    std::vector<std::pair<const void*, void*>> flags = {{o.fieldData[FIELD_FLAGS], copies.back().data()}};
    for (auto _ : state) {
        bench::ParallelCopy(arrays, kCells * sizeof(float), threads);
        bench::ParallelCopy(flags, kCells * sizeof(uint16_t), threads);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ReadBytes()));
}

}  // namespace

// Arguments: threads, competing load (1: one busy thread per processor, started by the row).
BENCHMARK(BM_MemcpyMarkedBytes)->ArgsProduct({{1, 4, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Marking)->ArgsProduct({{1, 2, 4, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The fixture is written whole before the first row, baselines included.
    Frame();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
