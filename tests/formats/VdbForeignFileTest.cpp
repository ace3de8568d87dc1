// OpenVDB files that must be refused or skipped in part: overlong names, grids of an
// unknown type, the file kind and version queries, and own files with changed metadata.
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

// Names are measured in bytes: 300 single-byte characters and 200 two-byte characters (400 bytes)
// both exceed 255, so both grids are skipped whole, each with a log line, and only "good" is
// listed.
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
    // The recording host collects the skip logs that the check after the header load expects.
    o.SetHost(&host);
    vfCacheHeader h;
    ASSERT_EQ(o.LoadOutputHeader(W(path_).c_str(), &h), 1);
    ASSERT_EQ(h.channels.size(), 1u);
    EXPECT_EQ(std::wstring(h.channels[0].name), L"good");
    EXPECT_FALSE(host.Logs().empty());
    o.SetHost(nullptr);

    // The mapping asks for the skipped wide name as smoke, so only the temperature bit ends up in
    // the mask.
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
    // Both type names are 16 bytes long, so no stored length or offset moves; the library then
    // cannot resolve the first grid's type.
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
    // The grid of unknown type was mapped to smoke, so no smoke field exists, while the good grid
    // still fills temperature.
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
    // Per the cases, without a version key only the first creator text gives kind 2 (a lowercase
    // or embedded match gives 0), any version key gives kind 1, and only versions 1 and 3 make an
    // own file.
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
        // Without a version key the version reads as 3.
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
    // With only a bool grid there is no channel table, so the open fails, the kind stays 0 and the
    // file is never an own file.
    EXPECT_FALSE(f.OpenRead(path_));
    EXPECT_FALSE(IsKavoraCacheVDB(path_));
    EXPECT_EQ(f.GetFileKind(), 0);
}

TEST_F(VdbForeignFile, OwnFileVersionsTurnTheStoredOffsetBack)
{
    SmokeDynamicsMem in;
    // The stored y offset is Nmax.y − N0.y − N.y = 24 − 3 − 10 = 11.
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
    // Each change spoils one check: four cells along x, a negative spacing, or 2^30 × 2^30 × 8 =
    // 2^63 cells.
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
        // Each change is applied to a fresh copy of the good file, so the changes never add up.
        const std::string copy = dir_ / "damaged_0007.vdb";
        std::filesystem::copy_file(path_, copy, std::filesystem::copy_options::overwrite_existing);
        RewriteMeta(copy, change);
        SmokeDynamicsMem out;
        // A refused own file makes the load return 8 and leaves no smoke field, and the header
        // load returns 0.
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
    // Two records are announced, but only record 0 gets a PMax, so record 1 is incomplete.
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
    // The load still succeeds: one broken record drops every record, yet the frame number still
    // loads as 7.
    ASSERT_EQ(out.LoadOutput(W(path_).c_str(), &info, 0, 0xFFFFF, 0), 1);
    EXPECT_TRUE(out.bridges.empty());
    EXPECT_EQ(out.frame, 7);
}

}  // namespace KVR_UNITY_ID
