// The channel tables of OpenVDB files: fuel codes and component choices the mapping
// must satisfy, many grids and long mappings, and the channels an own file stores.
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

// Each case builds a table whose channels are named g0, g1, ... from the table's running size, so
// names never clash and only the codes decide the answer; per the cases, code 1 may not share a
// table with 3 or 4, no code may appear twice, and an empty table passes.
TEST(VdbChannelTable, ValidationOfFuelCodes)
{
    struct Case {
        std::vector<int32_t> codes;
        bool valid;
    };
    const Case cases[] = {
        {{3, 4}, true},    {{1}, true},        {{1, 3}, false}, {{1, 4}, false},
        {{1, 1}, false},   {{3, 3}, false},    {{4, 4}, false}, {{4, 5, 3, 6}, true},
        {{}, true},
    };
    for (const Case& c : cases) {
        VDBChannelTable t;
        for (int32_t code : c.codes) {
            VDBChannelDesc d;
            d.name = "g";
            d.name += std::to_string(t.size());
            d.code = code;
            t.push_back(d);
        }
        // Printing the codes on failure shows which case failed, since the loop otherwise gives no
        // case index.
        EXPECT_EQ(ValidateChannelTable(t), c.valid) << ::testing::PrintToString(c.codes);
    }
}

TEST(VdbChannelTable, ComponentChoiceMustFitTheCode)
{
    struct Case {
        int components, component, code;
        bool valid;
    };
    // Per the cases, the component index must fit the component count, a three-component channel
    // with component 3 passes with CODE_VELOCITIES but not with CODE_VELOCITIES_X, and CODE_NONE
    // is refused even for a plain scalar.
    const Case cases[] = {
        {1, 0, CODE_SMOKE, true},         {1, 0, CODE_VELOCITIES, false},  {1, 1, CODE_SMOKE, false},
        {3, 3, CODE_VELOCITIES, true},    {3, 3, CODE_VELOCITIES_X, false}, {3, 1, CODE_VELOCITIES_Y, true},
        {3, 2, CODE_COLOR, false},        {2, 0, CODE_SMOKE, false},       {1, 0, CODE_NONE, false},
        {3, 4, CODE_TEXTURE, false},
    };
    for (const Case& c : cases) {
        VDBChannelDesc d;
        d.components = c.components;
        d.component = c.component;
        d.code = c.code;
        EXPECT_EQ(IsValidChannel(d), c.valid) << c.components << " " << c.component << " " << c.code;
    }
    // The default table has 18 entries, from FireFuel to Flags, and only Flags, the last one,
    // holds integer data.
    const VDBChannelTable own = GetDefaultVDBChannelTable();
    ASSERT_EQ(own.size(), 18u);
    EXPECT_EQ(own.front().name, "FireFuel");
    EXPECT_EQ(own.back().name, "Flags");
    EXPECT_EQ(own.back().integerData, 1);
    // The bound i + 1 < size stops before the last entry, Flags, which was checked as integer
    // above.
    for (size_t i = 0; i + 1 < own.size(); ++i) EXPECT_EQ(own[i].integerData, 0) << own[i].name;
}

