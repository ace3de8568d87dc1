// The Extra Detail passes at 128^3 against baselines in the same run, on the same
// number of threads (1, or min(processors, 8)), quiet and under a competing load:
//
//   BM_NoiseTile            the tile generation        BM_DrawGaussians    the same Gaussian draws alone
//   BM_EIG                  the deformation mark       BM_SolveCubicLoop   SolveCubic once per voxel on
//                                                                          precomputed coefficients
//   BM_CADE                 the energy split           BM_CadePlainLoops   the energy pass and the six
//                                                                          clamped passes as plain loops
//   BM_Curl                 WaveletNoiseCurl           BM_CurlReference    the curl written line by line
//                                                                          from its definition (checked
//                                                                          bit-identical first)
//   BM_Synthesize           the detail velocity        BM_SampleAtLoop     (1 + 1.5 octaves) base samples
//                                                                          per voxel
//   BM_DetailStep           a whole detail step (no burn), 128^3 over a 64^3 base
//   BM_Memcpy               the cell count's bytes copied by the threads (the speed-up yardstick)
//
// Arguments: threads (1 or 8 = min(processors, 8)), loaded (0 or 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "BenchBaselines.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "core/VoxelSample.h"
#include "simulation/EigenDeformation.h"
#include "simulation/ExtraDetail.h"
#include "simulation/WaveletNoise.h"

