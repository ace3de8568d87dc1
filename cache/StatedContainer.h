// A fixed grid's container as its frame states it, kept through a load.
//
// A load makes the channel fields for its grid, which sizes a fixed grid's container to
// the grid (as the simulation makes a fixed grid, filling its container). A frame that
// minimizing cropped states the container it was cut from; losing it would place the
// crop's cells elsewhere in the world, and a save would write a crop that lies outside
// its container, which no reader takes.
#pragma once

#include "cache/NativeFrameLayout.h"
#include "core/SmokeDynamicsMem.h"

/// After a load's field allocation: a fixed grid takes the container `lmax` its frame
/// states when the grid is a crop inside it as every reader takes one (the native
/// reader has checked that already; other formats' stated containers are taken only
/// then), and otherwise keeps the container the allocation gave it.
inline void KeepStatedContainer(SmokeDynamicsMem& o, bool adaptive, const float (&lmax)[3])
{
    if (adaptive) return;
    vfCacheHeader stated;
    o.GetGeometry(stated);
    for (int a = 0; a < 3; ++a) stated.Lmax[a] = lmax[a];
    if (KvcWriterRuleError(KvcHeaderFor(stated, 0.0f, CHANNEL_FLAGS)) != nullptr) return;
    for (int a = 0; a < 3; ++a) {
        o.gridAxis[a].Lmax = lmax[a];
        o.halfLmax[a] = lmax[a] * 0.5f;
    }
    o.UpdateWorldBounds();
}
