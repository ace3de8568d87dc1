// OpenVDB files of other writers: vector grids through the host's channel mapping (the
// axis exchange of velocity) and grids of every value type.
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

struct VectorCase {
    const char* what;
    std::vector<vfChannelInfo> mapping;
    FieldId fields[3];
    float expect[3];
};

TEST_F(VdbForeignFile, VectorGridsTakeTheAxisExchangeOnlyForVelocity)
{
    auto v = Grid<openvdb::Vec3SGrid>("vel");
    v->tree().setValueOn(Coord(2, 3, 4), openvdb::Vec3s(1.0f, 2.0f, 3.0f));
    auto s = Grid<openvdb::FloatGrid>("mark");  // makes the block larger than one voxel
    s->tree().setValueOn(Coord(0, 0, 0), 1.0f);
    WriteVdb(path_, {v, s});

    const VectorCase cases[] = {
        {"whole velocity", {Map("vel", CODE_VELOCITIES, 3, 3)},
         {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z}, {1.0f, -3.0f, 2.0f}},
        {"whole texture", {Map("vel", CODE_TEXTURE, 3, 3)},
         {FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z}, {1.0f, 2.0f, 3.0f}},
        {"components", {Map("vel", CODE_VELOCITIES_X, 3, 0), Map("vel", CODE_VELOCITIES_Y, 3, 1),
                        Map("vel", CODE_VELOCITIES_Z, 3, 2)},
         {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z}, {1.0f, -3.0f, 2.0f}},
        {"one component, the others zero", {Map("vel", CODE_VELOCITIES_Y, 3, 1)},
         {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z}, {0.0f, -3.0f, 0.0f}},
    };
    for (const VectorCase& c : cases) {
        SCOPED_TRACE(c.what);
        MappedObject m(c.mapping);
        ASSERT_EQ(m.Load(path_), 1);
        // The block (padded to 8 cells) has its top at index z 7: index (2, 3, 4) is the
        // local cell (2, 7 - 4, 3).
        for (int k = 0; k < 3; ++k) {
            ASSERT_NE(m.o.fieldData[c.fields[k]], nullptr);
            EXPECT_EQ(m.Local(c.fields[k], 2, 3, 3), c.expect[k]) << k;
            EXPECT_EQ(m.Local(c.fields[k], 0, 7, 0), 0.0f) << k;
        }
        // No flags grid: the flags come zero-filled.
        ASSERT_NE(m.o.fieldData[FIELD_FLAGS], nullptr);
    }
}

TEST_F(VdbForeignFile, IntegerAndDoubleVectorAndScalarGridTypes)
{
    auto vi = Grid<openvdb::Vec3IGrid>("rgb");
    vi->tree().setValueOn(Coord(1, 1, 1), openvdb::Vec3i(70000, -5, 300));
    auto vd = Grid<openvdb::Vec3DGrid>("wind");
    vd->tree().setValueOn(Coord(1, 1, 1), openvdb::Vec3d(0.5, 1e300, -2.0));
    auto i64 = Grid<openvdb::Int64Grid>("big");
    i64->tree().setValueOn(Coord(1, 1, 1), int64_t{1} << 40);
    auto extent = Grid<openvdb::FloatGrid>("extent");
    extent->tree().setValueOn(Coord(0, 0, 0), 1.0f);
    extent->tree().setValueOn(Coord(3, 3, 3), 1.0f);
    WriteVdb(path_, {vi, vd, i64, extent});
    MappedObject m({Map("rgb", CODE_COLOR, 3, 3, 1.0f, 1), Map("wind", CODE_VELOCITIES, 3, 3),
                    Map("big", CODE_FLAGS, 1, 0, 1.0f, 1)});
    ASSERT_EQ(m.Load(path_), 1);
    // Index (1, 1, 1) is the local cell (1, 6, 1) of the padded block.
    EXPECT_EQ(m.Local(FIELD_COLOR_R, 1, 6, 1), 65535.0f);
    EXPECT_EQ(m.Local(FIELD_COLOR_G, 1, 6, 1), 0.0f);
    EXPECT_EQ(m.Local(FIELD_COLOR_B, 1, 6, 1), 300.0f);
    EXPECT_EQ(m.Local(FIELD_OUT_VELOCITY_X, 1, 6, 1), 0.5f);
    EXPECT_EQ(m.Local(FIELD_OUT_VELOCITY_Y, 1, 6, 1), 2.0f);
    EXPECT_EQ(m.Local(FIELD_OUT_VELOCITY_Z, 1, 6, 1), FLT_MAX);
    // The flags are marked from the loaded data only; a mapped integer grid is clamped.
    EXPECT_EQ(m.Local(FIELD_FLAGS, 1, 6, 1), 65535.0f);
}

}  // namespace KVR_UNITY_ID
