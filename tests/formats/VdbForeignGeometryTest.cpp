// OpenVDB files of other writers: the geometry synthesised from their grids, where a
// voxel lands in the container, and grids with no data, thin slabs and active tiles.
#include <gtest/gtest.h>

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <openvdb/openvdb.h>
#include <openvdb/io/File.h>

#include "formats/openvdb/VdbCacheFile.h"
#include "support/RecordingHost.h"
#include "support/Watchdog.h"
#include "tests/formats/VdbForeignSupport.h"
#include "tests/formats/VdbTestSupport.h"

namespace KVR_UNITY_ID {

using namespace vdbtest;
using namespace vdbforeign;
using openvdb::Coord;

TEST_F(VdbForeignFile, HeaderWithoutMappingListsTheGridsAndSynthesisesTheGeometry)
{
    auto g = Grid<openvdb::FloatGrid>("density");
    g->tree().setValueOn(Coord(-4, 0, -4), 1.0f);
    g->tree().setValueOn(Coord(3, 9, 3), 2.0f);
    WriteVdb(path_, {g});
    EXPECT_FALSE(IsKavoraCacheVDB(path_));

    SmokeDynamicsMem o;
    vfCacheHeader h;
    ASSERT_EQ(o.LoadOutputHeader(W(path_).c_str(), &h), 1);
    EXPECT_EQ(h.ownLayout, 0);
    EXPECT_EQ(h.N[0], 8);
    EXPECT_EQ(h.N[1], 8);
    EXPECT_EQ(h.N[2], 10);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(h.Nmax[a], 100);
    EXPECT_EQ(h.adaptive, 1);
    EXPECT_EQ(h.channelMask, 0u);
    ASSERT_EQ(h.channels.size(), 1u);
    EXPECT_EQ(std::wstring(h.channels[0].name), L"density");
    EXPECT_EQ(std::wstring(h.channels[0].source), L"OpenVDB");
    EXPECT_EQ(h.channels[0].code, -1);
    EXPECT_EQ(h.channels[0].components, 1);
    // The block's cell (0, 0, 0) is the voxel (-4, 0, 3): world (-4, 0, 3), the native
    // point (-4, -3, 0), in a container of 100 unit cells centred on x and y.
    EXPECT_EQ(h.N0[0], 46);
    EXPECT_EQ(h.N0[1], 47);
    EXPECT_EQ(h.N0[2], 0);

    // Without a mapping nothing is loaded: the object keeps its frame and gets no fields.
    o.frame = 5;
    vfFrameIOInfo info;
    EXPECT_EQ(o.LoadOutput(W(path_).c_str(), &info, 0, 0xFFFFF, 0), 1);
    EXPECT_EQ(o.frame, 5);
    EXPECT_EQ(o.channelMask, 0u);
    EXPECT_EQ(o.fieldData[FIELD_OUT_SMOKE], nullptr);
    EXPECT_EQ(o.fieldData[FIELD_FLAGS], nullptr);
}

TEST_F(VdbForeignFile, VoxelLandsInTheContainerCellHoldingItsWorldPosition)
{
    auto g = Grid<openvdb::FloatGrid>("heat");
    auto xform = openvdb::math::Transform::createLinearTransform(0.5);
    xform->postTranslate(openvdb::Vec3d(0.25, 1.0, -2.0));
    g->setTransform(xform);
    g->tree().setValueOn(Coord(37, 12, 5), 300.0f);
    WriteVdb(path_, {g});

    MappedObject m({Map("heat", CODE_TEMPERATURE, 1, 0, 0.5f)});
    ASSERT_EQ(m.Load(path_), 1);
    EXPECT_EQ(m.o.voxelSize, 0.5f);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(m.o.gridCells[a].N, 8);
    // World (18.75, 7, 0.5) is the native point (18.75, -0.5, 7); the container is 100
    // cells of 0.5 (the default when the file has none) across, centred on x and y and
    // standing on z = 0.
    EXPECT_EQ(m.At(FIELD_OUT_TEMPERATURE, 87, 49, 14), 300.0f);
    EXPECT_EQ(m.o.frame, 0);
}

TEST_F(VdbForeignFile, EmptyGridsAreAFrameOfNoData)
{
    WriteVdb(path_, {Grid<openvdb::FloatGrid>("a"), Grid<openvdb::FloatGrid>("b")});
    MappedObject m({Map("a", CODE_SMOKE), Map("b", CODE_TEMPERATURE)});
    ASSERT_EQ(m.Load(path_), 1);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(m.o.gridCells[a].N, 8);
    ASSERT_NE(m.o.fieldData[FIELD_OUT_SMOKE], nullptr);
    const float* smoke = static_cast<const float*>(m.o.fieldData[FIELD_OUT_SMOKE]);
    EXPECT_TRUE(std::all_of(smoke, smoke + m.o.cellCount, [](float v) { return v == 0.0f; }));
}

TEST_F(VdbForeignFile, ThinSlabIsPaddedToEightCells)
{
    auto g = Grid<openvdb::FloatGrid>("slab");
    for (int x = 0; x < 20; ++x)
        for (int y = 0; y < 12; ++y) g->tree().setValueOn(Coord(x, y, 3), 0.5f + 0.01f * static_cast<float>(x));
    WriteVdb(path_, {g});
    MappedObject m({Map("slab", CODE_SMOKE)});
    ASSERT_EQ(m.Load(path_), 1);
    EXPECT_EQ(m.o.Nx(), 20);
    EXPECT_EQ(m.o.Ny(), 8);
    EXPECT_EQ(m.o.Nz(), 12);
    // The slab is the lowest index z of a block padded upwards: the local y = 7.
    EXPECT_EQ(m.Local(FIELD_OUT_SMOKE, 19, 7, 11), 0.5f + 0.01f * 19.0f);
    EXPECT_EQ(m.Local(FIELD_OUT_SMOKE, 19, 6, 11), 0.0f);
}

TEST_F(VdbForeignFile, RootLevelActiveTileIsRefusedInBoundedTime)
{
    auto g = Grid<openvdb::FloatGrid>("sky");
    g->tree().root().addTile(Coord(0, 0, 0), 1.0f, true);
    WriteVdb(path_, {g});
    RunBounded([&] {
        MappedObject m({Map("sky", CODE_SMOKE)});
        vfCacheHeader h;
        EXPECT_EQ(m.o.LoadOutputHeader(W(path_).c_str(), &h), 0);
        EXPECT_EQ(m.Load(path_), 8);
        EXPECT_EQ(m.o.fieldData[FIELD_OUT_SMOKE], nullptr);
    }, std::chrono::seconds(120));
}

TEST_F(VdbForeignFile, ActiveTileFillsItsCells)
{
    auto g = Grid<openvdb::FloatGrid>("block");
    g->tree().addTile(1, Coord(8, 8, 8), 0.75f, true);  // 8 x 8 x 8 voxels
    g->tree().setValueOn(Coord(4, 4, 4), 0.25f);
    g->tree().setValueOn(Coord(19, 19, 19), 0.25f);
    WriteVdb(path_, {g});
    MappedObject m({Map("block", CODE_SMOKE)});
    ASSERT_EQ(m.Load(path_), 1);
    const float* smoke = static_cast<const float*>(m.o.fieldData[FIELD_OUT_SMOKE]);
    EXPECT_EQ(std::count(smoke, smoke + m.o.cellCount, 0.75f), 512);
}

}  // namespace KVR_UNITY_ID
