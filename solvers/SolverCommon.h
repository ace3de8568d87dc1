// Shared pieces of the pressure and diffusion kernels: the seven-point stencil, the
// density of the density-weighted form, the plane loop with its cancel and pause
// points, the stop-test norm and the log lines. Internal to solvers/.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"

namespace solvers {

/// Stop thresholds of solverQuality 1 to 10: log10 of the scaled residual.
inline constexpr float kSolverQualityThresholds[10] = {-1.0f, -2.0f, -3.0f, -4.0f, -5.0f,
                                                       -6.0f, -7.0f, -8.0f, -9.0f, -10.0f};
/// The floor of the density 1 + smoke*ws - temperature*wt.
inline constexpr float kMinDensity = 1e-3f;

/// Geometry and flags of the grid a pass walks.
struct StencilGrid {
    int nx = 0, ny = 0, nz = 0;
    int64_t sx = 0, sy = 0;  ///< steps along x and y (z is 1)
    const uint16_t* flags = nullptr;

    explicit StencilGrid(SmokeDynamicsMem& o)
        : nx(o.Nx()), ny(o.Ny()), nz(o.Nz()), sx(o.strideX), sy(o.Nz()), flags(o.GetFieldU16(FIELD_FLAGS))
    {
    }
    int64_t Index(int x, int y, int z) const { return x * sx + y * sy + z; }
    /// Interior cells: (nx-2)(ny-2)(nz-2), in double for the speed figures.
    double InteriorCells() const { return double(nx - 2) * double(ny - 2) * double(nz - 2); }
};

/// 6a minus the six neighbours; a near-obstacle cell takes its own value for each
/// neighbour that is solid or a source (zero gradient), neighbours in the order -x, +x,
/// -y, +y, -z, +z.
inline float PlainOperator(const StencilGrid& g, const float* v, int64_t i)
{
    const float a = v[i];
    if (!(g.flags[i] & VOXEL_NEAR_OBSTACLE))
        return 6.0f * a - (v[i - g.sx] + v[i + g.sx] + v[i - g.sy] + v[i + g.sy] + v[i - 1] + v[i + 1]);
    const int64_t steps[6] = {-g.sx, g.sx, -g.sy, g.sy, -1, 1};
    float r = 6.0f * a;
    for (int64_t s : steps) r -= (g.flags[i + s] & VOXEL_SOLID_OR_SOURCE) ? a : v[i + s];
    return r;
}

/// The flags of a row's interior cells ORed together: a row without the stencil and
/// exclusion bits takes the plain loops, which the compiler can vectorise.
inline uint16_t RowFlags(const StencilGrid& g, int64_t row)
{
    uint16_t f = 0;
    for (int64_t i = row + 1; i < row + g.nz - 1; ++i) f |= g.flags[i];
    return f;
}

/// Splits [begin, end) into maximal runs of cells without any of `mask`, handed to
/// run(first, last) as [first, last), and the cells with them, handed to cell(i), in
/// increasing order. Walls and obstacles flag a few cells of most rows; the runs
/// between them take loops without per-cell branches.
template <class Run, class Cell>
inline void ForRuns(const uint16_t* flags, int64_t begin, int64_t end, uint16_t mask, Run&& run, Cell&& cell)
{
    int64_t i = begin;
    while (i < end) {
        if (flags[i] & mask) {
            cell(i);
            ++i;
            continue;
        }
        int64_t j = i + 1;
        // Four flags at a time while none of them is set.
        const uint64_t mask4 = uint64_t{mask} * 0x0001000100010001ull;
        for (uint64_t w; j + 4 <= end; j += 4) {
            std::memcpy(&w, flags + j, sizeof w);
            if (w & mask4) break;
        }
        while (j < end && !(flags[j] & mask)) ++j;
        run(i, j);
        i = j;
    }
}

/// The same in decreasing order: runs are handed as [first, last) all the same.
template <class Run, class Cell>
inline void ForRunsDescending(const uint16_t* flags, int64_t begin, int64_t end, uint16_t mask, Run&& run,
                              Cell&& cell)
{
    int64_t i = end - 1;
    while (i >= begin) {
        if (flags[i] & mask) {
            cell(i);
            --i;
            continue;
        }
        int64_t j = i - 1;
        const uint64_t mask4 = uint64_t{mask} * 0x0001000100010001ull;
        for (uint64_t w; j - 3 >= begin; j -= 4) {
            std::memcpy(&w, flags + j - 3, sizeof w);
            if (w & mask4) break;
        }
        while (j >= begin && !(flags[j] & mask)) --j;
        run(j + 1, i + 1);
        i = j;
    }
}

/// Flags that send a row to the per-cell loops of the pressure passes.
inline constexpr uint16_t kStencilFlags = VOXEL_SOLID_OR_SOURCE | VOXEL_NEAR_OBSTACLE;

/// Sum of a[i]*b[i] over [begin, end) in double, in four interleaved partial sums so
/// that the additions do not wait for one another.
inline double Dot(const float* a, const float* b, int64_t begin, int64_t end)
{
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int64_t i = begin;
    for (; i + 3 < end; i += 4) {
        s0 += double(a[i]) * b[i];
        s1 += double(a[i + 1]) * b[i + 1];
        s2 += double(a[i + 2]) * b[i + 2];
        s3 += double(a[i + 3]) * b[i + 3];
    }
    for (; i < end; ++i) s0 += double(a[i]) * b[i];
    return (s0 + s1) + (s2 + s3);
}

/// The plain operator over cells [begin, end) without stencil flags.
inline void PlainOperatorRun(const StencilGrid& g, const float* __restrict v, float* __restrict out, int64_t begin,
                             int64_t end)
{
    const int64_t sx = g.sx, sy = g.sy;
    for (int64_t i = begin; i < end; ++i)
        out[i] = 6.0f * v[i] - (v[i - sx] + v[i + sx] + v[i - sy] + v[i + sy] + v[i - 1] + v[i + 1]);
}

/// out = A v over one interior row: runs of plain cells in one loop each, excluded
/// cells 0, near-obstacle cells by their stencil.
inline void OperatorRow(const StencilGrid& g, const float* v, float* out, int64_t row)
{
    ForRuns(
        g.flags, row + 1, row + g.nz - 1, kStencilFlags,
        [&](int64_t a, int64_t b) { PlainOperatorRun(g, v, out, a, b); },
        [&](int64_t i) { out[i] = (g.flags[i] & VOXEL_SOLID_OR_SOURCE) ? 0.0f : PlainOperator(g, v, i); });
}

/// The density terms of the density-weighted form, as thread 0 took them.
struct Density {
    const float* smoke;
    const float* temperature;
    float ws, wt;
    std::atomic<uint8_t>* floorHit;

