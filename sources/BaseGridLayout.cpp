#include "sources/BaseGridLayout.h"

#include <cmath>

namespace {

/// A base grid extent times the detail factor, truncated; false when it is not a
/// finite 32-bit value.
bool ScaledCells(int32_t cells, float factor, int* out)
{
    const double v = static_cast<double>(cells) * static_cast<double>(factor);
    if (!std::isfinite(v) || v <= -2147483649.0 || v >= 2147483648.0) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

bool LayOutInitialGrid(SmokeDynamicsMem& o)
{
    int32_t n0[3];
    for (int a = 0; a < 3; ++a) {
        n0[a] = o.gridCells[a].Nmax / 2 - 4;
        o.gridCells[a].N = 8;
        o.gridCells[a].N0 = n0[a];
        o.gridAxis[a].L = 8.0f * o.voxelSize;
        o.gridAxis[a].origin = static_cast<float>(n0[a]) * o.voxelSize;
    }
    if (!o.AllocateSimulationFields(8, 8, 8, o.gridAxis[0].L, o.gridAxis[1].L, o.gridAxis[2].L, o.voxelSize, true,
                                    true, 0))
        return false;
    // The allocation puts a first frame's grid at offset 0; the start grid stays in
    // the middle of the container, where the next pass finds it.
    for (int a = 0; a < 3; ++a) {
        o.gridCells[a].N0 = n0[a];
        o.gridAxis[a].origin = static_cast<float>(n0[a]) * o.voxelSize;
    }
    o.UpdateWorldBounds();
    return true;
}

bool ScaledBaseExtent(const SmokeDynamicsMem& base, float factor, int out[6])
{
    for (int a = 0; a < 3; ++a)
        if (!ScaledCells(base.gridCells[a].N0, factor, &out[2 * a]) ||
            !ScaledCells(base.gridCells[a].N, factor, &out[2 * a + 1]))
            return false;
    return true;
}
