// The line sharpening filter on a 128^3 smoke field (radius 1, amount 0.5, dt 1/30, no
// effectors) on 1 and min(cores, 8) threads, against std::partial_sum along the same
// lines in the same run.
//
// BM_LineFilter/<axes>/<threads>: axes 7 = the three sweeps, 4 = the z sweep alone, 1 =
// the x sweep alone. BM_PartialSum/<axes>/<threads>: the baseline over the same lines
// (z lines in place; y and x lines gathered, summed and written back), split over the
// threads in the same blocks. The field is restored before every iteration (untimed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "core/SmokeDynamicsMem.h"

namespace {

constexpr int kSide = 128;

struct Scene {
    SmokeDynamicsMem o;
    std::vector<float> original;
    Scene()
    {
        o.AllocateSimulationFields(kSide, kSide, kSide, kSide, kSide, kSide, 1.0f, false, true, 0);
        o.AllocateField(FIELD_SMOKE);
        o.dt = 1.0f / 30.0f;
        float* s = o.GetField(FIELD_SMOKE);
        for (int64_t i = 0; i < o.cellCount; ++i)
            s[i] = 1.5f + std::sin(0.21f * float(i % kSide)) * std::cos(0.13f * float(i / kSide % kSide)) +
                   0.5f * std::sin(0.05f * float(i / (kSide * kSide)));
        original.assign(s, s + o.cellCount);
    }
    void Restore() { std::memcpy(o.GetField(FIELD_SMOKE), original.data(), original.size() * sizeof(float)); }
};

Scene& TheScene()
{
    static Scene s;
    return s;
}

int Threads(int64_t arg)
{
    return arg == 1 ? 1 : static_cast<int>(std::min<unsigned>(8, std::max(1u, std::thread::hardware_concurrency())));
}

void BM_LineFilter(benchmark::State& state)
{
    Scene& s = TheScene();
    const int axes = static_cast<int>(state.range(0));
    const int threads = Threads(state.range(1));
    float* smoke = s.o.GetField(FIELD_SMOKE);
    for (auto _ : state) {
        state.PauseTiming();
        s.Restore();
        state.ResumeTiming();
        s.o.RunThreaded(threads, [&](int i, int n) { s.o.LineFilterSweeps(smoke, 0.5f, 1, nullptr, false, axes, i, n); });
    }
    state.SetItemsProcessed(state.iterations() * s.o.cellCount);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_LineFilter)->ArgsProduct({{7, 4, 1}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PartialSum(benchmark::State& state)
{
    Scene& s = TheScene();
    const int axes = static_cast<int>(state.range(0));
    const int threads = Threads(state.range(1));
    float* f = s.o.GetField(FIELD_SMOKE);
    const int64_t sx = s.o.strideX;
    const auto sweep = [&](int i, int n) {
        std::vector<float> line(kSide);
        const auto block = [&](int64_t count, int64_t* a, int64_t* b) {
            *a = count * i / n;
            *b = count * (i + 1) / n;
        };
        int64_t a, b;
        if (axes & 4) {
            block(int64_t{kSide} * kSide, &a, &b);
            for (int64_t l = a; l < b; ++l) std::partial_sum(f + l * kSide, f + (l + 1) * kSide, f + l * kSide);
        }
        s.o.Sync(i, n);
        if (axes & 2) {
            block(kSide, &a, &b);
            for (int64_t x = a; x < b; ++x)
                for (int z = 0; z < kSide; ++z) {
                    float* u = f + x * sx + z;
                    for (int k = 0; k < kSide; ++k) line[k] = u[k * kSide];
                    std::partial_sum(line.begin(), line.end(), line.begin());
                    for (int k = 0; k < kSide; ++k) u[k * kSide] = line[k];
                }
        }
        s.o.Sync(i, n);
        if (axes & 1) {
            block(sx, &a, &b);
            for (int64_t l = a; l < b; ++l) {
                float* u = f + l;
                for (int k = 0; k < kSide; ++k) line[k] = u[k * sx];
                std::partial_sum(line.begin(), line.end(), line.begin());
                for (int k = 0; k < kSide; ++k) u[k * sx] = line[k];
            }
        }
        s.o.Sync(i, n);
    };
    for (auto _ : state) {
        state.PauseTiming();
        s.Restore();
        state.ResumeTiming();
        s.o.RunThreaded(threads, sweep);
    }
    state.SetItemsProcessed(state.iterations() * s.o.cellCount);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_PartialSum)->ArgsProduct({{7, 4, 1}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
