// Sampling a 256^3 float field: the trilinear and the limited cubic kernels, as free
// functions and through the object's InterpolateArray, against a plain trilinear lambda
// without any edge handling in the same run. Single-threaded, so items_per_second is
// samples per second per core; each kernel figure divided by the baseline's is its
// ratio to the bare interpolation.
//
// Two point sets: /0 random positions anywhere in the field (every sample a cache miss:
// memory latency), /1 traced positions, one per cell in memory order moved by up to
// 1.5 cells, as the advection samples the end points of its traces (the arithmetic).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/Interpolation.h"
#include "core/SmokeDynamicsMem.h"

namespace {

constexpr int kSide = 256;
constexpr int kBatch = 4096;
constexpr size_t kPointCount = size_t{1} << 20;

const GridDims& Dims()
{
    static const GridDims d{kSide, kSide, kSide, int64_t{kSide} * kSide};
    return d;
}

/// A smooth field, as a smoke or temperature channel looks.
const std::vector<float>& Field()
{
    static const std::vector<float> field = [] {
        std::vector<float> v(static_cast<size_t>(Dims().CellCount()));
        for (int x = 0; x < kSide; ++x)
            for (int y = 0; y < kSide; ++y)
                for (int z = 0; z < kSide; ++z)
                    v[Dims().Index(x, y, z)] =
                        std::sin(x * 0.031f) * std::cos(y * 0.027f + 0.5f) + 0.6f * std::sin(z * 0.023f + x * 0.02f);
        return v;
    }();
    return field;
}

struct Point {
    float x, y, z;
};

/// Positions between the first and the last cell centre, where the baseline needs no
/// edge handling: random, or traced from the cells of a slab in memory order.
const std::vector<Point>& Points(bool traced)
{
    static const std::vector<Point> random = [] {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> g(0.5f, kSide - 1.0f);
        std::vector<Point> p(kPointCount);
        for (Point& q : p) q = {g(rng), g(rng), g(rng)};
        return p;
    }();
    static const std::vector<Point> tracedPoints = [] {
        std::mt19937 rng(2);
        std::uniform_real_distribution<float> move(-1.5f, 1.5f);
        const auto keep = [](float g) { return std::fmin(std::fmax(g, 0.5f), kSide - 1.001f); };
        std::vector<Point> p(kPointCount);
        const int slab = static_cast<int>(kPointCount / (size_t{kSide} * kSide));
        size_t n = 0;
        for (int x = 0; x < slab; ++x)
            for (int y = 0; y < kSide; ++y)
                for (int z = 0; z < kSide; ++z)
                    p[n++] = {keep(100 + x + 0.5f + move(rng)), keep(y + 0.5f + move(rng)), keep(z + 0.5f + move(rng))};
        return p;
    }();
    return traced ? tracedPoints : random;
}

template <typename Sample>
void Run(benchmark::State& state, Sample sample)
{
    const std::vector<Point>& points = Points(state.range(0) != 0);
    Field();
    size_t next = 0;
    for (auto _ : state) {
        float sum = 0.0f;
        for (int n = 0; n < kBatch; ++n) {
            const Point& p = points[next];
            next = (next + 1) & (kPointCount - 1);
            sum += sample(p);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

void BM_BaselinePlainTrilinear(benchmark::State& state)
{
    const float* v = Field().data();
    const int64_t sx = Dims().strideX, sy = kSide;
    const auto plain = [&](const Point& p) {
        const float fx = p.x - 0.5f, fy = p.y - 0.5f, fz = p.z - 0.5f;
        const int i = static_cast<int>(fx), j = static_cast<int>(fy), k = static_cast<int>(fz);
        const float tx = fx - i, ty = fy - j, tz = fz - k;
        const float* c = v + i * sx + j * sy + k;
        const float z00 = c[0] + tz * (c[1] - c[0]);
        const float z01 = c[sy] + tz * (c[sy + 1] - c[sy]);
        const float z10 = c[sx] + tz * (c[sx + 1] - c[sx]);
        const float z11 = c[sx + sy] + tz * (c[sx + sy + 1] - c[sx + sy]);
        const float y0 = z00 + ty * (z01 - z00);
        const float y1 = z10 + ty * (z11 - z10);
        return y0 + tx * (y1 - y0);
    };
    Run(state, plain);
}
BENCHMARK(BM_BaselinePlainTrilinear)->Arg(0)->Arg(1);

void BM_Trilinear(benchmark::State& state)
{
    const float* v = Field().data();
    Run(state, [&](const Point& p) { return SampleTrilinear(v, Dims(), p.x, p.y, p.z); });
}
BENCHMARK(BM_Trilinear)->Arg(0)->Arg(1);

void BM_Cubic(benchmark::State& state)
{
    const float* v = Field().data();
    Run(state, [&](const Point& p) { return SampleCubic(v, Dims(), p.x, p.y, p.z); });
}
BENCHMARK(BM_Cubic)->Arg(0)->Arg(1);

/// Through the object's table of operations, as a host or a solver calls it.
void BM_InterpolateArrayOperation(benchmark::State& state)
{
    SmokeDynamicsMem object;
    for (int a = 0; a < 3; ++a) object.gridCells[a].N = kSide;
    object.strideX = Dims().strideX;
    object.cellCount = Dims().CellCount();
    object.cubicInterpolation = static_cast<int32_t>(state.range(1));
    BaseVoxelFlow* table = &object;
    const float* v = Field().data();
    Run(state, [&](const Point& p) {
        float out;
        table->InterpolateArray(&out, v, p.x, p.y, p.z, true);
        return out;
    });
    state.SetLabel(state.range(1) ? "cubic" : "trilinear");
}
BENCHMARK(BM_InterpolateArrayOperation)->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
