// OpenVDB files of other writers: scalar grids through the host's channel mapping and
// their conversions into the object's ranges, fuel encodings included.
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

// One row of the table: a grid named "ch" holds `value` as its only active voxel at index (1, 1,
// 1) and `background` elsewhere, read through a mapping with `code`; `expect` is what `field` must
// hold at that voxel, `expectBackground` what it holds at a voxel with no active value.
struct ScalarCase {
    const char* what;
    int32_t code;
    double value;      // at voxel (1, 1, 1)
    double background; // elsewhere
    // `asInt` is tested before `asDouble`, so a row with both set builds an Int32 grid; rows with
    // neither build a float grid.
    bool asDouble;
    bool asInt;
    FieldId field;
    float expect;
    float expectBackground;
};

TEST_F(VdbForeignFile, ScalarConversionsIntoTheObjectsRanges)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Read off the rows: fire is clamped to -1..1, oxygen to at most 1, smoke to at least 0; a
    // smoke background of 0.5 is kept but 0.00005 becomes 0; doubles beyond float range become
    // ±FLT_MAX rather than infinity; NaN becomes 0; integer colours are clamped to 0..65535 (-3 to
    // 0, 70000 to 65535) and their background gives 0.
    const ScalarCase cases[] = {
        {"fire clamped", CODE_FIRE_FUEL, -4.0, 0.0, false, false, FIELD_OUT_FIRE, -1.0f, 0.0f},
        {"oxygen clamped", CODE_OXYGEN, 3.0, 0.0, false, false, FIELD_OUT_OXYGEN, 1.0f, 0.0f},
        {"negative smoke raised", CODE_SMOKE, -2.0, 0.0, false, false, FIELD_OUT_SMOKE, 0.0f, 0.0f},
        {"smoke background kept", CODE_SMOKE, 1.0, 0.5, false, false, FIELD_OUT_SMOKE, 1.0f, 0.5f},
        {"tiny background dropped", CODE_SMOKE, 1.0, 0.00005, false, false, FIELD_OUT_SMOKE, 1.0f, 0.0f},
        {"NaN smoke", CODE_SMOKE, nan, 0.0, false, false, FIELD_OUT_SMOKE, 0.0f, 0.0f},
        {"double saturates", CODE_TEMPERATURE, 1e300, 0.0, true, false, FIELD_OUT_TEMPERATURE, FLT_MAX, 0.0f},
        {"double saturates below", CODE_TEMPERATURE, -1e300, 0.0, true, false, FIELD_OUT_TEMPERATURE, -FLT_MAX, 0.0f},
        {"double fire clamped", CODE_FIRE_FUEL, 1e300, 0.0, true, false, FIELD_OUT_FIRE, 1.0f, 0.0f},
        {"float colour", CODE_COLOR_R, 0.5, 0.0, false, false, FIELD_COLOR_R, 32767.0f, 0.0f},
        {"NaN colour", CODE_COLOR_G, nan, 0.0, false, false, FIELD_COLOR_G, 0.0f, 0.0f},
        {"int below 0", CODE_COLOR_B, -3.0, 0.0, false, true, FIELD_COLOR_B, 0.0f, 0.0f},
        {"int above 16 bits", CODE_COLOR_B, 70000.0, 0.0, false, true, FIELD_COLOR_B, 65535.0f, 0.0f},
        {"int background ignored", CODE_COLOR_R, 9.0, 5.0, false, true, FIELD_COLOR_R, 9.0f, 0.0f},
    };
    for (const ScalarCase& c : cases) {
        SCOPED_TRACE(c.what);
        openvdb::GridBase::Ptr g;
        if (c.asInt) {
            auto i = Grid<openvdb::Int32Grid>("ch", static_cast<int32_t>(c.background));
            i->tree().setValueOn(Coord(1, 1, 1), static_cast<int32_t>(c.value));
            // Writes the background as an inactive value at the origin, so that voxel holds it in
            // the tree instead of being absent.
            i->tree().setValueOff(Coord(0, 0, 0), static_cast<int32_t>(c.background));
            g = i;
        } else if (c.asDouble) {
            auto d = Grid<openvdb::DoubleGrid>("ch", c.background);
            d->tree().setValueOn(Coord(1, 1, 1), c.value);
            d->tree().setValueOff(Coord(0, 0, 0), c.background);
            g = d;
        } else {
            auto f = Grid<openvdb::FloatGrid>("ch", static_cast<float>(c.background));
            f->tree().setValueOn(Coord(1, 1, 1), static_cast<float>(c.value));
            f->tree().setValueOff(Coord(0, 0, 0), static_cast<float>(c.background));
            g = f;
        }
        // Active voxels at (0, 0, 0) and (3, 3, 3) widen the block to four indices per axis, so
        // index (2, 2, 2) falls inside it without being active in "ch".
        auto extent = Grid<openvdb::FloatGrid>("extent");
        extent->tree().setValueOn(Coord(0, 0, 0), 1.0f);
        extent->tree().setValueOn(Coord(3, 3, 3), 1.0f);
        // One file per row, named by the row's index (`&c - cases`), so no row reads another row's
        // file.
        const std::string path = dir_ / (std::string("scalar_") + std::to_string(&c - cases) + ".vdb");
        WriteVdb(path, {g, extent});
        // One component at index 0 and voxel size 1; the last argument marks the channel as
        // integer exactly when the grid is Int32.
        MappedObject m({Map("ch", c.code, 1, 0, 1.0f, c.asInt ? 1 : 0)});
        ASSERT_EQ(m.Load(path), 1);
        ASSERT_NE(m.o.fieldData[c.field], nullptr);
        // The block's top is index z 7: index (1, 1, 1) is the local cell (1, 6, 1);
        // index (2, 2, 2) holds no active value.
        EXPECT_EQ(m.Local(c.field, 1, 6, 1), c.expect);
        // Index (2, 2, 2) is local (2, 7 - 2, 2): an inactive cell, so it shows whether the
        // background was kept, dropped or ignored.
        EXPECT_EQ(m.Local(c.field, 2, 5, 2), c.expectBackground);
    }
}

