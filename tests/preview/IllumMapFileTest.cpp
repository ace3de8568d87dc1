// The KVL file of an illumination map: round trips, the layout read byte by byte,
// damaged files of every kind, a write fault, and the map lookup at world points.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "IllumFixture.h"
#include "platform/AtomicFile.h"
#include "support/RecordingHost.h"

namespace KVR_UNITY_ID {

using namespace illumtest;

struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        static int counter = 0;
        path = std::filesystem::temp_directory_path() /
               ("kvr_kvl_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string File(const char* name) const { return (path / name).string(); }
};

std::vector<uint8_t> ReadBytes(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& file, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

/// An object with a begun map (arrays allocated, no passes) of n x n x (n + 1) cells.
void BegunMap(SmokeDynamicsMem& o, int n)
{
    MakeGrid(o, n, n, n + 1);
    FakeShader shader;
    ASSERT_EQ(o.BeginIllumMap(&shader, nullptr), 1);
}

/// Fills the map: runs of zeros, random values and a few large ones, per channel.
void FillMap(SmokeDynamicsMem& o, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(0.0f, 50.0f);
    float* channels[3] = {o.illumRed, o.illumGreen, o.illumBlue};
    for (int c = 0; c < 3; ++c)
        for (int64_t i = 0; i < o.cellCount; ++i)
            channels[c][i] = (i / 97) % 3 == 0 ? 0.0f : value(rng) * static_cast<float>(c + 1);
}

/// Whether every value is back within one quantum of its channel.
void ExpectWithinOneQuantum(const SmokeDynamicsMem& a, const SmokeDynamicsMem& b)
{
    const float* ca[3] = {a.illumRed, a.illumGreen, a.illumBlue};
    const float* cb[3] = {b.illumRed, b.illumGreen, b.illumBlue};
    for (int c = 0; c < 3; ++c) {
        float largest = 0;
        for (int64_t i = 0; i < a.cellCount; ++i) largest = std::max(largest, std::fabs(ca[c][i]));
        const float quantum = largest / 32767.0f;
        for (int64_t i = 0; i < a.cellCount; ++i) {
            ASSERT_NEAR(cb[c][i], ca[c][i], quantum * 1.001f + 4e-7f * std::fabs(ca[c][i])) << c << " " << i;
            if (ca[c][i] == 0.0f) {
                ASSERT_EQ(cb[c][i], 0.0f);
            }
        }
    }
}

bool AllZero(const SmokeDynamicsMem& o)
{
    for (const float* a : {o.illumRed, o.illumGreen, o.illumBlue})
        for (int64_t i = 0; i < o.cellCount; ++i)
            if (a[i] != 0.0f) return false;
    return true;
}

TEST(IllumMapFile, RoundTripWithinOneQuantum)
{
    TempDir dir;
    for (int n : {8, 64}) {
        const std::string file = dir.File(("rt" + std::to_string(n) + ".kvl").c_str());
        RecordingHost host;
        SmokeDynamicsMem out;
        out.SetHost(&host);
        BegunMap(out, n);
        FillMap(out, 11u + static_cast<uint32_t>(n));
        out.illumMapPath = file;
        ASSERT_TRUE(out.SaveIllumMap());
        const auto logs = host.Logs();
        ASSERT_FALSE(logs.empty());
        EXPECT_EQ(logs.back().text, L"[Kavora] Saving Illumination Map!");

        SmokeDynamicsMem in;
        MakeGrid(in, n, n, n + 1);
        FakeShader shader;
        ASSERT_EQ(in.BeginIllumMap(&shader, file.c_str()), 1);
        ASSERT_EQ(in.illumLoaded, 1);
        ExpectWithinOneQuantum(out, in);
        EXPECT_EQ(in.illumClass, nullptr) << "a loaded map needs no classification";
    }
}

TEST(IllumMapFile, LayoutIsLittleEndianWithScales)
{
    TempDir dir;
    const std::string file = dir.File("layout.kvl");
    SmokeDynamicsMem o;
    BegunMap(o, 8);
    FillMap(o, 5);
    o.illumGreen[3] = -400.0f;  // the scale takes the largest magnitude
    std::memset(o.illumBlue, 0, sizeof(float) * static_cast<size_t>(o.cellCount));  // black channel
    o.illumMapPath = file;
    ASSERT_TRUE(o.SaveIllumMap());
    const std::vector<uint8_t> b = ReadBytes(file);
    ASSERT_GE(b.size(), 28u + 3 * 24u);
    EXPECT_EQ(U32(b, 0), 410u);
    EXPECT_EQ(U32(b, 4), 8u);
    EXPECT_EQ(U32(b, 8), 8u);
    EXPECT_EQ(U32(b, 12), 9u);
    float scales[3];
    std::memcpy(scales, b.data() + 16, 12);
    float largest = 0;
    for (int64_t i = 0; i < o.cellCount; ++i) largest = std::max(largest, std::fabs(o.illumRed[i]));
    EXPECT_EQ(scales[0], largest / 32767.0f);
    EXPECT_EQ(scales[1], 400.0f / 32767.0f);
    EXPECT_EQ(scales[2], 0.0f);
    EXPECT_EQ(U32(b, 28), 0xAAAAAAAAu);  // the first block's marker
    // No temporary is left beside the file.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) files += e.is_regular_file();
    EXPECT_EQ(files, 1);

    SmokeDynamicsMem in;
    BegunMap(in, 8);
    in.illumMapPath = file;
    ASSERT_TRUE(in.LoadIllumMap());
    for (int64_t i = 0; i < in.cellCount; ++i) ASSERT_EQ(in.illumBlue[i], 0.0f);
}

TEST(IllumMapFile, AnotherGridSizeIsNotLoaded)
{
    TempDir dir;
    const std::string file = dir.File("size.kvl");
    SmokeDynamicsMem o;
    BegunMap(o, 8);
    FillMap(o, 1);
    o.illumMapPath = file;
    ASSERT_TRUE(o.SaveIllumMap());

    SmokeDynamicsMem other;
    MakeGrid(other, 8, 9, 9);
    FakeShader shader;
    EXPECT_EQ(other.BeginIllumMap(&shader, file.c_str()), 1);  // ready for the passes instead
    EXPECT_EQ(other.illumLoaded, 0);
    EXPECT_NE(other.illumClass, nullptr);
    EXPECT_TRUE(AllZero(other));

    SmokeDynamicsMem missing;
    MakeGrid(missing, 8, 8, 9);
    EXPECT_EQ(missing.BeginIllumMap(&shader, dir.File("none.kvl").c_str()), 1);
    EXPECT_EQ(missing.illumLoaded, 0);
}

/// Loads damaged bytes into a map that holds something; the load must fail and leave zeros.
void ExpectRejected(const std::string& file, const std::vector<uint8_t>& bytes, const std::string& what)
{
    WriteBytes(file, bytes);
    SmokeDynamicsMem in;
    BegunMap(in, 8);
    FillMap(in, 3);
    in.illumMapPath = file;
    EXPECT_FALSE(in.LoadIllumMap()) << what;
    EXPECT_TRUE(AllZero(in)) << what;
}

TEST(IllumMapFile, DamagedFilesAreRejected)
{
    TempDir dir;
    const std::string good = dir.File("good.kvl");
    const std::string bad = dir.File("bad.kvl");
    SmokeDynamicsMem o;
    BegunMap(o, 8);
    FillMap(o, 9);
    o.illumMapPath = good;
    ASSERT_TRUE(o.SaveIllumMap());
    const std::vector<uint8_t> bytes = ReadBytes(good);

    // Cut anywhere after the sizes.
    for (size_t cut = 17; cut < bytes.size(); cut += (cut < 80 ? 1 : 37))
        ExpectRejected(bad, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(cut)),
                       "cut at " + std::to_string(cut));

    // A broken first marker word of each block.
    std::vector<size_t> markers;
    for (size_t at = 28; at + 4 <= bytes.size(); ++at)
        if (U32(bytes, at) == 0xAAAAAAAAu && U32(bytes, at + 4) == 0xBBBBBBBBu) markers.push_back(at);
    ASSERT_EQ(markers.size(), 3u);
    for (size_t m : markers) {
        std::vector<uint8_t> b = bytes;
        b[m] ^= 0x01;
        ExpectRejected(bad, b, "marker at " + std::to_string(m));
    }

    // A code count that does not match the codes, and codes that give too many values.
    {
        std::vector<uint8_t> b = bytes;
        b[markers[0] + 16] += 1;
        ExpectRejected(bad, b, "code count + 1");
        b = bytes;
        b[markers[0] + 16] -= 1;
        ExpectRejected(bad, b, "code count - 1");
    }
    {
        // The first block starts with a zero run (cells 0 to 96 are 0): lengthen it.
        std::vector<uint8_t> b = bytes;
        const size_t code0 = markers[0] + 24;
        ASSERT_EQ(b[code0], 0xFF);
        ASSERT_EQ(b[code0 + 1], 0x7F);
        b[code0 + 2] += 5;
        ExpectRejected(bad, b, "run too long");
    }

    // Scales that no save writes.
    for (float scale : {std::nanf(""), INFINITY, -1.0f}) {
        for (int c = 0; c < 3; ++c) {
            std::vector<uint8_t> b = bytes;
            std::memcpy(b.data() + 16 + 4 * c, &scale, 4);
            ExpectRejected(bad, b, "scale " + std::to_string(scale) + " channel " + std::to_string(c));
        }
    }
}

TEST(IllumMapFile, FlippedBytesNeverCrash)
{
    TempDir dir;
    const std::string good = dir.File("good.kvl");
    const std::string bad = dir.File("flip.kvl");
    SmokeDynamicsMem o;
    BegunMap(o, 8);
    FillMap(o, 4);
    o.illumMapPath = good;
    ASSERT_TRUE(o.SaveIllumMap());
    const std::vector<uint8_t> bytes = ReadBytes(good);
    std::mt19937 rng(99);
    int loaded = 0;
    for (size_t at = 16; at < bytes.size(); at += 3) {
        std::vector<uint8_t> b = bytes;
        b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        WriteBytes(bad, b);
        SmokeDynamicsMem in;
        BegunMap(in, 8);
        in.illumMapPath = bad;
        // No checksum: a flipped code may load other values; a failed load leaves zeros.
        if (in.LoadIllumMap())
            ++loaded;
        else
            ASSERT_TRUE(AllZero(in)) << at;
    }
    EXPECT_GT(loaded, 0);
}

TEST(IllumMapFile, AWriteFaultKeepsTheOlderFile)
{
    TempDir dir;
    const std::string file = dir.File("keep.kvl");
    SmokeDynamicsMem o;
    BegunMap(o, 8);
    FillMap(o, 1);
    o.illumMapPath = file;
    ASSERT_TRUE(o.SaveIllumMap());
    const std::vector<uint8_t> before = ReadBytes(file);

    FillMap(o, 2);
    SetAtomicFileWriteFault(200);
    const bool saved = o.SaveIllumMap();
    SetAtomicFileWriteFault(-1);
    EXPECT_FALSE(saved);
    EXPECT_EQ(ReadBytes(file), before);
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) files += e.is_regular_file();
    EXPECT_EQ(files, 1) << "the temporary is gone";

