// One object reading a series of OpenVDB frames keeps its decode storage from frame to
// frame: frames that grow, shrink, gain and lose channels, come from other writers with
// a background, and fail part-way through, must each leave the object with exactly the
// fields a fresh object gets from the same file (or, for a failure, the fields it had).
// Kept storage holds the last frames' values, so a cell the decode forgets to write
// shows up as a difference.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <openvdb/openvdb.h>

#include "core/FieldIds.h"
#include "formats/ChannelCode.h"
#include "platform/FieldMemory.h"
#include "tests/formats/VdbForeignSupport.h"
#include "tests/formats/VdbTestSupport.h"

namespace KVR_UNITY_ID {

using namespace vdbtest;
using namespace vdbforeign;
using openvdb::Coord;

/// What a load leaves in the object: the grid's place and every field's bytes.
struct Snapshot {
    int64_t cells = 0;
    int n[3] = {}, n0[3] = {}, nmax[3] = {};
    int frame = 0;
    bool present[kFieldCount] = {};
    std::vector<uint8_t> bytes[kFieldCount];
};

Snapshot Take(const SmokeDynamicsMem& o)
{
    Snapshot s;
    s.cells = o.cellCount;
    for (int a = 0; a < 3; ++a) {
        s.n[a] = o.gridCells[a].N;
        s.n0[a] = o.gridCells[a].N0;
        s.nmax[a] = o.gridCells[a].Nmax;
    }
    s.frame = o.frame;
    for (int id = 0; id < kFieldCount; ++id) {
        if (!o.fieldData[id]) continue;
        s.present[id] = true;
        const size_t size = static_cast<size_t>(o.cellCount) * FieldElementSize(id);
        const auto* p = static_cast<const uint8_t*>(o.fieldData[id]);
        s.bytes[id].assign(p, p + size);
    }
    return s;
}

void ExpectSame(const Snapshot& want, const Snapshot& got)
{
    ASSERT_EQ(want.cells, got.cells);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(want.n[a], got.n[a]) << "axis " << a;
        EXPECT_EQ(want.n0[a], got.n0[a]) << "axis " << a;
        EXPECT_EQ(want.nmax[a], got.nmax[a]) << "axis " << a;
    }
    EXPECT_EQ(want.frame, got.frame);
    for (int id = 0; id < kFieldCount; ++id) {
        SCOPED_TRACE("field " + std::to_string(id));
        ASSERT_EQ(want.present[id], got.present[id]);
        if (!want.present[id]) continue;
        ASSERT_EQ(want.bytes[id].size(), got.bytes[id].size());
        size_t first = 0;
        while (first < want.bytes[id].size() && want.bytes[id][first] == got.bytes[id][first]) ++first;
        EXPECT_EQ(first, want.bytes[id].size()) << "first differing byte " << first;
    }
}

/// The channels an own frame of the series is saved with.
constexpr ChannelMask kAll = ~ChannelMask{0};
constexpr ChannelMask kNoColourNoTexture = CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_FIRE | CHANNEL_OXY | CHANNEL_VEL;
constexpr ChannelMask kSmokeOnly = CHANNEL_SMOKE;

Placement Place(int nx, int ny, int nz, int ox, int oy, int oz)
{
    Placement p;
    const int n[3] = {nx, ny, nz}, o[3] = {ox, oy, oz};
    for (int a = 0; a < 3; ++a) {
        p.N[a] = n[a];
        p.N0[a] = o[a];
        p.Nmax[a] = n[a] + o[a] + 5;
    }
    return p;
}

class VdbLoadSeries : public VdbForeignFile {
protected:
    /// The mapping every object of the suite answers: foreign frames only use it.
    static std::vector<vfChannelInfo> Mapping()
    {
        return {Map("density", CODE_SMOKE), Map("vel", CODE_VELOCITIES, 3, 3), Map("heat", CODE_TEMPERATURE)};
    }

    std::string SaveOwn(const std::string& name, const Placement& p, ChannelMask mask, int frame)
    {
        SmokeDynamicsMem saved;
        MakeFrame(saved, p, frame);
        const std::string path = dir_ / name;
        vfFrameIOInfo info;
        EXPECT_EQ(saved.SaveOutput(W(path).c_str(), mask, &info, 2), 1);
        return path;
    }

    /// A foreign frame: a density over a background (so inactive cells hold it), with
    /// active leaves cut by the block's edge, a dense leaf and an active tile; a velocity.
    std::string SaveForeign(const std::string& name, int extent, float background, bool withVelocity)
    {
        auto density = Grid<openvdb::FloatGrid>("density", background);
        auto& t = density->tree();
        for (int x = 0; x < extent; ++x)
            for (int y = 0; y < extent; ++y)
                for (int z = 0; z < extent; ++z) {
                    const int k = (x * 7 + y * 3 + z) % 5;
                    if (k < 2) t.setValueOn(Coord(x, y, z), 0.1f * static_cast<float>(x + y - z));
                    else if (k == 2) t.setValueOff(Coord(x, y, z), 0.75f);
                }
        t.addTile(1, Coord(8, 8, 8), 2.5f, true);
        openvdb::GridPtrVec grids{density};
        if (withVelocity) {
            auto vel = Grid<openvdb::Vec3SGrid>("vel", openvdb::Vec3s(0.25f, 0.0f, -0.5f));
            for (int x = 1; x < extent; x += 2)
                for (int y = 0; y < extent; y += 3)
                    for (int z = 0; z < extent; ++z)
                        vel->tree().setValueOn(Coord(x, y, z), openvdb::Vec3s(0.01f * x, -0.02f * y, 0.03f * z));
            grids.push_back(vel);
        }
        const std::string path = dir_ / name;
        WriteVdb(path, grids);
        return path;
    }

