/*
 * Fills the three texture arrays with each cell's scaled grid position, mapped through the
 * simulation-to-world matrix when one is in use, and leaves cells marked VOXEL_EIG_MARKED alone.
 */
#include "cache/EigTextureReset.h"

#include <algorithm>

#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"

void ResetSavedTextureCoordinates(SmokeDynamicsMem& o, float* const (&texture)[3], const uint16_t* flags)
{
    // If any of the three arrays is missing, nothing is written.
    if (!texture[0] || !texture[1] || !texture[2]) return;
    const int64_t n[3] = {o.Nx(), o.Ny(), o.Nz()};
    const float largest = std::max({o.gridAxis[0].Lmax, o.gridAxis[1].Lmax, o.gridAxis[2].Lmax});
    // Dividing by the largest Lmax scales all three axes by one factor, so their proportions are
    // kept.
    const float s = 1.0f / largest;
    const bool transform = o.gridMotion || o.useSimToWorld;
    const float(*m)[3] = o.simToWorld.m;
    auto coordinate = [&](int axis, int64_t index) {
        return static_cast<float>(o.gridCells[axis].N0 + index) * o.voxelSize * s;
    };
    for (int64_t x = 0; x < n[0]; ++x) {
        const float px = coordinate(0, x);
        for (int64_t y = 0; y < n[1]; ++y) {
            const float py = coordinate(1, y);
            // Cells are laid out x-major, with strideX between planes and z contiguous within rows
            // of nz.
            const int64_t row = x * o.strideX + y * n[2];
            for (int64_t z = 0; z < n[2]; ++z) {
                const int64_t i = row + z;
                if (flags && (flags[i] & VOXEL_EIG_MARKED)) continue;
                const float pz = coordinate(2, z);
                for (int c = 0; c < 3; ++c) {
                    // Row 3 of m is the translation, and column c gives output component c.
                    texture[c][i] = transform ? px * m[0][c] + py * m[1][c] + pz * m[2][c] + m[3][c]
                                              : (c == 0 ? px : (c == 1 ? py : pz));
                }
            }
        }
    }
}
