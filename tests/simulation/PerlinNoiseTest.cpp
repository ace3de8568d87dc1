// Perlin noise: the generator, the tables, known values, lattice zeros, the period and
// the octave sums, including the inputs that once never ended or read out of range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "simulation/PerlinNoise.h"

namespace KVR_UNITY_ID {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

/// All four functions at one point (the unused coordinates ignored).
struct Values {
    float n1, n2, n3, n4;
};
Values AllAt(float x, float y, float z, float w)
{
    const float v[3] = {x, y, z};
    return {noise1(x), noise2(v), noise3(v), noise4(v, w)};
}

TEST(PerlinNoise, GeneratorSequence)
{
    NoiseRandom g(1);
    const int expected[] = {41, 18467, 6334, 26500, 19169};
    for (int e : expected) EXPECT_EQ(g.Next(), e);
}

TEST(PerlinNoise, PermutationIsAShuffledIdentity)
{
    const NoiseTables& t = PerlinNoiseTables();
    const int head[] = {0, 222, 37, 84, 7, 63, 175, 111};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(t.p[i], head[i]) << i;
    bool seen[256] = {};
    for (int i = 0; i < 256; ++i) {
        ASSERT_GE(t.p[i], 0);
        ASSERT_LT(t.p[i], 256);
        EXPECT_FALSE(seen[t.p[i]]) << "value repeated at " << i;
        seen[t.p[i]] = true;
    }
    for (int i = 0; i < 258; ++i) {
        EXPECT_EQ(t.p[256 + i], t.p[i]);
        EXPECT_EQ(t.g1[256 + i], t.g1[i]);
        EXPECT_EQ(std::memcmp(t.g4[256 + i], t.g4[i], sizeof t.g4[i]), 0);
    }
}

TEST(PerlinNoise, GradientsAreUnitAndFinite)
{
    const NoiseTables& t = PerlinNoiseTables();
    for (int i = 0; i < kNoiseTableSize; ++i) {
        ASSERT_TRUE(std::isfinite(t.g1[i]));
        EXPECT_GE(t.g1[i], -1.0f);
        EXPECT_LT(t.g1[i], 1.0f);
        double l2 = 0, l3 = 0, l4 = 0;
        for (float c : t.g2[i]) { ASSERT_TRUE(std::isfinite(c)); l2 += double(c) * c; }
        for (float c : t.g3[i]) { ASSERT_TRUE(std::isfinite(c)); l3 += double(c) * c; }
        for (float c : t.g4[i]) { ASSERT_TRUE(std::isfinite(c)); l4 += double(c) * c; }
        EXPECT_NEAR(l2, 1.0, 1e-6) << i;
        EXPECT_NEAR(l3, 1.0, 1e-6) << i;
        EXPECT_NEAR(l4, 1.0, 1e-6) << i;
    }
}

TEST(PerlinNoise, CompileTimeTablesMatchARunTimeBuild)
{
    // The constant tables take their lengths from an integer square root; a run-time
    // build with the library's sqrt must give the same bits.
    static NoiseTables built;
    BuildNoiseTables(built);
    EXPECT_EQ(std::memcmp(&built, &PerlinNoiseTables(), sizeof built), 0);
}

TEST(PerlinNoise, KnownValues)
{
    const Values v = AllAt(0.3f, 1.7f, 2.2f, 0.45f);
    EXPECT_NEAR(v.n1, 0.1975969f, 1e-5f);
    EXPECT_NEAR(v.n2, -0.1407213f, 1e-5f);
    EXPECT_NEAR(v.n3, 0.0435777f, 1e-5f);
    EXPECT_NEAR(v.n4, -0.0903155f, 1e-5f);
}

TEST(PerlinNoise, ZeroAtLatticePoints)
{
    for (float x : {0.0f, 1.0f, -3.0f, 17.0f, 255.0f, 1000.0f})
        for (float y : {0.0f, 5.0f, -9.0f})
            for (float z : {0.0f, 2.0f, 123.0f})
                for (float w : {0.0f, 1.0f, -4.0f}) {
                    const Values v = AllAt(x, y, z, w);
                    EXPECT_EQ(v.n1, 0.0f) << x;
                    EXPECT_EQ(v.n2, 0.0f) << x << ' ' << y;
                    EXPECT_EQ(v.n3, 0.0f) << x << ' ' << y << ' ' << z;
                    EXPECT_EQ(v.n4, 0.0f) << x << ' ' << y << ' ' << z << ' ' << w;
                }
}

TEST(PerlinNoise, NotZeroEverywhere)
{
    // Guards the lattice tests against a function that always returns 0.
    int nonZero[4] = {};
    for (int i = 1; i < 64; ++i) {
        const float c = i * 0.37f;
        const Values v = AllAt(c, c * 1.3f, c * 0.7f, c * 0.2f);
        nonZero[0] += v.n1 != 0.0f;
        nonZero[1] += v.n2 != 0.0f;
        nonZero[2] += v.n3 != 0.0f;
        nonZero[3] += v.n4 != 0.0f;
        for (float n : {v.n1, v.n2, v.n3, v.n4}) {
            EXPECT_TRUE(std::isfinite(n));
            EXPECT_LE(std::fabs(n), 2.0f);
        }
    }
    for (int k : nonZero) EXPECT_GT(k, 50);
}

TEST(PerlinNoise, Period256)
{
    // Multiples of 1/64 keep their offset within the cell exactly after the shift, so
    // those points repeat bit for bit. Other coordinates are rounded to 2^-15 when 256
    // is added (the gradient is at most a few units), so they agree within 1e-4.
    for (int i = 0; i < 200; ++i) {
        const float exact[4] = {i / 64.0f, (i * 7 % 300) / 64.0f - 2.0f, (i * 13 % 500) / 64.0f, (i * 3 % 90) / 64.0f};
        const float loose[4] = {i * 0.0123f + 0.011f, i * 0.57f - 3.1f, i * 0.913f, i * 0.071f};
        for (int shifted = 0; shifted < 4; ++shifted) {
            for (int exactCase = 0; exactCase < 2; ++exactCase) {
                const float* base = exactCase ? exact : loose;
                float moved[4] = {base[0], base[1], base[2], base[3]};
                moved[shifted] += 256.0f;
                const Values a = AllAt(base[0], base[1], base[2], base[3]);
                const Values b = AllAt(moved[0], moved[1], moved[2], moved[3]);
                const float tol = exactCase ? 0.0f : 1e-4f;
                if (shifted == 0) { EXPECT_NEAR(a.n1, b.n1, tol) << i; }
                if (shifted <= 1) { EXPECT_NEAR(a.n2, b.n2, tol) << i << ' ' << shifted; }
                if (shifted <= 2) { EXPECT_NEAR(a.n3, b.n3, tol) << i << ' ' << shifted; }
                EXPECT_NEAR(a.n4, b.n4, tol) << i << ' ' << shifted;
            }
        }
    }
}

TEST(PerlinNoise, HostileCoordinates)
{
    // Non-finite coordinates give 0; huge ones stay in the tables and give finite values.
    const float hostile[] = {kNaN, kInf, -kInf};
    for (float h : hostile) {
        for (int axis = 0; axis < 4; ++axis) {
            float c[4] = {0.3f, 1.7f, 2.2f, 0.45f};
            c[axis] = h;
            const Values v = AllAt(c[0], c[1], c[2], c[3]);
            if (axis == 0) { EXPECT_EQ(v.n1, 0.0f); }
            if (axis <= 1) { EXPECT_EQ(v.n2, 0.0f); }
            if (axis <= 2) { EXPECT_EQ(v.n3, 0.0f); }
            EXPECT_EQ(v.n4, 0.0f) << axis;
        }
    }
    const float huge[] = {3e9f, -3e9f, 1e30f, -1e30f, std::numeric_limits<float>::max(), -2.2e9f, 2.2e9f + 0.5f};
    for (float h : huge) {
        for (int axis = 0; axis < 4; ++axis) {
            float c[4] = {0.3f, 1.7f, 2.2f, 0.45f};
            c[axis] = h;
            const Values v = AllAt(c[0], c[1], c[2], c[3]);
            for (float n : {v.n1, v.n2, v.n3, v.n4}) EXPECT_TRUE(std::isfinite(n)) << h;
        }
    }
}

TEST(PerlinNoise, ProcessRandIsUntouched)
{
    std::srand(77);
    const int first = std::rand();
    std::srand(77);
    const float v[3] = {0.3f, 1.7f, 2.2f};
    NoiseTables scratch;
    BuildNoiseTables(scratch);
    (void)noise4(v, 0.5f);
    EXPECT_EQ(std::rand(), first);
}

TEST(PerlinNoise, OctaveSums)
{
    const float p[3] = {0.31f, 0.77f, 1.13f};
    const float phase = 0.25f;
    auto at = [&](float w) {
        const float q[3] = {p[0] * w, p[1] * w, p[2] * w};
        return noise4(q, phase);
    };
    const float one = at(1.0f), two = at(2.0f), four = at(4.0f);
    ASSERT_NE(four, 0.0f) << "the fractional octave must show";
    struct Case {
        const char* name;
        float octaves, expected;
    } cases[] = {
        {"none", 0.0f, 0.0f},
        {"negative", -3.0f, 0.0f},
        {"NaN", kNaN, 0.0f},
        {"one", 1.0f, one},
        {"half of the first", 0.5f, 0.5f * one / 1.0f},
        {"two and a half", 2.5f, one + two / 2.0f + 0.5f * four / 4.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(OctaveNoise4(p, phase, c.octaves), c.expected) << c.name;

    // Counts past the cap end after 64 full octaves with no fractional one; they would
    // otherwise never end (1e9 - 1 == 1e9 in float) or run for minutes.
    const float capped = OctaveNoise4(p, phase, 64.0f);
    for (float huge : {64.5f, 65.0f, 1e9f, kInf}) EXPECT_EQ(OctaveNoise4(p, phase, huge), capped) << huge;
    EXPECT_TRUE(std::isfinite(capped));
}

TEST(PerlinNoise, RowsGiveTheSameBits)
{
    // Along a row the shared set-up must not change a bit: every step size (several
    // points per cell, one per cell, cells skipped), negative and huge coordinates.
    const float starts[][3] = {{0.3f, 1.7f, 0.45f}, {-5.25f, 300.5f, 0.0f}, {1e6f, -2.5e9f, 3.75f}, {12.0f, 7.0f, 1.0f}};
    const float steps[] = {0.125f, 0.37f, 1.0f, 3.3f};
    auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    for (const auto& s : starts) {
        for (float step : steps) {
            // Rows that keep their corners (step hint 0) and rows told their step.
            for (float hint : {0.0f, step}) {
                Noise4Row row;
                row.Start(s[0], s[1], s[2], hint);
                OctaveNoiseRow octaves;
                octaves.Start(s[0], s[1], s[2], 2.5f, hint);
                for (int k = -40; k < 40; ++k) {
                    const float z = k * step - 0.01f;
                    const float v[3] = {s[0], s[1], z};
                    ASSERT_TRUE(same(row.At(z), noise4(v, s[2]))) << s[0] << ' ' << s[1] << ' ' << z << ' ' << hint;
                    ASSERT_TRUE(same(octaves.At(z), OctaveNoise4(v, s[2], 2.5f))) << z << ' ' << hint;
                }
            }
        }
    }
    Noise4Row row;
    row.Start(0.3f, kNaN, 0.1f);
    EXPECT_EQ(row.At(0.7f), 0.0f);
    row.Start(0.3f, 0.6f, 0.1f);
    EXPECT_EQ(row.At(kInf), 0.0f);
    OctaveNoiseRow capped;
    const float p[3] = {0.3f, 0.6f, 0.9f};
    for (float huge : {1e9f, kInf, kNaN, 0.0f}) {
        capped.Start(p[0], p[1], 0.2f, huge);
        EXPECT_TRUE(same(capped.At(p[2]), OctaveNoise4(p, 0.2f, huge))) << huge;
    }
}

}  // namespace KVR_UNITY_ID
