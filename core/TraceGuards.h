// Guards shared by every kernel that walks a point through the velocity field in
// sub-steps: the advection kernels, the mass-conserving transport and the retiming of
// cached frames.
//
// A traced point comes from velocities a user, a source or a cache file produced, so
// it may be huge, infinite or NaN, and a setting such as the sub-step stride may be 0
// or negative. These helpers keep such traces inside the grid and make every loop end,
// while a trace that stays within their limits (every trace of a sound step) takes
// exactly the same steps and gives bit-identical results as without them:
// - the cell of a position is truncated and clamped to [0, N - 1]; a position with a
//   non-finite coordinate maps to the cell the trace started from;
// - "inside" is p >= 0 && p < N, so NaN counts as outside;
// - a stride that is not finite and above 0 counts as 1.0;
// - a sub-step loop also ends when the remaining time stops decreasing, and after
//   max(64, 4 (Nx + Ny + Nz) / stride) sub-steps;
// - a loop that pulls an end point back out of solid cells ends after 64 calls, with
//   the point at the start of the segment;
// - index products are 64-bit.
//
// They sit beside CellIndexFromPosition in core/ because the cache code (retiming)
// uses them too and may not include the solvers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "core/GridMapping.h"
#include "core/Interpolation.h"

/// Whether a coordinate lies in [0, n). NaN lies outside.
inline bool TraceInsideAxis(float p, int32_t n) { return p >= 0.0f && p < static_cast<float>(n); }

/// Whether a position lies in the grid on every axis.
inline bool TraceInsideGrid(const GridDims& d, float x, float y, float z)
{
    return TraceInsideAxis(x, d.nx) && TraceInsideAxis(y, d.ny) && TraceInsideAxis(z, d.nz);
}

/// Whether all three coordinates are finite.
inline bool TraceFinite(float x, float y, float z) { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }

/// The cell of a finite coordinate on an axis of n cells: truncated, then clamped to
/// [0, n - 1].
inline int32_t TraceCellOnAxis(float p, int32_t n) { return std::clamp(CellIndexFromPosition(p), 0, n - 1); }

/// Element index of the cell that holds (x, y, z), clamped into the grid; a position
/// with a non-finite coordinate gives startCell, the element the trace started from.
inline int64_t TraceCellIndex(const GridDims& d, float x, float y, float z, int64_t startCell)
{
    if (TraceInsideGrid(d, x, y, z))
        return d.Index(static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(z));
    if (!TraceFinite(x, y, z)) return startCell;
    return d.Index(TraceCellOnAxis(x, d.nx), TraceCellOnAxis(y, d.ny), TraceCellOnAxis(z, d.nz));
}

/// Element index of the cell that holds a position known to lie in the grid
/// (TraceInsideGrid): its truncated coordinates, with no clamping needed.
inline int64_t TraceCellIndexInside(const GridDims& d, float x, float y, float z)
{
    return d.Index(static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(z));
}

/// The sub-step stride in voxels that a trace uses: the setting when it is finite and
/// above 0, else 1.
inline float TraceStride(float stride) { return stride > 0.0f && std::isfinite(stride) ? stride : 1.0f; }

/// Most sub-steps one trace may take: max(64, 4 (Nx + Ny + Nz) / stride), with the
/// stride as TraceStride gives it. A sound trace crosses the grid in far fewer.
inline int64_t TraceSubStepLimit(const GridDims& d, float stride)
{
    const double cells = 4.0 * (static_cast<double>(d.nx) + d.ny + d.nz) / TraceStride(stride);
    constexpr double kCeiling = 4611686018427387904.0;  // 2^62, far beyond any run
    return static_cast<int64_t>(std::clamp(cells, 64.0, kCeiling));
}

/// Counts the sub-steps of one trace. Call Advance after each sub-step with the
/// remaining time before and after it; false means the loop must end now, although
/// time remains: the step no longer shortened it (a zero or non-finite sub-step), or
/// the trace took its last allowed sub-step.
class TraceSubSteps {
public:
    explicit TraceSubSteps(int64_t limit) : limit_(limit) {}
    bool Advance(float remainingBefore, float remainingAfter)
    {
        ++taken_;
        return remainingAfter < remainingBefore && taken_ < limit_;
    }
    int64_t Taken() const { return taken_; }

private:
    int64_t limit_;
    int64_t taken_ = 0;
};

/// Most calls of a loop that steps an end point back out of solid cells.
constexpr int kTracePullBackLimit = 64;

/// Pulls the end (x, y, z) of the segment from (sx, sy, sz) back while blocked(x, y, z)
/// holds, by calls of stepBack(sx, sy, sz, &x, &y, &z). After kTracePullBackLimit calls
/// the end is put at the start and the loop ends there. Returns the calls made.
template <typename Blocked, typename StepBack>
inline int TracePullBack(float sx, float sy, float sz, float* x, float* y, float* z, Blocked&& blocked,
                         StepBack&& stepBack)
{
    int calls = 0;
    while (blocked(*x, *y, *z)) {
        if (calls == kTracePullBackLimit) {
            *x = sx;
            *y = sy;
            *z = sz;
            break;
        }
        stepBack(sx, sy, sz, x, y, z);
        ++calls;
    }
    return calls;
}

/// Element of the first of the three values of cell (a, b, c) of the spline-follow
/// buffer, whose box holds size[0] x size[1] x size[2] cells: 3 ((a Sy + b) Sz + c) in
/// 64 bits; -1 when the cell lies outside the box.
inline int64_t SplineFollowElement(int64_t a, int64_t b, int64_t c, const int32_t size[3])
{
    if (a < 0 || b < 0 || c < 0 || a >= size[0] || b >= size[1] || c >= size[2]) return -1;
    return 3 * ((a * size[1] + b) * size[2] + c);
}

/// Reads the flags of any cell while other threads may set bits on the cells of their
/// own planes (relaxed: the bits a trace tests never change during the pass).
inline uint16_t TraceLoadFlags(uint16_t* flags, int64_t index)
{
    return std::atomic_ref<uint16_t>(flags[index]).load(std::memory_order_relaxed);
}

/// Sets bits in the flags of a cell of the calling thread's own planes while other
/// threads may read them.
inline void TraceSetFlags(uint16_t* flags, int64_t index, uint16_t bits)
{
    std::atomic_ref<uint16_t>(flags[index]).fetch_or(bits, std::memory_order_relaxed);
}

/// Clears bits in the flags of a cell of the calling thread's own planes while other
/// threads may read them.
inline void TraceClearFlags(uint16_t* flags, int64_t index, uint16_t bits)
{
    std::atomic_ref<uint16_t>(flags[index]).fetch_and(static_cast<uint16_t>(~bits), std::memory_order_relaxed);
}
