// The texel code shared by the texel workers and the volume shaders: stored codes of
// known values, the decoder as the exact inverse on every code, the mended non-finite
// inputs, tags and the channel layout.
#include "gl/ZQGLVolumeContract.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace KVR_UNITY_ID {

// Used as inputs to show how the encoders treat infinite and NaN values.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Maps a stored code onto [0, 1] the way a normalized 16-bit channel is read; 65535 gives 1.
float Unit(int code)
{
    return static_cast<float>(code) / 65535.0f;
}

TEST(VolumeContract, ValueCodesOfKnownValues)
{
    struct Case {
        float x;
        uint16_t code;
    };
    const Case cases[] = {
        {0.0f, 32767},      // f = 0.5, truncated
        {2.0f, 16383},      // f = 0.25
        {-2.0f, 49151},     // f = 0.75
        {6.0f, 8191},       // f = 0.125
        {kInf, 0},          // mended: the quotient inf/inf was NaN
        {-kInf, 65535},
        {kNaN, 32767},      // neutral
        {1e30f, 0},         // beyond the last code
        {-1e30f, 65535},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZQGLEncodeVolumeValue(c.x), c.code) << "x = " << c.x;
}

TEST(VolumeContract, DecodeInvertsEveryCodeAndStaysFinite)
{
    // Starting at infinity lets code 0 pass the strictly falling check.
    float previous = kInf;
    for (int code = 0; code <= 65535; ++code) {
        const float x = ZQGLDecodeVolumeValue(Unit(code));
        ASSERT_TRUE(std::isfinite(x)) << code;
        ASSERT_LT(x, previous) << "decode must fall as the code rises, code " << code;
        previous = x;
        // The two end codes are left out here; the checks after the loop cover them.
        if (code > 0 && code < 65535) {
            // Truncation stores the decoded value back within one code.
            const int again = ZQGLEncodeVolumeValue(x);
            ASSERT_LE(std::abs(again - code), 1) << code;
        }
    }
    // The ends decode to large but finite magnitudes, positive at code 0 and negative at 65535.
    EXPECT_GT(ZQGLDecodeVolumeValue(0.0f), 1e5f);
    EXPECT_LT(ZQGLDecodeVolumeValue(1.0f), -1e5f);
    // The fractions 0.25 and 0.5 decode back to 2 and 0, inverting the encode cases.
    EXPECT_NEAR(ZQGLDecodeVolumeValue(0.25f), 2.0f, 1e-6f);
    EXPECT_NEAR(ZQGLDecodeVolumeValue(0.5f), 0.0f, 1e-6f);
}

TEST(VolumeContract, RoundTripOfValuesKeepsTheirSize)
{
    // Relative error of one code step: df/dx = 1 / (|x| + 2)^2, so |dx| <= (|x| + 2)^2 / 65535 x 2.
    for (float x = -500.0f; x <= 500.0f; x += 0.37f) {
        const float back = ZQGLDecodeVolumeValue(Unit(ZQGLEncodeVolumeValue(x)));
        // The bound covers two code steps: near 0 it is 4 / 65535 x 2, about 1.2e-4; at 500 it is
        // 502^2 / 65535 x 2, about 7.7.
        const float step = (std::fabs(x) + 2.0f) * (std::fabs(x) + 2.0f) / 65535.0f * 2.0f;
        ASSERT_NEAR(back, x, step) << x;
    }
}

