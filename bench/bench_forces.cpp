// The force stage's parts against plain baselines in the same run, on the object's own
// team (RunThreaded) with 1 and min(affinity CPUs, 8) threads, 128^3 and 256^3, quiet
// and under a competing load (one busy thread per processor; the load average before
// each row is printed and kept as the counter load1).
//
//   BM_ForceVoxels/size/team/loaded    the voxel pass: damping and buoyancy from
//                                      temperature and smoke, no noise, no lists
//   BM_ForceTraffic/size/team/loaded   memcpy by x planes of the arrays it touches
//                                      (three velocity components, temperature, smoke,
//                                      flags)                          goal: <= 1.5x
//   BM_VorticityI/size/team/loaded     magnitude pass and confinement pass
//   BM_Stencil3/size/team/loaded       three passes of a plain 7-point stencil loop
//                                                                      goal: <= 2.5x
//   BM_VorticityII/size/team/loaded    against BM_VorticityI              goal: <= 3x
//   BM_Noise4 / BM_Noise4Reference     noise4 against the step-by-step reference of
//                                      bench/PerlinReference.h on the same points (the
//                                      two are checked bit for bit first) goal: >= 1.0x
//   BM_NoiseStage/size/team/feature    the Noise stage, three axes, two octaves, with
//   BM_NoiseReference/...              1- or 8-cell features, against a loop making
//                                      the same evaluations with the reference
//                                      goal: <= 1.15x (1 cell), <= 0.6x (8 cells)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "BenchBaselines.h"
#include "PerlinReference.h"
#include "core/CacheRecords.h"
#include "BenchCube.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "simulation/PerlinNoise.h"

namespace {

// Times the force stage's passes on a shared synthetic scene against plain loops that touch the
// same memory, so each row reads as a ratio to its baseline. Scene fills a cube with an obstacle
// sphere, a smoke pattern, a hot column and a swirling velocity. SceneOf keeps one such scene and
// rebuilds it only when the side changes, so rows of the same side share its arrays and any values
// earlier rows wrote into them. Each benchmark runs through RunThreaded on a team chosen by Team,
// and Count reports cells per second with thread and load counters. main checks noise4 against the
// reference bit for bit before any row runs.
struct Scene {
    SmokeDynamicsMem o;
    int n = 0;

