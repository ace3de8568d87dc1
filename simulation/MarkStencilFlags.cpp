// Marks the fluid voxels next to obstacles and sources (VOXEL_NEAR_OBSTACLE), which the
// solvers treat with a per-neighbour stencil.
#include <atomic>

#include "simulation/StepSupport.h"

void SmokeDynamicsMem::MarkStencilFlags(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount;
    Sync(t, n);
    uint16_t* flags = step::U16(*this, FIELD_FLAGS);
    if (flags) {
        const int nx = Nx(), ny = Ny(), nz = Nz();
        const int64_t sx = strideX;
        // Each thread writes only its own planes, but a plane's words are read by the
        // neighbouring planes' threads: the bits read (0x02, 0x04, 0x20) are never
        // written here, and relaxed atomic accesses make that sharing well defined.
        auto word = [&](int64_t i) { return std::atomic_ref<uint16_t>(flags[i]); };
        step::ForPlanes(*this, t, n, 0, [&](int x) {
            const int x0 = x > 0 ? x - 1 : x, x1 = x < nx - 1 ? x + 1 : x;
            for (int y = 0; y < ny; ++y) {
                const int y0 = y > 0 ? y - 1 : y, y1 = y < ny - 1 ? y + 1 : y;
                for (int z = 0; z < nz; ++z) {
                    const int64_t i = int64_t{x} * sx + int64_t{y} * nz + z;
                    const uint16_t own = word(i).load(std::memory_order_relaxed);
                    if (own & VOXEL_SOLID_OR_SOURCE) continue;
                    const int z0 = z > 0 ? z - 1 : z, z1 = z < nz - 1 ? z + 1 : z;
                    bool near = false;
                    for (int a = x0; a <= x1 && !near; ++a)
                        for (int b = y0; b <= y1 && !near; ++b)
                            for (int c = z0; c <= z1; ++c) {
                                const uint16_t f =
                                    word(int64_t{a} * sx + int64_t{b} * nz + c).load(std::memory_order_relaxed);
                                if ((f & (VOXEL_OBSTACLE | VOXEL_SOURCE)) && !(f & VOXEL_WALL)) {
                                    near = true;
                                    break;
                                }
                            }
                    if (near) word(i).fetch_or(VOXEL_NEAR_OBSTACLE, std::memory_order_relaxed);
                }
            }
        });
    }
    Sync(t, n, [&] { CheckCancel(0, n); });
}
