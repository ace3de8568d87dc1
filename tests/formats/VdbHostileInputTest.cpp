// OpenVDB inputs made to hurt the reader: offsets outside the native bounds, a header
// that names far more cells than the file's grids hold, and a named pipe in place of a
// file. Each fails with a clear error, fast and small, from the library and from the
// real kvrconvert.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openvdb/openvdb.h>
#include <openvdb/io/File.h>

#include "formats/openvdb/VdbCacheFile.h"
#include "formats/openvdb/VdbFileCheck.h"
#include "support/PeakMemory.h"
#include "support/RecordingHost.h"
#include "support/Refusal.h"
#include "support/Watchdog.h"
#include "tests/formats/VdbTestSupport.h"

extern char** environ;

namespace KVR_UNITY_ID {

using namespace vdbtest;

// Path of the built kvrconvert program, taken from a build definition.
const std::string kConverter = KVRCONVERT_PATH;
// 2^30; the rows below put block offsets on each side of ±kBound.
constexpr int32_t kBound = int32_t{1} << 30;

// The whole file as bytes; empty when the file cannot be opened.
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

/// Where the three int32 values of a vec3i metadata entry named `key` start.
size_t Vec3iValueAt(const std::vector<uint8_t>& b, const std::string& key)
{
    // The pattern is the key's length as four bytes, the key, then a fixed 13-byte type tag; the
    // value starts right after it. Only the first match is used.
    std::string pattern;
    const uint32_t n = static_cast<uint32_t>(key.size());
    pattern.append(reinterpret_cast<const char*>(&n), 4);
    pattern += key;
    pattern += std::string("\x05\0\0\0vec3i\x0c\0\0\0", 13);
    const std::string s(b.begin(), b.end());
    const size_t at = s.find(pattern);
    return at == std::string::npos ? at : at + pattern.size();
}

// Overwrites the 12 value bytes in place; `at` must be a found offset from `Vec3iValueAt`, not
// npos.
void PutVec3i(std::vector<uint8_t>& b, size_t at, const int32_t (&v)[3]) { std::memcpy(b.data() + at, v, 12); }

/// An own file written by the object's writer with the block at n0 (stored form): a
/// smoke channel and the flags, which switch the block's corners on.
void WriteOwnFrame(const std::string& path, const int32_t (&n0)[3])
{
    VDBFrameHeader h;
    h.adaptive = 1;
    h.spacing = 0.5f;
    h.step = 1;
    for (int a = 0; a < 3; ++a) {
        h.N[a] = 8;
        h.N0[a] = n0[a];
        h.Nmax[a] = 100;
        h.L[a] = 4.0f;
        h.Lmax[a] = 50.0f;
    }
    // 512 cells for the 8 x 8 x 8 block; smoke varies by cell and the flags are all zero.
    std::vector<float> smoke(512);
    for (size_t i = 0; i < smoke.size(); ++i) smoke[i] = static_cast<float>(i % 17) * 0.125f;
    std::vector<uint16_t> flags(512, 0);
    h.source[SLOT_SMOKE] = smoke.data();
    h.source[SLOT_FLAGS] = flags.data();
    VDBCacheFile f;
    f.Open(path, GetDefaultVDBChannelTable(), true);
    // WriteFrame returns 0 on success; the message names the path when a row fails to write.
    ASSERT_EQ(f.WriteFrame(h), 0) << path;
}

TEST(VdbHostileInput, ConverterRefusesCellOffsetsOutsideTheNativeBounds)
{
    TempDir dir;
    struct Row {
        int axis;
        int32_t n0;
        bool converts;
    };
    // A block of 8 at kBound - 8 ends exactly at kBound and converts, one step further (kBound -
    // 7) is refused; at the low end -kBound converts and -kBound - 1 is refused. INT32_MAX - 64 is
    // refused as well.
    const Row rows[] = {
        {0, INT32_MAX - 64, false},  {0, kBound - 7, false}, {0, kBound - 8, true},  {0, -kBound, true},
        {0, -kBound - 1, false},     {2, INT32_MAX - 64, false}, {2, kBound - 7, false}, {1, -kBound - 1, false},
        {1, kBound - 8, true},
    };
    int n = 0;
    for (const Row& r : rows) {
        const std::string tag = "r" + std::to_string(n++);
        SCOPED_TRACE(tag + ": axis " + std::to_string(r.axis) + " at " + std::to_string(r.n0));
        // Only the tested axis is moved; the others keep small offsets.
        int32_t n0[3] = {2, 3, 4};
        n0[r.axis] = r.n0;
        const std::string in = dir / (tag + "_0001.vdb"), out = dir / (tag + "_out_0001.kvc");
        WriteOwnFrame(in, n0);
        const RunResult c = RunProgram(kConverter, {"-i", in, "-o", out});
        if (r.converts) {
            EXPECT_EQ(c.exitCode, 0) << c.out << c.err;
            EXPECT_TRUE(std::filesystem::exists(out));
        } else {
            // A refusal must exit with 1 and leave no output file behind.
            EXPECT_EQ(c.exitCode, 1) << c.out << c.err;
            EXPECT_FALSE(std::filesystem::exists(out));
            // The object names the cause and the file.
            SmokeDynamicsMem o;
            RecordingHost host;
            o.SetHost(&host);
            vfCacheHeader h;
            // The object's header read must refuse the same file, returning 0 and logging a line
            // that starts with the refusal prefix and ends with the input's path.
            EXPECT_EQ(o.LoadOutputHeader(W(in).c_str(), &h), 0);
            bool named = false;
            for (const RecordingHost::LogLine& line : host.Logs())
                named = named || (line.text.find(L"File error: OpenVDB frame refused (") == 0 &&
                                  line.text.find(L"out of range): " + W(in)) != std::wstring::npos);
            EXPECT_TRUE(named);
            o.SetHost(nullptr);
        }
    }
}

/// The converter as a child, under a watchdog, with its own peak memory.
ChildPeak RunMeasured(const std::vector<std::string>& args)
{
    return RunWithPeakMemory(kConverter, args);
}

TEST(VdbHostileInput, HeaderNamingMoreCellsThanTheGridsSpanFailsFastAndSmall)
{
    TempDir dir;
    SmokeDynamicsMem in;
    Placement p;
    p.N[0] = p.N[1] = p.N[2] = 24;
    p.Nmax[0] = p.Nmax[1] = p.Nmax[2] = 40;
    MakeFrame(in, p);
    const std::string good = dir / "good_0001.vdb";
    vfFrameIOInfo info;
    // Smoke and the flags: a file of a few tens of kilobytes.
    ASSERT_EQ(in.SaveOutput(W(good).c_str(), CHANNEL_SMOKE, &info, 2), 1);
    const std::vector<uint8_t> bytes = ReadBytes(good);
    // A small file, so a reader sizing its memory from the file instead of from the header would
    // stay small.
    ASSERT_LT(bytes.size(), 64u * 1024);
    const size_t nAt = Vec3iValueAt(bytes, "N"), n0At = Vec3iValueAt(bytes, "N0");
    ASSERT_NE(nAt, std::string::npos);
    ASSERT_NE(n0At, std::string::npos);

    struct Row {
        const char* what;
        int32_t N[3];
        int32_t N0[3];
    };
    // Offsets are stored with y flipped: stored y is Nmax - N0 - N, so with Nmax 40 and N 24 the
    // stored y offset is 16 - N0[1].
    const int32_t stored0[3] = {p.N0[0], p.Nmax[1] - p.N0[1] - p.N[1], p.N0[2]};
    // Each row breaks agreement between header and grids in one way: by far, by one cell larger or
    // smaller on an axis, or by moving the block one cell.
    const Row rows[] = {
        {"huge N", {1024, 1024, 1024}, {stored0[0], stored0[1], stored0[2]}},
        {"N one larger", {25, 24, 24}, {stored0[0], stored0[1], stored0[2]}},
        {"N one smaller", {24, 24, 23}, {stored0[0], stored0[1], stored0[2]}},
        {"block moved", {24, 24, 24}, {stored0[0], stored0[1] + 1, stored0[2]}},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh copy of the good bytes for each row, so rows do not stack.
        std::vector<uint8_t> b = bytes;
        PutVec3i(b, nAt, r.N);
        PutVec3i(b, n0At, r.N0);
        const std::string forged = dir / ("forged" + std::to_string(n++) + "_0001.vdb");
        WriteBytes(forged, b);

        SmokeDynamicsMem o;
        RecordingHost host;
        o.SetHost(&host);
        vfFrameIOInfo loadInfo;
        // The load returns 8, not 1, and must log the refusal with the file's path.
        EXPECT_EQ(o.LoadOutput(W(forged).c_str(), &loadInfo, 0, 0xFFFFF, 0), 8);
        EXPECT_TRUE(host.HasLog(L"File error: OpenVDB frame refused (its grids do not span the cells its header "
                                L"names): " + W(forged)));
        vfCacheHeader h;
        EXPECT_EQ(o.LoadOutputHeader(W(forged).c_str(), &h), 0);
        o.SetHost(nullptr);

        RunBounded([&] {
            const ChildPeak peak = RunMeasured({"-i", forged, "-o", dir / "out_0001.kvc"});
            EXPECT_EQ(peak.exitCode, 1);
            EXPECT_GT(peak.maxRssKiB, 0);
            // "huge N" names 1024^3 cells, about 4 GiB as floats; a peak under 1 GiB shows the
            // converter refuses before allocating from the header.
            EXPECT_LT(peak.maxRssKiB, 1024L * 1024) << "peak resident kB";
        });
        EXPECT_FALSE(std::filesystem::exists(dir / "out_0001.kvc"));
    }
}

TEST(VdbHostileInput, ForeignBlockComesFromTheTreeNotFromTheMetadataBox)
{
    TempDir dir;
    openvdb::initialize();
    // Active voxels fill x 3..12, y -5..6, z 20..28: sizes 10, 12 and 9.
    auto g = openvdb::FloatGrid::create(0.0f);
    g->setName("density");
    for (int x = 0; x < 10; ++x)
        for (int y = 0; y < 12; ++y)
            for (int z = 0; z < 9; ++z) g->tree().setValueOn(openvdb::Coord(x + 3, y - 5, z + 20), 1.0f);
    const std::string path = dir / "foreign_0001.vdb";
    {
        openvdb::io::File file(path);
        file.write({g});
        file.close();
    }
    std::vector<uint8_t> b = ReadBytes(path);
    const size_t maxAt = Vec3iValueAt(b, "file_bbox_max");
    ASSERT_NE(maxAt, std::string::npos);
    const int32_t huge[3] = {100000, 100000, 100000};
    // Forges the file's bounding-box metadata far beyond the tree; the loaded sizes must still
    // come from the tree's active voxels.
    PutVec3i(b, maxAt, huge);
    WriteBytes(path, b);

    SmokeDynamicsMem o;
    vfCacheHeader h;
    h.voxelSize = 1.0f;
    ASSERT_EQ(o.LoadOutputHeader(W(path).c_str(), &h), 1);
    // Native x is index x, native y index z, native z index y.
    EXPECT_EQ(h.N[0], 10);
    EXPECT_EQ(h.N[1], 9);
    EXPECT_EQ(h.N[2], 12);
}

TEST(VdbHostileInput, NamedPipeAsInputFailsWithoutWaiting)
{
    TempDir dir;
    const std::string fifo = dir / "pipe_0001.vdb";
    // Opening a FIFO for reading can block until a writer appears, so every check below runs under
    // a time limit.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    RunBounded(
        [&] {
            VdbFileWalk walk;
            // Each entry point (walk, probe, reader, object and converter) must refuse the FIFO
            // rather than read from it.
            EXPECT_FALSE(CheckVdbFile(fifo, &walk));
            EXPECT_FALSE(walk.error.empty());
            EXPECT_FALSE(IsKavoraCacheVDB(fifo));
            EXPECT_EQ(ProbeVdbFile(fifo), -1);
            VDBCacheFile file;
            EXPECT_FALSE(file.OpenRead(fifo));

            SmokeDynamicsMem o;
            RecordingHost host;
            o.SetHost(&host);
            vfFrameIOInfo info;
            EXPECT_EQ(o.LoadOutput(W(fifo).c_str(), &info, 0, 0xFFFFF, 0), 8);
            EXPECT_TRUE(host.HasLog(L"File error: OpenVDB input is not a regular file: " + W(fifo)));
            vfCacheHeader h;
            EXPECT_EQ(o.LoadOutputHeader(W(fifo).c_str(), &h), 0);
            o.SetHost(nullptr);

            const RunResult c = RunProgram(kConverter, {"-i", fifo, "-o", dir / "out_0001.kvc"});
            // The converter must fail with 1 and name the program, the path and the cause.
            EXPECT_TRUE(Refused(c, 1, "kvrconvert: " + fifo + ": not a regular file")) << c.out;
            EXPECT_FALSE(std::filesystem::exists(dir / "out_0001.kvc"));
        },
        std::chrono::seconds(120));
    // The checks must not have removed or replaced the FIFO.
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));  // still what it was
}

}  // namespace KVR_UNITY_ID
