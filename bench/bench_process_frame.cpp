// One retimed output frame of the cache processing on a 128^3 grid with four float
// channels (smoke, fuel, temperature, velocity), |v| f dt / h about 1.5, against the
// plain dense trilinear loop of bench_advection on the same four channels in the same
// run. items_per_second counts interior cells; divide a run's time by the baseline's
// for its ratio. The serial share of a run on n threads follows from its one-thread time
// T1 and n-thread time Tn (Karp-Flatt): s = (n Tn / T1 - 1) / (n - 1).
//
//   BM_BaselinePlainLoop         the plain loop over the four channels
//   BM_ProcessFrameBlend/T       single-pass blend (advection type 0), T threads
//   BM_ProcessFrameChannel/T     channel by channel (advection type 1), T threads
//   BM_ProcessFrameCopy/T        the copy without retiming, T threads
// Threads 0: min(cores, 8). Burn and dissipation are left out (the destination's are
// empty here), since they belong to the simulation stages.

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
constexpr float kFraction = 0.5f;
constexpr float kSpeed = 3.0f;  // cells per frame time: 1.5 cells over the fraction
constexpr ChannelMask kChannels = CHANNEL_SMOKE | CHANNEL_FIRE | CHANNEL_TEMP | CHANNEL_VEL | CHANNEL_FLAGS;
constexpr FieldId kFloats[4] = {FIELD_OUT_SMOKE, FIELD_OUT_FIRE, FIELD_OUT_TEMPERATURE, FIELD_OUT_VELOCITY_X};

/// The output frame: burn and dissipation do nothing here.
class Destination : public SmokeDynamicsMem {
public:
    void BurnFuel(int, int) override {}
    void DissipateRoTemp(int, int) override {}
};

float Velocity(int axis, float x, float y, float z)
{
    const float a = 0.05f * (x + 0.7f * y), b = 0.3f * std::sin(0.04f * z);
    const float d[3] = {std::cos(a) * std::cos(b), std::sin(a) * std::cos(b), std::sin(b)};
    return kSpeed * d[axis];
}

float Smooth(int field, float x, float y, float z)
{
    return std::sin(x * 0.031f + field) * std::cos(y * 0.027f + 0.5f) + 0.6f * std::sin(z * 0.023f + x * 0.02f) + 1.0f;
}

void MakeFrame(SmokeDynamicsMem& o, int salt)
{
    vfCacheHeader h;
    h.voxelSize = 1.0f;
    for (int a = 0; a < 3; ++a) {
        h.N[a] = h.Nmax[a] = kSide;
        h.L[a] = h.Lmax[a] = kSide;
    }
    o.SetGeometry(h);
    o.invVoxelSize = 1.0f;
    o.dt = 1.0f;
    o.advectionStride = 1.0f;
    o.AllocateChannelFields(kSide, kSide, kSide, kSide, kSide, kSide, 1.0f, kChannels);
    for (int x = 0; x < kSide; ++x)
        for (int y = 0; y < kSide; ++y)
            for (int z = 0; z < kSide; ++z) {
                const int64_t i = x * o.strideX + int64_t{y} * kSide + z;
                for (int a = 0; a < 3; ++a)
                    o.GetField(static_cast<FieldId>(FIELD_OUT_VELOCITY_X + a))[i] =
                        Velocity(a, x + 0.5f, y + 0.5f, z + 0.5f);
                for (int f = 0; f < 3; ++f) o.GetField(kFloats[f])[i] = Smooth(f + salt, x, y, z);
            }
}

struct Frames {
    SmokeDynamicsMem current, next;
    Destination out;
    Frames()
    {
        MakeFrame(current, 0);
        MakeFrame(next, 1);
        MakeFrame(out, 2);
        current.LinkSimToOutputFields();
        out.LinkSimToOutputFields();
    }
};

int64_t InteriorCells() { return int64_t{kSide - 2} * (kSide - 2) * (kSide - 2); }
int MaxThreads() { return static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency()))); }

void BM_BaselinePlainLoop(benchmark::State& state)
{
    Frames f;
    SmokeDynamicsMem& o = f.current;
    const int64_t sx = o.strideX, sy = kSide;
    const float dt = kFraction * f.next.dt;
    std::vector<float> d[3];
    for (int a = 0; a < 3; ++a) {
        const float* v = o.GetField(static_cast<FieldId>(FIELD_OUT_VELOCITY_X + a));
        d[a].resize(static_cast<size_t>(o.cellCount));
        for (int64_t i = 0; i < o.cellCount; ++i) d[a][i] = v[i] * dt;
    }
    const float* in[4];
    float* out[4];
    for (int c = 0; c < 4; ++c) {
        in[c] = o.GetField(kFloats[c]);
        out[c] = f.out.GetField(kFloats[c]);
    }
    const float limit = kSide - 1.001f;
    for (auto _ : state) {
        for (int x = 1; x < kSide - 1; ++x)
            for (int y = 1; y < kSide - 1; ++y)
                for (int z = 1; z < kSide - 1; ++z) {
                    const int64_t c = x * sx + y * sy + z;
                    const float px = std::fmin(std::fmax(x + 0.5f - d[0][c], 0.5f), limit);
                    const float py = std::fmin(std::fmax(y + 0.5f - d[1][c], 0.5f), limit);
                    const float pz = std::fmin(std::fmax(z + 0.5f - d[2][c], 0.5f), limit);
                    const float fx = px - 0.5f, fy = py - 0.5f, fz = pz - 0.5f;
                    const int i = static_cast<int>(fx), j = static_cast<int>(fy), k = static_cast<int>(fz);
                    const float tx = fx - i, ty = fy - j, tz = fz - k;
                    for (int f4 = 0; f4 < 4; ++f4) {
                        const float* v = in[f4] + i * sx + j * sy + k;
                        const float z00 = v[0] + tz * (v[1] - v[0]);
                        const float z01 = v[sy] + tz * (v[sy + 1] - v[sy]);
                        const float z10 = v[sx] + tz * (v[sx + 1] - v[sx]);
                        const float z11 = v[sx + sy] + tz * (v[sx + sy + 1] - v[sx + sy]);
                        const float y0 = z00 + ty * (z01 - z00);
                        const float y1 = z10 + ty * (z11 - z10);
                        out[f4][c] = y0 + tx * (y1 - y0);
                    }
                }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * InteriorCells());
}
BENCHMARK(BM_BaselinePlainLoop)->Unit(benchmark::kMillisecond);

void RunProcessFrame(benchmark::State& state, int advectionType, int retime)
{
    const int threads = state.range(0) == 0 ? MaxThreads() : static_cast<int>(state.range(0));
    Frames f;
    f.next.advectionType = advectionType;
    int used = 0;
    for (auto _ : state) {
        if (f.next.ProcessFrame(&f.current, &f.out, retime, kFraction, 1.0f, threads) == 0)
            state.SkipWithError("ProcessFrame failed");
        used = f.next.processThreadsUsed;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * InteriorCells());
    state.counters["threads"] = used;
}

void BM_ProcessFrameBlend(benchmark::State& state) { RunProcessFrame(state, ADVECTION_DEFAULT, 1); }
void BM_ProcessFrameChannel(benchmark::State& state) { RunProcessFrame(state, ADVECTION_ADVANCED_FIELDS, 1); }
void BM_ProcessFrameCopy(benchmark::State& state) { RunProcessFrame(state, ADVECTION_DEFAULT, 0); }

BENCHMARK(BM_ProcessFrameBlend)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessFrameChannel)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessFrameCopy)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
