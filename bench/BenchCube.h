// A cubic grid for the stage benchmarks: side cells a side, voxel size 1, the grid the
// whole container, and the listed fields allocated (zero-filled).
#pragma once

#include <cstdlib>
#include <initializer_list>

#include "core/CacheRecords.h"
#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"

/// Lays out `o` as a side³ container and allocates `fields`; aborts when memory runs out
/// (a benchmark without its fields measures nothing).
inline void MakeBenchCube(SmokeDynamicsMem& o, int side, std::initializer_list<FieldId> fields)
{
    vfCacheHeader h;
    h.voxelSize = 1.0f;
    for (int a = 0; a < 3; ++a) {
        h.N[a] = h.Nmax[a] = side;
        h.L[a] = h.Lmax[a] = float(side);
    }
    o.SetGeometry(h);
    o.invVoxelSize = 1.0f;
    for (FieldId id : fields)
        if (!o.AllocateField(id)) std::abort();
}
