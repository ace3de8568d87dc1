// Open-face boundary conditions: the outermost cell layer of each open face takes its
// value from the layer inside it.
//
// Every visited cell reads a neighbour that lies strictly inside the grid on each axis
// on which the cell is outermost, so no cell read by the call is written by it and the
// result does not depend on the visiting order or the thread count. Where two layers
// meet, the cell is visited by one layer only, so no two threads ever write one cell.
#include <cstdint>

#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"

namespace {

/// Half-open range [s, e) of one axis that the layers span.
struct AxisRange {
    int s = 0;
    int e = 0;
};

bool IsKnownMode(WallBoundaryMode m) { return m == BOUNDARY_DAMPED || m == BOUNDARY_ZERO || m == BOUNDARY_COPY; }

bool LowClosed(int32_t type) { return type == 1 || type == 3; }
bool HighClosed(int32_t type) { return type == 2 || type == 3; }

template <class T>
struct BoundaryRule {
    WallBoundaryMode mode;

    T operator()(T inner) const
    {
        switch (mode) {
        case BOUNDARY_ZERO:
            return T(0);
        case BOUNDARY_COPY:
            return inner;
        default:  // BOUNDARY_DAMPED; other modes are refused by the callers below
            if constexpr (sizeof(T) == 2) {
                // Computed in float, truncated toward zero like the 16-bit store.
                return static_cast<T>(0.9f * static_cast<float>(inner));
            } else {
                return 0.9f * inner;
            }
        }
    }
};

/// Step from the cell to its inner neighbour along one axis: +step at 0, -step at
/// n - 1, 0 inside.
inline int64_t AxisOffset(int c, int n, int64_t step)
{
    if (c == 0) return step;
    if (c == n - 1) return -step;
    return 0;
}

}  // namespace

static void BoundaryRanges(const SmokeDynamicsMem& o, int useWallTypes, int skipAdaptiveLimits, bool adaptiveTypes,
                           AxisRange r[3])
{
    for (int a = 0; a < 3; ++a) {
        const GridAxisCells& c = o.gridCells[a];
        r[a].s = 0;
        r[a].e = c.N;
        if (useWallTypes == 1) {
            if (LowClosed(o.wallType[a])) r[a].s = 1;
            if (HighClosed(o.wallType[a])) r[a].e = c.N - 1;
        }
        if (skipAdaptiveLimits != 1) {
            if (c.N0 != 0 || (adaptiveTypes && LowClosed(o.adaptiveWallType[a]))) r[a].s = 1;
            if (int64_t{c.N0} + c.N < c.Nmax || (adaptiveTypes && HighClosed(o.adaptiveWallType[a])))
                r[a].e = c.N - 1;
        }
    }
}

void SmokeDynamicsMem::ApplyWallBoundary(int threadIndex, int threadCount, float* values, WallBoundaryMode mode,
                                         int useWallTypes, int skipAdaptiveLimits)
{
    if (!values || cancelFlag.load(std::memory_order_relaxed) != 0 || !IsKnownMode(mode)) return;
    if (threadCount < 1) threadCount = 1;
    const int nx = Nx(), ny = Ny(), nz = Nz();
    if (nx < 3 || ny < 3 || nz < 3) return;
    AxisRange r[3];
    BoundaryRanges(*this, useWallTypes, skipAdaptiveLimits, true, r);
    const uint16_t* flags = GetFieldU16(FIELD_FLAGS);
    const int64_t sx = strideX, sy = nz;
    const BoundaryRule<float> rule{mode};

    auto visit = [&](int x, int y, int z) {
        const int64_t offset = AxisOffset(x, nx, sx) + AxisOffset(y, ny, sy) + AxisOffset(z, nz, 1);
        if (offset == 0) return;
        const int64_t i = x * sx + y * sy + z;
        if (flags && (flags[i] & ~VOXEL_NSIM) != 0) return;
        values[i] = rule(values[i + offset]);
    };

    // The z layers, then the y layers without the rows the z layers own, then the x
    // layers without the cells the z and y layers own; z and y layers split by x, the
    // x layers by y.
    const int zLayers[2] = {r[2].s, r[2].e - 1};
    const int yLayers[2] = {r[1].s, r[1].e - 1};
    const int xLayers[2] = {r[0].s, r[0].e - 1};
    for (int x = r[0].s + threadIndex; x < r[0].e; x += threadCount) {
        for (int y = r[1].s; y < r[1].e; ++y)
            for (int z : zLayers) visit(x, y, z);
        for (int y : yLayers)
            for (int z = r[2].s + 1; z < r[2].e - 1; ++z) visit(x, y, z);
    }
    for (int y = r[1].s + 1 + threadIndex; y < r[1].e - 1; y += threadCount)
        for (int x : xLayers)
            for (int z = r[2].s + 1; z < r[2].e - 1; ++z) visit(x, y, z);
}

void SmokeDynamicsMem::ApplyWallBoundaryU16(int threadIndex, int threadCount, uint16_t* values,
                                            WallBoundaryMode mode, int useWallTypes, int skipAdaptiveLimits)
{
    if (!values || cancelFlag.load(std::memory_order_relaxed) != 0 || !IsKnownMode(mode)) return;
    if (threadCount < 1) threadCount = 1;
    const int nx = Nx(), ny = Ny(), nz = Nz();
    if (nx < 3 || ny < 3 || nz < 3) return;
    AxisRange r[3];
    BoundaryRanges(*this, useWallTypes, skipAdaptiveLimits, false, r);
    const uint16_t* flags = GetFieldU16(FIELD_FLAGS);
    const int64_t sx = strideX, sy = nz;
    const BoundaryRule<uint16_t> rule{mode};

    // Whole x planes per thread; inside a row that lies on no x or y face, only its two
    // z ends can be boundary cells, so the walk jumps from the first inner cell to the
    // last z.
    for (int x = r[0].s + threadIndex; x < r[0].e; x += threadCount) {
        const int64_t ox = AxisOffset(x, nx, sx);
        for (int y = r[1].s; y < r[1].e; ++y) {
            const int64_t oxy = ox + AxisOffset(y, ny, sy);
            const int64_t row = x * sx + y * sy;
            for (int z = r[2].s; z < r[2].e; ++z) {
                const int64_t offset = oxy + AxisOffset(z, nz, 1);
                if (offset == 0) {
                    if (z < nz - 1) z = nz - 2;  // the loop's ++z lands on nz - 1
                    continue;
                }
                const int64_t i = row + z;
                if (flags && (flags[i] & ~VOXEL_NSIM) != 0) continue;
                values[i] = rule(values[i + offset]);
            }
        }
    }
}
