// Pieces the advection kernels share: the spline-follow term of a cell, texture
// coordinates made from a cell's position, and small field accessors.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/KernelGrid.h"
#include "core/SmokeDynamicsMem.h"
#include "core/TraceGuards.h"
#include "core/VoxelFlags.h"
#include "sources/SplineHalf.h"

namespace advection {

/// Below this, a time or a squared speed counts as zero.
constexpr float kTinyTime = 1e-7f;

inline float* FloatField(SmokeDynamicsMem& o, FieldId id) { return static_cast<float*>(o.fieldData[id]); }
inline uint16_t* U16Field(SmokeDynamicsMem& o, FieldId id) { return static_cast<uint16_t*>(o.fieldData[id]); }

/// The spline-follow velocity of the grid's cells as the source pass left it: three
/// codes per cell of its own box, which may lie elsewhere in the container than the
/// current grid.
struct SplineFollow {
    const uint16_t* buffer = nullptr;  ///< null: no term
    int32_t size[3] = {};
    int64_t shift[3] = {};  ///< grid cell + shift = box cell
    float voxelSize = 1.0f;

    /// The term added to a trace that starts in grid cell (x, y, z): the decoded value
    /// times the voxel size, or zero outside the box.
    void TermOf(int32_t x, int32_t y, int32_t z, float term[3]) const
    {
        term[0] = term[1] = term[2] = 0.0f;
        if (!buffer) return;
        const int64_t e = SplineFollowElement(x + shift[0], y + shift[1], z + shift[2], size);
        if (e < 0) return;
        for (int a = 0; a < 3; ++a) term[a] = HalfToFloat(buffer[e + a]) * voxelSize;
    }
};

inline SplineFollow SplineFollowOf(const SmokeDynamicsMem& o)
{
    SplineFollow s;
    if (!o.splineFollowActive || !o.splineFollowVelocity) return s;
    s.buffer = o.splineFollowVelocity;
    for (int a = 0; a < 3; ++a) {
        s.size[a] = o.splineFollowBox[a];
        s.shift[a] = int64_t{o.gridCells[a].N0} - o.splineFollowBox[3 + a];
    }
    s.voxelSize = o.voxelSize;
    return s;
}

/// Texture coordinates of grid cell (x, y, z) made from its position: the cell's
/// lower corner in container units, scaled by 1 / max(Lmax) in EIG mode, through
/// simToWorld.
inline void TextureFromPosition(const SmokeDynamicsMem& o, int32_t x, int32_t y, int32_t z, float out[3])
{
    float scale = 1.0f;
    if (o.eigMode) {
        const float lmax = std::max(o.gridAxis[0].Lmax, std::max(o.gridAxis[1].Lmax, o.gridAxis[2].Lmax));
        scale = 1.0f / lmax;
    }
    const float h = o.voxelSize;
    const float q[3] = {static_cast<float>(o.gridCells[0].N0 + x) * h * scale,
                        static_cast<float>(o.gridCells[1].N0 + y) * h * scale,
                        static_cast<float>(o.gridCells[2].N0 + z) * h * scale};
    const SDMatrix3& m = o.simToWorld;
    for (int a = 0; a < 3; ++a) out[a] = q[0] * m.m[0][a] + q[1] * m.m[1][a] + q[2] * m.m[2][a] + m.m[3][a];
}

/// Whether a shifted start lies at or beyond a grid edge: at most 0 or at least N - 1
/// on some axis (NaN counts as beyond).
inline bool AtOrBeyondEdge(const GridDims& d, float x, float y, float z)
{
    const auto inner = [](float p, int32_t n) { return p > 0.0f && p < static_cast<float>(n - 1); };
    return !(inner(x, d.nx) && inner(y, d.ny) && inner(z, d.nz));
}

/// A float colour value (0..65535 scale) stored truncated to 16 bits.
inline uint16_t ColorToU16(float v)
{
    if (!(v > 0.0f)) return 0;
    if (v >= 65535.0f) return 65535;
    return static_cast<uint16_t>(v);
}

}  // namespace advection
