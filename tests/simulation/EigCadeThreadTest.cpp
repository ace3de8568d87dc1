// EIG and CADE give the same bytes on any number of threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "StepFixture.h"

namespace KVR_UNITY_ID {

/// An EIG-mode grid with distorted texture coordinates, a swirling velocity and an
/// obstacle block, the same for every call.
void Fill(SmokeDynamicsMem& o, const solvertest::Grid& g)
{
    std::mt19937 mt(5);
    std::uniform_real_distribution<float> jitter(-0.02f, 0.02f);
    uint16_t* flags = o.GetFieldU16(FIELD_FLAGS);
    for (int x = 0; x < g.nx; ++x)
        for (int y = 0; y < g.ny; ++y)
            for (int z = 0; z < g.nz; ++z) {
                const int64_t i = g.Index(x, y, z);
                const float p[3] = {float(x), float(y), float(z)};
                for (int a = 0; a < 3; ++a) {
                    // Stretched along x in part of the grid, so some voxels lose the mark.
                    const float stretch = a == 0 && x > g.nx / 2 ? 2.6f : 1.0f;
                    o.GetField(static_cast<FieldId>(FIELD_TEXTURE_X + a))[i] =
                        (p[a] * stretch + jitter(mt)) / float(g.nx);
                }
                o.GetField(FIELD_VELOCITY_X)[i] = std::sin(0.4f * y) * 3.0f;
                o.GetField(FIELD_VELOCITY_Y)[i] = std::cos(0.3f * z) * 2.0f;
                o.GetField(FIELD_VELOCITY_Z)[i] = std::sin(0.5f * x + 0.2f * y);
                flags[i] = (x > 8 && x < 14 && y > 4 && y < 10) ? VOXEL_OBSTACLE : 0;
            }
}

std::vector<std::vector<uint8_t>> RunBoth(int threads)
{
    SmokeDynamicsMem o;
    const solvertest::Grid g = solvertest::LayOutBox(
        o, 21, 17, 19, 1.0f,
        {FIELD_FLAGS, FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_TEXTURE_X, FIELD_TEXTURE_Y,
         FIELD_TEXTURE_Z, FIELD_DIVERGENCE, FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z});
    o.eigMode = 1;
    Fill(o, g);
    o.RunThreaded(threads, [&](int t, int n) {
        o.EIG(t, n);
        o.Sync(t, n);
        EXPECT_TRUE(o.CADE(t, n));
    });
    std::vector<std::vector<uint8_t>> out;
    for (FieldId id : {FIELD_FLAGS, FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_DIVERGENCE}) {
        const auto* p = static_cast<const uint8_t*>(o.fieldData[id]);
        out.emplace_back(p, p + size_t(o.cellCount) * FieldElementSize(id));
    }
    // The mask's bytes (one per cell).
    const auto* m = static_cast<const uint8_t*>(o.fieldData[FIELD_OUT_TEXTURE_Z]);
    out.emplace_back(m, m + size_t(o.cellCount));
    return out;
}

TEST(EigCadeThread, BytesAreIdenticalOnOneTwoThreeAndEightThreads)
{
    const auto one = RunBoth(1);
    // The scene exercises both outcomes of the mark.
    size_t marked = 0;
    const auto* flags = reinterpret_cast<const uint16_t*>(one[0].data());
    for (size_t i = 0; i < one[0].size() / 2; ++i) marked += (flags[i] & VOXEL_EIG_MARKED) ? 1 : 0;
    EXPECT_GT(marked, 100u);
    EXPECT_LT(marked, one[0].size() / 2 / 2);
    for (int threads : {2, 3, 8}) {
        const auto other = RunBoth(threads);
        for (size_t f = 0; f < one.size(); ++f) EXPECT_EQ(other[f], one[f]) << threads << " threads, field " << f;
    }
}

}  // namespace KVR_UNITY_ID
