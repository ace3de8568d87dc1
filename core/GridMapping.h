// Mapping between world points and grid positions, and the conversion of a position to
// a cell index that never overflows.
//
// A grid position is measured in cells from the grid's lower corner: the container is
// centred on x = 0 and y = 0 and stands on z = 0, the grid sits at `origin` inside it.
// Positions come from user boxes, traced points and velocities, so they may be huge or
// not finite; every conversion to an integer goes through CellIndexFromPosition.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/BaseVoxelFlow.h"
#include "core/SDPoint3.h"

/// Largest cell index magnitude a position converts to: far beyond any grid that can be
/// allocated, far below the int32 limit, so sums and differences of two indices still fit.
constexpr float kCellIndexLimit = 1073741824.0f;  // 2^30

/// Truncates a position (in cells) toward zero after clamping it to +-2^30 in float, so
/// that finite in-range positions convert exactly as a plain cast would and nothing
/// overflows. NaN converts to -2^30 (the clamp's lower end): callers that must tell it
/// apart test std::isfinite first.
inline int32_t CellIndexFromPosition(float position)
{
    // fmax/fmin return the other operand for NaN, which puts NaN at the lower end.
    const float clamped = std::fmin(std::fmax(position, -kCellIndexLimit), kCellIndexLimit);
    return static_cast<int32_t>(clamped);
}

/// The same for a position held in double precision (cell counts of a size).
inline int32_t CellIndexFromPosition(double position)
{
    const double limit = static_cast<double>(kCellIndexLimit);
    const double clamped = std::fmin(std::fmax(position, -limit), limit);
    return static_cast<int32_t>(clamped);
}

/// Grid position of a world point.
inline SDPoint3 WorldToGrid(const BaseVoxelFlow& grid, const SDPoint3& p)
{
    return {(p.x + grid.halfLmax.x - grid.gridAxis[0].origin) * grid.invVoxelSize,
            (p.y + grid.halfLmax.y - grid.gridAxis[1].origin) * grid.invVoxelSize,
            (p.z - grid.gridAxis[2].origin) * grid.invVoxelSize};
}

/// World point of a grid position; the inverse of WorldToGrid.
inline SDPoint3 GridToWorld(const BaseVoxelFlow& grid, const SDPoint3& g)
{
    return {g.x * grid.voxelSize - grid.halfLmax.x + grid.gridAxis[0].origin,
            g.y * grid.voxelSize - grid.halfLmax.y + grid.gridAxis[1].origin,
            g.z * grid.voxelSize + grid.gridAxis[2].origin};
}

/// adaptiveWallType per axis: 0 both container sides stop the grid, 1 the min side is
/// open, 2 the max side is open, 3 both are open. Other values stop the grid on both.
inline bool MinSideOpen(int32_t wallType) { return wallType == 1 || wallType == 3; }
inline bool MaxSideOpen(int32_t wallType) { return wallType == 2 || wallType == 3; }

/// Whether a grid of nx x ny x nz cells can be described at all: every count in int32
/// range and the cell count below 2^62, the limit of field storage. Larger requests are
/// failures of the caller before any product is formed.
inline bool GridCellCountRepresentable(int64_t nx, int64_t ny, int64_t nz)
{
    constexpr int64_t kMaxCount = 0x7FFFFFFF;
    if (nx < 0 || ny < 0 || nz < 0 || nx > kMaxCount || ny > kMaxCount || nz > kMaxCount) return false;
    const unsigned __int128 cells = static_cast<unsigned __int128>(nx) * static_cast<uint64_t>(ny) *
                                    static_cast<uint64_t>(nz);
    return cells < (static_cast<unsigned __int128>(1) << 62);
}
