// The pressure and diffusion kernels on a 128^3 grid with a sphere obstacle (and its
// near-obstacle shell) and walls on two axes, each against its baseline in the same
// run: memcpy of the bytes the kernel touches, a plain dense loop, or Eigen on the
// assembled matrix.
//
// Every kernel benchmark reports cells per second (items), so a ratio of two rows is a
// ratio of times per cell. Threaded rows take the team size as their argument.
//
//   A.d with flags        BM_ApplyOperator        vs BM_MemcpyBytes/10, BM_EigenSpMV
//   one CG iteration      BM_CGIteration/n        vs BM_EigenCGIteration, BM_MemcpyBytes/50,
//                                                    BM_TeamCopyBytes/50/n
//   CG vs QCG to quality 5  BM_SolveToQuality5/type (reports the iteration count)
//   SSOR preconditioner   BM_SSOR/n               vs BM_DenseSSOR
//   one Jacobi sweep      BM_JacobiSweep/n        vs BM_DenseJacobi
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/CacheRecords.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "solvers/SolverCommon.h"
#include "tools/common/ToolHost.h"

#ifdef KVR_HAVE_EIGEN
#include <Eigen/IterativeLinearSolvers>
#include <Eigen/Sparse>
#endif

namespace {

constexpr int kSide = 128;
constexpr int64_t kCells = int64_t{kSide} * kSide * kSide;
constexpr int64_t kInterior = int64_t{kSide - 2} * (kSide - 2) * (kSide - 2);

int64_t Index(int x, int y, int z) { return (int64_t(x) * kSide + y) * kSide + z; }

/// The benchmark scene: fields for the solvers and the diffusion, walls on the x faces
/// and the floor, a sphere in the middle, a smooth right-hand side.
void SetUpScene(SmokeDynamicsMem& o)
{
    vfCacheHeader h;
    h.voxelSize = 1.0f;
    for (int a = 0; a < 3; ++a) {
        h.N[a] = h.Nmax[a] = kSide;
        h.L[a] = h.Lmax[a] = float(kSide);
    }
    o.SetGeometry(h);
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_SMOKE, FIELD_DIVERGENCE,
                       FIELD_PRESSURE, FIELD_FLAGS, FIELD_PROJECTION_SPARE, FIELD_OUT_VELOCITY_X,
                       FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z})
        if (!o.AllocateField(id)) std::abort();
    o.wallType[0] = 3;
    o.wallType[2] = 1;
    uint16_t* f = o.GetFieldU16(FIELD_FLAGS);
    const float c = kSide * 0.5f, r = kSide * 0.18f;
    for (int x = 0; x < kSide; ++x)
        for (int y = 0; y < kSide; ++y)
            for (int z = 0; z < kSide; ++z) {
                const float dx = x + 0.5f - c, dy = y + 0.5f - c, dz = z + 0.5f - c;
                if (dx * dx + dy * dy + dz * dz <= r * r) f[Index(x, y, z)] |= VOXEL_OBSTACLE;
                if (x == 0 || x == kSide - 1 || z == 0) f[Index(x, y, z)] |= VOXEL_WALL;
            }
    for (int x = 1; x < kSide - 1; ++x)
        for (int y = 1; y < kSide - 1; ++y)
            for (int z = 1; z < kSide - 1; ++z) {
                const int64_t i = Index(x, y, z);
                if (f[i] & VOXEL_SOLID_OR_SOURCE) continue;
                for (int64_t s : {int64_t{kSide} * kSide, int64_t{kSide}, int64_t{1}})
                    if ((f[i + s] | f[i - s]) & VOXEL_SOLID_OR_SOURCE) f[i] |= VOXEL_NEAR_OBSTACLE;
            }
    float* b = o.GetField(FIELD_DIVERGENCE);
    float* s = o.GetField(FIELD_SMOKE);
    for (int x = 0; x < kSide; ++x)
        for (int y = 0; y < kSide; ++y)
            for (int z = 0; z < kSide; ++z) {
                const int64_t i = Index(x, y, z);
                b[i] = (f[i] & VOXEL_SOLID) ? 0.0f : std::sin(0.05f * x) * std::cos(0.07f * y) + 0.3f * std::sin(0.04f * z);
                s[i] = 1.0f + std::sin(0.1f * x + 0.2f * y) * std::cos(0.15f * z);
            }
}

SmokeDynamicsMem& Scene()
{
    static SmokeDynamicsMem* o = [] {
        auto* p = new SmokeDynamicsMem;
        SetUpScene(*p);
        return p;
    }();
    return *o;
}

// ---- Baselines: memcpy of touched bytes -------------------------------------------

