// OpenVDB files of other writers, made here with the library itself: geometry from the
// grids, placement in the container, the host's channel mapping and the conversions
// into the object's ranges, and files that must be refused or skipped in part.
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
#include "tests/formats/VdbTestSupport.h"

using namespace vdbtest;
using openvdb::Coord;

namespace {

void WriteVdb(const std::string& path, const openvdb::GridPtrVec& grids, const openvdb::MetaMap& meta = {})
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

vfChannelInfo Map(const std::string& name, int32_t code, int components = 1, int index = 0, float voxelSize = 1.0f,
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

struct ScalarCase {
    const char* what;
    int32_t code;
    double value;      // at voxel (1, 1, 1)
    double background; // elsewhere
    bool asDouble;
    bool asInt;
    FieldId field;
    float expect;
    float expectBackground;
};

TEST_F(VdbForeignFile, ScalarConversionsIntoTheObjectsRanges)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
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
        auto extent = Grid<openvdb::FloatGrid>("extent");
        extent->tree().setValueOn(Coord(0, 0, 0), 1.0f);
        extent->tree().setValueOn(Coord(3, 3, 3), 1.0f);
        const std::string path = dir_ / (std::string("scalar_") + std::to_string(&c - cases) + ".vdb");
        WriteVdb(path, {g, extent});
        MappedObject m({Map("ch", c.code, 1, 0, 1.0f, c.asInt ? 1 : 0)});
        ASSERT_EQ(m.Load(path), 1);
        ASSERT_NE(m.o.fieldData[c.field], nullptr);
        // The block's top is index z 7: index (1, 1, 1) is the local cell (1, 6, 1);
        // index (2, 2, 2) holds no active value.
        EXPECT_EQ(m.Local(c.field, 1, 6, 1), c.expect);
        EXPECT_EQ(m.Local(c.field, 2, 5, 2), c.expectBackground);
    }
}

TEST_F(VdbForeignFile, FuelEncodingsAddAndSubtractInEitherOrder)
{
    auto burn = Grid<openvdb::FloatGrid>("burn");
    burn->tree().setValueOn(Coord(1, 1, 1), 0.75f);
    burn->tree().setValueOn(Coord(2, 2, 2), 1.5f);  // clamped to 1
    auto cool = Grid<openvdb::FloatGrid>("cool");
    cool->tree().setValueOn(Coord(1, 1, 1), 0.25f);
    cool->tree().setValueOn(Coord(3, 3, 3), -2.0f);  // clamped to 0
    WriteVdb(path_, {burn, cool});
    const std::vector<std::vector<vfChannelInfo>> orders = {
        {Map("burn", CODE_FUEL_CLAMPED), Map("cool", CODE_FUEL_NEGATED)},
        {Map("cool", CODE_FUEL_NEGATED), Map("burn", CODE_FUEL_CLAMPED)},
    };
    for (const auto& order : orders) {
        MappedObject m(order);
        ASSERT_EQ(m.Load(path_), 1);
        // Block from index 1, padded to 8 cells: its top is index z 8.
        EXPECT_FLOAT_EQ(m.Local(FIELD_OUT_FIRE, 0, 7, 0), 0.5f);
        EXPECT_FLOAT_EQ(m.Local(FIELD_OUT_FIRE, 1, 6, 1), 1.0f);
        EXPECT_FLOAT_EQ(m.Local(FIELD_OUT_FIRE, 2, 5, 2), 0.0f);
        EXPECT_TRUE(m.o.channelMask & CHANNEL_FIRE);
    }
}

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
            d.name = "g" + std::to_string(t.size());
            d.code = code;
            t.push_back(d);
        }
        EXPECT_EQ(ValidateChannelTable(t), c.valid) << ::testing::PrintToString(c.codes);
    }
}

