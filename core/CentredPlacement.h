// The centre placement with edge fade that the point queries sample with, and the share
// of a placement's weight that falls on source cells. The retiming samples the current
// frame exactly as the point queries do, so both take them from here.
#pragma once

#include <cstdint>

#include "core/Interpolation.h"
#include "core/SDPoint3.h"
#include "core/VoxelFlags.h"

/// Centre placement with edge fade on an axis of n cells: inside on [0, n). Below the
/// first cell centre the value is the first cell's, faded towards the face; above the
/// last centre likewise. fade is multiplied, not set.
inline bool PlaceCentred(float g, int32_t n, int32_t& b, float& t, float& fade)
{
    if (!(g >= 0.0f && g < static_cast<float>(n))) return false;
    // g + 0.5 is positive and below n + 1 here: truncation is the floor, without a call.
    const float base = static_cast<float>(static_cast<int32_t>(g + 0.5f)) - 1.0f;
    if (base < 0.0f) {
        b = 0;
        t = 0.0f;
        fade *= g + 0.5f;
    } else if (base > static_cast<float>(n - 2)) {
        b = n - 2;
        t = 1.0f;
        fade *= static_cast<float>(n) + 0.5f - g;
    } else {
        b = static_cast<int32_t>(base);
        t = (g - base) - 0.5f;
    }
    return true;
}

/// The same on all three axes; fade starts at 1. False when g lies outside the grid.
inline bool PlaceCentred3(const GridDims& d, const SDPoint3& g, GridPlacement& p, float& fade)
{
    fade = 1.0f;
    return PlaceCentred(g.x, d.nx, p.i, p.tx, fade) && PlaceCentred(g.y, d.ny, p.j, p.ty, fade) &&
           PlaceCentred(g.z, d.nz, p.k, p.tz, fade);
}

/// Share of the trilinear weight of the eight cells of p that falls on source cells.
inline float SourceShare(const uint16_t* flags, const GridDims& d, const GridPlacement& p)
{
    // Most samples touch no source cell: then the share is 0 without the weights.
    const int64_t c = d.Index(p.i, p.j, p.k), sx = d.strideX, sy = d.nz;
    const uint16_t any = flags[c] | flags[c + 1] | flags[c + sy] | flags[c + sy + 1] | flags[c + sx] |
                         flags[c + sx + 1] | flags[c + sx + sy] | flags[c + sx + sy + 1];
    if (!(any & VOXEL_SOURCE)) return 0.0f;
    const float wx[2] = {1.0f - p.tx, p.tx}, wy[2] = {1.0f - p.ty, p.ty}, wz[2] = {1.0f - p.tz, p.tz};
    float all = 0.0f, source = 0.0f;
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
            for (int k = 0; k < 2; ++k) {
                const float w = wx[a] * wy[b] * wz[k];
                all += w;
                if (flags[d.Index(p.i + a, p.j + b, p.k + k)] & VOXEL_SOURCE) source += w;
            }
    return source / all;
}
