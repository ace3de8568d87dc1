// The combustion stage and the two output filters against plain loops doing the same
// memory traffic or arithmetic, in the same run and on the same number of threads.
//
//   BM_Burn/size/threads/loaded         BurnFuel, model 1, no noise, no effectors: half
//                                       the voxels burn (a tiny rate keeps the fuel
//                                       there run after run), half lie below ignition
//   BM_BurnCopy/size/threads/loaded     memcpy of fuel, temperature, smoke, pressure and
//                                       flags split over the same team (baseline)
//   BM_Sharpen/size/threads/loaded      SharpenField, sigma 1 (13 taps), output smoke
//   BM_Conv13/size/threads/loaded       a plain separable 13-tap convolution, three
//                                       passes and the mask, by x planes (baseline)
//   BM_Smear/size/threads/loaded        SmearAlongVelocity, 8 samples
//   BM_Trilinear8/size/threads/loaded   eight trilinear samples per voxel along the
//                                       velocity, averaged (baseline)
//
// Sizes 128^3 and 256^3; 1 and min(affinity CPUs, 8) threads; quiet and under a
// competing load (one busy thread per processor). The filters take their team from
// the processors they may use, so every row pins the process to its thread count.
//
// Goals: burn <= 1.5 x its copy; sharpen <= 1.3 x the convolution; smear <= 1.3 x the
// trilinear samples; each speed-up at least 0.8 of its baseline's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "BenchBaselines.h"
#include "core/CacheRecords.h"
#include "BenchCube.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "core/VoxelSample.h"
#include "platform/Processors.h"

namespace {

struct Scene {
    SmokeDynamicsMem o;
    int n = 0;

