// Helpers of the tests of OpenVDB files from other writers: files made with the library
// itself, an object whose host answers a channel mapping, and the shared fixture (one
// class for every file of the suite, as GoogleTest requires).
#pragma once

#include <cstdint>
#include <cwchar>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openvdb/openvdb.h>
#include <openvdb/io/File.h>

#include "formats/openvdb/VdbCacheFile.h"
#include "support/RecordingHost.h"
#include "tests/formats/VdbTestSupport.h"

namespace vdbforeign {

using namespace vdbtest;

inline void WriteVdb(const std::string& path, const openvdb::GridPtrVec& grids, const openvdb::MetaMap& meta = {})
{
    openvdb::initialize();
    openvdb::io::File file(path);
    file.write(grids, meta);
    file.close();
}

template <typename GridT>
typename GridT::Ptr Grid(const std::string& name, typename GridT::ValueType background = {})
{
    typename GridT::Ptr g = GridT::create(background);
    g->setName(name);
    return g;
}

inline vfChannelInfo Map(const std::string& name, int32_t code, int components = 1, int index = 0, float voxelSize = 1.0f,
                  int32_t integer = 0)
{
    vfChannelInfo e;
    const std::wstring w = W(name);
    std::wcsncpy(e.name, w.c_str(), 255);
    std::wcsncpy(e.source, L"OpenVDB", 255);
    e.code = code;
    e.components = components;
    e.componentIndex = index;
    e.voxelSize = voxelSize;
    e.kind = integer;
    return e;
}

/// An object with a host that answers the given mapping.
struct MappedObject {
    RecordingHost host;
    std::vector<vfChannelInfo> mapping;
    SmokeDynamicsMem o;
    explicit MappedObject(std::vector<vfChannelInfo> m) : mapping(std::move(m))
    {
        host.channelMapping = &mapping;
        o.SetHost(&host);
    }
    ~MappedObject() { o.SetHost(nullptr); }
    int Load(const std::string& path, int sim = 0)
    {
        vfFrameIOInfo info;
        o.channelMask = 0;
        return o.LoadOutput(W(path).c_str(), &info, 0, 0xFFFFF, sim);
    }
    /// The field value at a container cell; NaN when the cell is outside the grid.
    float At(FieldId id, int cx, int cy, int cz) const
    {
        const int c[3] = {cx - o.gridCells[0].N0, cy - o.gridCells[1].N0, cz - o.gridCells[2].N0};
        for (int a = 0; a < 3; ++a)
            if (c[a] < 0 || c[a] >= o.gridCells[a].N) return std::numeric_limits<float>::quiet_NaN();
        const int64_t i = (int64_t{c[0]} * o.Ny() + c[1]) * o.Nz() + c[2];
        if (FieldElementSize(id) == 2) return static_cast<const uint16_t*>(o.fieldData[id])[i];
        return static_cast<const float*>(o.fieldData[id])[i];
    }
    /// The value at the grid's local cell (0, 0, 0) based index.
    float Local(FieldId id, int x, int y, int z) const
    {
        return At(id, x + o.gridCells[0].N0, y + o.gridCells[1].N0, z + o.gridCells[2].N0);
    }
};

class VdbForeignFile : public ::testing::Test {
protected:
    TempDir dir_;
    std::string path_ = dir_ / "foreign.vdb";
};

/// An own file rewritten with changed metadata (what older writers or damage leave).
inline void RewriteMeta(const std::string& path, const std::function<void(openvdb::MetaMap&)>& change)
{
    openvdb::initialize();
    openvdb::io::File in(path);
    in.open(false);
    openvdb::GridPtrVecPtr grids = in.getGrids();
    openvdb::MetaMap::Ptr meta = in.getMetadata();
    in.close();
    change(*meta);
    WriteVdb(path, *grids, *meta);
}

}  // namespace vdbforeign