TEST(VolumeContract, WeightsClampAndNaNIsEmpty)
{
    struct Case {
        float w;
        uint16_t code;
    };
    // Weights map linearly after clamping to [0, 1]: 0.5 gives 32767.5, truncated to 32767; NaN
    // and negative weights store 0.
    const Case cases[] = {{kNaN, 0}, {-1.0f, 0}, {0.0f, 0}, {0.5f, 32767}, {1.0f, 65535}, {7.0f, 65535},
                          {kInf, 65535}, {-kInf, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(ZQGLEncodeVolumeWeight(c.w), c.code) << "w = " << c.w;
}

TEST(VolumeContract, TagsNameTheirRecordAfterInterpolationNoise)
{
    // Tags are stored 100 codes apart, so 655 x 100 = 65500 is the last one that fits below 65535.
    for (int index = 0; index <= 655; ++index) {
        const uint16_t code = ZQGLEncodeVolumeTag(index);
        EXPECT_EQ(code, index * 100);
        // Filtering between equal tags leaves them; half a code either way still names them.
        EXPECT_EQ(ZQGLDecodeVolumeTag(Unit(code)), index);
        // Half a code of filtering noise above, and below where there is room, must still decode
        // to the same index.
        EXPECT_EQ(ZQGLDecodeVolumeTag((code + 0.5f) / 65535.0f), index);
        if (code > 0) {
            EXPECT_EQ(ZQGLDecodeVolumeTag((code - 0.5f) / 65535.0f), index);
        }
    }
    // Out-of-range indices clamp to the first and last tag codes.
    EXPECT_EQ(ZQGLEncodeVolumeTag(-3), 0);
    EXPECT_EQ(ZQGLEncodeVolumeTag(100000), 65500);
}

TEST(VolumeContract, TexelChannelsAreInUploadOrder)
{
    // Density 2 and fire -2 give the same codes as the value cases, weight 0.5 gives 32767 and tag
    // 3 gives 300.
    const ZQGLVolumeTexel t = ZQGLMakeVolumeTexel(2.0f, -2.0f, 0.5f, 3);
    uint16_t channels[4];
    // The first eight bytes of the texel are read as four 16-bit channels in upload order.
    std::memcpy(channels, &t, sizeof channels);
    EXPECT_EQ(channels[kZQGLVolumeDensityChannel], 16383);
    EXPECT_EQ(channels[kZQGLVolumeFireChannel], 49151);
    EXPECT_EQ(channels[kZQGLVolumeWeightChannel], 32767);
    EXPECT_EQ(channels[kZQGLVolumeTagChannel], 300);
    // NaN density, zero fire, NaN weight and tag 0 must build exactly the shared neutral texel.
    const ZQGLVolumeTexel neutral = ZQGLMakeVolumeTexel(kNaN, 0.0f, kNaN, 0);
    EXPECT_EQ(std::memcmp(&neutral, &kZQGLNeutralVolumeTexel, sizeof neutral), 0);
}

TEST(VolumeContract, ParamsSlotsAreDistinctAndInsideTheirTexels)
{
    const ZQGLParamsSlot slots[] = {
        kZQGLParamFireOn, kZQGLParamFireIntensity, kZQGLParamBlackbodyWeight, kZQGLParamFireOpacity,
        kZQGLParamFireBoost, kZQGLParamFireMatteFactor, kZQGLParamFireMapMode, kZQGLParamFireMapAmount,
        kZQGLParamFireColorMode, kZQGLParamFireGradientCount, kZQGLParamFireOpacityCount,
        kZQGLParamBlackbodyCurveCount, kZQGLParamTemperatureScale, kZQGLParamTemperatureOffset,
        kZQGLParamTemperatureMin, kZQGLParamTemperatureMax, kZQGLParamTemperatureFadeRange,
        kZQGLParamFireOpacityMode, kZQGLParamSmokeOn, kZQGLParamSmokeMin, kZQGLParamSmokeMax,
        {kZQGLParamSmokeAmbient.texel, 1}, {kZQGLParamSmokeAmbient.texel, 2}, {kZQGLParamSmokeAmbient.texel, 3},
        kZQGLParamSmokeOpacity, kZQGLParamSmokeExtinction, kZQGLParamSmokeShadowExtinction, kZQGLParamSmokeBoost,
        kZQGLParamSmokeShadowPass, kZQGLParamSmokeLightParameter, kZQGLParamSmokeMapMode, kZQGLParamSmokeMapAmount,
        kZQGLParamSmokeColorMode, kZQGLParamSmokeGradientCount, kZQGLParamSmokeOpacityCount, kZQGLParamFuelOn,
        kZQGLParamFuelColorMode, {kZQGLParamFuelColor.texel, 1}, {kZQGLParamFuelColor.texel, 2},
        {kZQGLParamFuelColor.texel, 3}, kZQGLParamFuelOpacity, kZQGLParamFuelExtinction, kZQGLParamFuelBoost,
        kZQGLParamFuelShadowPass, kZQGLParamFuelLightParameter, kZQGLParamScatter};
    // One flag per channel of each scalar texel; a second use of any channel fails the test.
    bool used[kZQGLParamsScalarTexels * 4] = {};
    for (const ZQGLParamsSlot& s : slots) {
        ASSERT_GE(s.channel, 0);
        ASSERT_LT(s.channel, 4);
        ASSERT_LT(s.texel, kZQGLParamsScalarTexels);
        const int i = ZQGLParamsIndex(s);
        EXPECT_FALSE(used[i]) << "texel " << s.texel << " channel " << s.channel << " used twice";
        used[i] = true;
    }
    // The expected value places row slots at 1024 texels a row, four channels each: (4 x 1024 + 3)
    // x 4 + 2 = 16398.
    EXPECT_EQ(ZQGLParamsIndex(kZQGLParamsRowSmokeGradient, 3, 2), (4L * 1024 + 3) * 4 + 2);
    // Resampling keeps both ends and never leaves the source.
    for (int n : {1025, 2000, 100000}) {
        // For each source length, the first and last of the 1024 resampled entries map onto the
        // first and last source entries.
        EXPECT_EQ(ZQGLParamsResampledSource(0, n), 0);
        EXPECT_EQ(ZQGLParamsResampledSource(1023, n), n - 1);
    }
}

}  // namespace KVR_UNITY_ID
