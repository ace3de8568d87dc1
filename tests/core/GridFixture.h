// Helpers of the grid geometry tests: laying out an adaptive grid directly, and
// reading fields by container cell, independently of the code that moves them.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "core/CacheRecords.h"
#include "core/SmokeDynamicsMem.h"
#include "support/RecordingHost.h"

namespace gridtest {

struct Extent {
    int32_t n0[3];
    int32_t n[3];
};

/// An adaptive grid of n cells at offset n0 inside a container of nmax cells per axis.
inline void LayOut(SmokeDynamicsMem& o, const int32_t nmax[3], const Extent& e, float voxel = 1.0f)
{
    vfCacheHeader h;
    h.adaptive = 1;
    h.voxelSize = voxel;
    for (int a = 0; a < 3; ++a) {
        h.Nmax[a] = nmax[a];
        h.Lmax[a] = static_cast<float>(nmax[a]) * voxel;
        h.N0[a] = e.n0[a];
        h.N[a] = e.n[a];
        h.L[a] = static_cast<float>(e.n[a]) * voxel;
    }
    o.SetGeometry(h);
    o.invVoxelSize = 1.0f / voxel;
}

inline void LayOutCube(SmokeDynamicsMem& o, int32_t nmax, const Extent& e, float voxel = 1.0f)
{
    const int32_t m[3] = {nmax, nmax, nmax};
    LayOut(o, m, e, voxel);
}

/// The current extent of the object's grid.
inline Extent ExtentOf(const SmokeDynamicsMem& o)
{
    Extent e{};
    for (int a = 0; a < 3; ++a) {
        e.n0[a] = o.gridCells[a].N0;
        e.n[a] = o.gridCells[a].N;
    }
    return e;
}

inline bool operator==(const Extent& a, const Extent& b)
{
    for (int i = 0; i < 3; ++i)
        if (a.n0[i] != b.n0[i] || a.n[i] != b.n[i]) return false;
    return true;
}

inline std::ostream& operator<<(std::ostream& os, const Extent& e)
{
    return os << "N0(" << e.n0[0] << "," << e.n0[1] << "," << e.n0[2] << ") N(" << e.n[0] << "," << e.n[1] << ","
              << e.n[2] << ")";
}

/// The bytes of a field, cellCount elements of its type.
inline std::vector<unsigned char> Bytes(const SmokeDynamicsMem& o, FieldId id)
{
    const size_t size = static_cast<size_t>(o.cellCount) * FieldElementSize(id);
    std::vector<unsigned char> out(size);
    if (o.fieldData[id]) std::memcpy(out.data(), o.fieldData[id], size);
    return out;
}

/// Element index of container cell (X, Y, Z); -1 when the grid does not cover it.
inline int64_t IndexOfContainerCell(const SmokeDynamicsMem& o, int64_t X, int64_t Y, int64_t Z)
{
    const int64_t c[3] = {X, Y, Z};
    int64_t g[3];
    for (int a = 0; a < 3; ++a) {
        g[a] = c[a] - o.gridCells[a].N0;
        if (g[a] < 0 || g[a] >= o.gridCells[a].N) return -1;
    }
    return g[0] * int64_t{o.Ny()} * o.Nz() + g[1] * o.Nz() + g[2];
}

/// A host that also records what OnGridResizing was told, in order.
class ResizeHost : public RecordingHost {
public:
    std::vector<bool> resizing;
    void OnGridResizing(bool done) override
    {
        resizing.push_back(done);
        RecordingHost::OnGridResizing(done);
    }
};

}  // namespace gridtest
