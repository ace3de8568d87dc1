// The MMC transport on a 128^3 grid, every cell fluid, moved by a uniform velocity of
// (1.5, 1.0, 0.5) cells per step: every cell is claimed exactly once, so the weights
// balance in one sweep (the "sweeps" counter reports it). In the same run, the
// baselines: the default advection of the same three channels and the plain dense
// trilinear loop (the one of bench_advection). items_per_second counts interior cells.
//
//   BM_PlainLoop                       plain trilinear loop over three fields
//   BM_AdvectFieldsDefault/T           default advection of smoke, temperature, fuel
//   BM_MmcSweep                        one equalisation sweep moving three fields
//   BM_MmcScalar/T                     the whole scalar transport of the three channels
//   (T: threads; 0 stands for min(cores, 8))

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "core/CacheRecords.h"
#include "core/ChannelMask.h"
#include "core/SmokeDynamicsMem.h"
#include "solvers/MmcMachinery.h"

namespace {

// Builds one 128^3 object with a uniform velocity and three smooth scalar inputs, then times four
// ways of moving those scalars into the output fields. MakeObject sets the geometry, allocates
// every field the paths touch and fills velocity and inputs. Each benchmark makes its own object,
// so no state is shared between them. The threaded ones go through RunThreaded with the count that
// Threads picks, and BM_MmcScalar zeroes the outputs untimed before each run.
constexpr int kSide = 128;
constexpr FieldId kScalars[3] = {FIELD_SMOKE, FIELD_TEMPERATURE, FIELD_FUEL};
constexpr FieldId kOutputs[3] = {FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE};

// Every cell but the one-cell border: 126^3 = 2,000,376, the count each benchmark's
// items_per_second is based on.
int64_t InteriorCells() { return int64_t{kSide - 2} * (kSide - 2) * (kSide - 2); }
int Threads(int64_t arg)
{
    // A nonzero argument is used as given; 0 becomes hardware_concurrency clamped to 1..8, so 16
    // cores give 8, and a reported 0 gives 1.
    return arg != 0 ? static_cast<int>(arg)
                    : static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
}

std::unique_ptr<SmokeDynamicsMem> MakeObject()
{
    auto o = std::make_unique<SmokeDynamicsMem>();
    // N equals Nmax and L equals Lmax with a voxel size of 1, so the grid is exactly 128 cells and
    // 128 units on each axis.
    vfCacheHeader h;
    h.voxelSize = 1.0f;
    for (int a = 0; a < 3; ++a) {
        h.N[a] = h.Nmax[a] = kSide;
        h.L[a] = h.Lmax[a] = kSide;
    }
    o->SetGeometry(h);
    o->invVoxelSize = 1.0f;
    o->dt = 1.0f;
    o->advectionStride = 1.0f;
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_FLAGS, FIELD_DIVERGENCE,
                       FIELD_PRESSURE, FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z})
        o->AllocateField(id);
    for (int f = 0; f < 3; ++f) {
        o->AllocateField(kScalars[f]);
        o->AllocateField(kOutputs[f]);
    }
    const float v[3] = {1.5f, 1.0f, 0.5f};
    for (int64_t i = 0; i < o->cellCount; ++i) {
        for (int a = 0; a < 3; ++a) o->GetField(static_cast<FieldId>(FIELD_VELOCITY_X + a))[i] = v[a];
        // z varies fastest: i / strideX gives x, (i / kSide) % kSide gives y, and i % kSide gives
        // z.
        const float x = static_cast<float>(i / o->strideX), y = static_cast<float>((i / kSide) % kSide),
                    z = static_cast<float>(i % kSide);
        for (int f = 0; f < 3; ++f)
            o->GetField(kScalars[f])[i] = 1.0f + std::sin(x * 0.031f + f) * std::cos(y * 0.027f) * std::sin(z * 0.02f);
    }
    o->activeChannels.store(CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_FIRE);
    return o;
}

