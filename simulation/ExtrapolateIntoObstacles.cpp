// Fills obstacle voxels with the mean of the fluid around them, so that interpolation
// near an obstacle sees plausible values.
#include "simulation/StepSupport.h"

void SmokeDynamicsMem::ExtrapolateIntoObstacles(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount;
    float* fields[4] = {step::F(*this, FIELD_TEMPERATURE), step::F(*this, FIELD_SMOKE), step::F(*this, FIELD_FUEL),
                        step::F(*this, FIELD_OXYGEN)};
    // Only smoke, fuel or texture coordinates make the pass worth running; temperature or oxygen
    // alone do not. The test reads shared fields only, so every thread returns here alike and none
    // waits at the final Sync.
    if (!fields[1] && !fields[2] && !fieldData[FIELD_TEXTURE_X]) return;
    const uint16_t* flags = step::U16(*this, FIELD_FLAGS);
    if (flags) {
        const int nx = Nx(), ny = Ny(), nz = Nz();
        const int64_t sx = strideX;
        // Obstacle voxels on the plane x = 0 keep their values; the loop starts above it.
        step::ForPlanes(*this, t, n, 0, [&](int x) {
            if (x == 0) return;
            // Since x is at least 1, x - 1 is always in the grid; x1 and the y and z bounds stop
            // at the last index, clipping the 3x3x3 block at the ends.
            const int x0 = x - 1, x1 = x < nx - 1 ? x + 1 : x;
            for (int y = 0; y < ny; ++y) {
                const int y0 = y > 0 ? y - 1 : y, y1 = y < ny - 1 ? y + 1 : y;
                for (int z = 0; z < nz; ++z) {
                    const int64_t i = int64_t{x} * sx + int64_t{y} * nz + z;
                    // Only voxels whose solid bits equal exactly VOXEL_OBSTACLE are filled.
                    if ((flags[i] & VOXEL_SOLID) != VOXEL_OBSTACLE) continue;
                    const int z0 = z > 0 ? z - 1 : z, z1 = z < nz - 1 ? z + 1 : z;
                    float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
                    int count = 0;
                    for (int a = x0; a <= x1; ++a)
                        for (int b = y0; b <= y1; ++b)
                            for (int c = z0; c <= z1; ++c) {
                                const int64_t j = int64_t{a} * sx + int64_t{b} * nz + c;
                                // Neighbours with any solid bit are left out of the mean.
                                if (flags[j] & VOXEL_SOLID) continue;
                                ++count;
                                for (int q = 0; q < 4; ++q)
                                    if (fields[q]) sum[q] += fields[q][j];
                            }
                    // A voxel with no fluid neighbour keeps its old values.
                    if (count <= 0) continue;
                    for (int q = 0; q < 4; ++q)
                        if (fields[q]) fields[q][i] = sum[q] / static_cast<float>(count);
                }
            }
        });
    }
    // All threads reach this, with or without flags, so none is left waiting.
    Sync(t, n, [&] { CheckCancel(0, n); });
}