namespace {

// Side of every full-size grid here, so one channel holds 128^3 = 2,097,152 cells; the reference
// curl's tile arithmetic assumes the same 128 independently.
constexpr int kSide = 128;

// The first argument picks the thread count: 1 gives one thread, any other value (the rows pass 8)
// gives min(8, AllowedCpus()); on a machine allowing 4 CPUs the "8" rows run 4 threads, which the
// threads counter reports.
int Threads(int64_t arg)
{
    return arg == 1 ? 1 : std::min(8, bench::AllowedCpus());
}

/// A fixed 128^3 grid with the fields of an EIG-mode step: distorted texture
/// coordinates, a swirling velocity, a few obstacles.
struct EigScene {
    SmokeDynamicsMem o;
    // Base and output sizes are both kSide per axis at scale 1.0, so the scene has a single
    // resolution; each field is allocated before GetField or GetFieldU16 is used on it below.
    EigScene()
    {
        o.AllocateSimulationFields(kSide, kSide, kSide, kSide, kSide, kSide, 1.0f, false, false, 0);
        for (FieldId id : {FIELD_FLAGS, FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_TEXTURE_X,
                           FIELD_TEXTURE_Y, FIELD_TEXTURE_Z, FIELD_DIVERGENCE, FIELD_OUT_TEXTURE_X,
                           FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z})
            o.AllocateField(id);
        o.eigMode = 1;
        uint16_t* flags = o.GetFieldU16(FIELD_FLAGS);
        for (int x = 0; x < kSide; ++x)
            for (int y = 0; y < kSide; ++y)
                for (int z = 0; z < kSide; ++z) {
                    // Cells are laid out with x outermost and z contiguous, e.g. (1, 2, 3) is
                    // (1*128 + 2)*128 + 3 = 16643; the per-axis strides in BM_SolveCubicLoop
                    // follow this order.
                    const int64_t i = (int64_t(x) * kSide + y) * kSide + z;
                    const float p[3] = {float(x), float(y), float(z)};
                    // Texture axis a is the position plus a distortion driven by the next axis,
                    // divided by kSide; its slopes are at most 0.6*0.11 = 0.066 and 0.6*0.07 =
                    // 0.042, so the texture Jacobian times kSide stays within about 0.07 of the
                    // identity.
                    for (int a = 0; a < 3; ++a)
                        o.GetField(FieldId(FIELD_TEXTURE_X + a))[i] =
                            (p[a] + 0.6f * std::sin(0.11f * p[(a + 1) % 3]) * std::sin(0.07f * p[a])) / kSide;
                    o.GetField(FIELD_VELOCITY_X)[i] = std::sin(0.05f * y) * 3.0f;
                    o.GetField(FIELD_VELOCITY_Y)[i] = std::cos(0.04f * z) * 2.0f;
                    o.GetField(FIELD_VELOCITY_Z)[i] = std::sin(0.03f * x + 0.02f * y);
                    // Obstacles form one box, x from 51 to 59 and y from 41 to 69, through every
                    // z; every other cell's flags are set to 0, so no flag bit is left over from
                    // allocation.
                    flags[i] = (x > 50 && x < 60 && y > 40 && y < 70) ? VOXEL_OBSTACLE : 0;
                }
    }
};

// Built on first call and shared by every EIG, SolveCubic and CADE row, so its setup stays out of
// the timed loops; those rows write into its flags, so what a later row sees depends on the rows
// run before it.
EigScene& TheEigScene()
{
    static EigScene s;
    return s;
}

// ---- Noise tile -----------------------------------------------------------------------

void BM_NoiseTile(benchmark::State& state)
{
    // The second argument chooses the loaded variant; the object is constructed before the timed
    // loop and lives to the end of the function, so it spans every iteration.
    const bench::RowLoad load("BM_NoiseTile", state.range(1) != 0);
    SmokeDynamicsMem o;
    for (auto _ : state) {
        // The tile is freed first so each iteration starts without a tile, as the first one does.
        o.FreeNoiseTile();
        o.GenerateNoiseTile();
        benchmark::DoNotOptimize(o.noiseTile);
    }
    state.SetItemsProcessed(state.iterations() * kNoiseTileCells);
}
// The noise rows run single-threaded only, quiet and loaded.
BENCHMARK(BM_NoiseTile)->ArgsProduct({{1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DrawGaussians(benchmark::State& state)
{
    const bench::RowLoad load("BM_DrawGaussians", state.range(1) != 0);
    std::vector<float> out(static_cast<size_t>(kNoiseTileCells));
    for (auto _ : state) {
        // Reseeded inside the loop so every iteration draws the same sequence and does the same
        // work.
        std::mt19937 mt(123456u);
        for (float& v : out) {
            // A Box-Muller draw from two 32-bit values: (u1 + 0.5)/2^32 lies between 2^-33 and 1 -
            // 2^-33, so the argument of log is never 0 and the square root stays finite.
            const double u1 = mt(), u2 = mt();
            v = float(std::sqrt(-2.0 * std::log(1.0 - (u1 + 0.5) * (1.0 / 4294967296.0))) *
                      std::cos(6.283185307179586 * u2 * (1.0 / 4294967296.0)));
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kNoiseTileCells);
}
BENCHMARK(BM_DrawGaussians)->ArgsProduct({{1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- EIG --------------------------------------------------------------------------------

void BM_EIG(benchmark::State& state)
{
    EigScene& s = TheEigScene();
    const int threads = Threads(state.range(0));
    const bench::RowLoad load("BM_EIG", state.range(1) != 0);
    // Each thread receives its index t out of n and EIG divides the grid by those.
    for (auto _ : state) s.o.RunThreaded(threads, [&](int t, int n) { s.o.EIG(t, n); });
    state.SetItemsProcessed(state.iterations() * s.o.cellCount);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_EIG)->ArgsProduct({{1, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// Times only the eigenvalue solve and the marking, taking EIG's coefficients as given, to compare
// against BM_EIG.
void BM_SolveCubicLoop(benchmark::State& state)
{
    EigScene& s = TheEigScene();
    const int threads = Threads(state.range(0));
    // The coefficients EIG's voxels produce (its limited differences at its scale).
    static std::vector<float> coefficients = [&] {
        // The static initialiser runs once, on the first row that reaches it; EIG runs once
        // single-threaded before the differences are taken.
        s.o.RunThreaded(1, [&](int t, int n) { s.o.EIG(t, n); });
        // Three coefficients per cell; border cells are skipped by the loops below and keep zeros.
        std::vector<float> c(size_t(s.o.cellCount) * 3, 0.0f);
        const float* t[3] = {s.o.GetField(FIELD_TEXTURE_X), s.o.GetField(FIELD_TEXTURE_Y),
                             s.o.GetField(FIELD_TEXTURE_Z)};
        const int64_t stride[3] = {s.o.strideX, kSide, 1};
        for (int x = 1; x < kSide - 1; ++x)
            for (int y = 1; y < kSide - 1; ++y)
                for (int z = 1; z < kSide - 1; ++z) {
                    const int64_t i = (int64_t(x) * kSide + y) * kSide + z;
                    const int pos[3] = {x, y, z};
                    float j[3][3];
                    // j[a][b] is the limited difference of texture component a along axis b at
                    // this cell.
                    for (int a = 0; a < 3; ++a)
                        for (int b = 0; b < 3; ++b) j[a][b] = DifferenceLimiter(s.o, pos[b], t[a], i, kSide, stride[b]);
                    const float det = j[0][0] * (j[1][1] * j[2][2] - j[1][2] * j[2][1]) -
                                      j[0][1] * (j[1][0] * j[2][2] - j[1][2] * j[2][0]) +
                                      j[0][2] * (j[1][0] * j[2][1] - j[1][1] * j[2][0]);
                    // These are the coefficients of the monic characteristic polynomial of j:
                    // minus the trace, the sum of the three principal 2x2 minors, minus the
                    // determinant; for j equal to the identity they are (-3, 3, -1), i.e. (λ -
                    // 1)^3, with all three roots 1.
                    c[size_t(i) * 3] = -(j[0][0] + j[1][1] + j[2][2]);
                    c[size_t(i) * 3 + 1] = (j[0][0] * j[1][1] - j[0][1] * j[1][0]) +
                                           (j[0][0] * j[2][2] - j[0][2] * j[2][0]) +
                                           (j[1][1] * j[2][2] - j[1][2] * j[2][1]);
                    c[size_t(i) * 3 + 2] = -det;
                }
        return c;
    }();
    uint16_t* flags = s.o.GetFieldU16(FIELD_FLAGS);
    const bench::RowLoad load("BM_SolveCubicLoop", state.range(1) != 0);
    for (auto _ : state)
        s.o.RunThreaded(threads, [&](int t, int n) {
            // X planes are dealt round-robin and the two border planes skipped: with 8 threads,
            // thread 0 takes x = 1, 9, 17 and so on, so no two threads write the same cell.
            for (int x = 1 + t; x < kSide - 1; x += n)
                for (int y = 1; y < kSide - 1; ++y)
                    for (int z = 1; z < kSide - 1; ++z) {
                        const int64_t i = (int64_t(x) * kSide + y) * kSide + z;
                        float r[3];
                        SolveCubic(r, coefficients[size_t(i) * 3], coefficients[size_t(i) * 3 + 1],
                                   coefficients[size_t(i) * 3 + 2]);
                        // A cell counts as mild only if all three roots lie strictly between 0.5
                        // and 2; the identity case above passes.
                        const bool mild = r[0] > 0.5f && r[0] < 2.0f && r[1] > 0.5f && r[1] < 2.0f && r[2] > 0.5f &&
                                          r[2] < 2.0f;
                        // Only the VOXEL_EIG_MARKED bit is rewritten; every other flag bit, such
                        // as the obstacle flag, is kept.
                        flags[i] = uint16_t((flags[i] & ~VOXEL_EIG_MARKED) | (mild ? VOXEL_EIG_MARKED : 0));
                    }
        });
    state.SetItemsProcessed(state.iterations() * s.o.cellCount);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_SolveCubicLoop)->ArgsProduct({{1, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- CADE -------------------------------------------------------------------------------

void BM_CADE(benchmark::State& state)
{
    EigScene& s = TheEigScene();
    const int threads = Threads(state.range(0));
    const bench::RowLoad load("BM_CADE", state.range(1) != 0);
    for (auto _ : state) s.o.RunThreaded(threads, [&](int t, int n) { s.o.CADE(t, n); });
    state.SetItemsProcessed(state.iterations() * s.o.cellCount);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_CADE)->ArgsProduct({{1, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

/// One clamped analysis line written plainly (half of the line written).
void PlainDown(const float* a, const float* in, float* out, int n, int64_t s)
{
    for (int i = 0; i < n / 2; ++i) {
        float sum = 0.0f;
        for (int k = 2 * i - 16; k <= 2 * i + 15; ++k) sum += a[k - 2 * i + 16] * in[std::clamp(k, 0, n - 1) * s];
        out[i * s] = sum;
    }
}

/// One clamped refinement line written plainly.
void PlainUp(const float* c, const float* in, float* out, int n, int64_t s)
{
    for (int i = 0; i < n; ++i) {
        const int k = i / 2;
        out[i * s] = c[2 + i - 2 * k] * in[std::min(k, n / 2 - 1) * s] +
                     c[i - 2 * k] * in[std::min(k + 1, n / 2 - 1) * s];
    }
}

// Three full-size scratch channels: e holds the energy, and h and w take turns as input and output
// so no pass reads the buffer it writes.
void BM_CadePlainLoops(benchmark::State& state)
{
    EigScene& s = TheEigScene();
    const int threads = Threads(state.range(0));
    SmokeDynamicsMem& o = s.o;
    std::vector<float> e(size_t(o.cellCount)), h(size_t(o.cellCount)), w(size_t(o.cellCount));
    const float* v[3] = {o.GetField(FIELD_VELOCITY_X), o.GetField(FIELD_VELOCITY_Y), o.GetField(FIELD_VELOCITY_Z)};
    const int64_t sx = o.strideX;
    const bench::RowLoad load("BM_CadePlainLoops", state.range(1) != 0);
    for (auto _ : state)
        o.RunThreaded(threads, [&](int t, int n) {
            for (int x = t; x < kSide; x += n)
                for (int64_t i = x * sx; i < (x + 1) * sx; ++i)
                    e[i] = 0.5f * (v[0][i] * v[0][i] + v[1][i] * v[1][i] + v[2][i] * v[2][i]) / (128.0f * 128.0f);
            // The line passes below read values that other threads' x planes produced in the
            // previous phase, so every phase, this one included, is followed by o.Sync on all
            // threads.
            o.Sync(t, n);
            const auto lines = [&](int axis, bool down, const float* in, float* out) {
                for (int p = t; p < kSide; p += n)
                    for (int q = 0; q < kSide; ++q) {
                        // axis 0: lines along x at (y = p, z = q); 1: along y at (x = p, z = q); 2: along z.
                        const int64_t start = axis == 0 ? p * kSide + q : (axis == 1 ? p * sx + q : p * sx + q * kSide);
                        const int64_t stride = axis == 0 ? sx : (axis == 1 ? kSide : 1);
                        if (down)
                            PlainDown(o.noiseDownCoeffs, in + start, out + start, kSide, stride);
                        else
                            PlainUp(o.noiseUpCoeffs, in + start, out + start, kSide, stride);
                    }
                o.Sync(t, n);
            };
            // Analysis runs along x, y and z in turn, then refinement runs in reverse axis order,
            // z, y, x, leaving the result in w.
            lines(0, true, e.data(), h.data());
            lines(1, true, h.data(), w.data());
            lines(2, true, w.data(), h.data());
            lines(2, false, h.data(), w.data());
            lines(1, false, w.data(), h.data());
            lines(0, false, h.data(), w.data());
        });
    state.SetItemsProcessed(state.iterations() * o.cellCount);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_CadePlainLoops)->ArgsProduct({{1, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Curl ---------------------------------------------------------------------------------

/// One derivative written line by line from its definition.
float ReferenceDerivative(const float p[3], const float* tile, int along)
{
    float w[3][3], d[3][3];
    int mid[3];
    for (int a = 0; a < 3; ++a) {
        // m is the nearest cell centre; for p = 3.2, m = ceil(2.7) = 3 and t = 0.3, so the weights
        // are 0.045, 0.71 and 0.245.
        const float m = std::ceil(p[a] - 0.5f);
        const float t = m - (p[a] - 0.5f);
        // Wraps the centre into [0, 128) for negative positions too: m = -3 gives fmod -3, which
        // becomes 125; neighbours wrap through the & 127 below.
        float r = std::fmod(m, 128.0f);
        if (r < 0.0f) r += 128.0f;
        mid[a] = int(r);
        w[a][0] = t * t * 0.5f;
        w[a][2] = (1.0f - t) * (1.0f - t) * 0.5f;
        w[a][1] = 1.0f - w[a][0] - w[a][2];
        d[a][0] = -t;
        d[a][1] = 2.0f * t - 1.0f;
        d[a][2] = 1.0f - t;
    }
    float sum = 0.0f;
    for (int fx = -1; fx <= 1; ++fx)
        for (int fy = -1; fy <= 1; ++fy)
            for (int fz = -1; fz <= 1; ++fz) {
                const float wx = along == 0 ? d[0][fx + 1] : w[0][fx + 1];
                const float wy = along == 1 ? d[1][fy + 1] : w[1][fy + 1];
                const float wz = along == 2 ? d[2][fz + 1] : w[2][fz + 1];
                // The tile is indexed with x fastest (strides 1, 128 and 16384 = 128^2), unlike
                // the grids here, where z is contiguous.
                sum += wx * wy * wz *
                       tile[((mid[0] + fx) & 127) + 128 * ((mid[1] + fy) & 127) + 16384 * ((mid[2] + fz) & 127)];
            }
    return sum;
}

SDPoint3 ReferenceCurl(const float* tile, const SDPoint3& p)
{
    // Three samples of the same tile, each shifted 64 along one axis; each curl component is a
    // derivative of one shifted sample minus one of another, e.g. the x component is the y
    // derivative at p3 minus the z derivative at p2.
    const float p1[3] = {p.x + 64.0f, p.y, p.z}, p2[3] = {p.x, p.y + 64.0f, p.z}, p3[3] = {p.x, p.y, p.z + 64.0f};
    return {ReferenceDerivative(p3, tile, 1) - ReferenceDerivative(p2, tile, 2),
            ReferenceDerivative(p1, tile, 2) - ReferenceDerivative(p3, tile, 0),
            ReferenceDerivative(p2, tile, 0) - ReferenceDerivative(p1, tile, 1)};
}

struct CurlScene {
    SmokeDynamicsMem o;
    std::vector<SDPoint3> points;
    bool identical = true;
    CurlScene()
    {
        o.GenerateNoiseTile();
        std::mt19937 mt(3);
        std::uniform_real_distribution<float> any(-200.0f, 200.0f);
        // 2^18 = 262,144 points with coordinates in [-200, 200), so negative positions and wraps
        // of the 128-cell tile both occur.
        points.resize(1 << 18);
        for (SDPoint3& p : points) p = {any(mt), any(mt), any(mt)};
        for (const SDPoint3& p : points) {
            const SDPoint3 a = WaveletNoiseCurl(o, p), b = ReferenceCurl(o.noiseTile, p);
            // Equality is bitwise over every point, with no tolerance; a single differing bit
            // makes both curl rows skip.
            identical = identical && std::memcmp(&a, &b, sizeof a) == 0;
        }
    }
};

CurlScene& TheCurlScene()
{
    static CurlScene s;
    return s;
}

// One loop body for both rows, so only the curl that is called differs between them.
template <bool kReference>
void CurlRows(benchmark::State& state)
{
    CurlScene& s = TheCurlScene();
    if (!s.identical) {
        state.SkipWithError("the curl differs from its reference");
        return;
    }
    const bench::RowLoad load(kReference ? "BM_CurlReference" : "BM_Curl", state.range(1) != 0);
    for (auto _ : state) {
        SDPoint3 sum;
        for (const SDPoint3& p : s.points)
            sum += kReference ? ReferenceCurl(s.o.noiseTile, p) : WaveletNoiseCurl(s.o, p);
        // Keeps the accumulated sum alive so that the curl calls cannot be dropped as unused.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(s.points.size()));
    // An iteration-invariant rate multiplies the point count by the iteration count and divides by
    // time, giving curls per second; the rows run on one thread, hence per core.
    state.counters["curls_per_s_per_core"] =
        benchmark::Counter(double(s.points.size()), benchmark::Counter::kIsIterationInvariantRate);
}
void BM_Curl(benchmark::State& state) { CurlRows<false>(state); }
void BM_CurlReference(benchmark::State& state) { CurlRows<true>(state); }
BENCHMARK(BM_Curl)->ArgsProduct({{1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlReference)->ArgsProduct({{1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Velocity synthesis and the detail step ------------------------------------------------

/// A 128^3 fine grid (factor 2, two octaves) over a 64^3 base frame whose every voxel
/// is marked and holds energy above the threshold.
struct DetailScene {
    // o points at base below, so base must outlive o; as the member declared first it is destroyed
    // last.
    SmokeDynamicsMem base;
    SmokeDynamicsMem o;
    DetailScene()
    {
        // The base frame is 64^3, with a 128^3 output size and factor 2.0, matching the fine grid
        // o.
        base.AllocateSimulationFields(64, 64, 64, kSide, kSide, kSide, 2.0f, false, false, 0);
        for (FieldId id : {FIELD_FLAGS, FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z,
                           FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z, FIELD_HFENERGY})
            base.AllocateField(id);
        for (int x = 0; x < 64; ++x)
            for (int y = 0; y < 64; ++y)
                for (int z = 0; z < 64; ++z) {
                    const int64_t i = (int64_t(x) * 64 + y) * 64 + z;
                    base.GetField(FIELD_OUT_VELOCITY_X)[i] = 0.3f + 0.01f * y;
                    base.GetField(FIELD_OUT_VELOCITY_Y)[i] = std::sin(0.1f * z);
                    base.GetField(FIELD_OUT_VELOCITY_Z)[i] = 0.2f;
                    // Base cell centres map to fine coordinates, centred on 0 in x and y but not
                    // in z: x = 0 gives (1 - 64)/128 = -0.4921875, x = 63 gives 0.4921875, and z =
                    // 0 gives 1/128.
                    base.GetField(FIELD_OUT_TEXTURE_X)[i] = ((x + 0.5f) * 2.0f - 64.0f) / kSide;
                    base.GetField(FIELD_OUT_TEXTURE_Y)[i] = ((y + 0.5f) * 2.0f - 64.0f) / kSide;
                    base.GetField(FIELD_OUT_TEXTURE_Z)[i] = (z + 0.5f) * 2.0f / kSide;
                    base.GetField(FIELD_HFENERGY)[i] = 0.05f;
                    base.GetFieldU16(FIELD_FLAGS)[i] = VOXEL_EIG_MARKED;
                }
        o.AllocateSimulationFields(kSide, kSide, kSide, kSide, kSide, kSide, 1.0f, false, false, 0);
        for (FieldId id : {FIELD_FLAGS, FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_TEMPERATURE,
                           FIELD_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_OUT_SMOKE, FIELD_DIVERGENCE, FIELD_PRESSURE})
            o.AllocateField(id);
        // Smoke cycles through 1.0 to 1.6 in steps of 0.1 with i % 7, so it is never uniform and
        // never zero.
        for (int64_t i = 0; i < o.cellCount; ++i) o.GetField(FIELD_SMOKE)[i] = 1.0f + float(i % 7) * 0.1f;
        o.baseObject = &base;
        o.detailFactor = 2.0f;
        o.dt = 0.1f;
        // The noise tile is generated once during setup, outside every timed loop.
        o.GenerateNoiseTile();
    }
};

DetailScene& TheDetailScene()
{
    static DetailScene s;
    return s;
}

void BM_Synthesize(benchmark::State& state)
{
    DetailScene& s = TheDetailScene();
    const int threads = Threads(state.range(0));
    const bench::RowLoad load("BM_Synthesize", state.range(1) != 0);
    for (auto _ : state) s.o.RunThreaded(threads, [&](int t, int n) { s.o.SynthesizeVelocity(t, n); });
    state.SetItemsProcessed(state.iterations() * s.o.cellCount);
    state.counters["threads"] = threads;
    // Reports the octave count used for detailFactor, which BM_SampleAtLoop also uses to size its
    // loop.
    state.counters["octaves"] = DetailOctaves(s.o.detailFactor);
}
BENCHMARK(BM_Synthesize)->ArgsProduct({{1, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SampleAtLoop(benchmark::State& state)
{
    DetailScene& s = TheDetailScene();
    const int threads = Threads(state.range(0));
    // (1 + 1.5 x octaves) samples per voxel: 4 at two octaves.
    const int samples = int(1.0 + 1.5 * DetailOctaves(s.o.detailFactor));
    float* vx = s.o.GetField(FIELD_VELOCITY_X);
    const bench::RowLoad load("BM_SampleAtLoop", state.range(1) != 0);
    for (auto _ : state)
        s.o.RunThreaded(threads, [&](int t, int n) {
            for (int x = 1 + t; x < kSide - 1; x += n)
                for (int y = 1; y < kSide - 1; ++y)
                    for (int z = 1; z < kSide - 1; ++z) {
                        // The point uses the same centring as the base texture, minus 64 in x and
                        // y only, and every one of the samples reads this same point.
                        const SDPoint3 p(x + 0.5f - 64.0f, y + 0.5f - 64.0f, z + 0.5f);
                        float sum = 0.0f;
                        for (int k = 0; k < samples; ++k) {
                            VoxelSample v;
                            InitVoxelSample(&v);
                            s.base.SampleAt(p, SAMPLE_VELOCITY | SAMPLE_TEXTURE | SAMPLE_FLAGS, &v);
                            sum += v.velocity.x;
                        }
                        // Writes into the shared fine velocity channel, which the synthesis and
                        // step rows also use.
                        vx[(int64_t(x) * kSide + y) * kSide + z] = sum;
                    }
        });
    state.SetItemsProcessed(state.iterations() * s.o.cellCount);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_SampleAtLoop)->ArgsProduct({{1, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetailStep(benchmark::State& state)
{
    DetailScene& s = TheDetailScene();
    const int threads = Threads(state.range(0));
    const bench::RowLoad load("BM_DetailStep", state.range(1) != 0);
    // The frame number rises by one each iteration so that every step receives a new frame; its
    // result goes to DoNotOptimize so the call is kept.
    int frame = 1;
    for (auto _ : state) benchmark::DoNotOptimize(s.o.RunStep(threads, frame++));
    state.SetItemsProcessed(state.iterations() * s.o.cellCount);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_DetailStep)->ArgsProduct({{1, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy(benchmark::State& state)
{
    const int threads = Threads(state.range(0));
    // One float channel of the grid: 128^3 * 4 = 8,388,608 bytes.
    const size_t bytes = size_t(kSide) * kSide * kSide * sizeof(float);
    auto from = bench::Touched(bytes), to = bench::Touched(bytes, 2);
    const bench::RowLoad load("BM_Memcpy", state.range(1) != 0);
    // One source and destination pair, copied by the row's threads; the bytes per second divide
    // the other rows' figures into speed-ups.
    for (auto _ : state) bench::ParallelCopy({{from.data(), to.data()}}, bytes, threads);
    state.SetBytesProcessed(state.iterations() * int64_t(bytes));
    state.counters["threads"] = threads;
}
BENCHMARK(BM_Memcpy)->ArgsProduct({{1, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// main comes from the benchmark library, running every row registered above.
BENCHMARK_MAIN();