    /// The fields a fresh object with the suite's mapping gets from the file.
    Snapshot Fresh(const std::string& path)
    {
        MappedObject fresh(Mapping());
        EXPECT_EQ(fresh.Load(path), 1);
        return Take(fresh.o);
    }
};

TEST_F(VdbLoadSeries, EachFrameEqualsAFreshObjectsLoad)
{
    struct Frame {
        const char* what;
        std::string path;
    };
    const std::vector<Frame> frames = {
        {"small, every channel", SaveOwn("a.vdb", Place(9, 10, 11, 2, 3, 4), kAll, 1)},
        {"growing, every channel", SaveOwn("b.vdb", Place(29, 21, 35, 3, 5, 6), kAll, 2)},
        {"growing, colour and texture gone", SaveOwn("c.vdb", Place(37, 30, 41, 1, 9, 2), kNoColourNoTexture, 3)},
        {"shrinking, smoke only", SaveOwn("d.vdb", Place(17, 12, 19, 5, 1, 7), kSmokeOnly, 4)},
        {"foreign over a background", SaveForeign("e.vdb", 27, 0.5f, true)},
        {"same size again, every channel back", SaveOwn("f.vdb", Place(29, 21, 35, 3, 5, 6), kAll, 5)},
        {"foreign, velocity gone", SaveForeign("g.vdb", 19, -0.25f, false)},
        {"shrinking, every channel", SaveOwn("h.vdb", Place(12, 9, 16, 0, 0, 0), kAll, 6)},
        {"the first frame again", dir_ / "a.vdb"},
    };
    MappedObject series(Mapping());
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.what);
        ASSERT_EQ(series.Load(f.path), 1);
        ExpectSame(Fresh(f.path), Take(series.o));
    }
}

TEST_F(VdbLoadSeries, AFailedLoadLeavesTheFieldsAsTheyWere)
{
    const std::string small = SaveOwn("small.vdb", Place(21, 18, 25, 3, 2, 1), kSmokeOnly, 1);
    const std::string all = SaveOwn("all.vdb", Place(21, 18, 25, 3, 2, 1), kAll, 2);
    const std::string larger = SaveOwn("larger.vdb", Place(33, 26, 30, 1, 1, 1), kAll, 3);
    const std::string damaged = dir_ / "damaged.vdb";
    {
        // The start of a real file, cut short.
        std::ifstream in(all, std::ios::binary);
        std::vector<char> bytes(4096);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::ofstream out(damaged, std::ios::binary);
        out.write(bytes.data(), in.gcount() / 2);
    }

    // Two smoke-only frames: the object then keeps one float array (and the flags') to
    // decode the next frame into.
    MappedObject series(Mapping());
    ASSERT_EQ(series.Load(small), 1);
    ASSERT_EQ(series.Load(small), 1);
    Snapshot before = Take(series.o);

    // A file the reader refuses before any grid is decoded.
    EXPECT_NE(series.Load(damaged), 1);
    ExpectSame(before, Take(series.o));

    // Storage failing part-way through a frame's grids: the first grids are decoded into
    // kept storage, a later one finds none and cannot get new storage.
    SetFieldMemoryFaults({8, 8, 0});
    const int failed = series.Load(all);
    SetFieldMemoryFaults({});
    EXPECT_NE(failed, 1);
    ExpectSame(before, Take(series.o));

    for (const std::string& path : {larger, damaged, all, small, larger}) {
        SCOPED_TRACE(path);
        const int r = series.Load(path);
        if (path == damaged) {
            EXPECT_NE(r, 1);
            ExpectSame(before, Take(series.o));
            continue;
        }
        ASSERT_EQ(r, 1);
        before = Take(series.o);
        ExpectSame(Fresh(path), before);
    }
}

TEST_F(VdbLoadSeries, ResetReleasesTheKeptStorage)
{
    const std::string path = SaveOwn("frame.vdb", Place(20, 20, 20, 1, 2, 3), kAll, 1);
    MappedObject series(Mapping());
    ASSERT_EQ(series.Load(path), 1);
    ASSERT_EQ(series.Load(path), 1);
    EXPECT_NE(series.o.vdbLoadKeep, nullptr);
    series.o.Reset();
    EXPECT_EQ(series.o.vdbLoadKeep, nullptr);
    ASSERT_EQ(series.Load(path), 1);
    ExpectSame(Fresh(path), Take(series.o));
}

}  // namespace KVR_UNITY_ID