    /// As thread 0 took them for the running solve.
    explicit Density(SmokeDynamicsMem& o)
        : smoke(o.solverRun.smoke), temperature(o.solverRun.temperature), ws(o.solverRun.smokeWeight),
          wt(o.solverRun.temperatureWeight), floorHit(&o.densityFloorHit)
    {
    }
    /// Straight from the settings and fields, outside a solve.
    static Density FromSettings(SmokeDynamicsMem& o)
    {
        Density d(o);
        d.smoke = o.GetField(FIELD_SMOKE);
        d.temperature = o.GetField(FIELD_TEMPERATURE);
        d.ws = o.smokeDensityWeight;
        d.wt = o.temperatureDensityWeight;
        return d;
    }
    /// 1 + smoke*ws - temperature*wt, a missing field counting 0, floored so that no
    /// cell divides by zero or flips the operator's sign.
    float At(int64_t i) const
    {
        float rho = 1.0f;
        if (smoke) rho += smoke[i] * ws;
        if (temperature) rho -= temperature[i] * wt;
        if (!(rho >= kMinDensity)) {
            if (floorHit->load(std::memory_order_relaxed) == 0) floorHit->store(1, std::memory_order_relaxed);
            rho = kMinDensity;
        }
        return rho;
    }
};

/// Thread 0, in a serial section: takes the settings the solvers decide by.
inline void TakeSolverSettings(SmokeDynamicsMem& o)
{
    SolverRunSettings& s = o.solverRun;
    s.solverType = o.solverType;
    s.maxIterations = o.maxIterations;
    s.quality = std::clamp<int32_t>(o.solverQuality, 1, 10);
    s.useDensity = o.useDensityWeights != 0 ? 1 : 0;
    s.smoke = o.GetField(FIELD_SMOKE);
    s.temperature = o.GetField(FIELD_TEMPERATURE);
    s.smokeWeight = o.smokeDensityWeight;
    s.temperatureWeight = o.temperatureDensityWeight;
    s.stop = false;
    s.skip = false;
}

/// Whether all the listed fields have storage.
inline bool HaveFields(SmokeDynamicsMem& o, std::initializer_list<FieldId> ids)
{
    for (FieldId id : ids)
        if (!o.fieldData[id]) return false;
    return true;
}

/// Runs body(x) for the interior x planes of thread t of n. Thread 0 asks for
/// cancellation at the top of each plane; a pending cancel ends the pass; every thread
/// then passes the pause point.
template <class Body>
inline void ForPlanes(SmokeDynamicsMem& o, const StencilGrid& g, int t, int n, Body&& body)
{
    for (int x = t + 1; x < g.nx - 1; x += n) {
        o.CheckCancel(t, n);
        if (o.cancelFlag.load(std::memory_order_relaxed) != 0) break;
        o.PausePoint(t, n);
        body(x);
    }
}

/// log10 of a residual scaled by the total cell count and the voxel size squared.
inline double ResidualNorm(double v, const SmokeDynamicsMem& o)
{
    const double h = o.voxelSize;
    return std::log10(v / (double(o.cellCount) * h * h));
}

/// Million interior cells per second per iteration; 0 when no iteration ran or no
/// time elapsed.
inline double Mvops(const StencilGrid& g, uint32_t elapsedMs, int iterations)
{
    if (iterations <= 0 || elapsedMs == 0) return 0.0;
    return (g.InteriorCells() / 1e6) / ((double(elapsedMs) / iterations) / 1000.0);
}

/// A formatted log line through the host (200 wide characters at most); nothing
/// without a host.
inline void Log(SmokeDynamicsMem& o, int emphasis, const wchar_t* format, ...)
{
    if (!o.host) return;
    wchar_t text[200];
    va_list args;
    va_start(args, format);
    std::vswprintf(text, 200, format, args);
    va_end(args);
    text[199] = L'\0';
    o.host->Log(text, emphasis);
}

/// Thread 0, in a serial section: the one line per object that tells the density was
/// floored somewhere.
inline void ReportDensityFloor(SmokeDynamicsMem& o)
{
    if (o.densityFloorLogged || o.densityFloorHit.load(std::memory_order_relaxed) == 0) return;
    o.densityFloorLogged = 1;
    Log(o, 1, L"Projection: density floored");
}

}  // namespace solvers
