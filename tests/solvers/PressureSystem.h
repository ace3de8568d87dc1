// A pressure problem laid out on an object (open faces, a wall-flagged floor, a ball
// obstacle, a source block) and the same system assembled independently as a sparse
// matrix: unknowns are the interior cells without 0x26, a neighbour on an open face is
// 0.9 times the cell (the damped boundary), a closed face or an excluded neighbour of a
// plain cell holds its start value 0, and a near-obstacle cell takes its own value for
// a solid or source neighbour.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "SolverFixture.h"

namespace solvertest {

struct PressureProblem {
    Grid g{8, 8, 8};
    bool wallFloor = true;   ///< the z = 0 layer is a wall (flagged, wallType[2] = 1)
    bool ball = true;
    bool source = false;
    /// When set, a closed box: every face a flagged wall.
    bool closedBox = false;
};

/// Lays out the problem's fields and flags; b (field 12) and x (field 13) are zero.
inline Grid SetUpPressure(SmokeDynamicsMem& o, const PressureProblem& p, float voxel = 1.0f)
{
    const Grid g = LayOutBox(o, p.g.nx, p.g.ny, p.g.nz, voxel,
                             {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_DIVERGENCE, FIELD_PRESSURE,
                              FIELD_FLAGS, FIELD_PROJECTION_SPARE, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z});
    if (p.closedBox) {
        for (int a = 0; a < 3; ++a) o.wallType[a] = 3;
        MarkSolid(o, g, [&](int x, int y, int z) { return !g.Interior(x, y, z); }, VOXEL_WALL);
    } else if (p.wallFloor) {
        o.wallType[2] = 1;
        MarkSolid(o, g, [&](int, int, int z) { return z == 0; }, VOXEL_WALL);
    }
    if (p.ball) AddBall(o, g, g.nx * 0.45f, g.ny * 0.55f, g.nz * 0.5f, std::max(1.6f, g.nx * 0.15f));
    if (p.source)
        MarkSolid(
            o, g, [&](int x, int y, int z) { return x >= 2 && x <= 3 && y >= 2 && y <= 3 && z >= 2 && z <= 3; },
            VOXEL_SOURCE);
    return g;
}

/// A smooth right-hand side made of a few low-frequency modes, 0 in solid cells.
inline void SmoothRhs(SmokeDynamicsMem& o, const Grid& g, float sign = 0.0f)
{
    float* b = o.GetField(FIELD_DIVERGENCE);
    const uint16_t* f = o.GetFieldU16(FIELD_FLAGS);
    for (int x = 0; x < g.nx; ++x)
        for (int y = 0; y < g.ny; ++y)
            for (int z = 0; z < g.nz; ++z) {
                const int64_t i = g.Index(x, y, z);
                const float u = float(x) / g.nx, v = float(y) / g.ny, w = float(z) / g.nz;
                float val = std::sin(6.2831853f * u) * std::cos(3.14159f * v) + 0.5f * std::sin(3.14159f * w + 1.0f) +
                            0.25f * std::cos(6.2831853f * (u + w));
                if (sign > 0.0f) val = std::fabs(val) + 0.1f;
                if (sign < 0.0f) val = -std::fabs(val) - 0.1f;
                b[i] = (f[i] & VOXEL_SOLID) || !g.Interior(x, y, z) ? 0.0f : val;
            }
}

/// Unknown number of each cell (-1: not an unknown).
inline std::vector<int> Unknowns(SmokeDynamicsMem& o, const Grid& g, int* count)
{
    const uint16_t* f = o.GetFieldU16(FIELD_FLAGS);
    std::vector<int> id(g.Cells(), -1);
    int n = 0;
    for (int x = 1; x < g.nx - 1; ++x)
        for (int y = 1; y < g.ny - 1; ++y)
            for (int z = 1; z < g.nz - 1; ++z) {
                const int64_t i = g.Index(x, y, z);
                if (!(f[i] & VOXEL_SOLID_OR_SOURCE)) id[i] = n++;
            }
    *count = n;
    return id;
}

struct Entry {
    int row, col;
    double value;
};

/// The entries of the plain operator over the unknowns (wall types applied, adaptive
/// limits skipped, as the solvers apply the boundary to their vectors).
inline std::vector<Entry> AssembleOperator(SmokeDynamicsMem& o, const Grid& g, const std::vector<int>& id)
{
    const uint16_t* f = o.GetFieldU16(FIELD_FLAGS);
    std::vector<Entry> out;
    const int n[3] = {g.nx, g.ny, g.nz};
    for (int x = 1; x < g.nx - 1; ++x)
        for (int y = 1; y < g.ny - 1; ++y)
            for (int z = 1; z < g.nz - 1; ++z) {
                const int64_t i = g.Index(x, y, z);
                if (id[i] < 0) continue;
                const bool near = f[i] & VOXEL_NEAR_OBSTACLE;
                double diag = 6.0;
                const int c[3] = {x, y, z};
                for (int a = 0; a < 3; ++a)
                    for (int dir : {-1, 1}) {
                        int nc[3] = {x, y, z};
                        nc[a] += dir;
                        const int64_t j = g.Index(nc[0], nc[1], nc[2]);
                        if (near && (f[j] & VOXEL_SOLID_OR_SOURCE)) {
                            diag -= 1.0;
                        } else if (id[j] >= 0) {
                            out.push_back({id[i], id[j], -1.0});
                        } else if (nc[a] == 0 || nc[a] == n[a] - 1) {
                            const int type = o.wallType[a];
                            const bool closed = dir < 0 ? (type == 1 || type == 3) : (type == 2 || type == 3);
                            if (!closed && (f[j] & ~VOXEL_NSIM) == 0) diag -= 0.9;
                        }
                        (void)c;
                    }
                out.push_back({id[i], id[i], diag});
            }
    return out;
}

}  // namespace solvertest