void BM_PlainLoop(benchmark::State& state)
{
    auto o = MakeObject();
    const int64_t sx = o->strideX, sy = kSide;
    const float d[3] = {1.5f, 1.0f, 0.5f};
    for (auto _ : state) {
        for (int f = 0; f < 3; ++f) {
            const float* in = o->GetField(kScalars[f]);
            float* out = o->GetField(kOutputs[f]);
            // The +0.5 and -0.5 cancel, so the sample point is the cell less d: at x = 2, fx =
            // 0.5, i = 0 and tx = 0.5, and the corners read cells 0 and 1; at x = 126, fx = 124.5
            // and the corners read cells 124 and 125.
            for (int x = 2; x < kSide - 1; ++x)
                for (int y = 2; y < kSide - 1; ++y)
                    for (int z = 1; z < kSide - 1; ++z) {
                        const float fx = x + 0.5f - d[0] - 0.5f, fy = y + 0.5f - d[1] - 0.5f, fz = z + 0.5f - d[2] - 0.5f;
                        const int i = static_cast<int>(fx), j = static_cast<int>(fy), k = static_cast<int>(fz);
                        const float tx = fx - i, ty = fy - j, tz = fz - k;
                        // v is the lower corner; offsets 1, sy and sx reach the other seven, and
                        // the result is interpolated along z, then y, then x.
                        const float* v = in + i * sx + j * sy + k;
                        const float z00 = v[0] + tz * (v[1] - v[0]);
                        const float z01 = v[sy] + tz * (v[sy + 1] - v[sy]);
                        const float z10 = v[sx] + tz * (v[sx + 1] - v[sx]);
                        const float z11 = v[sx + sy] + tz * (v[sx + sy + 1] - v[sx + sy]);
                        const float y0 = z00 + ty * (z01 - z00);
                        const float y1 = z10 + ty * (z11 - z10);
                        out[x * sx + y * sy + z] = y0 + tx * (y1 - y0);
                    }
        }
        // Nothing reads out, so the clobber keeps the stores from being dropped.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * InteriorCells());
}
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond);

void BM_AdvectFieldsDefault(benchmark::State& state)
{
    auto o = MakeObject();
    const int threads = Threads(state.range(0));
    for (auto _ : state) o->RunThreaded(threads, [&](int t, int n) { o->AdvectFieldsDefault(t, n, 0); });
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * InteriorCells());
    state.counters["threads"] = threads;
}
BENCHMARK(BM_AdvectFieldsDefault)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MmcSweep(benchmark::State& state)
{
    auto o = MakeObject();
    GridDims d{kSide, kSide, kSide, o->strideX};
    std::vector<float> gamma(static_cast<size_t>(o->cellCount));
    // Per-cell weights spread over 0.8 to 1.2: for i = 1, the product mod 1000 is 761, giving 0.8
    // + 0.4 * 0.761 = 1.1044.
    for (size_t i = 0; i < gamma.size(); ++i) gamma[i] = 0.8f + 0.4f * static_cast<float>((i * 2654435761u) % 1000) / 1000.0f;
    mmc::Moved m;
    // Each assignment also advances count, so m ends up holding the three output arrays.
    for (FieldId id : kOutputs) m.a[m.count++] = o->GetField(id);
    const uint16_t* flags = o->GetFieldU16(FIELD_FLAGS);
    // The outputs are not reset here, so each sweep starts from the previous sweep's result.
    for (auto _ : state) mmc::Sweep(d, flags, gamma.data(), m);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * InteriorCells());
}
BENCHMARK(BM_MmcSweep)->Unit(benchmark::kMillisecond);

void BM_MmcScalar(benchmark::State& state)
{
    auto o = MakeObject();
    const int threads = Threads(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        // The outputs are cleared outside the timing, so every transport starts from the same
        // empty outputs.
        for (FieldId id : kOutputs) std::fill(o->GetField(id), o->GetField(id) + o->cellCount, 0.0f);
        state.ResumeTiming();
        o->RunThreaded(threads, [&](int t, int n) { o->MMCScalarDiffusion(t, n); });
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * InteriorCells());
    state.counters["threads"] = threads;
    // The value is whatever the last timed run left in mmcSweeps.
    state.counters["sweeps"] = o->mmcSweeps;
}
BENCHMARK(BM_MmcScalar)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