TEST_F(VdbForeignFile, ManyGridsAndLongMappingsDoNotOverflowTheTables)
{
    openvdb::GridPtrVec grids;
    // Thirty grids are more than both the 18-entry default table and the 19-entry mapping below;
    // each value 0.25 + 0.01 i identifies its grid, and the voxel's x is i % 4.
    for (int i = 0; i < 30; ++i) {
        auto g = Grid<openvdb::FloatGrid>("g" + std::to_string(i));
        g->tree().setValueOn(Coord(i % 4, 1, 2), 0.25f + 0.01f * static_cast<float>(i));
        grids.push_back(g);
    }
    WriteVdb(path_, grids);
    SmokeDynamicsMem o;
    vfCacheHeader h;
    // A return of 1 is success; the unmapped header lists every readable grid, all 30.
    ASSERT_EQ(o.LoadOutputHeader(W(path_).c_str(), &h), 1);
    EXPECT_EQ(h.channels.size(), 30u);

    // Nineteen entries: every scalar code, both fuel encodings among them.
    std::vector<vfChannelInfo> mapping;
    int g = 0;
    // The names g0 to g18 take these codes in order, so g2 takes 3, g3 takes 4 and g15 takes 19.
    for (int32_t code : {0, 2, 3, 4, 5, 6, 7, 9, 10, 11, 13, 14, 15, 17, 18, 19, 21, 22, 23})
        mapping.push_back(Map("g" + std::to_string(g++), code));
    ASSERT_EQ(mapping.size(), 19u);
    MappedObject m(mapping);
    vfCacheHeader mh;
    ASSERT_EQ(m.o.LoadOutputHeader(W(path_).c_str(), &mh), 1);
    EXPECT_EQ(mh.channels.size(), 19u);
    EXPECT_EQ(mh.channelMask, CHANNEL_ALL);
    ASSERT_EQ(m.Load(path_), 1);
    EXPECT_EQ(m.o.channelMask, CHANNEL_ALL);
    // g2 (code 3) adds 0.27 and g3 (code 4) subtracts 0.28 at their own voxels.
    // The voxels sit at index y 1, z 2: the local cells (x, 7, 0) of the padded block.
    EXPECT_FLOAT_EQ(m.Local(FIELD_OUT_FIRE, 2, 7, 0), 0.27f);
    EXPECT_FLOAT_EQ(m.Local(FIELD_OUT_FIRE, 3, 7, 0), -0.28f);
    // This is g15: value 0.25 + 0.15 = 0.40, code 19, at x = 15 % 4 = 3.
    EXPECT_FLOAT_EQ(m.Local(FIELD_OUT_TEXTURE_BZ, 3, 7, 0), 0.40f);
}

// VDBStoreChannel returns 0 once stored and 1 for a code it cannot place; the test expects the
// flags slot to hold U16 data in which cell 5, set to 3.0 as a float, reads 0.
TEST(VdbStoreChannel, FlagsAndUnmappableCodes)
{
    VDBFrameHeader h;
    h.N[0] = h.N[1] = h.N[2] = 8;
    DenseArray a;
    // Eight cells on each axis give 512 cells; each array is moved into the store call and is not
    // used again.
    ASSERT_TRUE(a.Allocate(h.CellCount(), sizeof(float)));
    a.Float()[5] = 3.0f;
    EXPECT_EQ(VDBStoreChannel(h, std::move(a), CODE_FLAGS), 0);
    ASSERT_TRUE(h.channel[SLOT_FLAGS]);
    EXPECT_EQ(h.channel[SLOT_FLAGS].U16()[5], 0);
    DenseArray b;
    ASSERT_TRUE(b.Allocate(h.CellCount(), sizeof(float)));
    EXPECT_EQ(VDBStoreChannel(h, std::move(b), CODE_VELOCITIES), 1);
    DenseArray c;
    ASSERT_TRUE(c.Allocate(h.CellCount(), sizeof(uint16_t)));
    EXPECT_EQ(VDBStoreChannelShort(h, std::move(c), CODE_SMOKE), 1);
    EXPECT_FALSE(h.channel[SLOT_SMOKE]);
    // The cases expect 0.5 × 65535 = 32767.5 to come out as 32767, values above 1 to clamp to
    // 65535, and negatives and NaN to give 0.
    EXPECT_EQ(UnitFloatToU16(0.5f), 32767);
    EXPECT_EQ(UnitFloatToU16(2.0f), 65535);
    EXPECT_EQ(UnitFloatToU16(-1.0f), 0);
    EXPECT_EQ(UnitFloatToU16(std::numeric_limits<float>::quiet_NaN()), 0);
}

}  // namespace KVR_UNITY_ID
