// Helpers of the solver tests: a grid laid out directly on an object, cell indexing,
// and flag patterns (obstacles with their near-obstacle shell, wall layers).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "core/CacheRecords.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"

namespace solvertest {

struct Grid {
    int nx, ny, nz;
    int64_t Index(int x, int y, int z) const { return (int64_t(x) * ny + y) * nz + z; }
    int64_t Cells() const { return int64_t(nx) * ny * nz; }
    bool Interior(int x, int y, int z) const
    {
        return x > 0 && y > 0 && z > 0 && x < nx - 1 && y < ny - 1 && z < nz - 1;
    }
};

/// Lays out a grid of n cells at offset n0 inside a container of nmax cells per axis
/// (a fixed grid when n0 is 0 and nmax equals n) and allocates the given fields.
inline Grid LayOut(SmokeDynamicsMem& o, const int n[3], const int n0[3], const int nmax[3], float voxel,
                   std::initializer_list<FieldId> fields)
{
    vfCacheHeader h;
    h.voxelSize = voxel;
    bool adaptive = false;
    for (int a = 0; a < 3; ++a) {
        h.N[a] = n[a];
        h.N0[a] = n0[a];
        h.Nmax[a] = nmax[a];
        h.L[a] = float(n[a]) * voxel;
        h.Lmax[a] = float(nmax[a]) * voxel;
        adaptive = adaptive || n0[a] != 0 || n[a] != nmax[a];
    }
    h.adaptive = adaptive ? 1 : 0;
    o.SetGeometry(h);
    o.invVoxelSize = 1.0f / voxel;
    for (FieldId id : fields) o.AllocateField(id);
    return Grid{n[0], n[1], n[2]};
}

inline Grid LayOutBox(SmokeDynamicsMem& o, int nx, int ny, int nz, float voxel,
                      std::initializer_list<FieldId> fields)
{
    const int n[3] = {nx, ny, nz}, n0[3] = {0, 0, 0};
    return LayOut(o, n, n0, n, voxel, fields);
}

inline std::vector<float> Copy(SmokeDynamicsMem& o, FieldId id)
{
    const float* p = o.GetField(id);
    return std::vector<float>(p, p + o.cellCount);
}

/// Marks cells for which `solid(x, y, z)` holds as `bits` and gives every other cell
/// with such a face neighbour VOXEL_NEAR_OBSTACLE, the way the obstacle stage does.
inline void MarkSolid(SmokeDynamicsMem& o, const Grid& g, const std::function<bool(int, int, int)>& solid,
                      uint16_t bits)
{
    uint16_t* f = o.GetFieldU16(FIELD_FLAGS);
    for (int x = 0; x < g.nx; ++x)
        for (int y = 0; y < g.ny; ++y)
            for (int z = 0; z < g.nz; ++z)
                if (solid(x, y, z)) f[g.Index(x, y, z)] |= bits;
    for (int x = 0; x < g.nx; ++x)
        for (int y = 0; y < g.ny; ++y)
            for (int z = 0; z < g.nz; ++z) {
                const int64_t i = g.Index(x, y, z);
                if (f[i] & VOXEL_SOLID_OR_SOURCE) continue;
                const int d[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
                for (auto& s : d) {
                    const int X = x + s[0], Y = y + s[1], Z = z + s[2];
                    if (X < 0 || Y < 0 || Z < 0 || X >= g.nx || Y >= g.ny || Z >= g.nz) continue;
                    if (f[g.Index(X, Y, Z)] & VOXEL_SOLID_OR_SOURCE) f[i] |= VOXEL_NEAR_OBSTACLE;
                }
            }
}

/// A ball obstacle of radius r (cells) around (cx, cy, cz) with its near-obstacle shell.
inline void AddBall(SmokeDynamicsMem& o, const Grid& g, float cx, float cy, float cz, float r)
{
    MarkSolid(
        o, g,
        [&](int x, int y, int z) {
            const float dx = x + 0.5f - cx, dy = y + 0.5f - cy, dz = z + 0.5f - cz;
            return dx * dx + dy * dy + dz * dz <= r * r;
        },
        VOXEL_OBSTACLE);
}

}  // namespace solvertest
