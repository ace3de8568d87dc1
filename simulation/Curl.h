// The curl of a vector field by central differences in cell units, and the plane loop
// of the vorticity passes, shared by both vorticity forms and the host's hook.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/SmokeDynamicsMem.h"

namespace vorticity {

/// Three component arrays on the grid of strides (strideX, Nz, 1).
struct VectorField {
    const float* c[3];
    int64_t sx, sy;

    /// (dz/dy - dy/dz, dx/dz - dz/dx, dy/dx - dx/dy) at cell i, each difference over two
    /// cells without division, summed in that order.
    void CurlAt(int64_t i, float w[3]) const
    {
        const float *vx = c[0], *vy = c[1], *vz = c[2];
        w[0] = vz[i + sy] - vz[i - sy] - vy[i + 1] + vy[i - 1];
        w[1] = vx[i + 1] - vx[i - 1] - vz[i + sx] + vz[i - sx];
        w[2] = vy[i + sx] - vy[i - sx] - vx[i + sy] + vx[i - sy];
    }
};

inline float Length(const float v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

/// Thread 0's end of either form (serial part only): the host's hook when `hook`, the
/// copy of the velocity into the output velocity when confinement is off (it replaces
/// whatever the host added), a cancel check and the exchange of the two sets.
void FinishWithHook(SmokeDynamicsMem& o, bool on, int threadCount, bool hook);

}  // namespace vorticity