    // An unwritable place: false, no log line.
    RecordingHost host;
    o.SetHost(&host);
    o.illumMapPath = dir.File("no/such/folder/x.kvl");
    EXPECT_FALSE(o.SaveIllumMap());
    EXPECT_FALSE(host.HasLog(L"[Kavora] Saving Illumination Map!"));
}

TEST(IllumMapFile, LookupAtWorldPoints)
{
    SmokeDynamicsMem o;
    MakeGrid(o, 8, 10, 12, 0.5f);
    SDPoint3 out(7, 7, 7);
    EXPECT_EQ(o.LookupIllumMap(&out, SDPoint3()), &out);
    EXPECT_EQ(out, SDPoint3()) << "no map: black";

    FakeShader shader;
    ASSERT_EQ(o.BeginIllumMap(&shader, nullptr), 1);
    for (int64_t i = 0; i < o.cellCount; ++i) {
        o.illumRed[i] = static_cast<float>(i);
        o.illumGreen[i] = 1.0f;
        o.illumBlue[i] = static_cast<float>(i % 12);
    }
    const auto index = [&](int x, int y, int z) { return (x * 10 + y) * 12 + z; };
    // At a centre: that voxel's value.
    o.LookupIllumMap(&out, Centre(o, 3, 4, 5));
    EXPECT_EQ(out, SDPoint3(static_cast<float>(index(3, 4, 5)), 1.0f, 5.0f));
    // Halfway between two centres along z: the mean.
    o.LookupIllumMap(&out, Centre(o, 3, 4, 5) + SDPoint3(0, 0, 0.25f));
    EXPECT_FLOAT_EQ(out.z, 5.5f);
    // Just above the lower face (less than half a voxel in): black.
    o.LookupIllumMap(&out, Centre(o, 0, 4, 5) - SDPoint3(0.2f, 0, 0));
    EXPECT_EQ(out, SDPoint3());
    // A quarter of a voxel beyond the upper x face: a quarter of the last voxel.
    o.LookupIllumMap(&out, Centre(o, 7, 4, 5) + SDPoint3(0.5f * 0.75f, 0, 0));
    EXPECT_FLOAT_EQ(out.x, 0.25f * static_cast<float>(index(7, 4, 5)));
    EXPECT_FLOAT_EQ(out.y, 0.25f);
    // More than half a voxel beyond: black; NaN and huge points: black, no undefined conversion.
    o.LookupIllumMap(&out, Centre(o, 7, 4, 5) + SDPoint3(0.51f, 0, 0));
    EXPECT_EQ(out, SDPoint3());
    for (float bad : {std::nanf(""), 1e30f, -1e30f, INFINITY}) {
        o.LookupIllumMap(&out, SDPoint3(bad, 0, 1));
        EXPECT_EQ(out, SDPoint3()) << bad;
    }
}

}  // namespace KVR_UNITY_ID
