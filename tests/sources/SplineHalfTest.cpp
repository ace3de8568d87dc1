// The spline-follow half format: every code read back and written again, rounding at
// the format's edges, and the special values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "sources/SplineHalf.h"

namespace KVR_UNITY_ID {

/// Independent reading of a half code: (1 + m/1024) 2^(e-20), or m 2^-29 below.
double Reference(uint16_t h)
{
    const int e = (h >> 10) & 0x1F, m = h & 0x3FF;
    const double magnitude = e == 0 ? std::ldexp(m, -29) : std::ldexp(1.0 + m / 1024.0, e - 20);
    return (h & 0x8000) ? -magnitude : magnitude;
}

TEST(SplineHalf, EveryFiniteCodeReadsExactlyAndEncodesBackToItself)
{
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const auto code = static_cast<uint16_t>(h);
        if (((code >> 10) & 0x1F) == 0x1F) continue;  // the saturated codes below
        const float v = HalfToFloat(code);
        ASSERT_EQ(static_cast<double>(v), Reference(code)) << std::hex << h;
        ASSERT_EQ(FloatToHalf(v), code) << std::hex << h;
    }
}

TEST(SplineHalf, RoundsHalfUpBetweenNeighbours)
{
    // Between every pair of neighbouring positive codes: just below the midpoint goes
    // down, the midpoint and above go up. (Below the smallest subnormal everything is
    // zero; see the edge rows.)
    for (uint16_t h = 1; h < 0x7BFF; ++h) {
        const double lo = Reference(h), hi = Reference(static_cast<uint16_t>(h + 1));
        const double mid = (lo + hi) / 2;
        const float below = std::nextafter(static_cast<float>(mid), 0.0f);
        ASSERT_EQ(FloatToHalf(static_cast<float>(mid)), h + 1) << h;
        if (below > lo) {
            ASSERT_EQ(FloatToHalf(below), h) << h;
        }
        ASSERT_EQ(FloatToHalf(-static_cast<float>(mid)), 0x8000 | (h + 1)) << h;
    }
}

TEST(SplineHalf, EdgesAndSpecialValues)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        float value;
        uint16_t expected;
    } rows[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {2047.0f, 0x7BFF},
        {2047.9f, 0x7BFF},  // the carry out of the largest exponent keeps the largest value
        {2048.0f, 0x7C00},
        {-5000.0f, 0xFC00},
        {inf, 0x7C00},
        {-inf, 0xFC00},
        {std::ldexp(1.0f, -29), 0x0001},
        {std::ldexp(1.0f, -30), 0x0000},  // below the smallest subnormal
        {std::ldexp(1.9f, -30), 0x0000},
        {-std::ldexp(1.0f, -31), 0x8000},
        {std::ldexp(1.0f, -19), 0x0400},  // smallest normal
        {std::ldexp(1023.5f, -29), 0x0400},  // rounds up into it
        {1.0f, 20 << 10},
        {std::numeric_limits<float>::denorm_min(), 0x0000},
    };
    for (const Row& r : rows) EXPECT_EQ(FloatToHalf(r.value), r.expected) << r.value;
    EXPECT_EQ(FloatToHalf(std::numeric_limits<float>::quiet_NaN()), 0x7FFF);
    EXPECT_EQ(FloatToHalf(-std::numeric_limits<float>::quiet_NaN()), 0xFFFF);
    EXPECT_EQ(HalfToFloat(0x7BFF), kSplineHalfMax);
}

TEST(SplineHalf, AllOnesExponentReadsAsSignedTwoThousandFortyEight)
{
    // Whatever the mantissa: what the encoder writes for 2048 and up, for infinity and
    // for NaN reads back as a large finite value, never as infinity or NaN.
    for (uint16_t m = 0; m < 0x400; ++m) {
        ASSERT_EQ(HalfToFloat(static_cast<uint16_t>(0x7C00 | m)), 2048.0f) << m;
        ASSERT_EQ(HalfToFloat(static_cast<uint16_t>(0xFC00 | m)), -2048.0f) << m;
    }
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(HalfToFloat(FloatToHalf(inf)), 2048.0f);
    EXPECT_EQ(HalfToFloat(FloatToHalf(-inf)), -2048.0f);
    EXPECT_EQ(HalfToFloat(FloatToHalf(5000.0f)), 2048.0f);
    EXPECT_EQ(HalfToFloat(FloatToHalf(nan)), 2048.0f);
    EXPECT_EQ(HalfToFloat(FloatToHalf(-nan)), -2048.0f);
    // The examples of the format: bias 20, not 15.
    EXPECT_EQ(HalfToFloat(0x5000), 1.0f);
    EXPECT_EQ(HalfToFloat(0x3C00), 1.0f / 32.0f);
}

}  // namespace KVR_UNITY_ID