/// Single-thread memcpy of `bytes per cell` x kInterior bytes.
void BM_MemcpyBytes(benchmark::State& state)
{
    const size_t bytes = size_t(state.range(0)) * size_t(kInterior);
    std::vector<char> a(bytes, 1), b(bytes, 0);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kInterior);
}
BENCHMARK(BM_MemcpyBytes)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

/// The same copy split over a team of n threads by slabs, on the object's barrier.
void BM_TeamCopyBytes(benchmark::State& state)
{
    const size_t bytes = size_t(state.range(0)) * size_t(kInterior);
    const int n = int(state.range(1));
    std::vector<char> a(bytes, 1), b(bytes, 0);
    SmokeDynamicsMem o;
    for (auto _ : state) {
        o.RunThreaded(n, [&](int i, int count) {
            const size_t chunk = (bytes + count - 1) / count;
            const size_t begin = std::min(bytes, chunk * i), end = std::min(bytes, begin + chunk);
            std::memcpy(b.data() + begin, a.data() + begin, end - begin);
        });
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kInterior);
}

// ---- A.d -------------------------------------------------------------------------

/// One pass q = A d over the interior with the flags' stencils (the row loop the
/// solvers use).
void BM_ApplyOperator(benchmark::State& state)
{
    SmokeDynamicsMem& o = Scene();
    const solvers::StencilGrid g(o);
    const float* d = o.GetField(FIELD_DIVERGENCE);
    float* q = o.GetField(FIELD_OUT_VELOCITY_Y);
    for (auto _ : state) {
        for (int x = 1; x < kSide - 1; ++x)
            for (int y = 1; y < kSide - 1; ++y) solvers::OperatorRow(g, d, q, g.Index(x, y, 0));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kInterior);
}
BENCHMARK(BM_ApplyOperator)->Unit(benchmark::kMillisecond);

// ---- CG --------------------------------------------------------------------------

constexpr int kCGIterations = 20;

/// kCGIterations iterations of CG from x = 0 (quality 10 never stops it earlier);
/// the time per iteration includes a share of the start (clearing two fields).
void BM_CGIteration(benchmark::State& state)
{
    SmokeDynamicsMem& o = Scene();
    const int n = int(state.range(0));
    const std::vector<float> b(o.GetField(FIELD_DIVERGENCE), o.GetField(FIELD_DIVERGENCE) + kCells);
    o.solverQuality = 10;
    o.maxIterations = kCGIterations;
    o.solverType = SOLVER_CG;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(o.GetField(FIELD_DIVERGENCE), b.data(), kCells * 4);
        std::memset(o.GetField(FIELD_PRESSURE), 0, kCells * 4);
        state.ResumeTiming();
        o.RunThreaded(n, [&](int i, int count) { o.CG(i, count); });
    }
    std::memcpy(o.GetField(FIELD_DIVERGENCE), b.data(), kCells * 4);
    state.SetItemsProcessed(state.iterations() * kInterior * kCGIterations);
}

/// How long each solver takes to reach quality 5 from x = 0 on one thread, with its
/// iteration count (read from the solver state).
void BM_SolveToQuality5(benchmark::State& state)
{
    SmokeDynamicsMem& o = Scene();
    const int type = int(state.range(0));
    const std::vector<float> b(o.GetField(FIELD_DIVERGENCE), o.GetField(FIELD_DIVERGENCE) + kCells);
    o.solverQuality = 5;
    o.maxIterations = 2000;
    o.solverType = type;
    struct CountingHost : ToolHost {
        CountingHost() { quiet = true; }
        int iterations = 0;
        void Log(const wchar_t* text, int) override
        {
            const wchar_t* with = std::wcsstr(text, L"with ");
            const wchar_t* after = std::wcsstr(text, L"after ");
            if (with) iterations = int(std::wcstol(with + 5, nullptr, 10));
            if (after) iterations = int(std::wcstol(after + 6, nullptr, 10));
        }
    } host;
    o.SetHost(&host);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(o.GetField(FIELD_DIVERGENCE), b.data(), kCells * 4);
        std::memset(o.GetField(FIELD_PRESSURE), 0, kCells * 4);
        state.ResumeTiming();
        o.RunThreaded(1, [&](int i, int count) { type == SOLVER_QCG ? o.QCG(i, count) : o.CG(i, count); });
    }
    o.SetHost(nullptr);
    std::memcpy(o.GetField(FIELD_DIVERGENCE), b.data(), kCells * 4);
    state.counters["iterations"] = host.iterations;
}
BENCHMARK(BM_SolveToQuality5)->Arg(SOLVER_CG)->Arg(SOLVER_QCG)->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- SSOR ------------------------------------------------------------------------

