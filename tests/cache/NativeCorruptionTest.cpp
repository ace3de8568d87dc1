// A corruption corpus made from one generated frame: every truncation, seeded bit flips
// and forged header values. Each load must give one of its results (loaded, or the
// failure result) and nothing may crash, leak or touch memory it does not own; the
// sanitizers of the test build watch the last part.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "KvcFrameFixture.h"
#include "KvcTestFile.h"
#include "platform/WideString.h"
#include "core/NSimBridge.h"

using namespace kvctest;

namespace {

class NativeCorruption : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto o = NewObject();
        FillFrame(*o, CHANNEL_FIRE | CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_COL | CHANNEL_VEL | CHANNEL_TEX |
                          CHANNEL_OXY,
                  {8, 9, 10});
        NSimBridge bridge;
        bridge.axis = 1;
        bridge.box = SDBox({0, 0, 0}, {1, 2, 3});
        o->nodes.push_back(&bridge);
        vfFrameIOInfo info;
        const std::filesystem::path p = dir_ / "good.kvc";
        ASSERT_EQ(o->SaveOutput(FromPath(p).c_str(), 0xFFFFF, &info, 2), 1);
        o->nodes.clear();
        good_ = ReadFileBytes(p);
        ASSERT_GT(good_.size(), 1000u);
    }

    /// Loads `bytes` through every reading operation on fresh objects; returns the frame
    /// load's result.
    int LoadAll(const Bytes& bytes)
    {
        const std::filesystem::path p = dir_ / "bad.kvc";
        // A new file each time: rewriting one in place makes the file system flush it
        // on every close.
        std::filesystem::remove(p);
        WriteFileBytes(p, bytes);
        const std::wstring path = FromPath(p);

        auto header = NewObject();
        vfCacheHeader h;
        const int headerResult = header->LoadOutputHeader(path.c_str(), &h);
        EXPECT_TRUE(headerResult == 0 || headerResult == 1) << headerResult;
        int frame, adaptiveFlag;
        float vs, x, y, z;
        EXPECT_EQ(header->GetOutputInfo(path.c_str(), nullptr, &frame, &adaptiveFlag, &vs, &x, &y, &z),
                  headerResult == 1);

        auto o = NewObject();
        vfFrameIOInfo info;
        int result = -1;
        try {
            result = o->LoadOutput(path.c_str(), &info, 0, 0xFFFFF, 0);
        } catch (const VfError& e) {
            ADD_FAILURE() << "thrown: " << NarrowPath(e.Message());
        }
        EXPECT_TRUE(result == 1 || result == 8) << result;
        return result;
    }

    TempDir dir_;
    Bytes good_;
};

TEST_F(NativeCorruption, EveryTruncationFails)
{
    for (size_t cut = 0; cut < good_.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(LoadAll(Bytes(good_.begin(), good_.begin() + static_cast<std::ptrdiff_t>(cut))), 8);
    }
    EXPECT_EQ(LoadAll(good_), 1);
}

TEST_F(NativeCorruption, SeededBitFlipsLoadOrFail)
{
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<size_t> where(0, good_.size() * 8 - 1);
    std::uniform_int_distribution<int> howMany(1, 3);
    int loaded = 0, failed = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        Bytes bad = good_;
        for (int k = howMany(rng); k > 0; --k) {
            const size_t bit = where(rng);
            bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
        (LoadAll(bad) == 1 ? loaded : failed)++;
    }
    // Both outcomes occur: flips in values load, flips in structure fail.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(failed, 0);
}

TEST_F(NativeCorruption, ForgedHeaderValuesLoadOrFail)
{
    const uint32_t values[] = {0,          1,          7,          8,          9,          10,          30,
                               40,         41,         0xFF,       0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000,
                               0xFFFFFFFF, 0x3F800000, 0x7F800000, 0xFF800000, 0x7FC00000, 0x7F7FFFFF, 0x00000001};
    // Every 32-bit field of the header, the version word, the adaptive byte and the
    // record count.
    std::vector<std::pair<size_t, int>> fields = {{0, 2}, {74, 1}, {79, 4}};
    for (size_t at = 2; at < 74; at += 4) fields.push_back({at, 4});
    fields.push_back({75, 4});
    for (auto [at, width] : fields) {
        for (uint32_t v : values) {
            SCOPED_TRACE(testing::Message() << "offset " << at << " value " << v);
            Bytes bad = good_;
            for (int i = 0; i < width; ++i) bad[at + i] = static_cast<uint8_t>(v >> (8 * i));
            LoadAll(bad);
        }
    }
}

}  // namespace
