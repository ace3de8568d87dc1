// Marks the fluid voxels next to obstacles and sources (VOXEL_NEAR_OBSTACLE), which the
// solvers treat with a per-neighbour stencil.
//
// A voxel's 26 neighbours are found with separable ORs: per x plane, the "marker" bit
// (obstacle or source, not wall) of the three planes x - 1, x, x + 1 is ORed into one
// byte per (y, z), then over y - 1 .. y + 1, then over z - 1 .. z + 1. Each flag word
// is read three times instead of up to 27.
#include <atomic>
#include <vector>

#include "simulation/StepSupport.h"

namespace {

inline uint8_t Marker(uint16_t f) { return (f & (VOXEL_OBSTACLE | VOXEL_SOURCE)) && !(f & VOXEL_WALL) ? 1 : 0; }

}  // namespace

void SmokeDynamicsMem::MarkStencilFlags(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount;
    Sync(t, n);
    uint16_t* flags = step::U16(*this, FIELD_FLAGS);
    if (flags) {
        const int nx = Nx(), ny = Ny(), nz = Nz();
        const int64_t sx = strideX;
        const size_t plane = static_cast<size_t>(ny) * static_cast<size_t>(nz);
        std::vector<uint8_t> acrossX(plane), acrossXY(plane);
        // Each thread writes only its own planes, but a plane's words are read by the
        // neighbouring planes' threads: the bits read (0x02, 0x04, 0x20) are never
        // written here, and relaxed atomic accesses make that sharing well defined.
        auto load = [&](int64_t i) { return std::atomic_ref<uint16_t>(flags[i]).load(std::memory_order_relaxed); };
        step::ForPlanes(*this, t, n, 0, [&](int x) {
            const int x0 = x > 0 ? x - 1 : x, x1 = x < nx - 1 ? x + 1 : x;
            for (size_t c = 0; c < plane; ++c) {
                uint8_t m = 0;
                for (int a = x0; a <= x1; ++a) m |= Marker(load(int64_t{a} * sx + static_cast<int64_t>(c)));
                acrossX[c] = m;
            }
            for (int y = 0; y < ny; ++y) {
                const uint8_t* lo = acrossX.data() + static_cast<size_t>(y > 0 ? y - 1 : y) * nz;
                const uint8_t* mid = acrossX.data() + static_cast<size_t>(y) * nz;
                const uint8_t* hi = acrossX.data() + static_cast<size_t>(y < ny - 1 ? y + 1 : y) * nz;
                uint8_t* out = acrossXY.data() + static_cast<size_t>(y) * nz;
                for (int z = 0; z < nz; ++z) out[z] = lo[z] | mid[z] | hi[z];
            }
            for (int y = 0; y < ny; ++y) {
                const uint8_t* row = acrossXY.data() + static_cast<size_t>(y) * nz;
                const int64_t base = int64_t{x} * sx + int64_t{y} * nz;
                for (int z = 0; z < nz; ++z) {
                    const uint8_t near = row[z > 0 ? z - 1 : z] | row[z] | row[z < nz - 1 ? z + 1 : z];
                    if (!near) continue;
                    std::atomic_ref<uint16_t> word(flags[base + z]);
                    const uint16_t own = word.load(std::memory_order_relaxed);
                    if (own & (VOXEL_SOLID_OR_SOURCE | VOXEL_NEAR_OBSTACLE)) continue;
                    word.fetch_or(VOXEL_NEAR_OBSTACLE, std::memory_order_relaxed);
                }
            }
        });
    }
    Sync(t, n, [&] { CheckCancel(0, n); });
}