TEST_F(VdbForeignFile, FuelEncodingsAddAndSubtractInEitherOrder)
{
    // Fire here is burn clamped to 0..1 minus cool clamped to 0..1; the three voxels check each
    // clamp.
    auto burn = Grid<openvdb::FloatGrid>("burn");
    burn->tree().setValueOn(Coord(1, 1, 1), 0.75f);
    burn->tree().setValueOn(Coord(2, 2, 2), 1.5f);  // clamped to 1
    auto cool = Grid<openvdb::FloatGrid>("cool");
    cool->tree().setValueOn(Coord(1, 1, 1), 0.25f);
    cool->tree().setValueOn(Coord(3, 3, 3), -2.0f);  // clamped to 0
    WriteVdb(path_, {burn, cool});
    // Both orders of the same two mappings must give the same fire field, so neither channel may
    // overwrite what the other wrote.
    const std::vector<std::vector<vfChannelInfo>> orders = {
        {Map("burn", CODE_FUEL_CLAMPED), Map("cool", CODE_FUEL_NEGATED)},
        {Map("cool", CODE_FUEL_NEGATED), Map("burn", CODE_FUEL_CLAMPED)},
    };
    for (const auto& order : orders) {
        MappedObject m(order);
        ASSERT_EQ(m.Load(path_), 1);
        // Block from index 1, padded to 8 cells: its top is index z 8.
        EXPECT_FLOAT_EQ(m.Local(FIELD_OUT_FIRE, 0, 7, 0), 0.5f);
        // Index (2, 2, 2): burn 1.5 clamps to 1, no cool, so 1.
        EXPECT_FLOAT_EQ(m.Local(FIELD_OUT_FIRE, 1, 6, 1), 1.0f);
        // Index (3, 3, 3): no burn, and cool -2 clamps to 0; an unclamped cool would give 0 - (-2)
        // = 2 instead of 0.
        EXPECT_FLOAT_EQ(m.Local(FIELD_OUT_FIRE, 2, 5, 2), 0.0f);
        // A fire channel built from the fuel encodings still sets the fire bit in the mask cleared
        // by `Load`.
        EXPECT_TRUE(m.o.channelMask & CHANNEL_FIRE);
    }
}

}  // namespace KVR_UNITY_ID
