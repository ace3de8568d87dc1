// The illumination map's light passes and classification, each against its plain
// loop in the same run.
//
// - Pass/128/1: pass 1 of a 128^3 map with two point lights on one host thread;
//   PlainLights/128 calls the same Illuminate at every voxel centre and stores the
//   sum: the ratio is the pass's own overhead.
// - Pass/128/N: the same pass on N host threads (N = min(processors, 8)): speed-up
//   against Pass/128/1.
// - Half/64 and Full/64: a light of about 1 us per call on a smooth field, half
//   against full resolution; the counters report Illuminate calls per voxel.
// - Prepare/128 against PlainClassify/128: filling one sample per voxel and calling
//   Classify, with and without the dilation.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>
#include <vector>

#include "core/ChannelMask.h"
#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/Processors.h"
#include "preview/ShadingTypes.h"

namespace {

/// Two point lights: colour / (1 + d^2). Optionally spins for about `spinNs` per call.
class PointLights : public ShadeLights {
public:
    SDPoint3 at[2] = {{-20.0f, 10.0f, 90.0f}, {30.0f, -40.0f, 20.0f}};
    SDColor color[2] = {{900.0f, 800.0f, 700.0f}, {300.0f, 400.0f, 500.0f}};
    int64_t spinNs = 0;
    std::atomic<int64_t> calls{0};
    PointLights() { count = 2; }
    // Out of line, as a host's lights live in the host's own library.
    __attribute__((noinline)) void Illuminate(const SDPoint3& p, int light, SDColor* out, uint32_t) override
    {
        if (spinNs) {
            calls.fetch_add(1, std::memory_order_relaxed);
            const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(spinNs);
            while (std::chrono::steady_clock::now() < end) {
            }
        }
        const SDPoint3 d = p - at[light];
        *out += color[light] * (1.0f / (1.0f + d.LengthSquared()));
    }
};

class ClassifyBySmoke : public IllumShader {
public:
    uint8_t Classify(VoxelSample* s) override { return s->smoke > 0.5f ? 2 : 0; }
    void Emit(VoxelSample*, IllumEmission* e) override { e->empty = 1; }
};

void MakeGrid(SmokeDynamicsMem& o, int n)
{
    o.AllocateChannelFields(n, n, n, static_cast<float>(n), static_cast<float>(n), static_cast<float>(n), 1.0f,
                            CHANNEL_FIRE | CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_VEL);
    float* smoke = static_cast<float*>(o.fieldData[FIELD_OUT_SMOKE]);
    for (int64_t i = 0; i < o.cellCount; ++i) smoke[i] = (i % 1031) < 40 ? 1.0f : 0.0f;
}

SDPoint3 Centre(const SmokeDynamicsMem& o, int x, int y, int z)
{
    return SDPoint3((x + 0.5f) - o.halfLmax.x, (y + 0.5f) - o.halfLmax.y, z + 0.5f);
}

void PlainLights(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    SmokeDynamicsMem o;
    MakeGrid(o, n);
    PointLights concrete;
    // Called through the interface, as the host's lights always are.
    ShadeLights* lights = &concrete;
    benchmark::DoNotOptimize(lights);
    std::vector<float> r(static_cast<size_t>(o.cellCount)), g(r.size()), b(r.size());
    for (auto _ : state) {
        size_t i = 0;
        for (int x = 0; x < n; ++x)
            for (int y = 0; y < n; ++y)
                for (int z = 0; z < n; ++z, ++i) {
                    SDColor sum;
                    for (int l = 0; l < lights->count; ++l) {
                        SDColor c;
                        lights->Illuminate(Centre(o, x, y, z), l, &c, 0);
                        sum += c;
                    }
                    r[i] += sum.r;
                    g[i] += sum.g;
                    b[i] += sum.b;
                }
        benchmark::DoNotOptimize(r.data());
    }
    state.SetItemsProcessed(state.iterations() * o.cellCount);
}
BENCHMARK(PlainLights)->Arg(128)->Unit(benchmark::kMillisecond);

void Pass(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int threads = state.range(1) == 0 ? std::min(ProcessorCount(), 8) : static_cast<int>(state.range(1));
    SmokeDynamicsMem o;
    MakeGrid(o, n);
    ClassifyBySmoke shader;
    o.BeginIllumMap(&shader, nullptr);
    PointLights lights;
    // Process CPU time against wall time: how many processors the team really had
    // (the machine is shared).
    const std::clock_t cpu0 = std::clock();
    const auto wall0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (threads == 1) {
            o.IllumMapPassThread(0, 1, 0, &lights);
        } else {
            std::vector<std::thread> team;
            for (int t = 0; t < threads; ++t)
                team.emplace_back([&, t] { o.IllumMapPassThread(t, threads, 0, &lights); });
            for (auto& t : team) t.join();
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    state.counters["cpus_used"] = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC / wall;
    state.counters["threads"] = threads;
    state.SetItemsProcessed(state.iterations() * o.cellCount);
}
BENCHMARK(Pass)->Args({128, 1})->Args({128, 2})->Args({128, 4})->Args({128, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

void Resolution(benchmark::State& state, bool half)
{
    const int n = static_cast<int>(state.range(0));
    PointLights lights;
    lights.spinNs = 1000;
    int64_t voxels = 0;
    for (auto _ : state) {
        state.PauseTiming();
        SmokeDynamicsMem o;
        MakeGrid(o, n);
        o.illumHalfRes = half;
        o.illumRefineThreshold = 0.05f;
        ClassifyBySmoke shader;
        o.BeginIllumMap(&shader, nullptr);
        voxels = o.cellCount;
        state.ResumeTiming();
        o.IllumMapPassThread(0, 1, 0, &lights);
        o.IllumMapRefineThread(0, 1, 0, &lights);
    }
    state.counters["calls_per_voxel"] =
        static_cast<double>(lights.calls.load()) / static_cast<double>(voxels * state.iterations() * 2);
}
void Half(benchmark::State& state) { Resolution(state, true); }
void Full(benchmark::State& state) { Resolution(state, false); }
BENCHMARK(Full)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Half)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2);

void PlainClassify(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    SmokeDynamicsMem o;
    MakeGrid(o, n);
    ClassifyBySmoke shader;
    const auto* smoke = static_cast<const float*>(o.fieldData[FIELD_OUT_SMOKE]);
    const auto* fire = static_cast<const float*>(o.fieldData[FIELD_OUT_FIRE]);
    const auto* temp = static_cast<const float*>(o.fieldData[FIELD_OUT_TEMPERATURE]);
    const float* vel[3] = {static_cast<const float*>(o.fieldData[FIELD_OUT_VELOCITY_X]),
                           static_cast<const float*>(o.fieldData[FIELD_OUT_VELOCITY_Y]),
                           static_cast<const float*>(o.fieldData[FIELD_OUT_VELOCITY_Z])};
    const auto* flags = static_cast<const uint16_t*>(o.fieldData[FIELD_FLAGS]);
    std::vector<uint8_t> out(static_cast<size_t>(o.cellCount));
    VoxelSample s{};
    for (auto _ : state) {
        for (int64_t i = 0; i < o.cellCount; ++i) {
            InitVoxelSample(&s);
            s.shadeMode = 2;
            s.smoke = smoke[i];
            s.fuel = fire[i];
            s.temperature = temp[i];
            s.velocity = SDPoint3(vel[0][i], vel[1][i], vel[2][i]);
            out[static_cast<size_t>(i)] = static_cast<uint8_t>(shader.Classify(&s) | ((flags[i] & 0x80) ? 0 : 1));
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * o.cellCount);
}
BENCHMARK(PlainClassify)->Arg(128)->Unit(benchmark::kMillisecond);

void Prepare(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    SmokeDynamicsMem o;
    MakeGrid(o, n);
    ClassifyBySmoke shader;
    for (auto _ : state) {
        delete[] o.illumClass;
        o.illumClass = nullptr;
        o.IllumMapPrepare(&shader);
    }
    state.SetItemsProcessed(state.iterations() * o.cellCount);
}
BENCHMARK(Prepare)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
