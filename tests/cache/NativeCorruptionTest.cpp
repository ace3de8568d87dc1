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
#include "cache/NativeFrameLayout.h"
#include "support/RecordingHost.h"

namespace KVR_UNITY_ID {

using namespace kvctest;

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

// Every single flipped bit of a frame's header, on a fixed and an adaptive grid: refused
// with one damage line, or loaded as a frame whose header keeps every rule the writers
// keep, with every field as written. Only the values nothing else in the file pins may
// change that way: the frame number and the scene scale; the flags bit (the flags are
// read whatever it says) and the HFenergy form bit of a frame without a texture
// section; a fixed grid's voxel size, its container (the grid is then a crop of it),
// the lowest bits of its size and its adaptive flag (a grid at its container's origin
// that is its cells times the voxel size keeps the adaptive rules too); an adaptive
// grid's container and place in it, its adaptive flag (inside its container it reads as
// a fixed crop), and a size or voxel size within a millionth of its cells times the
// voxel size (the lowest mantissa bits). A refusal logs at most one line, a damaged
// header's (damaged sections are refused without one).
TEST_F(NativeCorruption, EveryHeaderBitFlipIsRefusedOrLeavesASelfConsistentFrame)
{
    for (bool adaptive : {false, true}) {
        SCOPED_TRACE(adaptive ? "adaptive grid" : "fixed grid");
        auto o = NewObject();
        o->adaptive = adaptive ? 1 : 0;
        FillFrame(*o, CHANNEL_FIRE | CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_VEL, {8, 9, 10});
        if (adaptive) {
            for (int a = 0; a < 3; ++a) {
                o->gridCells[a].N0 = 3 + a;
                o->gridCells[a].Nmax = 40 + a;
                o->gridAxis[a].Lmax = 10.1f + static_cast<float>(a);
            }
        }
        const std::filesystem::path goodPath = dir_ / "flip-good.kvc";
        vfFrameIOInfo info;
        ASSERT_EQ(o->SaveOutput(FromPath(goodPath).c_str(), 0xFFFFF, &info, 2), 1);
        const Bytes good = ReadFileBytes(goodPath);
        auto reference = NewObject();
        ASSERT_EQ(reference->LoadOutput(FromPath(goodPath).c_str(), &info, 0, 0xFFFFF, 0), 1);
        const int64_t cells = reference->cellCount;
        auto sameFields = [&](SmokeDynamicsMem& t) {
            for (FieldId id : {FIELD_OUT_FIRE, FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_OUT_VELOCITY_X,
                               FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z}) {
                if (!t.fieldData[id] || t.cellCount != cells) return false;
                if (std::memcmp(t.fieldData[id], reference->fieldData[id], static_cast<size_t>(cells) * 4) != 0)
                    return false;
            }
            return std::memcmp(t.fieldData[FIELD_FLAGS], reference->fieldData[FIELD_FLAGS],
                               static_cast<size_t>(cells) * 2) == 0;
        };

        // Header bits whose flips may load: [first bit, end bit).
        std::vector<std::pair<size_t, size_t>> free = {{2 * 8, 10 * 8}, {76 * 8, 76 * 8 + 1}, {75 * 8 + 6, 75 * 8 + 7}};
        if (adaptive) {
            free.push_back({26 * 8, 38 * 8});  // Lmax
            free.push_back({50 * 8, 74 * 8});  // N0, Nmax
            for (size_t a = 0; a < 3; ++a) free.push_back({(14 + 4 * a) * 8, (14 + 4 * a) * 8 + 5});  // L, low bits
            free.push_back({10 * 8, 10 * 8 + 5});  // voxel size, low bits
            free.push_back({74 * 8, 74 * 8 + 1});  // adaptive flag 1 to 0: the grid reads as a fixed crop
        } else {
            free.push_back({10 * 8, 14 * 8});      // voxel size
            free.push_back({26 * 8, 38 * 8});      // Lmax: the grid is then a crop of it
            for (size_t a = 0; a < 3; ++a) free.push_back({(14 + 4 * a) * 8, (14 + 4 * a) * 8 + 5});  // L, low bits
            free.push_back({62 * 8, 74 * 8});      // Nmax
            free.push_back({74 * 8, 74 * 8 + 1});  // adaptive flag 0 to 1
        }
        int refused = 0, loaded = 0;
        for (size_t bit = 0; bit < kKvcHeaderSize * 8; ++bit) {
            Bytes bad = good;
            bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            const std::filesystem::path p = dir_ / "flip.kvc";
            std::filesystem::remove(p);
            WriteFileBytes(p, bad);
            RecordingHost host;
            auto t = NewObject();
            t->SetHost(&host);
            const int result = t->LoadOutput(FromPath(p).c_str(), &info, 0, 0xFFFFF, 0);
            if (result == 8) {
                ++refused;
                const auto logs = host.Logs();
                EXPECT_LE(logs.size(), 1u) << "bit " << bit;
                if (!logs.empty()) {
                    EXPECT_EQ(logs[0].text.rfind(L"File error: damaged cache header (", 0), 0u);
                }
                continue;
            }
            ASSERT_EQ(result, 1) << "bit " << bit;
            ++loaded;
            bool isFree = false;
            for (auto [b, e] : free) isFree = isFree || (bit >= b && bit < e);
            EXPECT_TRUE(isFree) << "a flip of bit " << bit << " (byte " << bit / 8 << ") loaded";
            uint8_t header[kKvcHeaderSize];
            std::memcpy(header, bad.data(), sizeof header);
            const KvcHeader h = DecodeKvcHeader(header);
            EXPECT_EQ(KvcWriterRuleError(h), nullptr) << "bit " << bit;
            EXPECT_TRUE(sameFields(*t)) << "bit " << bit;
        }
        EXPECT_GT(refused, 0);
        EXPECT_GT(loaded, 0);
    }
}

}  // namespace KVR_UNITY_ID
