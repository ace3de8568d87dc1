// A series of large frames that grow and shrink, saved by one object whose encoders'
// memory is sized for the largest frame and kept from save to save (on two saving
// threads), and loaded back into one object whose storage is kept: every file holds the
// bytes of encoding its blocks one after another, and every load gives the fields of
// the format, as a fresh object loading the same file does.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "cache/RunLengthCodec.h"
#include "core/SmokeDynamicsMem.h"
#include "KvcFrameFixture.h"
#include "KvcTestFile.h"
#include "platform/WideString.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using namespace kvctest;

const ChannelMask kMask = CHANNEL_FIRE | CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_VEL | CHANNEL_OXY;

const float* Field(const SmokeDynamicsMem& o, FieldId id) { return static_cast<const float*>(o.fieldData[id]); }

/// The file a save of `o` (as the save left its fields) must be, block by block, after
/// the header the file itself starts with.
Bytes ExpectedFile(const SmokeDynamicsMem& o, const Bytes& file)
{
    const uint64_t n = static_cast<uint64_t>(o.cellCount);
    Bytes expected(file.begin(), file.begin() + 79);
    PutLE(expected, 0, 4);  // no records
    auto add = [&](int ok, const MemoryRleOutput& m) {
        EXPECT_EQ(ok, 1);
        expected.insert(expected.end(), m.Bytes().begin(), m.Bytes().end());
    };
    auto signedBlock = [&](FieldId id, float scale) {
        MemoryRleOutput m;
        add(EncodeShortRLE(m, nullptr, Field(o, id), n, scale), m);
    };
    auto unsignedBlock = [&](FieldId id, float scale) {
        MemoryRleOutput m;
        add(EncodeUShortRLE(m, nullptr, Field(o, id), n, scale), m);
    };
    const float fire = MaxFiniteOf(Field(o, FIELD_OUT_FIRE), n, true) / 32767.0f;
    PutF32(expected, fire);
    signedBlock(FIELD_OUT_FIRE, fire);
    const float smoke = MaxFiniteOf(Field(o, FIELD_OUT_SMOKE), n, false) / 65535.0f;
    PutF32(expected, smoke);
    unsignedBlock(FIELD_OUT_SMOKE, smoke);
    const float temperature = MaxFiniteOf(Field(o, FIELD_OUT_TEMPERATURE), n, true) / 32767.0f;
    PutF32(expected, temperature);
    signedBlock(FIELD_OUT_TEMPERATURE, temperature);
    float velocity = 0;
    for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z})
        velocity = std::max(velocity, MaxFiniteOf(Field(o, id), n, true));
    velocity /= 32767.0f;
    PutF32(expected, velocity);
    for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z}) signedBlock(id, velocity);
    MemoryRleOutput flags;
    add(EncodeRawShortRLE(flags, nullptr, static_cast<const uint16_t*>(o.fieldData[FIELD_FLAGS]), n), flags);
    // Oxygen's unsigned codes take the signed range's scale.
    const float oxygen = MaxFiniteOf(Field(o, FIELD_OUT_OXYGEN), n, false) / 32767.0f;
    PutF32(expected, oxygen);
    unsignedBlock(FIELD_OUT_OXYGEN, oxygen);
    return expected;
}

TEST(NativeStreamThread, AGrowingAndShrinkingSeriesRoundTripsThroughKeptStorage)
{
    RunBounded([] {
        TempDir dir;
        // Sizes that grow by more than the kept room and then shrink, all large enough
        // for the threaded save and load.
        const std::vector<Dims> sizes = {{70, 64, 60}, {96, 80, 72}, {128, 96, 100}, {100, 90, 64}, {72, 64, 61}};
        int64_t largest = 0;
        for (const Dims& d : sizes) largest = std::max<int64_t>(largest, int64_t{d.nx} * d.ny * d.nz);

        auto saver = NewObject();
        saver->storageCellsHint = largest;  // as a conversion sizes its object for the range
        auto loader = NewObject();
        vfFrameIOInfo info;
        for (size_t f = 0; f < sizes.size(); ++f) {
            SCOPED_TRACE(f);
            FillFrame(*saver, kMask, sizes[f], static_cast<int>(f) + 1);
            const auto path = dir / ("frame_" + std::to_string(f) + ".kvc");
            const std::wstring wpath = FromPath(path);
            // Every other frame from a second saving thread, which keeps encoders of its own.
            int64_t saved = 0;
            if (f % 2 == 1) {
                std::thread t([&] { saved = saver->SaveOutput(wpath.c_str(), kMask, &info, 2); });
                t.join();
            } else {
                saved = saver->SaveOutput(wpath.c_str(), kMask, &info, 2);
            }
            ASSERT_EQ(saved, 1);
            const Bytes file = ReadFileBytes(path);
            const Bytes expected = ExpectedFile(*saver, file);
            ASSERT_EQ(file.size(), expected.size());
            ASSERT_TRUE(file == expected)
                << "first difference at byte "
                << std::mismatch(file.begin(), file.end(), expected.begin()).first - file.begin();

            ASSERT_EQ(loader->LoadOutput(wpath.c_str(), &info, 0, 0xFFFFF, 0), 1);
            auto fresh = NewObject();
            ASSERT_EQ(fresh->LoadOutput(wpath.c_str(), &info, 0, 0xFFFFF, 0), 1);
            ASSERT_EQ(loader->cellCount, saver->cellCount);
            const uint64_t n = static_cast<uint64_t>(saver->cellCount);
            for (FieldId id : {FIELD_OUT_FIRE, FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_OUT_VELOCITY_X,
                               FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_OUT_OXYGEN}) {
                ASSERT_NE(Field(*loader, id), nullptr) << id;
                ASSERT_TRUE(std::equal(Field(*loader, id), Field(*loader, id) + n, Field(*fresh, id))) << id;
            }
            const float smokeScale = MaxFiniteOf(Field(*saver, FIELD_OUT_SMOKE), n, false) / 65535.0f;
            const float* smoke = Field(*saver, FIELD_OUT_SMOKE);
            const float* got = Field(*loader, FIELD_OUT_SMOKE);
            for (uint64_t i = 0; i < n; ++i)
                ASSERT_EQ(got[i], static_cast<float>(UnsignedCode(smoke[i], smokeScale)) * smokeScale) << i;
        }
    });
}

}  // namespace KVR_UNITY_ID
