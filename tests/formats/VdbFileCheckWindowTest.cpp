// The check of an OpenVDB file reads the file through a window of its bytes. Whatever the
// window, and wherever a field or a buffer falls against the window's edges, the answer
// must be the one the same check gives over the bytes in memory: files whole, cut short
// at and around window edges, and with single bytes changed.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "formats/openvdb/VdbFileCheck.h"
#include "tests/formats/VdbTestSupport.h"

namespace KVR_UNITY_ID {

using namespace vdbtest;

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

/// A frame of the writer, `side` cells along each axis.
std::string SavedFrame(const TempDir& dir, int side, int channels, const char* name)
{
    SmokeDynamicsMem in;
    Placement p;
    for (int a = 0; a < 3; ++a) {
        p.N[a] = side + a;
        p.N0[a] = 1 + a;
        p.Nmax[a] = side + 8;
    }
    MakeFrame(in, p);
    const std::string path = dir / name;
    vfFrameIOInfo info;
    EXPECT_EQ(in.SaveOutput(W(path).c_str(), channels, &info, 2), 1);
    return path;
}

/// Everything a check reports, as one comparable text.
std::string Describe(bool ok, const VdbFileWalk& w)
{
    std::string s = std::string(ok ? "passed" : "refused") + " [" + w.error + "]";
    for (const VdbGridWalk& g : w.grids) {
        s += '\n';
        s += g.name;
        if (g.walked) s += " walked";
        if (g.anyActive) s += " active";
        for (int a = 0; a < 3; ++a) {
            s += ' ';
            s += std::to_string(g.lo[a]);
            s += "..";
            s += std::to_string(g.hi[a]);
        }
    }
    return s;
}

std::string InMemory(const std::vector<uint8_t>& b)
{
    VdbFileWalk w;
    const bool ok = CheckVdbBytes(b.data(), b.size(), &w);
    return Describe(ok, w);
}

std::string ThroughWindow(const std::string& path, size_t window)
{
    VdbFileWalk w;
    const bool ok = CheckVdbFileThroughWindow(path, window, &w);
    return Describe(ok, w);
}

constexpr size_t kDefaultWindow = size_t{512} << 10;

TEST(VdbFileCheckWindow, AnyWindowGivesTheAnswerOfTheBytesInMemory)
{
    TempDir dir;
    const std::string small = SavedFrame(dir, 9, CHANNEL_SMOKE | CHANNEL_TEMP, "small_0001.vdb");
    // Large enough that the default window is refilled several times.
    const std::string large = SavedFrame(dir, 110, CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_VEL, "large_0001.vdb");
    ASSERT_GT(ReadAll(large).size(), 2 * kDefaultWindow);
    for (const std::string& path : {small, large}) {
        const std::vector<uint8_t> bytes = ReadAll(path);
        const std::string expected = InMemory(bytes);
        ASSERT_EQ(expected.rfind("passed", 0), 0u) << expected;
        for (size_t window : {size_t{1}, size_t{7}, size_t{61}, size_t{65521}, kDefaultWindow})
            EXPECT_EQ(ThroughWindow(path, window), expected) << path << " window " << window;
        VdbFileWalk w;
        EXPECT_EQ(Describe(CheckVdbFile(path, &w), w), expected);
    }
}

// Cut at each window edge, a byte either side of it, and at a few other places: the
// check through the window refuses exactly what the check in memory refuses.
TEST(VdbFileCheckWindow, FilesCutShortAroundWindowEdges)
{
    TempDir dir;
    const std::string large = SavedFrame(dir, 110, CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_VEL, "cut_0001.vdb");
    const std::vector<uint8_t> bytes = ReadAll(large);
    std::vector<size_t> cuts = {0, 1, 8, 60, bytes.size() / 3, bytes.size() - 2, bytes.size() - 1};
    for (size_t edge = kDefaultWindow; edge < bytes.size(); edge += kDefaultWindow)
        for (size_t c : {edge - 1, edge, edge + 1}) cuts.push_back(c);
    const std::string cut = dir / "cut.vdb";
    for (size_t at : cuts) {
        const std::vector<uint8_t> b(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        WriteAll(cut, b);
        const std::string expected = InMemory(b);
        EXPECT_EQ(expected.rfind("refused", 0), 0u) << "cut at " << at;
        for (size_t window : {size_t{61}, kDefaultWindow})
            EXPECT_EQ(ThroughWindow(cut, window), expected) << "cut at " << at << " window " << window;
    }
}

// Single changed bytes anywhere (in lengths, offsets, buffer sizes, data) lead both
// checks to the same answer.
TEST(VdbFileCheckWindow, ChangedBytesGiveTheSameAnswer)
{
    TempDir dir;
    const std::string path = SavedFrame(dir, 40, CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_FLAGS, "flip_0001.vdb");
    const std::vector<uint8_t> bytes = ReadAll(path);
    const std::string changed = dir / "changed.vdb";
    std::mt19937 rng(31);
    int refused = 0;
    for (int round = 0; round < 40; ++round) {
        std::vector<uint8_t> b = bytes;
        // Most changes near the front, where the header, descriptors and trees lie.
        const size_t span = round % 2 == 0 ? std::min<size_t>(b.size(), 4096) : b.size();
        const size_t at = rng() % span;
        b[at] = static_cast<uint8_t>(b[at] ^ (1u << (rng() % 8)) ^ (round % 3 == 0 ? 0xFF : 0));
        WriteAll(changed, b);
        const std::string expected = InMemory(b);
        refused += expected.rfind("refused", 0) == 0;
        for (size_t window : {size_t{7}, size_t{4096}, kDefaultWindow})
            EXPECT_EQ(ThroughWindow(changed, window), expected) << "byte " << at << " window " << window;
    }
    EXPECT_GT(refused, 0) << "some change must be caught";
}

}  // namespace KVR_UNITY_ID
