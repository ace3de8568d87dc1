// Frames large enough that the save splits its scale passes and the load decodes its
// blocks on several threads: the results must be those of the format, whatever the
// threads did (this suite also runs under the thread sanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "cache/RunLengthCodec.h"
#include "core/SmokeDynamicsMem.h"
#include "KvcFrameFixture.h"
#include "KvcTestFile.h"
#include "platform/WideString.h"

namespace KVR_UNITY_ID {

using namespace kvctest;

// Saves a frame of 128×96×100 cells and checks that the file matches, byte for byte, the blocks
// encoded one after another in one thread, then checks that loading decodes the same values each
// time.
TEST(NativeFrameThreads, LargeFramesRoundTripThroughTheThreadedPasses)
{
    TempDir dir;
    auto src = NewObject();
    const ChannelMask mask = CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_FIRE | CHANNEL_VEL;
    FillFrame(*src, mask, {128, 96, 100});  // 1.2 million cells
    const int64_t n = src->cellCount;
    std::vector<float> smoke(static_cast<float*>(src->fieldData[FIELD_OUT_SMOKE]),
                             static_cast<float*>(src->fieldData[FIELD_OUT_SMOKE]) + n);
    // Negative smoke is clamped to zero in this copy; the smoke scale and the expected decoded
    // smoke are both taken from it.
    for (float& v : smoke) v = v < 0 ? 0.0f : v;
    const std::vector<float> vz(static_cast<float*>(src->fieldData[FIELD_OUT_VELOCITY_Z]),
                                static_cast<float*>(src->fieldData[FIELD_OUT_VELOCITY_Z]) + n);
    float velocityMax = 0;
    // The three velocity axes share one maximum, so all three velocity blocks are encoded with the
    // same scale.
    for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z})
        velocityMax = std::max(velocityMax, MaxFiniteOf(static_cast<float*>(src->fieldData[id]), n, true));

    const std::wstring path = FromPath(dir / "big.kvc");
    vfFrameIOInfo info;
    ASSERT_EQ(src->SaveOutput(path.c_str(), mask, &info, 2), 1);

    // Every byte is what encoding the blocks one after another gives.
    const Bytes file = ReadFileBytes(dir / "big.kvc");
    // The first 79 bytes of the file are taken as saved; only the sections after them are rebuilt
    // here.
    Bytes expected(file.begin(), file.begin() + 79);
    // The record count is a 4-byte little-endian word at offset 79.
    PutLE(expected, 0, 4);  // no records
    // Encodes one whole field into memory in a single pass and appends its bytes, so the expected
    // file never depends on how the saver split its work.
    auto block = [&](int (*encode)(RleOutput&, int16_t*, const float*, uint64_t, float), FieldId id, float scale) {
        MemoryRleOutput out;
        ASSERT_EQ(encode(out, nullptr, static_cast<float*>(src->fieldData[id]), n, scale), 1);
        expected.insert(expected.end(), out.Bytes().begin(), out.Bytes().end());
    };
    auto unsignedEncode = [](RleOutput& o, int16_t*, const float* v, uint64_t c, float sc) {
        return EncodeUShortRLE(o, nullptr, v, c, sc);
    };
    // Signed fields divide their maximum by 32767, and unsigned smoke divides by 65535, the top
    // code of each 16-bit width.
    const float fuelScale = MaxFiniteOf(static_cast<float*>(src->fieldData[FIELD_OUT_FIRE]), n, true) / 32767.0f;
    const float smokeScale0 = MaxFiniteOf(smoke.data(), smoke.size(), false) / 65535.0f;
    const float tempScale = MaxFiniteOf(static_cast<float*>(src->fieldData[FIELD_OUT_TEMPERATURE]), n, true) / 32767.0f;
    // Section order is fuel, smoke, temperature, then one velocity scale followed by three
    // velocity blocks, then flags with no scale.
    PutF32(expected, fuelScale);
    block(&EncodeShortRLE, FIELD_OUT_FIRE, fuelScale);
    PutF32(expected, smokeScale0);
    block(unsignedEncode, FIELD_OUT_SMOKE, smokeScale0);
    PutF32(expected, tempScale);
    block(&EncodeShortRLE, FIELD_OUT_TEMPERATURE, tempScale);
    PutF32(expected, velocityMax / 32767.0f);
    for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z})
        block(&EncodeShortRLE, id, velocityMax / 32767.0f);
    MemoryRleOutput flags;
    ASSERT_EQ(EncodeRawShortRLE(flags, nullptr, static_cast<uint16_t*>(src->fieldData[FIELD_FLAGS]), n), 1);
    expected.insert(expected.end(), flags.Bytes().begin(), flags.Bytes().end());
    // Comparing sizes first gives a readable failure before the whole-buffer comparison.
    ASSERT_EQ(file.size(), expected.size());
    EXPECT_TRUE(file == expected);
    auto dst = NewObject();
    ASSERT_EQ(dst->LoadOutput(path.c_str(), &info, 0, 0xFFFFF, 0), 1);

    // This is the same value as smokeScale0, recomputed for the decode check.
    const float smokeScale = MaxFiniteOf(smoke.data(), smoke.size(), false) / 65535.0f;
    const float velocityScale = velocityMax / 32767.0f;
    const auto* gotSmoke = static_cast<const float*>(dst->fieldData[FIELD_OUT_SMOKE]);
    const auto* gotVz = static_cast<const float*>(dst->fieldData[FIELD_OUT_VELOCITY_Z]);
    for (int64_t i = 0; i < n; ++i) {
        // Each decoded value must equal its code times the scale exactly, so a block decoded
        // wrongly on any thread fails at its own index.
        ASSERT_EQ(gotSmoke[i], static_cast<float>(UnsignedCode(smoke[i], smokeScale)) * smokeScale) << i;
        ASSERT_EQ(gotVz[i], static_cast<float>(SignedCode(vz[i], velocityScale)) * velocityScale) << i;
    }
    // A second load into the same object gives the same fields.
    const std::vector<float> first(gotSmoke, gotSmoke + n);
    // The second load into the same object must produce the same values as the first.
    ASSERT_EQ(dst->LoadOutput(path.c_str(), &info, 0, 0xFFFFF, 0), 1);
    const auto* again = static_cast<const float*>(dst->fieldData[FIELD_OUT_SMOKE]);
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(again[i], first[i]) << i;
}

}  // namespace KVR_UNITY_ID
