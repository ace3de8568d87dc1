// One simulation step (RunStep) against the work it is made of, in the same run.
//
// Scene: smoke, temperature and velocity, a sphere obstacle of 5 % of the cells, a box
// of source voxels (0x04) with set values, walls on two axes, Default advection, fuel
// that half burns (combustion model 1, no noise, a rate small enough to keep the fuel
// for every run); the host skips the forces unless the row says so, and, unless the row says so, the projection. Sizes 32^3, 128^3, 256^3; teams of 1, 2 and min(affinity CPUs, 8).
//
//   BM_Step/size/threads             a step without the projection
//   BM_Advections/size/threads       both Default advection kernels alone (baseline)
//   BM_StepTraffic/size/threads      memcpy split by x planes over the same team, of the
//                                    traffic of every other stage (baseline):
//                                    26 float-field passes and 5 flag-field passes
//                                    (3 zero-fills, walls, stencil marking, two obstacle
//                                    passes, source damping, 3 zero-fills, texture
//                                    border, dissipation, walls, pressure zero-fill,
//                                    the output copy of the velocity; the burn's copy
//                                    of fuel, temperature, smoke, pressure and flags)
//   BM_StepProjected/size/threads    a step with the CG projection, 50 iterations
//   BM_CancelLatency                 ContinueRunning answering false to RunStep
//                                    returning, 256^3 on 8 threads (counter: ms and
//                                    share of a step)
//   BM_GetVmax vs BM_PlainSpeedLoop  the frame loop's measure against a plain loop
//
//   BM_StepLoad/size/threads/loaded  a step without the projection on 1, 2, 4 and 8
//                                    threads, quiet and under a competing load the row
//                                    starts itself (one busy thread per processor); the
//                                    1-thread row of the same size and load is the
//                                    baseline. The load average before each row is
//                                    printed and kept as the counter load1; the
//                                    counter carriers is how many real threads
//                                    carried the team (the rest ran as fibres).
//   BM_StepCarried/size/8/carriers   8 members on 1, 2, 4 and 8 carriers, quiet
//
//   BM_StepForces/size/threads       a step without the projection with the force stage
//                                    on: buoyancy, no noise, Vorticity I
//   BM_ForceBaselines/size/threads   the force stage's baselines on the same team:
//                                    memcpy by x planes of the arrays the voxel pass
//                                    touches (velocity, temperature, smoke, flags) and
//                                    three passes of a plain 7-point stencil; the
//                                    forced step is read against advections + traffic
//                                    + these
//
// Goals: step <= advections + 1.5 x traffic; at 256^3 the step's speed-up at least 0.8
// of the traffic's; at 32^3 n threads no slower than 1; GetVmax <= 1.2 x the loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "BenchBaselines.h"
#include "core/CacheRecords.h"
#include "core/SimulationHost.h"
#include "BenchCube.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "platform/Processors.h"
#include "tools/common/ToolHost.h"

namespace {

class QuietHost final : public ToolHost {
public:
    QuietHost() { quiet = true; }
    bool skipProjection = true;
    std::atomic<bool> keepRunning{true};
    std::atomic<int> continueCalls{0};
    int cancelAtCall = -1;  ///< answers false from this call on; -1 never
    std::chrono::steady_clock::time_point cancelledAt;

    bool ContinueRunning() override
    {
        const int call = ++continueCalls;
        if (cancelAtCall >= 0 && call == cancelAtCall) {
            cancelledAt = std::chrono::steady_clock::now();
            keepRunning = false;
        }
        return keepRunning.load(std::memory_order_relaxed);
    }
    bool skipForces = true;
    bool SkipApplyForces() override { return skipForces; }
    bool SkipProjection() override { return skipProjection; }
    bool SkipBurn() override { return false; }
};

struct Scene {
    SmokeDynamicsMem o;
    QuietHost host;
    int n = 0;

