// Shared pieces of the pressure and diffusion kernels: the seven-point stencil, the
// density of the density-weighted form, the plane loop with its cancel and pause
// points, the stop-test norm and the log lines. Internal to solvers/.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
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
