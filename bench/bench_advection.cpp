// Advection of a 128^3 grid, every cell fluid, |v| dt / h about 1.5, stride 1,
// trilinear, no colour or texture, against the plain dense loop of bench_sampling (one
// trilinear sample per cell and field at a precomputed displacement, no edge handling)
// on the same fields in the same run. items_per_second counts interior cells; divide a
// kernel's time by the baseline's for its ratio, and its one-thread time by threads x
// its n-thread time for the parallel efficiency.
//
//   BM_BaselinePlainLoop/F          the plain loop over F fields
//   BM_AdvectFieldsDefault/F/T      the default field kernel on F scalars, T threads
//   BM_AdvectFieldAdvanced/T        the advanced kernel (kind 1) on the smoke alone

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/CacheRecords.h"
#include "core/ChannelMask.h"
#include "core/SmokeDynamicsMem.h"

namespace {

constexpr int kSide = 128;
constexpr FieldId kScalars[3] = {FIELD_SMOKE, FIELD_TEMPERATURE, FIELD_FUEL};
constexpr FieldId kOutputs[3] = {FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE};

float Velocity(int axis, float x, float y, float z)
{
    // Direction turns slowly through the grid; the speed is 1.5 cells per step.
    const float a = 0.05f * (x + 0.7f * y) , b = 0.3f * std::sin(0.04f * z);
    const float d[3] = {std::cos(a) * std::cos(b), std::sin(a) * std::cos(b), std::sin(b)};
    return 1.5f * d[axis];
}

float Smooth(int field, float x, float y, float z)
{
    return std::sin(x * 0.031f + field) * std::cos(y * 0.027f + 0.5f) + 0.6f * std::sin(z * 0.023f + x * 0.02f) + 1.0f;
}

std::unique_ptr<SmokeDynamicsMem> MakeObject(int scalarCount)
{
    auto o = std::make_unique<SmokeDynamicsMem>();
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
    o->cubicInterpolation = INTERPOLATION_LINEAR;
    std::vector<FieldId> ids = {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_FLAGS, FIELD_DIVERGENCE};
    for (int f = 0; f < scalarCount; ++f) {
        ids.push_back(kScalars[f]);
        ids.push_back(kOutputs[f]);
    }
    for (FieldId id : ids) o->AllocateField(id);
    for (int x = 0; x < kSide; ++x)
        for (int y = 0; y < kSide; ++y)
            for (int z = 0; z < kSide; ++z) {
                const int64_t i = x * o->strideX + int64_t{y} * kSide + z;
                for (int a = 0; a < 3; ++a)
                    o->GetField(static_cast<FieldId>(FIELD_VELOCITY_X + a))[i] = Velocity(a, x + 0.5f, y + 0.5f, z + 0.5f);
                for (int f = 0; f < scalarCount; ++f) o->GetField(kScalars[f])[i] = Smooth(f, x, y, z);
            }
    o->activeChannels.store(CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_FIRE);
    return o;
}

int64_t InteriorCells() { return int64_t{kSide - 2} * (kSide - 2) * (kSide - 2); }

void BM_BaselinePlainLoop(benchmark::State& state)
{
    const int fields = static_cast<int>(state.range(0));
    auto o = MakeObject(fields);
    const int64_t sx = o->strideX, sy = kSide;
    // The displacement of every cell, precomputed: the baseline does no tracing.
    std::vector<float> d[3];
    for (int a = 0; a < 3; ++a) d[a].assign(o->GetField(static_cast<FieldId>(FIELD_VELOCITY_X + a)),
                                            o->GetField(static_cast<FieldId>(FIELD_VELOCITY_X + a)) + o->cellCount);
    const float* in[3] = {};
    float* out[3] = {};
    for (int f = 0; f < fields; ++f) {
        in[f] = o->GetField(kScalars[f]);
        out[f] = o->GetField(kOutputs[f]);
    }
    const float limit = kSide - 1.001f;
    for (auto _ : state) {
        for (int x = 1; x < kSide - 1; ++x)
            for (int y = 1; y < kSide - 1; ++y)
                for (int z = 1; z < kSide - 1; ++z) {
                    const int64_t c = x * sx + y * sy + z;
                    // Kept between the first and last cell centres, as the plain loop needs.
                    const float px = std::fmin(std::fmax(x + 0.5f - d[0][c], 0.5f), limit);
                    const float py = std::fmin(std::fmax(y + 0.5f - d[1][c], 0.5f), limit);
                    const float pz = std::fmin(std::fmax(z + 0.5f - d[2][c], 0.5f), limit);
                    const float fx = px - 0.5f, fy = py - 0.5f, fz = pz - 0.5f;
                    const int i = static_cast<int>(fx), j = static_cast<int>(fy), k = static_cast<int>(fz);
                    const float tx = fx - i, ty = fy - j, tz = fz - k;
                    for (int f = 0; f < fields; ++f) {
                        const float* v = in[f] + i * sx + j * sy + k;
                        const float z00 = v[0] + tz * (v[1] - v[0]);
                        const float z01 = v[sy] + tz * (v[sy + 1] - v[sy]);
                        const float z10 = v[sx] + tz * (v[sx + 1] - v[sx]);
                        const float z11 = v[sx + sy] + tz * (v[sx + sy + 1] - v[sx + sy]);
                        const float y0 = z00 + ty * (z01 - z00);
                        const float y1 = z10 + ty * (z11 - z10);
                        out[f][c] = y0 + tx * (y1 - y0);
                    }
                }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * InteriorCells());
}
BENCHMARK(BM_BaselinePlainLoop)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

int MaxThreads() { return static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency()))); }

void BM_AdvectFieldsDefault(benchmark::State& state)
{
    const int fields = static_cast<int>(state.range(0));
    const int threads = state.range(1) == 0 ? MaxThreads() : static_cast<int>(state.range(1));
    auto o = MakeObject(fields);
    for (auto _ : state) o->RunThreaded(threads, [&](int t, int n) { o->AdvectFieldsDefault(t, n, 0); });
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * InteriorCells());
    state.counters["threads"] = threads;
}
// Threads 0: min(cores, 8).
BENCHMARK(BM_AdvectFieldsDefault)->Args({1, 1})->Args({3, 1})->Args({3, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AdvectFieldAdvanced(benchmark::State& state)
{
    const int threads = state.range(0) == 0 ? MaxThreads() : static_cast<int>(state.range(0));
    auto o = MakeObject(1);
    for (auto _ : state)
        o->RunThreaded(threads, [&](int t, int n) {
            o->AdvectFieldAdvanced(t, n, 1, FIELD_SMOKE, FIELD_OUT_SMOKE, FIELD_DIVERGENCE);
        });
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * InteriorCells());
    state.counters["threads"] = threads;
}
BENCHMARK(BM_AdvectFieldAdvanced)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