    explicit Scene(int side) : n(side)
    {
        MakeBenchCube(o, side, {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_TEMPERATURE, FIELD_SMOKE,
                           FIELD_DIVERGENCE, FIELD_PRESSURE, FIELD_FLAGS, FIELD_PROJECTION_SPARE,
                           FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_OUT_TEMPERATURE,
                           FIELD_OUT_SMOKE, FIELD_FUEL, FIELD_OUT_FIRE});
        o.burnRate = 1e-4f;
        o.ignitionTemperature = 50.0f;
        o.burnHeat = 1e-3f;
        o.burnExpansion = 1e-3f;
        o.burnSmoke = 1;
        o.burnSmokeByTemperature = 1;
        o.burnSmokeAmount = 1e-3f;
        o.SetHost(&host);
        o.wallType[0] = 3;
        o.wallType[2] = 1;
        o.dt = 0.5f;
        o.maxIterations = 50;
        o.solverQuality = 10;  // the iteration limit decides
        uint16_t* f = o.GetFieldU16(FIELD_FLAGS);
        float* s = o.GetField(FIELD_SMOKE);
        float* t = o.GetField(FIELD_TEMPERATURE);
        float* fuel = o.GetField(FIELD_FUEL);
        float* v[3] = {o.GetField(FIELD_VELOCITY_X), o.GetField(FIELD_VELOCITY_Y), o.GetField(FIELD_VELOCITY_Z)};
        const float c = side * 0.5f, r = side * 0.2285f;  // 5 % of the cells
        for (int x = 0; x < side; ++x)
            for (int y = 0; y < side; ++y)
                for (int z = 0; z < side; ++z) {
                    const int64_t i = (int64_t(x) * side + y) * side + z;
                    const float dx = x + 0.5f - c, dy = y + 0.5f - c, dz = z + 0.5f - c;
                    if (dx * dx + dy * dy + dz * dz <= r * r) f[i] |= VOXEL_OBSTACLE;
                    const bool box = x >= side / 8 && x < side / 4 && y >= side / 8 && y < side / 4 &&
                                     z >= side / 8 && z < side / 4;
                    if (box) {
                        f[i] |= VOXEL_SOURCE;
                        s[i] = 1.0f;
                        t[i] = 400.0f;
                    }
                    s[i] += 0.5f * std::exp(-(dx * dx + dy * dy) / (side * side * 0.02f));
                    t[i] += 100.0f * std::sin(0.1f * x) * std::cos(0.07f * z);
                    v[0][i] = 0.8f * std::sin(0.05f * y);
                    v[1][i] = 0.6f * std::cos(0.04f * z);
                    v[2][i] = 1.0f;
                    fuel[i] = 1.0f + 0.5f * std::sin(0.1f * x + 0.2f * y);
                }
    }
};

/// One scene per size, kept between rows (a 256^3 scene takes a while to make).
Scene& SceneOf(int side)
{
    static std::unique_ptr<Scene> scene;
    if (!scene || scene->n != side) {
        scene.reset();  // one large scene at a time
        scene = std::make_unique<Scene>(side);
        // The first step maps the step's work storage: its cost belongs to no row, and
        // would otherwise land on whichever row comes first (the 1-thread baseline).
        scene->o.RunStep(1, 0);
    }
    return *scene;
}

int TeamArg(int which) { return which == 2 ? std::min(ProcessorCount(), 8) : which + 1; }

void Cells(benchmark::State& state, const Scene& s)
{
    state.SetItemsProcessed(int64_t(state.iterations()) * s.o.cellCount);
    state.counters["threads"] = double(TeamArg(int(state.range(1))));
}

void BM_Step(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    s.host.skipProjection = true;
    const int threads = TeamArg(int(state.range(1)));
    int frame = 1;
    for (auto _ : state)
        if (s.o.RunStep(threads, frame++) != 1) state.SkipWithError("step failed");
    Cells(state, s);
}

void BM_StepLoad(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    s.host.skipProjection = true;
    const int threads = int(state.range(1));
    bench::RowLoad load("step", state.range(2) != 0);
    int frame = 1;
    for (auto _ : state)
        if (s.o.RunStep(threads, frame++) != 1) state.SkipWithError("step failed");
    state.SetItemsProcessed(int64_t(state.iterations()) * s.o.cellCount);
    state.counters["threads"] = double(threads);
    state.counters["carriers"] = double(s.o.lastStepCarriers);
    state.counters["load1"] = load.Load1();
}

/// A step of range(1) members carried by range(2) real threads, quiet: what each
/// carrier count would give, against the choice BM_StepLoad shows.
void BM_StepCarried(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    s.host.skipProjection = true;
    const int threads = int(state.range(1));
    s.o.stepCarriers = int(state.range(2));
    int frame = 1;
    for (auto _ : state)
        if (s.o.RunStep(threads, frame++) != 1) state.SkipWithError("step failed");
    s.o.stepCarriers = 0;
    state.SetItemsProcessed(int64_t(state.iterations()) * s.o.cellCount);
    state.counters["threads"] = double(threads);
    state.counters["carriers"] = double(state.range(2));
}

void BM_StepProjected(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    s.host.skipProjection = false;
    const int threads = TeamArg(int(state.range(1)));
    int frame = 1;
    for (auto _ : state)
        if (s.o.RunStep(threads, frame++) != 1) state.SkipWithError("step failed");
    s.host.skipProjection = true;
    Cells(state, s);
}

void BM_StepForces(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    s.host.skipProjection = true;
    s.host.skipForces = false;
    s.o.gravityStrength = 9.8f;
    s.o.buoyancyFactor1 = 0.05f;
    s.o.vorticityType = VORTICITY_I;
    s.o.vorticityAmount = 0.25f;
    const int threads = TeamArg(int(state.range(1)));
    int frame = 1;
    for (auto _ : state)
        if (s.o.RunStep(threads, frame++) != 1) state.SkipWithError("step failed");
    s.host.skipForces = true;
    Cells(state, s);
}

void BM_ForceBaselines(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    SmokeDynamicsMem& o = s.o;
    const int threads = TeamArg(int(state.range(1)));
    const size_t plane = size_t(o.strideX);
    const int64_t sx = o.strideX, sy = o.Nz();
    std::vector<float> to(size_t(o.cellCount)), a(size_t(o.cellCount), 1.0f), b(size_t(o.cellCount));
    std::vector<uint16_t> flagsTo(size_t(o.cellCount));
    const float* from[5] = {o.GetField(FIELD_VELOCITY_X), o.GetField(FIELD_VELOCITY_Y), o.GetField(FIELD_VELOCITY_Z),
                            o.GetField(FIELD_TEMPERATURE), o.GetField(FIELD_SMOKE)};
    const uint16_t* flags = o.GetFieldU16(FIELD_FLAGS);
    for (auto _ : state) {
        o.RunThreaded(threads, [&](int t, int n) {
            for (const float* f : from)
                for (int x = t; x < o.Nx(); x += n)
                    std::memcpy(to.data() + x * plane, f + x * plane, plane * sizeof(float));
            for (int x = t; x < o.Nx(); x += n)
                std::memcpy(flagsTo.data() + x * plane, flags + x * plane, plane * sizeof(uint16_t));
            o.Sync(t, n);
            for (int pass = 0; pass < 3; ++pass) {
                const float* in = pass % 2 ? b.data() : a.data();
                float* out = pass % 2 ? to.data() : b.data();
                for (int x = t + 1; x < o.Nx() - 1; x += n)
                    for (int y = 1; y < o.Ny() - 1; ++y) {
                        const int64_t row = x * sx + y * sy;
                        for (int64_t i = row + 1; i < row + o.Nz() - 1; ++i)
                            out[i] = 0.4f * in[i] + 0.1f * (in[i - 1] + in[i + 1] + in[i - sy] + in[i + sy] +
                                                            in[i - sx] + in[i + sx]);
                    }
                o.Sync(t, n);
            }
        });
        benchmark::DoNotOptimize(to.data());
    }
    Cells(state, s);
}

void BM_Advections(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    SmokeDynamicsMem& o = s.o;
    const int threads = TeamArg(int(state.range(1)));
    // What the step lends the field advection: zeroed output scalars.
    for (FieldId id : {FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE})
        if (!o.fieldData[id] || o.allocMethod[id] == ALLOC_ALIAS) o.AllocateField(id);
    o.activeChannels = CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_FIRE;
    for (auto _ : state) {
        o.RunThreaded(threads, [&](int t, int n) {
            o.AdvectVelocityDefault(t, n);
            o.AdvectFieldsDefault(t, n, 0);
        });
    }
    // The kernels exchanged the fields; the next step finds the scene as it left it.
    for (FieldId id : {FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE}) {
        o.FreeField(id);
        o.AllocateField(id);
    }
    Cells(state, s);
}

void BM_StepTraffic(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    SmokeDynamicsMem& o = s.o;
    const int threads = TeamArg(int(state.range(1)));
    const size_t plane = size_t(o.strideX);
    std::vector<float> a(size_t(o.cellCount)), b(size_t(o.cellCount));
    std::vector<uint16_t> fa(size_t(o.cellCount)), fb(size_t(o.cellCount));
    for (auto _ : state) {
        o.RunThreaded(threads, [&](int t, int n) {
            for (int pass = 0; pass < 26; ++pass)
                for (int x = t; x < o.Nx(); x += n)
                    std::memcpy(b.data() + x * plane, a.data() + x * plane, plane * sizeof(float));
            for (int pass = 0; pass < 5; ++pass)
                for (int x = t; x < o.Nx(); x += n)
                    std::memcpy(fb.data() + x * plane, fa.data() + x * plane, plane * sizeof(uint16_t));
        });
        benchmark::DoNotOptimize(b.data());
        benchmark::DoNotOptimize(fb.data());
    }
    Cells(state, s);
}

void BM_CancelLatency(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    const int threads = std::min(ProcessorCount(), 8);
    // A whole step's calls, to cancel in the middle of one.
    s.host.continueCalls = 0;
    const auto t0 = std::chrono::steady_clock::now();
    s.o.RunStep(threads, 1);
    const double stepSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int calls = s.host.continueCalls.load();
    double latency = 0.0;
    int runs = 0;
    for (auto _ : state) {
        s.host.continueCalls = 0;
        s.host.keepRunning = true;
        s.host.cancelAtCall = calls / 2 + runs % 7;
        const int r = s.o.RunStep(threads, 2 + runs);
        const auto back = std::chrono::steady_clock::now();
        if (r != 0) state.SkipWithError("not cancelled");
        latency += std::chrono::duration<double>(back - s.host.cancelledAt).count();
        ++runs;
    }
    s.host.cancelAtCall = -1;
    s.host.keepRunning = true;
    state.counters["latency_ms"] = runs ? 1000.0 * latency / runs : 0.0;
    state.counters["step_ms"] = 1000.0 * stepSeconds;
    state.counters["share"] = runs ? (latency / runs) / stepSeconds : 0.0;
}

void BM_GetVmax(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    float v = 0.0f;
    double smoke = 0.0;
    for (auto _ : state) {
        s.o.GetVmax(&v, &smoke);
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(smoke);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * s.o.cellCount);
}

void BM_PlainSpeedLoop(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    const float* x = s.o.GetField(FIELD_VELOCITY_X);
    const float* y = s.o.GetField(FIELD_VELOCITY_Y);
    const float* z = s.o.GetField(FIELD_VELOCITY_Z);
    const float* sm = s.o.GetField(FIELD_SMOKE);
    for (auto _ : state) {
        float m = 0.0f;
        double sum = 0.0;
        for (int64_t i = 0; i < s.o.cellCount; ++i) m = std::max(m, x[i] * x[i] + y[i] * y[i] + z[i] * z[i]);
        for (int64_t i = 0; i < s.o.cellCount; ++i) sum += sm[i];
        benchmark::DoNotOptimize(m);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * s.o.cellCount);
}

void Sizes(benchmark::internal::Benchmark* b)
{
    for (int side : {32, 128, 256})
        for (int team : {0, 1, 2}) b->Args({side, team});
}

// Rows of one size run together so each scene is made once.
BENCHMARK(BM_Step)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Advections)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StepTraffic)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StepForces)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ForceBaselines)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
void LoadRows(benchmark::internal::Benchmark* b)
{
    for (int side : {32, 64, 128, 256})
        for (int loaded : {0, 1})
            for (int threads : {1, 2, 4, 8}) b->Args({side, threads, loaded});
}
BENCHMARK(BM_StepLoad)->Apply(LoadRows)->Unit(benchmark::kMillisecond)->UseRealTime();
void CarrierRows(benchmark::internal::Benchmark* b)
{
    for (int side : {64, 256})
        for (int carriers : {1, 2, 4, 8}) b->Args({side, 8, carriers});
}
BENCHMARK(BM_StepCarried)->Apply(CarrierRows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StepProjected)->Args({128, 2})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CancelLatency)->Arg(256)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetVmax)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSpeedLoop)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