void BM_SSOR(benchmark::State& state)
{
    SmokeDynamicsMem& o = Scene();
    const int n = int(state.range(0));
    const float omega = 2.0f / (1.0f + std::sin(3.14159265f / (kSide - 1)));
    const float* r = o.GetField(FIELD_DIVERGENCE);
    float* z = o.GetField(FIELD_OUT_VELOCITY_Z);
    for (auto _ : state) o.RunThreaded(n, [&](int i, int count) { o.PreconditionSSOR(i, count, omega, r, z); });
    state.SetItemsProcessed(state.iterations() * kInterior);
}

/// A dense single-thread lexicographic SSOR over the same arrays, without flags.
void BM_DenseSSOR(benchmark::State& state)
{
    SmokeDynamicsMem& o = Scene();
    const float omega = 2.0f / (1.0f + std::sin(3.14159265f / (kSide - 1)));
    const float* r = o.GetField(FIELD_DIVERGENCE);
    float* z = o.GetField(FIELD_OUT_VELOCITY_Z);
    const int64_t sx = int64_t{kSide} * kSide, sy = kSide;
    const float sixth = omega / 6.0f, scale = 4.0f * (2.0f - omega) / omega;
    for (auto _ : state) {
        std::memset(z, 0, kCells * 4);
        for (int x = 1; x < kSide - 1; ++x)
            for (int y = 1; y < kSide - 1; ++y)
                for (int64_t i = Index(x, y, 1); i < Index(x, y, kSide - 1); ++i)
                    z[i] = sixth * (r[i] + z[i - sx] + z[i - sy] + z[i - 1]);
        for (int x = 1; x < kSide - 1; ++x)
            for (int y = 1; y < kSide - 1; ++y)
                for (int64_t i = Index(x, y, 1); i < Index(x, y, kSide - 1); ++i) z[i] *= scale;
        for (int x = kSide - 2; x >= 1; --x)
            for (int y = kSide - 2; y >= 1; --y)
                for (int64_t i = Index(x, y, kSide - 2); i >= Index(x, y, 1); --i)
                    z[i] = sixth * (z[i] + z[i + sx] + z[i + sy] + z[i + 1]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kInterior);
}
BENCHMARK(BM_DenseSSOR)->Unit(benchmark::kMillisecond);

// ---- Jacobi ------------------------------------------------------------------------

constexpr int kSweeps = 20;

/// Stops Diffuse after exactly kSweeps sweeps: thread 0 asks once per plane of its share
/// of the copy pass, once per sweep barrier and once per interior plane of its share of
/// each sweep.
struct SweepCounter : ToolHost {
    SweepCounter() { quiet = true; }
    int calls = 0, stopAt = 0;
    bool ContinueRunning() override { return ++calls < stopAt; }
};

/// kSweeps sweeps of Diffuse (the copy pass included, about one sweep's worth of
/// traffic); a large voxel size keeps the convergence test from ending it earlier.
void BM_JacobiSweep(benchmark::State& state)
{
    SmokeDynamicsMem& o = Scene();
    const int n = int(state.range(0));
    SweepCounter host;
    o.SetHost(&host);
    const float savedVoxel = o.voxelSize;
    o.voxelSize = 1000.0f;
    o.dt = 1.0f;
    const float rate = 1e5f;  // e = (1000)^2 / (100 * 1e5) = 0.1
    for (auto _ : state) {
        host.calls = 0;
        // Thread 0 asks at its own planes only: ceil(128 / n) in the copy pass and
        // ceil(126 / n) plus one barrier per sweep.
        host.stopAt = (kSide + n - 1) / n + kSweeps * (1 + (kSide - 2 + n - 1) / n) + 1;
        o.cancelFlag = 0;
        o.RunThreaded(n, [&](int i, int count) {
            o.Diffuse(i, count, FIELD_SMOKE, FIELD_PROJECTION_SPARE, FIELD_OUT_VELOCITY_X, rate);
        });
    }
    o.cancelFlag = 0;
    o.voxelSize = savedVoxel;
    o.SetHost(nullptr);
    state.SetItemsProcessed(state.iterations() * kInterior * kSweeps);
}

/// A dense (sum of six neighbours + source) * c loop over the same arrays.
void BM_DenseJacobi(benchmark::State& state)
{
    SmokeDynamicsMem& o = Scene();
    const float* cur = o.GetField(FIELD_PROJECTION_SPARE);
    const float* src = o.GetField(FIELD_SMOKE);
    float* next = o.GetField(FIELD_OUT_VELOCITY_X);
    const int64_t sx = int64_t{kSide} * kSide, sy = kSide;
    const float c = 1.0f / 6.1f;
    for (auto _ : state) {
        for (int x = 1; x < kSide - 1; ++x)
            for (int y = 1; y < kSide - 1; ++y)
                for (int64_t i = Index(x, y, 1); i < Index(x, y, kSide - 1); ++i)
                    next[i] = (cur[i - sx] + cur[i + sx] + cur[i - sy] + cur[i + sy] + cur[i - 1] + cur[i + 1] + src[i]) * c;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kInterior);
}
BENCHMARK(BM_DenseJacobi)->Unit(benchmark::kMillisecond);

// ---- Eigen on the assembled matrix -----------------------------------------------

#ifdef KVR_HAVE_EIGEN
using RowMatrix = Eigen::SparseMatrix<float, Eigen::RowMajor>;

/// The system the solvers solve, over the interior cells that take part; the damped
/// open faces show as a smaller diagonal.
struct Assembled {
    RowMatrix a;
    Eigen::VectorXf b;
    std::vector<int64_t> cells;
};

const Assembled& System()
{
    static Assembled* s = [] {
        auto* out = new Assembled;
        SmokeDynamicsMem& o = Scene();
        const uint16_t* f = o.GetFieldU16(FIELD_FLAGS);
        std::vector<int> id(kCells, -1);
        for (int x = 1; x < kSide - 1; ++x)
            for (int y = 1; y < kSide - 1; ++y)
                for (int z = 1; z < kSide - 1; ++z)
                    if (!(f[Index(x, y, z)] & VOXEL_SOLID_OR_SOURCE)) {
                        id[Index(x, y, z)] = int(out->cells.size());
                        out->cells.push_back(Index(x, y, z));
                    }
        std::vector<Eigen::Triplet<float>> t;
        const int64_t steps[6] = {-int64_t{kSide} * kSide, int64_t{kSide} * kSide, -kSide, kSide, -1, 1};
        for (int64_t i : out->cells) {
            float diag = 6.0f;
            const bool near = f[i] & VOXEL_NEAR_OBSTACLE;
            for (int64_t s : steps) {
                const int64_t j = i + s;
                if (near && (f[j] & VOXEL_SOLID_OR_SOURCE))
                    diag -= 1.0f;
                else if (id[j] >= 0)
                    t.emplace_back(id[i], id[j], -1.0f);
                else if (f[j] == 0)
                    diag -= 0.9f;  // an open face
            }
            t.emplace_back(id[i], id[i], diag);
        }
        out->a.resize(int(out->cells.size()), int(out->cells.size()));
        out->a.setFromTriplets(t.begin(), t.end());
        out->b.resize(int(out->cells.size()));
        const float* b = o.GetField(FIELD_DIVERGENCE);
        for (size_t k = 0; k < out->cells.size(); ++k) out->b[int(k)] = b[out->cells[k]];
        return out;
    }();
    return *s;
}

void BM_EigenSpMV(benchmark::State& state)
{
    const Assembled& s = System();
    Eigen::VectorXf q(s.b.size());
    for (auto _ : state) {
        q.noalias() = s.a * s.b;
        benchmark::DoNotOptimize(q.data());
    }
    state.SetItemsProcessed(state.iterations() * kInterior);
}
BENCHMARK(BM_EigenSpMV)->Unit(benchmark::kMillisecond);

void BM_EigenCGIteration(benchmark::State& state)
{
    const Assembled& s = System();
    Eigen::ConjugateGradient<RowMatrix, Eigen::Lower | Eigen::Upper, Eigen::IdentityPreconditioner> cg;
    cg.compute(s.a);
    cg.setMaxIterations(kCGIterations);
    cg.setTolerance(1e-30f);
    Eigen::VectorXf x;
    for (auto _ : state) {
        x = cg.solve(s.b);
        benchmark::DoNotOptimize(x.data());
    }
    state.counters["iterations"] = double(cg.iterations());
    state.SetItemsProcessed(state.iterations() * kInterior * kCGIterations);
}
BENCHMARK(BM_EigenCGIteration)->Unit(benchmark::kMillisecond);
#endif

void ThreadArgs(benchmark::internal::Benchmark* b)
{
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    b->Arg(1);
    if (std::min(cores, 8) > 1) b->Arg(std::min(cores, 8));
}

void TeamCopyArgs(benchmark::internal::Benchmark* b)
{
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    b->Args({50, std::min(cores, 8)});
}

BENCHMARK(BM_TeamCopyBytes)->Apply(TeamCopyArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CGIteration)->Apply(ThreadArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SSOR)->Apply(ThreadArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JacobiSweep)->Apply(ThreadArgs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