    explicit Scene(int side) : n(side)
    {
        MakeBenchCube(o, side, {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_TEMPERATURE, FIELD_SMOKE,
                           FIELD_DIVERGENCE, FIELD_FLAGS, FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y,
                           FIELD_OUT_VELOCITY_Z});
        o.dt = 0.1f;
        o.gravityStrength = 9.8f;
        o.buoyancyFactor1 = 0.5f;
        o.buoyancyFactor2 = -0.1f;
        o.velocityDamping = 0.01f;
        o.vorticityAmount = 0.25f;
        o.vorticityIIBase = 0.0f;
        o.noiseAmount[0] = o.noiseAmount[1] = o.noiseAmount[2] = 0.3f;
        o.noiseOctaves = 2.0f;
        o.noisePhase = 0.37f;
        uint16_t* f = o.GetFieldU16(FIELD_FLAGS);
        float* s = o.GetField(FIELD_SMOKE);
        float* t = o.GetField(FIELD_TEMPERATURE);
        float* v[3] = {o.GetField(FIELD_VELOCITY_X), o.GetField(FIELD_VELOCITY_Y), o.GetField(FIELD_VELOCITY_Z)};
        // Centre of the cube in cell units, e.g. 64 for side 128.
        const float c = side * 0.5f;
        for (int x = 0; x < side; ++x)
            for (int y = 0; y < side; ++y)
                for (int z = 0; z < side; ++z) {
                    // z is contiguous, then y, then x. For side 128, cell (1, 2, 3) is (128 + 2) *
                    // 128 + 3 = 16643.
                    const int64_t i = (int64_t(x) * side + y) * side + z;
                    const float dx = x - c, dy = y - c, dz = z - c;
                    // Squared radius side^2 * 0.01, i.e. a sphere of radius 0.1 * side (12.8 cells
                    // for side 128). The flag is ORed in, so other flag bits stay.
                    if (dx * dx + dy * dy + dz * dz < side * side * 0.01f) f[i] |= VOXEL_OBSTACLE;
                    s[i] = 0.5f + 0.5f * std::sin(0.1f * x) * std::cos(0.07f * y);
                    // Depends only on x and y, so it is a column along z: 300 on the axis, falling
                    // toward 100 away from it.
                    t[i] = 100.0f + 200.0f * std::exp(-(dx * dx + dy * dy) / (side * side * 0.05f));
                    v[0][i] = 0.8f * std::sin(0.05f * y + 0.03f * z);
                    v[1][i] = 0.6f * std::cos(0.04f * z + 0.02f * x);
                    v[2][i] = 0.5f * std::sin(0.06f * x);
                }
        // Called only after every setting and field above is assigned.
        o.TakeForceSettings();
    }
};

Scene& SceneOf(int side)
{
    static std::unique_ptr<Scene> scene;
    // A different side drops the old scene first, so two full scenes never exist at once. Rows
    // lists side 128 before 256, so each benchmark rebuilds at most twice. The build runs before
    // the timed loop.
    if (!scene || scene->n != side) {
        scene.reset();
        scene = std::make_unique<Scene>(side);
    }
    return *scene;
}

// Rows passes 1 or 2. Anything other than 1 becomes min(allowed CPUs, 8), e.g. 8 on a 16-CPU
// machine and 4 on a 4-CPU one.
int Team(int64_t arg) { return arg == 1 ? 1 : std::min(bench::AllowedCpus(), 8); }

void Count(benchmark::State& state, const Scene& s, int threads, const bench::RowLoad& load)
{
    // One item per cell per iteration, so items per second is cells per second.
    state.SetItemsProcessed(int64_t(state.iterations()) * s.o.cellCount);
    state.counters["threads"] = threads;
    state.counters["load1"] = load.Load1();
}

void BM_ForceVoxels(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    const int threads = Team(state.range(1));
    // Constructed before the loop and kept to the end, so a requested competing load runs through
    // the whole row, and its load average is still readable in Count.
    bench::RowLoad load("force voxels", state.range(2) != 0);
    for (auto _ : state) s.o.RunThreaded(threads, [&](int t, int n) { s.o.ApplyForceVoxels(t, n); });
    Count(state, s, threads, load);
}

void BM_ForceTraffic(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    SmokeDynamicsMem& o = s.o;
    const int threads = Team(state.range(1));
    bench::RowLoad load("force traffic", state.range(2) != 0);
    // strideX is the length of one x plane, so each memcpy moves a whole plane.
    const size_t plane = size_t(o.strideX);
    // All five float arrays copy into this single destination, so the written footprint is one
    // array while the read footprint is all five.
    std::vector<float> to(size_t(o.cellCount));
    std::vector<uint16_t> flagsTo(size_t(o.cellCount));
    const float* from[5] = {o.GetField(FIELD_VELOCITY_X), o.GetField(FIELD_VELOCITY_Y), o.GetField(FIELD_VELOCITY_Z),
                            o.GetField(FIELD_TEMPERATURE), o.GetField(FIELD_SMOKE)};
    const uint16_t* flags = o.GetFieldU16(FIELD_FLAGS);
    for (auto _ : state) {
        o.RunThreaded(threads, [&](int t, int n) {
            // Each thread takes planes t, t + n, t + 2n and so on, the same interleaving the
            // stencil baseline uses.
            for (const float* f : from)
                for (int x = t; x < o.Nx(); x += n)
                    std::memcpy(to.data() + x * plane, f + x * plane, plane * sizeof(float));
            for (int x = t; x < o.Nx(); x += n)
                std::memcpy(flagsTo.data() + x * plane, flags + x * plane, plane * sizeof(uint16_t));
        });
        // Keeps the copies from being treated as dead stores.
        benchmark::DoNotOptimize(to.data());
    }
    Count(state, s, threads, load);
}

void BM_VorticityI(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    const int threads = Team(state.range(1));
    bench::RowLoad load("vorticity I", state.range(2) != 0);
    for (auto _ : state)
        s.o.RunThreaded(threads, [&](int t, int n) {
            s.o.ComputeVorticityMagnitude(t, n);
            s.o.Sync(t, n);
            s.o.VorticityConfinement(t, n);
        });
    Count(state, s, threads, load);
}

void BM_VorticityII(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    const int threads = Team(state.range(1));
    bench::RowLoad load("vorticity II", state.range(2) != 0);
    for (auto _ : state) s.o.RunThreaded(threads, [&](int t, int n) { s.o.VorticityConfinementII(t, n); });
    Count(state, s, threads, load);
}

void BM_Stencil3(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    SmokeDynamicsMem& o = s.o;
    const int threads = Team(state.range(1));
    bench::RowLoad load("stencil", state.range(2) != 0);
    // With z contiguous, neighbours in y are Nz apart and neighbours in x are strideX apart.
    const int64_t sx = o.strideX, sy = o.Nz();
    float* a = o.GetField(FIELD_VELOCITY_X);
    float* b = o.GetField(FIELD_DIVERGENCE);
    for (auto _ : state)
        o.RunThreaded(threads, [&](int t, int n) {
            for (int pass = 0; pass < 3; ++pass) {
                // Passes alternate: pass 0 reads a and writes b, pass 1 reads b and writes
                // OUT_VELOCITY_X, pass 2 reads a and writes b again. a itself is never written, so
                // every iteration starts from the same input.
                const float* in = pass % 2 ? b : a;
                float* out = pass % 2 ? o.GetField(FIELD_OUT_VELOCITY_X) : b;
                // Starting at 1 and stopping before N - 1 on every axis keeps i ± 1, i ± sy and i
                // ± sx inside the array.
                for (int x = t + 1; x < o.Nx() - 1; x += n)
                    for (int y = 1; y < o.Ny() - 1; ++y) {
                        const int64_t row = x * sx + y * sy;
                        for (int64_t i = row + 1; i < row + o.Nz() - 1; ++i)
                            out[i] = 0.4f * in[i] + 0.1f * (in[i - 1] + in[i + 1] + in[i - sy] + in[i + sy] +
                                                            in[i - sx] + in[i + sx]);
                    }
                // The next pass reads x planes on both sides of each plane, which other threads
                // write, so each pass ends at a Sync.
                o.Sync(t, n);
            }
        });
    Count(state, s, threads, load);
}

/// Points spread over a few hundred lattice cells in every coordinate.
std::vector<float> NoisePoints()
{
    // A fixed seed, so every run and every benchmark sees the same points.
    std::vector<float> p;
    uint32_t r = 12345u;
    for (int i = 0; i < 4 * 65536; ++i) {
        r = r * 1664525u + 1013904223u;
        // The top 24 bits over 2^24 fall in [0, 1), then are mapped to [-20, 280). Each group of
        // four is x, y, z and the phase passed separately as p[i + 3].
        p.push_back(float(r >> 8) / float(1 << 24) * 300.0f - 20.0f);
    }
    return p;
}

const reference::Perlin& Reference()
{
    // Built once on first use and shared by the check and the reference rows.
    static const reference::Perlin perlin;
    return perlin;
}

/// The library's noise4 must give the reference's bits before any row is worth timing.
void CheckBits()
{
    const std::vector<float> p = NoisePoints();
    for (size_t i = 0; i + 4 <= p.size(); i += 4) {
        const float a = noise4(&p[i], p[i + 3]), b = Reference().Noise4(&p[i], p[i + 3]);
        // Compares bit patterns rather than values, so +0 against -0, or two different NaNs, also
        // count as a difference.
        if (std::memcmp(&a, &b, sizeof a) != 0) {
            std::fprintf(stderr, "noise4 differs from the reference at (%g, %g, %g, %g): %.9g against %.9g\n", p[i],
                         p[i + 1], p[i + 2], p[i + 3], a, b);
            // Stops the program before any timing starts.
            std::abort();
        }
    }
    std::fprintf(stderr, "noise4 agrees with the reference bit for bit on %zu points\n", p.size() / 4);
}

void BM_Noise4(benchmark::State& state)
{
    // Built once outside the timed loop. The same sequence as CheckBits and BM_Noise4Reference, so
    // the rows are comparable.
    static const std::vector<float> p = NoisePoints();
    for (auto _ : state) {
        float sum = 0.0f;
        // Accumulated and passed to DoNotOptimize so no call can be discarded.
        for (size_t i = 0; i + 4 <= p.size(); i += 4) sum += noise4(&p[i], p[i + 3]);
        benchmark::DoNotOptimize(sum);
    }
    // 4 * 65536 floats give 65536 points per iteration.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(p.size() / 4));
}

void BM_Noise4Reference(benchmark::State& state)
{
    static const std::vector<float> p = NoisePoints();
    const reference::Perlin& r = Reference();
    for (auto _ : state) {
        float sum = 0.0f;
        for (size_t i = 0; i + 4 <= p.size(); i += 4) sum += r.Noise4(&p[i], p[i + 3]);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(p.size() / 4));
}

/// noise4 along z rows of 128 points, z step 1 / range(0), one call per point, against
/// the row evaluator on the same points (range(1) = 1).
void BM_Noise4Along(benchmark::State& state)
{
    // range(0) is 1 or 8: with 8, the 128 points of a row span 16 lattice cells, 8 per cell.
    const float step = 1.0f / float(state.range(0));
    const bool row = state.range(1) != 0;
    Noise4Row r;
    for (auto _ : state) {
        float sum = 0.0f;
        for (int line = 0; line < 512; ++line) {
            const float x = 0.37f * line, y = 0.11f * line;
            if (row) {
                // The phase 0.3 matches the one the per-point branch passes to noise4, so both
                // branches evaluate the same points.
                r.Start(x, y, 0.3f);
                for (int z = 0; z < 128; ++z) sum += r.At(z * step);
            } else {
                for (int z = 0; z < 128; ++z) {
                    const float p[3] = {x, y, z * step};
                    sum += noise4(p, 0.3f);
                }
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    // 512 rows of 128 points, 65536 per iteration.
    state.SetItemsProcessed(int64_t(state.iterations()) * 512 * 128);
}
// Four rows: the product of steps {1, 8} and modes {0, 1}.
BENCHMARK(BM_Noise4Along)->ArgsProduct({{1, 8}, {0, 1}});

void BM_NoiseStage(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    const int threads = Team(state.range(1));
    // Stays set on the shared scene after this row, so the next row that runs Noise sees it.
    s.o.noiseSize = float(state.range(2));
    // Noise rows use slot 2 for the feature size, so they always run without a competing load.
    bench::RowLoad load("noise stage", false);
    for (auto _ : state) s.o.RunThreaded(threads, [&](int t, int n) { s.o.Noise(t, n); });
    Count(state, s, threads, load);
}

void BM_NoiseReference(benchmark::State& state)
{
    Scene& s = SceneOf(int(state.range(0)));
    SmokeDynamicsMem& o = s.o;
    const int threads = Team(state.range(1));
    // A feature of 8 cells gives f = 0.125, so eight cells span one lattice cell.
    const float f = 1.0f / float(state.range(2));
    bench::RowLoad load("noise reference", false);
    const reference::Perlin& r = Reference();
    // A separate offset per axis, so the three velocity components sample unrelated parts of the
    // noise.
    const float off[3][3] = {{0, 0, 0}, {789433.0f, 1201.0f, 123112.0f}, {254346.0f, 23542.0f, 452345.0f}};
    // 0.1 * 0.3 = 0.03. The scene sets all three noise amounts to 0.3, so axis 0's value serves
    // all three axes.
    const float amount = o.dt * o.noiseAmount[0];
    for (auto _ : state)
        o.RunThreaded(threads, [&](int t, int n) {
            const uint16_t* flags = o.GetFieldU16(FIELD_FLAGS);
            float* v[3] = {o.GetField(FIELD_VELOCITY_X), o.GetField(FIELD_VELOCITY_Y), o.GetField(FIELD_VELOCITY_Z)};
            for (int x = t; x < o.Nx(); x += n)
                for (int y = 0; y < o.Ny(); ++y)
                    for (int z = 0; z < o.Nz(); ++z) {
                        const int64_t i = x * o.strideX + int64_t(y) * o.Nz() + z;
                        // Cells carrying any bit of VOXEL_SOLID_OR_SOURCE get no noise.
                        if (flags[i] & VOXEL_SOLID_OR_SOURCE) continue;
                        const float p[3] = {f * float(x), f * float(y), f * float(z)};
                        for (int a = 0; a < 3; ++a) {
                            float sum = 0.0f, w = 1.0f;
                            // Two octaves: w is 1 then 2, so sum = N(p + off) + N(2(p + off)) / 2.
                            for (int k = 0; k < 2; ++k, w *= 2.0f) {
                                const float q[3] = {(p[0] + off[a][0]) * w, (p[1] + off[a][1]) * w,
                                                    (p[2] + off[a][2]) * w};
                                sum += r.Noise4(q, o.noisePhase) / w;
                            }
                            // Adds into the scene's velocity every iteration, so velocities drift
                            // over the row.
                            v[a][i] += sum * amount;
                        }
                    }
            o.Sync(t, n);
        });
    Count(state, s, threads, load);
}

void Rows(benchmark::internal::Benchmark* b)
{
    // team 2 stands for the larger team through Team. Eight rows per benchmark: sides 128 and 256,
    // both teams, quiet and loaded.
    for (int side : {128, 256})
        for (int team : {1, 2})
            for (int loaded : {0, 1}) b->Args({side, team, loaded});
}
void NoiseRows(benchmark::internal::Benchmark* b)
{
    for (int side : {128, 256})
        for (int team : {1, 2})
            for (int feature : {1, 8}) b->Args({side, team, feature});
}

BENCHMARK(BM_ForceVoxels)->Apply(Rows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ForceTraffic)->Apply(Rows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VorticityI)->Apply(Rows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Stencil3)->Apply(Rows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VorticityII)->Apply(Rows)->Unit(benchmark::kMillisecond)->UseRealTime();
// Single-threaded, so CPU time is reported rather than real time.
BENCHMARK(BM_Noise4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Noise4Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoiseStage)->Apply(NoiseRows)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_NoiseReference)->Apply(NoiseRows)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

}  // namespace

int main(int argc, char** argv)
{
    // Runs before argument parsing, so even a filtered run aborts if noise4 and the reference
    // disagree.
    CheckBits();
    benchmark::Initialize(&argc, argv);
    // Leftover flags not recognised by the benchmark library end the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
