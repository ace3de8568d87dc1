// Faint chunks through filter 641: a chunk of only faint values keeps them (quantised to
// its own scale) instead of turning into zeros, down to the smallest normal scale; a
// real plume frame keeps every smoke voxel through a Field3D file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "cache/KvcFrameFixture.h"
#include "core/SmokeDynamicsMem.h"
#include "formats/field3d/KvrRleFilter.h"
#include "F3DTestSupport.h"

namespace KVR_UNITY_ID {

using namespace f3dtest;

/// A chunk of `count` values spread over [0, largest] (signed: alternating signs), the
/// largest itself included, in a deterministic order.
std::vector<float> FaintChunk(float largest, bool signedValues, size_t count)
{
    std::vector<float> v(count);
    uint32_t state = 12345u;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        const float fraction = static_cast<float>(state >> 8) / 16777216.0f;
        const float value = largest * fraction;
        v[i] = signedValues && (i % 2) ? -value : value;
    }
    v[count / 2] = largest;
    return v;
}

/// Runs a chunk through the HDF5 filter function both ways, as HDF5 does; the chunk's
/// scale comes back in *scale.
std::vector<float> ThroughFilter(const std::vector<float>& values, unsigned type, float* scale)
{
    const size_t bytes = values.size() * 4;
    void* buffer = std::malloc(bytes);
    std::memcpy(buffer, values.data(), bytes);
    size_t bufferSize = bytes;
    const unsigned client[3] = {type, 0, static_cast<unsigned>(bytes)};
    const size_t encoded = _H5Z_filter_kvr(0, 3, client, bytes, &bufferSize, &buffer);
    EXPECT_GE(encoded, kKvrRleHeaderSize);
    std::memcpy(scale, buffer, 4);
    const size_t decoded = _H5Z_filter_kvr(0x100, 3, client, encoded, &bufferSize, &buffer);
    EXPECT_EQ(decoded, bytes);
    std::vector<float> out(values.size());
    if (decoded == bytes) std::memcpy(out.data(), buffer, bytes);
    std::free(buffer);
    return out;
}

float Ulp(float v)
{
    const float a = std::fabs(v);
    return std::nextafter(a, std::numeric_limits<float>::infinity()) - a;
}

TEST(F3DFaintSmokeTest, FaintChunksRoundTripWithinHalfTheirScale)
{
    struct Row {
        unsigned type;
        float largest;
    };
    const Row rows[] = {{KVRRLE_FLOAT_SIGNED, 0.006f},
                        {KVRRLE_FLOAT_UNSIGNED, 0.006f},
                        {KVRRLE_FLOAT_SIGNED, 1e-30f},
                        {KVRRLE_FLOAT_UNSIGNED, 1e-30f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "type " << row.type << " largest " << row.largest);
        const std::vector<float> in = FaintChunk(row.largest, row.type == KVRRLE_FLOAT_SIGNED, 20000);
        float scale = 0.0f;
        const std::vector<float> out = ThroughFilter(in, row.type, &scale);
        ASSERT_EQ(std::fpclassify(scale), FP_NORMAL);
        EXPECT_FLOAT_EQ(scale, row.largest / (row.type == KVRRLE_FLOAT_SIGNED ? 32766.0f : 65534.0f));
        int bad = 0, lost = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            if (std::fabs(out[i] - in[i]) > 0.5f * scale + Ulp(in[i]) && bad++ < 5)
                ADD_FAILURE() << "value " << in[i] << " came back as " << out[i];
            // Nothing above half a step may vanish: that is the lost smoke.
            if (std::fabs(in[i]) > 0.5f * scale + Ulp(in[i]) && out[i] == 0.0f) ++lost;
        }
        EXPECT_EQ(lost, 0);
    }
}

TEST(F3DFaintSmokeTest, ASubnormalScaleCodesAsZeros)
{
    for (unsigned type : {unsigned{KVRRLE_FLOAT_SIGNED}, unsigned{KVRRLE_FLOAT_UNSIGNED}}) {
        SCOPED_TRACE(type);
        const std::vector<float> in = FaintChunk(1e-34f, type == KVRRLE_FLOAT_SIGNED, 1000);
        float scale = 0.0f;
        const std::vector<float> out = ThroughFilter(in, type, &scale);
        EXPECT_EQ(std::fpclassify(scale), FP_SUBNORMAL);
        for (float v : out) ASSERT_EQ(v, 0.0f);
    }
}

int64_t NonZero(const SmokeDynamicsMem& o, FieldId id)
{
    const auto* v = static_cast<const float*>(o.fieldData[id]);
    int64_t n = 0;
    for (int64_t i = 0; v && i < o.cellCount; ++i) n += v[i] != 0.0f;
    return n;
}

TEST(F3DFaintSmokeTest, APlumeFrameKeepsEverySmokeVoxelThroughField3D)
{
    // Frame 10 of the 160-cell plume has a chunk of the Field3D layer holding only smoke
    // below 0.0061.
    TempDir dir;
    const std::string generator = std::string(KVR_TOOLS_DIR) + "/kvrgen";
    const RunResult gen = RunProgram(generator, {"--out", dir / "p_.kvc", "--frames", "10", "10", "--size", "160"});
    ASSERT_EQ(gen.exitCode, 0) << gen.err;
    const RunResult conv = RunProgram(KVRCONVERT_PATH, {"-i", dir / "p_0010.kvc", "-o", dir / "p.f3d", "-x", "fire",
                                                        "-x", "temp", "-x", "col", "-x", "oxy", "-x", "tex", "-x", "vel"});
    ASSERT_EQ(conv.exitCode, 0) << conv.out << conv.err;
    auto in = kvctest::NewObject();
    auto back = kvctest::NewObject();
    vfFrameIOInfo info;
    ASSERT_EQ(in->LoadOutput(dir.W("p_0010.kvc").c_str(), &info, 0, 0xFFFFF, 0), 1);
    ASSERT_EQ(back->LoadOutput(dir.W("p.f3d").c_str(), &info, 0, 0xFFFFF, 0), 1);
    ASSERT_EQ(in->cellCount, back->cellCount);
    const int64_t before = NonZero(*in, FIELD_OUT_SMOKE);
    EXPECT_GT(before, 0);
    EXPECT_EQ(NonZero(*back, FIELD_OUT_SMOKE), before);
}

}  // namespace KVR_UNITY_ID