TEST(VdbChannelTable, ComponentChoiceMustFitTheCode)
{
    struct Case {
        int components, component, code;
        bool valid;
    };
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
    const VDBChannelTable own = GetDefaultVDBChannelTable();
    ASSERT_EQ(own.size(), 18u);
    EXPECT_EQ(own.front().name, "FireFuel");
    EXPECT_EQ(own.back().name, "Flags");
    EXPECT_EQ(own.back().integerData, 1);
    for (size_t i = 0; i + 1 < own.size(); ++i) EXPECT_EQ(own[i].integerData, 0) << own[i].name;
}

TEST_F(VdbForeignFile, ManyGridsAndLongMappingsDoNotOverflowTheTables)
{
    openvdb::GridPtrVec grids;
    for (int i = 0; i < 30; ++i) {
        auto g = Grid<openvdb::FloatGrid>("g" + std::to_string(i));
        g->tree().setValueOn(Coord(i % 4, 1, 2), 0.25f + 0.01f * static_cast<float>(i));
        grids.push_back(g);
    }
    WriteVdb(path_, grids);
    SmokeDynamicsMem o;
    vfCacheHeader h;
    ASSERT_EQ(o.LoadOutputHeader(W(path_).c_str(), &h), 1);
    EXPECT_EQ(h.channels.size(), 30u);

    // Nineteen entries: every scalar code, both fuel encodings among them.
    std::vector<vfChannelInfo> mapping;
    int g = 0;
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
    EXPECT_FLOAT_EQ(m.Local(FIELD_OUT_TEXTURE_BZ, 3, 7, 0), 0.40f);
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

TEST_F(VdbForeignFile, OverlongNamesAreSkippedNotCut)
{
    const std::string longName(300, 'n');
    auto bad = Grid<openvdb::FloatGrid>(longName);
    bad->tree().setValueOn(Coord(1, 1, 1), 1.0f);
    auto good = Grid<openvdb::FloatGrid>("good");
    good->tree().setValueOn(Coord(2, 2, 2), 1.0f);
    std::string wide;  // 200 characters, 400 bytes
    for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";
    auto multibyte = Grid<openvdb::FloatGrid>(wide);
    multibyte->tree().setValueOn(Coord(3, 3, 3), 1.0f);
    WriteVdb(path_, {bad, good, multibyte});

    RecordingHost host;
    SmokeDynamicsMem o;
    o.SetHost(&host);
    vfCacheHeader h;
    ASSERT_EQ(o.LoadOutputHeader(W(path_).c_str(), &h), 1);
    ASSERT_EQ(h.channels.size(), 1u);
    EXPECT_EQ(std::wstring(h.channels[0].name), L"good");
    EXPECT_FALSE(host.Logs().empty());
    o.SetHost(nullptr);

    MappedObject m({Map(wide, CODE_SMOKE), Map("good", CODE_TEMPERATURE)});
    ASSERT_EQ(m.Load(path_), 1);
    EXPECT_EQ(m.o.channelMask, CHANNEL_TEMP);
    EXPECT_TRUE(m.host.HasLog(L"OpenVDB: channel name longer than 255 bytes skipped: " + W(wide)));
}

TEST_F(VdbForeignFile, GridOfAnUnknownTypeIsSkippedAndTheOthersLoad)
{
    auto odd = Grid<openvdb::FloatGrid>("odd");
    odd->tree().setValueOn(Coord(1, 1, 1), 1.0f);
    auto good = Grid<openvdb::FloatGrid>("good");
    good->tree().setValueOn(Coord(2, 2, 2), 0.5f);
    WriteVdb(path_, {odd, good});
    // Rename the first grid's type in place: same length, so the file stays consistent.
    std::string bytes;
    {
        std::ifstream in(path_, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const size_t at = bytes.find("Tree_float_5_4_3");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 16, "Tree_flaot_5_4_3");
    {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    SmokeDynamicsMem o;
    vfCacheHeader h;
    ASSERT_EQ(o.LoadOutputHeader(W(path_).c_str(), &h), 1);
    ASSERT_EQ(h.channels.size(), 1u);
    EXPECT_EQ(std::wstring(h.channels[0].name), L"good");

    MappedObject m({Map("odd", CODE_SMOKE), Map("good", CODE_TEMPERATURE)});
    ASSERT_EQ(m.Load(path_), 1);
    EXPECT_EQ(m.o.fieldData[FIELD_OUT_SMOKE], nullptr);
    ASSERT_NE(m.o.fieldData[FIELD_OUT_TEMPERATURE], nullptr);
}

TEST_F(VdbForeignFile, FileKindAndVersionQueries)
{
    struct Case {
        const char* creator;
        int version;  // 0: no key
        int kind;
        bool own;
    };
    const Case cases[] = {
        {"Houdini 19.5", 0, 2, false}, {"houdini", 0, 0, false},   {"made by Houdini", 0, 0, false},
        {"", 7, 1, false},             {"Houdini", 3, 1, true},    {"", 1, 1, true},
        {"", 4, 1, false},
    };
    for (const Case& c : cases) {
        auto g = Grid<openvdb::FloatGrid>("a");
        g->tree().setValueOn(Coord(1, 1, 1), 1.0f);
        openvdb::MetaMap meta;
        if (c.creator[0]) meta.insertMeta("creator", openvdb::StringMetadata(c.creator));
        if (c.version) meta.insertMeta("KVRVDBVersion", openvdb::Int32Metadata(c.version));
        WriteVdb(path_, {g}, meta);
        VDBCacheFile f;
        ASSERT_TRUE(f.OpenRead(path_));
        EXPECT_EQ(f.GetFileKind(), c.kind) << c.creator << " " << c.version;
        EXPECT_EQ(f.GetVersion(), c.version ? c.version : 3);
        EXPECT_EQ(f.HasOwnVersion(), c.own);
        EXPECT_EQ(IsKavoraCacheVDB(path_), c.own);
    }
    // Only unsupported grids: no table, never an own file.
    auto b = Grid<openvdb::BoolGrid>("mask");
    b->tree().setValueOn(Coord(1, 1, 1), true);
    openvdb::MetaMap meta;
    meta.insertMeta("KVRVDBVersion", openvdb::Int32Metadata(3));
    WriteVdb(path_, {b}, meta);
    VDBCacheFile f;
    EXPECT_FALSE(f.OpenRead(path_));
    EXPECT_FALSE(IsKavoraCacheVDB(path_));
    EXPECT_EQ(f.GetFileKind(), 0);
}

/// An own file rewritten with changed metadata (what older writers or damage leave).
void RewriteMeta(const std::string& path, const std::function<void(openvdb::MetaMap&)>& change)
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

TEST_F(VdbForeignFile, OwnFileVersionsTurnTheStoredOffsetBack)
{
    SmokeDynamicsMem in;
    const Placement p;  // N0.y 3, N.y 10, Nmax.y 24: stored 11
    MakeFrame(in, p);
    vfFrameIOInfo info;
    ASSERT_EQ(in.SaveOutput(W(path_).c_str(), 0xFFFFF, &info, 2), 1);

    struct Case {
        int version;
        int loadsN0y;
    };
    // Version 1 kept N0.y as it stood; version 2 mirrored it with Nmax.x (20).
    const Case cases[] = {{1, 11}, {2, 20 - 11 - 10}, {3, 3}};
    for (const Case& c : cases) {
        RewriteMeta(path_, [&](openvdb::MetaMap& m) {
            m.removeMeta("KVRVDBVersion");
            m.insertMeta("KVRVDBVersion", openvdb::Int32Metadata(c.version));
        });
        SmokeDynamicsMem out;
        vfFrameIOInfo i2;
        ASSERT_EQ(out.LoadOutput(W(path_).c_str(), &i2, 0, 0xFFFFF, 0), 1) << c.version;
        EXPECT_EQ(out.gridCells[1].N0, c.loadsN0y) << c.version;
        // The header load reads every own file as version 3.
        vfCacheHeader h;
        ASSERT_EQ(out.LoadOutputHeader(W(path_).c_str(), &h), 1);
        EXPECT_EQ(h.N0[1], 3) << c.version;
    }
}

TEST_F(VdbForeignFile, OwnFileWithTooFewCellsOrABadSpacingIsRefused)
{
    SmokeDynamicsMem in;
    MakeFrame(in);
    vfFrameIOInfo info;
    ASSERT_EQ(in.SaveOutput(W(path_).c_str(), 0xFFFFF, &info, 2), 1);
    const std::function<void(openvdb::MetaMap&)> damage[] = {
        [](openvdb::MetaMap& m) {
            m.removeMeta("N");
            m.insertMeta("N", openvdb::Vec3IMetadata(openvdb::Vec3i(4, 10, 11)));
        },
        [](openvdb::MetaMap& m) {
            m.removeMeta("Spacing");
            m.insertMeta("Spacing", openvdb::FloatMetadata(-1.0f));
        },
        [](openvdb::MetaMap& m) {
            m.removeMeta("N");
            m.insertMeta("N", openvdb::Vec3IMetadata(openvdb::Vec3i(1 << 30, 1 << 30, 8)));
        },
    };
    for (const auto& change : damage) {
        const std::string copy = dir_ / "damaged_0007.vdb";
        std::filesystem::copy_file(path_, copy, std::filesystem::copy_options::overwrite_existing);
        RewriteMeta(copy, change);
        SmokeDynamicsMem out;
        EXPECT_EQ(out.LoadOutput(W(copy).c_str(), &info, 0, 0xFFFFF, 0), 8);
        EXPECT_EQ(out.fieldData[FIELD_OUT_SMOKE], nullptr);
        vfCacheHeader h;
        EXPECT_EQ(out.LoadOutputHeader(W(copy).c_str(), &h), 0);
    }
}

TEST_F(VdbForeignFile, BrokenNestedSimulationRecordDropsAllRecords)
{
    SmokeDynamicsMem in;
    MakeFrame(in);
    vfFrameIOInfo info;
    ASSERT_EQ(in.SaveOutput(W(path_).c_str(), 0xFFFFF, &info, 2), 1);
    RewriteMeta(path_, [](openvdb::MetaMap& m) {
        m.removeMeta("NSimCount");
        m.insertMeta("NSimCount", openvdb::Int32Metadata(2));
        for (int j = 0; j < 2; ++j) {
            m.insertMeta("NSim_InterpolationAxis." + std::to_string(j), openvdb::Int32Metadata(1));
            m.insertMeta("NSim_Inverted." + std::to_string(j), openvdb::BoolMetadata(false));
            m.insertMeta("NSim_PMin." + std::to_string(j), openvdb::Vec3SMetadata(openvdb::Vec3s(0.0f)));
        }
        m.insertMeta("NSim_PMax.0", openvdb::Vec3SMetadata(openvdb::Vec3s(1.0f)));
    });
    SmokeDynamicsMem out;
    ASSERT_EQ(out.LoadOutput(W(path_).c_str(), &info, 0, 0xFFFFF, 0), 1);
    EXPECT_TRUE(out.bridges.empty());
    EXPECT_EQ(out.frame, 7);
}

TEST(VdbStoreChannel, FlagsAndUnmappableCodes)
{
    VDBFrameHeader h;
    h.N[0] = h.N[1] = h.N[2] = 8;
    DenseArray a;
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
    EXPECT_EQ(UnitFloatToU16(0.5f), 32767);
    EXPECT_EQ(UnitFloatToU16(2.0f), 65535);
    EXPECT_EQ(UnitFloatToU16(-1.0f), 0);
    EXPECT_EQ(UnitFloatToU16(std::numeric_limits<float>::quiet_NaN()), 0);
}

}  // namespace
