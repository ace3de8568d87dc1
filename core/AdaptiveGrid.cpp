// The adaptive grid: its start, its placement on a world box and the test after each
// step that moves its walls around the occupied voxels.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/GridMapping.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"

namespace {

/// Smallest grid extent per axis.
constexpr int64_t kMinCells = 8;

// Clamps a 64-bit cell count into int range, so a request far beyond the int limits reaches
// ResizeBoundaries as INT_MIN or INT_MAX instead of wrapping.
int SaturateToInt(int64_t v)
{
    return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// True when all `count` elements of type T are zero. A null channel counts as all zero, so a
// channel that was never allocated does not make the grid look touched.
template <typename T>
bool AllZero(const void* data, int64_t count)
{
    if (data == nullptr) return true;
    const T* v = static_cast<const T*>(data);
    return std::all_of(v, v + count, [](T x) { return x == T{0}; });
}

/// An 8 x 8 x 8 grid in which nothing has happened yet: its placement is still free.
bool IsUntouchedStartGrid(const SmokeDynamicsMem& o)
{
    if (o.Nx() != kMinCells || o.Ny() != kMinCells || o.Nz() != kMinCells) return false;
    // Only the density, heat and colour channels are checked. Velocity and flags may hold anything
    // and the grid still counts as untouched.
    for (FieldId id : {FIELD_TEMPERATURE, FIELD_FUEL, FIELD_OXYGEN, FIELD_SMOKE})
        if (!AllZero<float>(o.fieldData[id], o.cellCount)) return false;
    for (FieldId id : {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B})
        if (!AllZero<uint16_t>(o.fieldData[id], o.cellCount)) return false;
    return true;
}

}  // namespace

// Only records sizes. Each axis starts at 8 cells at the container's low end with N0 zero, and
// nothing is allocated here; the first ResizeToInclude places and allocates the real grid. Always
// returns 0.
int SmokeDynamicsMem::StartAdaptiveGrid(float lmaxX, float lmaxY, float lmaxZ, float newVoxelSize)
{
    adaptive = 1;
    adaptiveFirstFrame = 1;
    voxelSize = newVoxelSize;
    invVoxelSize = 1.0f / newVoxelSize;
    int nmax[3] = {};
    // Nmax per axis is the container size in cells, raised below to at least 8 so the starting
    // grid always fits.
    SizeToCells(lmaxX, lmaxY, lmaxZ, newVoxelSize, &nmax[0], &nmax[1], &nmax[2]);
    const float lmax[3] = {lmaxX, lmaxY, lmaxZ};
    for (int a = 0; a < 3; ++a) {
        gridAxis[a].Lmax = lmax[a];
        gridAxis[a].L = static_cast<float>(kMinCells) * newVoxelSize;
        gridAxis[a].origin = 0.0f;
        halfLmax[a] = lmax[a] * 0.5f;
        gridCells[a].N0 = 0;
        gridCells[a].N = static_cast<int32_t>(kMinCells);
        gridCells[a].Nmax = std::max(nmax[a], static_cast<int32_t>(kMinCells));
    }
    // The layout is x-major with z fastest: cell (x, y, z) sits at x * strideX + y * Nz + z. So
    // strideX is Ny * Nz, 64 for the 8-cell start, and cellCount is 512.
    strideX = kMinCells * kMinCells;
    cellCount = kMinCells * strideX;
    UpdateWorldBounds();
    return 0;
}

// Returns 1 when the grid already holds the box or was placed and allocated, otherwise what
// ResizeBoundaries returns. Returns -1 when a first placement cannot be represented or allocated.
int SmokeDynamicsMem::ResizeToInclude(float xMin, float xMax, float yMin, float yMax, float zMin, float zMax)
{
    invVoxelSize = 1.0f / voxelSize;
    const float world[3][2] = {{xMin, xMax}, {yMin, yMax}, {zMin, zMax}};
    // Cell indices in the container; the container is centred on x and y and stands on z = 0.
    int64_t lower[3], upper[3];
    for (int a = 0; a < 3; ++a) {
        // Example: a container 10 wide in x with voxel size 0.5 passes 0.5 to
        // CellIndexFromPosition for world x = -5 and 20.5 for x = 5.
        const float shift = a < 2 ? halfLmax[a] : 0.0f;
        lower[a] = CellIndexFromPosition((shift + world[a][0]) * invVoxelSize + 0.5f);
        upper[a] = CellIndexFromPosition((shift + world[a][1]) * invVoxelSize + 0.5f);
        // Only the min side is clamped here; a closed max side is limited to Nmax where upper is
        // used below.
        if (lower[a] < 0 && !MinSideOpen(adaptiveWallType[a])) lower[a] = 0;
    }

    // The first call after StartAdaptiveGrid, or a grid still empty at 8 cells, places the grid
    // directly on the box instead of growing its walls.
    if (adaptiveFirstFrame || IsUntouchedStartGrid(*this)) {
        // Place the grid on the box.
        int64_t n0[3], n[3];
        bool ok = true;
        for (int a = 0; a < 3; ++a) {
            const GridAxisCells& c = gridCells[a];
            n0[a] = c.N0;
            n[a] = c.N;
            const bool minOpen = MinSideOpen(adaptiveWallType[a]);
            const bool maxOpen = MaxSideOpen(adaptiveWallType[a]);
            // A side the container bounds stops the grid at the container's end.
            const int64_t top = maxOpen ? upper[a] : std::min<int64_t>(upper[a], c.Nmax);
            // ok is one flag for all three axes: each test below sets or clears it in turn, and an
            // open side sets it back to true.
            if (lower[a] < c.Nmax)
                n0[a] = lower[a];
            else
                ok = false;
            if (maxOpen) {
                n0[a] = lower[a];
                ok = true;
            }
            if (upper[a] < 0) ok = false;
            if (minOpen) ok = true;
            if (top < lower[a])
                ok = false;
            else
                n[a] = top - lower[a];
        }
        const int64_t topZ = MaxSideOpen(adaptiveWallType[2]) ? upper[2]
                                                                : std::min<int64_t>(upper[2], gridCells[2].Nmax);
        if (topZ >= lower[2] && ok) {
            for (int a = 0; a < 3; ++a) {
                // Example: Nmax 100, n0 95 and n 2 leave room 3, so 3 cells go on the max side and
                // 5 below: n0 becomes 90 and n 10, ending at cell 100.
                if (n[a] >= kMinCells) continue;
                // Eight more cells: on the max side as far as the container has room,
                // the rest below.
                const int64_t room = std::max<int64_t>(int64_t{gridCells[a].Nmax} - n0[a] - n[a], 0);
                const int64_t onMax = std::min(kMinCells, room);
                n0[a] -= kMinCells - onMax;
                n[a] += kMinCells;
            }
        } else {
            // Nothing to place on: an 8-cell grid in the middle of the container.
            for (int a = 0; a < 3; ++a) {
                n[a] = kMinCells;
                // Example: Nmax 100 gives cells 46 to 53.
                n0[a] = gridCells[a].Nmax / 2 - 4;
            }
        }
        adaptiveFirstFrame = 0;

        // Both the cell count and each axis end N0 + N must fit before they are stored in the
        // int32 fields.
        bool representable = GridCellCountRepresentable(n[0], n[1], n[2]);
        for (int a = 0; a < 3; ++a)
            representable = representable && n0[a] >= std::numeric_limits<int32_t>::min() &&
                            n0[a] + n[a] <= std::numeric_limits<int32_t>::max();
        if (!representable) {
            // A box no allocation could hold ends as a failed allocation would.
            Reset();
            return -1;
        }
        float l[3];
        for (int a = 0; a < 3; ++a) {
            gridCells[a].N0 = static_cast<int32_t>(n0[a]);
            gridCells[a].N = static_cast<int32_t>(n[a]);
            l[a] = static_cast<float>(n[a]) * voxelSize;
            gridAxis[a].L = l[a];
            gridAxis[a].origin = static_cast<float>(n0[a]) * voxelSize;
        }
        // The fields are allocated at the new size with the adaptive flag set; only on success
        // does the placement report 1.
        const bool allocated = AllocateSimulationFields(static_cast<int>(n[0]), static_cast<int>(n[1]),
                                                        static_cast<int>(n[2]), l[0], l[1], l[2], voxelSize,
                                                        adaptive != 0, true, 0);
        return allocated ? 1 : -1;
    }

    // Grow the walls to take in the box.
    int64_t request[6] = {};
    bool any = false;
    // Requests are cells to add on each side, in the order x min, x max, y min, y max, z min, z
    // max; this path only grows. Example: N0 10, N 20 and a box from cell 7 to 33 ask for 3 cells
    // below and 3 above.
    for (int a = 0; a < 3; ++a) {
        const GridAxisCells& c = gridCells[a];
        if (lower[a] < c.N0) {
            request[2 * a] = MinSideOpen(adaptiveWallType[a]) ? c.N0 - lower[a]
                                                               : c.N0 - std::max<int64_t>(lower[a], 0);
        }
        const int64_t end = int64_t{c.N0} + c.N;
        if (upper[a] > end) {
            // A closed max side asks only for cells up to Nmax.
            request[2 * a + 1] = MaxSideOpen(adaptiveWallType[a]) ? upper[a] - end
                                                                   : std::min<int64_t>(upper[a], c.Nmax) - end;
        }
        any = any || request[2 * a] != 0 || request[2 * a + 1] != 0;
    }
    // The box already lies inside the grid, so no resize happens.
    if (!any) return 1;
    return ResizeBoundaries(SaturateToInt(request[0]), SaturateToInt(request[1]), SaturateToInt(request[2]),
                            SaturateToInt(request[3]), SaturateToInt(request[4]), SaturateToInt(request[5]));
}

// Fits the walls to the occupied voxels after a step. It finds their bounding box in grid-local
// cells, adds five cells of margin and passes ResizeBoundaries the difference on each side,
// negative where the box lies inside a wall.
int SmokeDynamicsMem::TestBoundaries()
{
    // A non-adaptive grid, or one with a baseObject, keeps its walls; 1 means nothing was done.
    if (!adaptive || baseObject != nullptr) return 1;

    const auto* flags = static_cast<const uint16_t*>(fieldData[FIELD_FLAGS]);
    const auto* temperature = static_cast<const float*>(fieldData[FIELD_TEMPERATURE]);
    const auto* smoke = static_cast<const float*>(fieldData[FIELD_SMOKE]);
    const auto* fuel = static_cast<const float*>(fieldData[FIELD_FUEL]);
    const float* velocity[3] = {static_cast<const float*>(fieldData[FIELD_VELOCITY_X]),
                                static_cast<const float*>(fieldData[FIELD_VELOCITY_Y]),
                                static_cast<const float*>(fieldData[FIELD_VELOCITY_Z])};
    const bool anyVelocity = velocity[0] || velocity[1] || velocity[2];
    const float t = adaptiveThreshold;
    const bool firstStep = stepCounter == 0;

    auto speedSquared = [&](int64_t i) {
        float s = 0.0f;
        for (const float* v : velocity)
            if (v) s += v[i] * v[i];
        return s;
    };
    // The quantities that make a voxel occupied: on the first step any sign of life,
    // afterwards the channel the user chose.
    auto scalarsAbove = [&](int64_t i) {
        return (temperature && std::fabs(temperature[i]) >= t) || (smoke && std::fabs(smoke[i]) >= t) ||
               (fuel && std::fabs(fuel[i]) >= t / 10.0f);
    };
    auto occupied = [&](int64_t i) {
        if (firstStep) return scalarsAbove(i) || (anyVelocity && speedSquared(i) > t * t);
        switch (adaptiveChannel) {
        case 0: return scalarsAbove(i);
        // Channel 1 takes fuel below -t; in scalarsAbove fuel counts at a tenth of the threshold,
        // so t = 0.01 makes |fuel| >= 0.001 occupied.
        case 1: return fuel != nullptr && fuel[i] < -t;  // fire
        case 2: return fuel != nullptr && fuel[i] > t;
        case 3: return smoke != nullptr && smoke[i] > t;
        case 4: return temperature != nullptr && temperature[i] > t;
        case 5: return anyVelocity && speedSquared(i) > t * t;
        default: return false;
        }
    };

    // lo starts above any cell index and hi at 0. With no occupied voxel they stay there, and the
    // requests then pull the walls in.
    float lo[3] = {9999.0f, 9999.0f, 9999.0f};
    float hi[3] = {0.0f, 0.0f, 0.0f};
    const int32_t nx = Nx(), ny = Ny(), nz = Nz();
    for (int32_t x = 0; x < nx; ++x) {
        for (int32_t y = 0; y < ny; ++y) {
            const int64_t row = x * strideX + int64_t{y} * nz;
            for (int32_t z = 0; z < nz; ++z) {
                const int64_t i = row + z;
                const float cell[3] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
                // Marked voxels count when adaptiveUseMarked is set, and get no velocity margin.
                if (adaptiveUseMarked && flags && (flags[i] & VOXEL_MARKED)) {
                    for (int a = 0; a < 3; ++a) {
                        lo[a] = std::min(lo[a], cell[a]);
                        hi[a] = std::max(hi[a], cell[a]);
                    }
                } else if (occupied(i)) {
                    // Where the flow goes within two steps' worth of cells: a velocity
                    // that is not finite says nothing about that and is left out.
                    for (int a = 0; a < 3; ++a) {
                        // Example: a speed of 0.5 along an axis with voxel size 0.25 widens the
                        // box by 4 cells on both sides of that axis.
                        float margin = velocity[a] ? std::fabs(velocity[a][i]) * 2.0f * invVoxelSize : 0.0f;
                        if (!std::isfinite(margin)) margin = 0.0f;
                        lo[a] = std::min(lo[a], cell[a] - margin);
                        hi[a] = std::max(hi[a], cell[a] + margin);
                    }
                }
            }
        }
    }

    int64_t request[6] = {};
    bool changed = false;
    for (int a = 0; a < 3; ++a) {
        const GridAxisCells& c = gridCells[a];
        // Five cells of margin around the occupied box.
        const int64_t low = int64_t{CellIndexFromPosition(lo[a] + 0.5f)} - 5;
        const int64_t high = int64_t{CellIndexFromPosition(hi[a] + 0.5f)} + 5;

        // An open min side always takes -low, without limit. A closed one grows only while N0 is
        // above 0, and by at most N0 cells, since cell 0 is the container's end.
        if (MinSideOpen(adaptiveWallType[a])) {
            request[2 * a] = -low;
            changed = true;
        } else if (low > 0) {
            request[2 * a] = -low;
            changed = true;
        } else if (low < 0 && c.N0 > 0) {
            request[2 * a] = std::min<int64_t>(-low, c.N0);
            changed = true;
        }

        // room is how many cells the container still has above the grid, and growth is capped by
        // it. The next test replaces the request with high - N whenever it applies.
        const int64_t room = int64_t{c.Nmax} - c.N0 - c.N;
        if (room > 0 && high - c.N + 1 > 0) {
            request[2 * a + 1] = std::min<int64_t>(high - c.N + 1, room);
            changed = true;
        }
        // Example: N 20 and high 16 give a request of -4.
        if (MaxSideOpen(adaptiveWallType[a]) || high < int64_t{c.N0} + c.N) {
            request[2 * a + 1] = high - c.N;
            changed = true;
        }
    }
    // With any min side open, changed is always true, so ResizeBoundaries is called on every step.
    if (!changed) return 1;
    return ResizeBoundaries(SaturateToInt(request[0]), SaturateToInt(request[1]), SaturateToInt(request[2]),
                            SaturateToInt(request[3]), SaturateToInt(request[4]), SaturateToInt(request[5]));
}
