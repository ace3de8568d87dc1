// The walk of OpenVDB trees and buffers that stands between a received file and the
// library's decoders: it must agree with the library on every file the library writes,
// and refuse any stored buffer size or compressed header that disagrees with its node.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <openvdb/openvdb.h>
#include <openvdb/io/File.h>

#include "formats/openvdb/VdbCacheFile.h"
#include "formats/openvdb/VdbFileCheck.h"
#include "support/RecordingHost.h"
#include "tests/formats/VdbTestSupport.h"

namespace KVR_UNITY_ID {

using namespace vdbtest;
using openvdb::Coord;

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

template <typename T>
T Get(const std::vector<uint8_t>& b, size_t at)
{
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

template <typename T>
void Put(std::vector<uint8_t>& b, size_t at, T v)
{
    std::memcpy(b.data() + at, &v, sizeof v);
}

/// A grid with every kind of node the trees hold: leaves with few and with all voxels
/// active, inactive voxels off the background (one, two and many distinct values, so
/// every node-buffer layout occurs), a dense block whose buffers compress, active and
/// inactive tiles at both internal levels and at the root, and an internal node with
/// many active tiles of distinct values.
template <typename GridT>
typename GridT::Ptr MixedGrid(const std::string& name, const std::function<typename GridT::ValueType(int)>& value)
{
    auto g = GridT::create(value(0));
    g->setName(name);
    auto& t = g->tree();
    for (int i = 1; i < 40; ++i) t.setValueOn(Coord(i * 3 - 50, (i * 7) % 40, -((i * 5) % 33)), value(i));
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 16; ++y)
            for (int z = 0; z < 16; ++z) t.setValueOn(Coord(200 + x, y, z), value((x * 37 + y * 11 + z) % 101 + 1));
    t.setValueOff(Coord(-50, 7, 0), value(50));  // one inactive value off the background
    t.setValueOff(Coord(201, 0, 0), value(51));
    t.setValueOff(Coord(202, 0, 0), value(52));  // two of them in this leaf
    for (int z = 0; z < 8; ++z) t.setValueOff(Coord(-200, 0, z), value(60 + z));  // many
    t.setValueOn(Coord(-200, 1, 0), value(3));
    t.addTile(1, Coord(800, 0, 0), value(4), true);
    t.addTile(1, Coord(808, 0, 0), value(5), false);
    t.addTile(2, Coord(1024, 128, 0), value(6), true);
    t.addTile(3, Coord(8192, -4096, 0), value(7), true);
    for (int i = 0; i < 200; ++i) t.addTile(1, Coord(2048 + 8 * (i % 16), 8 * (i / 16), 0), value(i + 10), true);
    return g;
}

/// The grids of every value type the readers decode, half-saved where the type allows,
/// and a boolean grid that the readers never decode.
openvdb::GridPtrVec EveryType()
{
    using namespace openvdb;
    GridPtrVec grids;
    auto add = [&](GridBase::Ptr g, bool half) {
        g->setSaveFloatAsHalf(half);
        grids.push_back(g);
    };
    for (bool half : {false, true}) {
        const std::string tag = half ? "_half" : "";
        add(MixedGrid<FloatGrid>("float" + tag, [](int i) { return 0.25f * static_cast<float>(i); }), half);
        add(MixedGrid<DoubleGrid>("double" + tag, [](int i) { return -0.5 * i; }), half);
        add(MixedGrid<Vec3SGrid>("vec3s" + tag, [](int i) { return Vec3s(float(i), -float(i), 0.5f * float(i)); }),
            half);
        add(MixedGrid<Vec3DGrid>("vec3d" + tag, [](int i) { return Vec3d(i, 2.0 * i, -3.0 * i); }), half);
    }
    add(MixedGrid<Int32Grid>("int32", [](int i) { return int32_t{i * 3}; }), false);
    add(MixedGrid<Int64Grid>("int64", [](int i) { return int64_t{i} << 33; }), false);
    add(MixedGrid<Vec3IGrid>("vec3i", [](int i) { return Vec3i(i, -i, 7 * i); }), false);
    add(MixedGrid<BoolGrid>("bool", [](int i) { return i % 2 == 1; }), false);
    return grids;
}

void WriteWith(const std::string& path, const openvdb::GridPtrVec& grids, uint32_t compression)
{
    openvdb::initialize();
    openvdb::io::File file(path);
    file.setCompression(compression);
    file.write(grids);
    file.close();
}

/// Where the compressed buffers of a file are, found without walking any tree: a
/// positive 64-bit size followed by a compressed header whose own total size is that
/// size and whose decoded size is a whole number of 2-byte values.
struct Compressed {
    size_t sizeAt;
    int64_t stored;
    uint32_t decoded;
};
std::vector<Compressed> FindCompressedBuffers(const std::vector<uint8_t>& b)
{
    std::vector<Compressed> found;
    for (size_t at = 0; at + 8 + 16 <= b.size(); ++at) {
        const int64_t stored = Get<int64_t>(b, at);
        if (stored < 16 || static_cast<uint64_t>(stored) > b.size() - at - 8) continue;
        const uint32_t decoded = Get<uint32_t>(b, at + 12), total = Get<uint32_t>(b, at + 20);
        if (b[at + 8] != 2 || total != static_cast<uint64_t>(stored) || decoded == 0 || decoded % 2 != 0 ||
            decoded > 32768 * 24)
            continue;
        found.push_back({at, stored, decoded});
        at += 8 + static_cast<size_t>(stored) - 1;
    }
    return found;
}

TEST(VdbBufferCheck, WalkAgreesWithTheLibraryOnEveryTypeAndCompression)
{
    TempDir dir;
    using namespace openvdb::io;
    const uint32_t compressions[] = {COMPRESS_NONE, COMPRESS_ZIP, COMPRESS_ZIP | COMPRESS_ACTIVE_MASK, COMPRESS_BLOSC,
                                     COMPRESS_BLOSC | COMPRESS_ACTIVE_MASK, COMPRESS_ACTIVE_MASK};
    const openvdb::GridPtrVec grids = EveryType();
    for (uint32_t compression : compressions) {
        SCOPED_TRACE("compression " + std::to_string(compression));
        const std::string path = dir / ("every_" + std::to_string(compression) + ".vdb");
        WriteWith(path, grids, compression);
        VdbFileWalk walk;
        ASSERT_TRUE(CheckVdbFile(path, &walk)) << walk.error;
        EXPECT_TRUE(walk.error.empty());
        ASSERT_EQ(walk.grids.size(), grids.size());
        openvdb::io::File file(path);
        file.open(false);
        for (const VdbGridWalk& w : walk.grids) {
            SCOPED_TRACE(w.name);
            const openvdb::GridBase::Ptr g = file.readGrid(w.name);
            ASSERT_TRUE(g);
            EXPECT_EQ(w.walked, w.name != "bool");
            if (!w.walked) continue;
            const openvdb::CoordBBox box = g->evalActiveVoxelBoundingBox();
            ASSERT_TRUE(w.anyActive);
            for (int a = 0; a < 3; ++a) {
                EXPECT_EQ(w.lo[a], box.min()[a]) << a;
                EXPECT_EQ(w.hi[a], box.max()[a]) << a;
            }
        }
        file.close();
        // Any cut refuses the file with a cause.
        const std::vector<uint8_t> bytes = ReadBytes(path);
        for (size_t cut : {bytes.size() - 1, bytes.size() - 100, bytes.size() / 2, bytes.size() / 3}) {
            VdbFileWalk cutWalk;
            EXPECT_FALSE(CheckVdbBytes(bytes.data(), cut, &cutWalk)) << cut;
            EXPECT_FALSE(cutWalk.error.empty());
        }
    }
}

TEST(VdbBufferCheck, OwnFileGridsSpanItsBlockAndEmptyGridsAreWalked)
{
    TempDir dir;
    SmokeDynamicsMem in;
    const Placement p;
    MakeFrame(in, p);
    const std::string path = dir / "own_0007.vdb";
    vfFrameIOInfo info;
    ASSERT_EQ(in.SaveOutput(W(path).c_str(), 0xFFFFF, &info, 2), 1);
    VdbFileWalk walk;
    ASSERT_TRUE(CheckVdbFile(path, &walk)) << walk.error;
    bool any = false;
    int64_t lo[3] = {}, hi[3] = {};
    for (const VdbGridWalk& w : walk.grids) {
        EXPECT_TRUE(w.walked) << w.name;
        if (!w.anyActive) continue;
        for (int a = 0; a < 3; ++a) {
            lo[a] = any ? std::min(lo[a], w.lo[a]) : w.lo[a];
            hi[a] = any ? std::max(hi[a], w.hi[a]) : w.hi[a];
        }
        any = true;
    }
    ASSERT_TRUE(any);
    // Index x is native x, index y native z, index z native y stored mirrored.
    const int64_t n0y = int64_t{p.Nmax[1]} - p.N0[1] - p.N[1];
    EXPECT_EQ(lo[0], p.N0[0]);
    EXPECT_EQ(hi[0], p.N0[0] + p.N[0] - 1);
    EXPECT_EQ(lo[1], p.N0[2]);
    EXPECT_EQ(hi[1], p.N0[2] + p.N[2] - 1);
    EXPECT_EQ(lo[2], n0y);
    EXPECT_EQ(hi[2], n0y + p.N[1] - 1);

    // A grid with no value at all is walked and holds no box.
    openvdb::initialize();
    const std::string empty = dir / "empty.vdb";
    auto g = openvdb::FloatGrid::create(0.0f);
    g->setName("nothing");
    WriteWith(empty, {g}, openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK);
    ASSERT_TRUE(CheckVdbFile(empty, &walk)) << walk.error;
    ASSERT_EQ(walk.grids.size(), 1u);
    EXPECT_TRUE(walk.grids[0].walked);
    EXPECT_FALSE(walk.grids[0].anyActive);
}

/// The damages one changed field of a compressed buffer can do, each refused before
/// the library decodes the buffer.
struct Damage {
    const char* what;
    std::function<void(std::vector<uint8_t>&, const Compressed&)> apply;
};
const std::vector<Damage>& Damages()
{
    static const std::vector<Damage> damages = {
        {"stored size one larger", [](auto& b, const Compressed& c) { Put<int64_t>(b, c.sizeAt, c.stored + 1); }},
        {"stored size one smaller", [](auto& b, const Compressed& c) { Put<int64_t>(b, c.sizeAt, c.stored - 1); }},
        {"top byte of the size set: negative, not the buffer's bytes",
         [](auto& b, const Compressed& c) { b[c.sizeAt + 7] = 0xFF; }},
        {"negative size four times the buffer's bytes",
         [](auto& b, const Compressed& c) { Put<int64_t>(b, c.sizeAt, -int64_t{c.decoded} * 4); }},
        {"negative size of the compressed bytes",
         [](auto& b, const Compressed& c) { Put<int64_t>(b, c.sizeAt, -c.stored); }},
        {"size past the grid's end",
         [](auto& b, const Compressed& c) { Put<int64_t>(b, c.sizeAt, c.stored + (int64_t{1} << 32)); }},
        {"header decodes to two bytes more",
         [](auto& b, const Compressed& c) { Put<uint32_t>(b, c.sizeAt + 12, c.decoded + 2); }},
        {"header decodes to half the bytes",
         [](auto& b, const Compressed& c) { Put<uint32_t>(b, c.sizeAt + 12, c.decoded / 2); }},
        {"header's stored-raw flag flipped", [](auto& b, const Compressed& c) { b[c.sizeAt + 8 + 2] ^= 0x02; }},
        {"header claims more stored bytes",
         [](auto& b, const Compressed& c) {
             Put<uint32_t>(b, c.sizeAt + 20, static_cast<uint32_t>(c.stored) + 4096);
         }},
    };
    return damages;
}

/// Every damage to each of a few compressed buffers of the file: the check names a
/// cause, and the object's load fails with it in the log and the file's path, its
/// fields untouched.
void ExpectEveryDamageRefused(const TempDir& dir, const std::string& path, size_t buffersToTry)
{
    const std::vector<uint8_t> good = ReadBytes(path);
    const std::vector<Compressed> buffers = FindCompressedBuffers(good);
    ASSERT_GE(buffers.size(), buffersToTry) << path;
    std::vector<size_t> picks;
    for (size_t i = 0; i < buffersToTry; ++i) picks.push_back(i * (buffers.size() - 1) / std::max<size_t>(buffersToTry - 1, 1));
    const std::string bad = dir / "damaged_0007.vdb";
    for (size_t pick : picks) {
        for (const Damage& d : Damages()) {
            SCOPED_TRACE(std::string(d.what) + ", buffer " + std::to_string(pick));
            std::vector<uint8_t> b = good;
            d.apply(b, buffers[pick]);
            VdbFileWalk walk;
            EXPECT_FALSE(CheckVdbBytes(b.data(), b.size(), &walk));
            EXPECT_FALSE(walk.error.empty());
            WriteBytes(bad, b);
            SmokeDynamicsMem o;
            MakeFrame(o, Placement{}, 3);
            const void* smoke = o.fieldData[FIELD_OUT_SMOKE];
            RecordingHost host;
            o.SetHost(&host);
            vfFrameIOInfo info;
            EXPECT_EQ(o.LoadOutput(W(bad).c_str(), &info, 0, 0xFFFFF, 0), 8);
            EXPECT_TRUE(host.HasLog(L"File error: damaged OpenVDB file (" + W(walk.error) + L"): " + W(bad)));
            EXPECT_EQ(o.fieldData[FIELD_OUT_SMOKE], smoke);
            EXPECT_EQ(o.frame, 3);
            o.SetHost(nullptr);
        }
    }
}

TEST(VdbBufferCheck, OneChangedFieldOfAnOwnFilesBufferIsRefused)
{
    TempDir dir;
    SmokeDynamicsMem in;
    Placement p;
    p.N[0] = p.N[1] = p.N[2] = 40;
    p.Nmax[0] = p.Nmax[1] = p.Nmax[2] = 60;
    MakeFrame(in, p);
    const std::string path = dir / "own_0007.vdb";
    vfFrameIOInfo info;
    ASSERT_EQ(in.SaveOutput(W(path).c_str(), 0xFFFFF, &info, 2), 1);
    ExpectEveryDamageRefused(dir, path, 3);
}

TEST(VdbBufferCheck, OneChangedFieldOfAForeignBufferIsRefusedInLeavesAndInternalNodes)
{
    TempDir dir;
    const std::string path = dir / "foreign_0007.vdb";
    openvdb::initialize();
    // The internal node of 200 distinct tiles holds the first compressed array of the
    // file, before any leaf's.
    auto g = MixedGrid<openvdb::FloatGrid>("density", [](int i) { return 0.125f * static_cast<float>(i); });
    WriteWith(path, {g}, openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK);
    ExpectEveryDamageRefused(dir, path, 4);
}

TEST(VdbBufferCheck, ChangedTopologyIsRefused)
{
    TempDir dir;
    const std::string path = dir / "topology.vdb";
    openvdb::initialize();
    auto g = openvdb::FloatGrid::create(0.0f);
    g->setName("density");
    g->tree().setValueOn(Coord(0, 0, 0), 1.0f);
    g->tree().setValueOn(Coord(5000, 0, 0), 2.0f);  // a second root child, after the first
    WriteWith(path, {g}, openvdb::io::COMPRESS_NONE);
    const std::vector<uint8_t> good = ReadBytes(path);
    ASSERT_TRUE(CheckVdbBytesStructure(good.data(), good.size()));
    // The root's child keys: (0, 0, 0) then (4096, 0, 0), each followed by the child's masks.
    size_t second = std::string::npos;
    for (size_t at = 0; at + 12 <= good.size(); ++at)
        if (Get<int32_t>(good, at) == 4096 && Get<int32_t>(good, at + 4) == 0 && Get<int32_t>(good, at + 8) == 0) {
            second = at;
            break;
        }
    ASSERT_NE(second, std::string::npos);
    struct Row {
        const char* what;
        int32_t x;
    };
    for (const Row& r : {Row{"child off its corner", 4100}, Row{"children out of order", -4096},
                         Row{"the same child twice", 0}}) {
        std::vector<uint8_t> b = good;
        Put<int32_t>(b, second, r.x);
        VdbFileWalk walk;
        EXPECT_FALSE(CheckVdbBytes(b.data(), b.size(), &walk)) << r.what;
        EXPECT_FALSE(walk.error.empty()) << r.what;
    }
}

TEST(VdbBufferCheck, DamagedCompressedLeafTableIsRefused)
{
    TempDir dir;
    SmokeDynamicsMem in;
    Placement p;
    p.N[0] = p.N[1] = p.N[2] = 40;
    p.Nmax[0] = p.Nmax[1] = p.Nmax[2] = 60;
    MakeFrame(in, p);
    const std::string path = dir / "own_0007.vdb";
    vfFrameIOInfo info;
    ASSERT_EQ(in.SaveOutput(W(path).c_str(), 0xFFFFF, &info, 2), 1);
    const std::vector<uint8_t> good = ReadBytes(path);
    ASSERT_TRUE(CheckVdbBytesStructure(good.data(), good.size()));
    // Each grid's leaf table: its byte count, the leaf count, then the mask table's
    // stored size, which is not 0 where the table was compressed.
    const std::string key = "__delayedload";
    const std::string text(good.begin(), good.end());
    int tables = 0;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const size_t value = at + key.size() + 4;
        const uint32_t maskBytes = Get<uint32_t>(good, value + 4);
        if (maskBytes == 0) continue;
        ++tables;
        const size_t header = value + 8;
        const std::pair<const char*, std::function<void(std::vector<uint8_t>&)>> damages[] = {
            {"decoded size", [&](auto& b) { Put<uint32_t>(b, header + 4, Get<uint32_t>(b, header + 4) + 4096); }},
            {"own size past the stored bytes", [&](auto& b) { Put<uint32_t>(b, header + 12, maskBytes + 4096); }},
            {"stored-raw flag", [&](auto& b) { b[header + 2] ^= 0x02; }},
        };
        for (const auto& [what, apply] : damages) {
            std::vector<uint8_t> b = good;
            apply(b);
            VdbFileWalk walk;
            EXPECT_FALSE(CheckVdbBytes(b.data(), b.size(), &walk)) << what << " at " << at;
            EXPECT_FALSE(walk.error.empty());
        }
    }
    EXPECT_GT(tables, 0);
}

}  // namespace KVR_UNITY_ID