    explicit Scene(int side) : n(side)
    {
        MakeBenchCube(o, side, {FIELD_FUEL, FIELD_TEMPERATURE, FIELD_SMOKE, FIELD_PRESSURE, FIELD_FLAGS, FIELD_OUT_SMOKE,
                           FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z});
        // A run's output velocity stays after a smear, so every iteration finds it.
        o.fieldsAllocated = 1;
        o.burnRate = 1e-4f;
        o.ignitionTemperature = 300.0f;
        o.burnHeat = 1e-3f;
        o.burnExpansion = 1e-3f;
        o.burnSmoke = 1;
        o.burnSmokeByTemperature = 1;
        o.burnSmokeAmount = 1e-3f;
        o.dt = 0.5f;
        // Every page written once here, so no row pays for its first touch.
        for (FieldId id : {FIELD_SMOKE, FIELD_PRESSURE})
            std::fill(o.GetField(id), o.GetField(id) + o.cellCount, 0.25f);
        std::fill(o.GetFieldU16(FIELD_FLAGS), o.GetFieldU16(FIELD_FLAGS) + o.cellCount, uint16_t{0});
        float* fuel = o.GetField(FIELD_FUEL);
        float* t = o.GetField(FIELD_TEMPERATURE);
        float* s = o.GetField(FIELD_OUT_SMOKE);
        float* v[3] = {o.GetField(FIELD_OUT_VELOCITY_X), o.GetField(FIELD_OUT_VELOCITY_Y),
                       o.GetField(FIELD_OUT_VELOCITY_Z)};
        for (int x = 0; x < side; ++x)
            for (int y = 0; y < side; ++y)
                for (int z = 0; z < side; ++z) {
                    const int64_t i = (int64_t(x) * side + y) * side + z;
                    fuel[i] = 1.0f + 0.5f * std::sin(0.1f * x + 0.2f * y);
                    t[i] = (x + y + z) % 2 ? 400.0f : 200.0f;
                    s[i] = 0.5f + 0.5f * std::sin(0.07f * x) * std::cos(0.05f * y + 0.03f * z);
                    v[0][i] = 1.5f * std::sin(0.05f * y);
                    v[1][i] = 1.0f * std::cos(0.04f * z);
                    v[2][i] = 2.0f;
                }
    }
};

Scene& SceneOf(int side)
{
    static std::unique_ptr<Scene> scene;
    if (!scene || scene->n != side) {
        scene.reset();
        scene = std::make_unique<Scene>(side);
    }
    return *scene;
}

int Threads(int which) { return which == 0 ? 1 : std::min(ProcessorCount(), 8); }

void Finish(benchmark::State& state, const Scene& s, int threads, const bench::RowLoad& load)
{
    state.SetItemsProcessed(int64_t(state.iterations()) * s.o.cellCount);
    state.counters["threads"] = double(threads);
    state.counters["load1"] = load.Load1();
}

void BM_Burn(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    const int threads = Threads(int(state.range(1)));
    bench::RowLoad load("burn", state.range(2) != 0);
    for (auto _ : state) s.o.RunThreaded(threads, [&](int t, int n) { s.o.BurnFuel(t, n); });
    Finish(state, s, threads, load);
}

void BM_BurnCopy(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    const int threads = Threads(int(state.range(1)));
    const size_t cells = size_t(s.o.cellCount);
    static std::vector<uint8_t> target[5];
    const size_t bytes[5] = {cells * 4, cells * 4, cells * 4, cells * 4, cells * 2};
    const FieldId ids[5] = {FIELD_FUEL, FIELD_TEMPERATURE, FIELD_SMOKE, FIELD_PRESSURE, FIELD_FLAGS};
    for (int k = 0; k < 5; ++k) target[k] = bench::Touched(bytes[k]);
    bench::RowLoad load("burn copy", state.range(2) != 0);
    for (auto _ : state) {
        // Four float arrays and the flags: copied as one list, the flags' half size
        // taken by copying half of a float-sized range.
        std::vector<std::pair<const void*, void*>> floats;
        for (int k = 0; k < 4; ++k) floats.push_back({s.o.fieldData[ids[k]], target[k].data()});
        bench::ParallelCopy(floats, bytes[0], threads);
        bench::ParallelCopy({{s.o.fieldData[FIELD_FLAGS], target[4].data()}}, bytes[4], threads);
        benchmark::DoNotOptimize(target[0].data());
    }
    Finish(state, s, threads, load);
}

void BM_Sharpen(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    const int threads = Threads(int(state.range(1)));
    bench::PinnedCpus pin(threads);
    bench::RowLoad load("sharpen", state.range(2) != 0);
    // Amount -1 returns the blur itself, so values stay bounded run after run.
    for (auto _ : state) s.o.SharpenField(SAMPLE_SMOKE, 1.0f, -1.0f);
    Finish(state, s, threads, load);
}

/// The same three passes written plainly: every voxel sums its 13 taps with a bounds
/// test per tap.
void BM_Conv13(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    const int threads = Threads(int(state.range(1)));
    const int n = s.n;
    const size_t cells = size_t(s.o.cellCount);
    std::vector<float> a(cells), b(cells);
    float k[13];
    for (int i = 0; i < 13; ++i) k[i] = 0.39894f * std::exp(-0.5f * float((i - 6) * (i - 6)));
    float* field = s.o.GetField(FIELD_OUT_SMOKE);
    const int64_t sx = int64_t(n) * n, sy = n;
    bench::PinnedCpus pin(threads);
    auto pass = [&](const float* in, float* out, int64_t stride, int axis, int t, int m) {
        for (int x = t; x < n; x += m)
            for (int y = 0; y < n; ++y)
                for (int z = 0; z < n; ++z) {
                    const int c = axis == 0 ? x : axis == 1 ? y : z;
                    const int64_t i = x * sx + y * sy + z;
                    float sum = 0.0f;
                    for (int d = -6; d <= 6; ++d)
                        if (c + d >= 0 && c + d < n) sum += k[d + 6] * in[i + d * stride];
                    out[i] = sum;
                }
    };
    bench::RowLoad load("conv13", state.range(2) != 0);
    for (auto _ : state) {
        s.o.RunThreaded(threads, [&](int t, int m) {
            pass(field, a.data(), sx, 0, t, m);
            s.o.Sync(t, m);
            pass(a.data(), b.data(), sy, 1, t, m);
            s.o.Sync(t, m);
            pass(b.data(), a.data(), 1, 2, t, m);
            for (int x = t; x < n; x += m)
                for (int64_t i = x * sx; i < (x + 1) * sx; ++i) {
                    const float v = field[i];
                    if (v >= 0.0f) field[i] = std::max(v - (v - a[i]), 0.0f);
                }
            s.o.Sync(t, m);
        });
        benchmark::DoNotOptimize(field);
    }
    Finish(state, s, threads, load);
}

void BM_Smear(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    const int threads = Threads(int(state.range(1)));
    bench::PinnedCpus pin(threads);
    bench::RowLoad load("smear", state.range(2) != 0);
    for (auto _ : state) s.o.SmearAlongVelocity(1, 1.0f, 8, nullptr);
    Finish(state, s, threads, load);
}

/// Eight trilinear samples per voxel along its velocity, clamped to the grid, averaged
/// into a second array that is copied back.
void BM_Trilinear8(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    const int threads = Threads(int(state.range(1)));
    const int n = s.n;
    const int64_t sx = int64_t(n) * n, sy = n;
    float* in = s.o.GetField(FIELD_OUT_SMOKE);
    const float* v[3] = {s.o.GetField(FIELD_OUT_VELOCITY_X), s.o.GetField(FIELD_OUT_VELOCITY_Y),
                         s.o.GetField(FIELD_OUT_VELOCITY_Z)};
    std::vector<float> out(size_t(s.o.cellCount));
    bench::PinnedCpus pin(threads);
    auto sample = [&](float x, float y, float z) {
        auto axis = [&](float c, int64_t& i, float& w) {
            c = std::clamp(c - 0.5f, 0.0f, float(n - 1) - 1e-3f);
            i = int64_t(c);
            w = c - float(i);
        };
        int64_t ix, iy, iz;
        float wx, wy, wz;
        axis(x, ix, wx);
        axis(y, iy, wy);
        axis(z, iz, wz);
        const float* p = in + ix * sx + iy * sy + iz;
        auto l = [](float a, float b, float w) { return a + (b - a) * w; };
        return l(l(l(p[0], p[1], wz), l(p[sy], p[sy + 1], wz), wy),
                 l(l(p[sx], p[sx + 1], wz), l(p[sx + sy], p[sx + sy + 1], wz), wy), wx);
    };
    bench::RowLoad load("trilinear8", state.range(2) != 0);
    for (auto _ : state) {
        s.o.RunThreaded(threads, [&](int t, int m) {
            for (int x = t; x < n; x += m)
                for (int y = 0; y < n; ++y)
                    for (int z = 0; z < n; ++z) {
                        const int64_t i = x * sx + y * sy + z;
                        float sum = 0.0f;
                        for (int l = 0; l < 8; ++l) {
                            const float d = float(l) / 7.0f - 0.5f;
                            sum += sample(x + 0.5f + d * v[0][i], y + 0.5f + d * v[1][i], z + 0.5f + d * v[2][i]);
                        }
                        out[i] = sum * 0.125f;
                    }
            s.o.Sync(t, m);
            for (int x = t; x < n; x += m) std::memcpy(in + x * sx, out.data() + x * sx, size_t(sx) * sizeof(float));
        });
        benchmark::DoNotOptimize(in);
    }
    Finish(state, s, threads, load);
}

void Rows(benchmark::internal::Benchmark* b)
{
    for (int side : {128, 256})
        for (int loaded : {0, 1})
            for (int team : {0, 1}) b->Args({side, team, loaded});
}

BENCHMARK(BM_Burn)->Apply(Rows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BurnCopy)->Apply(Rows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sharpen)->Apply(Rows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Conv13)->Apply(Rows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Smear)->Apply(Rows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Trilinear8)->Apply(Rows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
