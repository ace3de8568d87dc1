// The parameters table filled from a ShadeParams: every row-0 slot holds the member it
// names, the rows hold the gradients and curves (long ones resampled, missing ones
// empty), and the blackbody row gives the colour the CPU shading computes.
#include "preview/ShadeParamsTable.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/SmokeDynamicsMem.h"
#include "gl/ZQGLVolumeContract.h"
#include "preview/Blackbody.h"

namespace KVR_UNITY_ID {

/// Parameters whose every member holds a value of its own, with short arrays.
struct DistinctParams {
    // The pointers set in the constructor below point into this struct's own vectors, so `p` stays
    // valid only while the same `DistinctParams` object lives.
    ShadeParams p;
    // Three colours whose twelve components all differ, so a swapped or shifted texel in the
    // fire-gradient row fails the row check.
    std::vector<SDAColor> fireGradient{{0.1f, 0.2f, 0.3f, 0.4f}, {0.5f, 0.6f, 0.7f, 0.8f}, {0.9f, 1.0f, 1.1f, 1.2f}};
    std::vector<float> fireCurve{0.25f, 0.5f};
    // Five kelvins, one per curve entry; the blackbody test expects entry j's alpha to hold
    // `blackbodyCurve[j]`.
    std::vector<float> blackbodyCurve{900.0f, 1400.0f, 2100.0f, 3300.0f, 4100.0f};
    std::vector<SDAColor> smokeGradient{{0.3f, 0.2f, 0.1f, 1.0f}};
    std::vector<float> smokeCurve{1.0f, 0.75f, 0.5f, 0.25f};
    DistinctParams()
    {
        // Each float member gets its own value: `v` is raised before each store, so the first
        // member gets 2.75, the next 4.0, then 5.25 and so on. Two slots that were read from the
        // same member would therefore show different expected values.
        float v = 1.5f;
        for (float* f : {&p.fireIntensity, &p.blackbodyWeight, &p.fireOpacity, &p.fireBoost, &p.fireMatteFactor,
                         &p.fireMapAmount, &p.temperatureScale, &p.temperatureOffset, &p.temperatureMin,
                         &p.temperatureMax, &p.temperatureFadeRange, &p.smokeMin, &p.smokeMax, &p.smokeAmbient[0],
                         &p.smokeAmbient[1], &p.smokeAmbient[2], &p.smokeOpacity, &p.smokeExtinction,
                         &p.smokeShadowExtinction, &p.smokeBoost, &p.smokeMapAmount, &p.fuelColor[0],
                         &p.fuelColor[1], &p.fuelColor[2], &p.fuelOpacity, &p.fuelExtinction, &p.fuelBoost})
            *f = (v += 1.25f);
        // Integer switches and modes get distinct small values. The counts below match the real
        // array sizes, so the row test sees whole arrays.
        p.fireOn = 1;
        p.fireMapMode = 2;
        p.fireColorMode = 3;
        p.fireOpacityMode = 1;
        p.smokeOn = 1;
        p.smokeShadowPass = 1;
        // 12345 and 678 differ from each other and from every float above, so the two
        // light-parameter slots cannot be confused.
        p.smokeLightParameter = 12345;
        p.smokeMapMode = 1;
        p.smokeColorMode = 1;
        p.fuelOn = 1;
        p.fuelColorMode = 1;
        p.fuelShadowPass = 1;
        p.fuelLightParameter = 678;
        // Each array pointer is paired with its count; both go into the table, the count in row 0
        // and the entries in the array's row.
        p.fireGradient = fireGradient.data();
        p.fireGradientCount = 3;
        p.fireOpacityCurve = fireCurve.data();
        p.fireOpacityCount = 2;
        p.blackbodyCurve = blackbodyCurve.data();
        p.blackbodyCurveCount = 5;
        p.smokeGradient = smokeGradient.data();
        p.smokeGradientCount = 1;
        p.smokeOpacityCurve = smokeCurve.data();
        p.smokeOpacityCount = 4;
    }
};

// The table starts as -7 in every float, so a slot the fill forgets keeps -7 and fails the zero or
// value checks. `scatter` is passed apart from `ShadeParams` and defaults to 0.
std::vector<float> Fill(const ShadeParams& p, float scatter = 0.0f)
{
    std::vector<float> table(kShadeParamsTableFloats, -7.0f);  // garbage the fill must clear
    // A fill that returns false still hands back the table, so later checks report which slots
    // went wrong.
    EXPECT_TRUE(FillShadeParamsTable(table.data(), table.size(), p, scatter));
    return table;
}

// Turns a (texel, channel) slot into its flat float index with `ZQGLParamsIndex`.
float At(const std::vector<float>& t, ZQGLParamsSlot s)
{
    return t[ZQGLParamsIndex(s)];
}

// Each row-0 slot must hold exactly the member it names. Integer members compare as floats, and
// the scatter argument has its own slot.
TEST(ShadeParamsTable, RowZeroHoldsEveryMemberAtItsSlot)
{
    DistinctParams d;
    const ShadeParams& p = d.p;
    // 0.375 differs from every member value, so the scatter slot is proven to come from the
    // argument.
    const std::vector<float> t = Fill(p, 0.375f);
    struct Slot {
        ZQGLParamsSlot slot;
        float want;
        const char* name;
    };
    // Colour members fill three consecutive channels from their named slot, so the green and blue
    // entries are built from the same texel with channel + 1 and + 2.
    const ZQGLParamsSlot amb = kZQGLParamSmokeAmbient, fuel = kZQGLParamFuelColor;
    const Slot slots[] = {
        {kZQGLParamFireOn, 1, "fireOn"},
        {kZQGLParamFireIntensity, p.fireIntensity, "fireIntensity"},
        {kZQGLParamBlackbodyWeight, p.blackbodyWeight, "blackbodyWeight"},
        {kZQGLParamFireOpacity, p.fireOpacity, "fireOpacity"},
        {kZQGLParamFireBoost, p.fireBoost, "fireBoost"},
        {kZQGLParamFireMatteFactor, p.fireMatteFactor, "fireMatteFactor"},
        {kZQGLParamFireMapMode, 2, "fireMapMode"},
        {kZQGLParamFireMapAmount, p.fireMapAmount, "fireMapAmount"},
        {kZQGLParamFireColorMode, 3, "fireColorMode"},
        {kZQGLParamFireGradientCount, 3, "fireGradientCount"},
        {kZQGLParamFireOpacityCount, 2, "fireOpacityCount"},
        {kZQGLParamBlackbodyCurveCount, 5, "blackbodyCurveCount"},
        {kZQGLParamTemperatureScale, p.temperatureScale, "temperatureScale"},
        {kZQGLParamTemperatureOffset, p.temperatureOffset, "temperatureOffset"},
        {kZQGLParamTemperatureMin, p.temperatureMin, "temperatureMin"},
        {kZQGLParamTemperatureMax, p.temperatureMax, "temperatureMax"},
        {kZQGLParamTemperatureFadeRange, p.temperatureFadeRange, "temperatureFadeRange"},
        {kZQGLParamFireOpacityMode, 1, "fireOpacityMode"},
        {kZQGLParamSmokeOn, 1, "smokeOn"},
        {kZQGLParamSmokeMin, p.smokeMin, "smokeMin"},
        {kZQGLParamSmokeMax, p.smokeMax, "smokeMax"},
        {{amb.texel, amb.channel}, p.smokeAmbient[0], "smokeAmbient r"},
        {{amb.texel, amb.channel + 1}, p.smokeAmbient[1], "smokeAmbient g"},
        {{amb.texel, amb.channel + 2}, p.smokeAmbient[2], "smokeAmbient b"},
        {kZQGLParamSmokeOpacity, p.smokeOpacity, "smokeOpacity"},
        {kZQGLParamSmokeExtinction, p.smokeExtinction, "smokeExtinction"},
        {kZQGLParamSmokeShadowExtinction, p.smokeShadowExtinction, "smokeShadowExtinction"},
        {kZQGLParamSmokeBoost, p.smokeBoost, "smokeBoost"},
        {kZQGLParamSmokeShadowPass, 1, "smokeShadowPass"},
        {kZQGLParamSmokeLightParameter, 12345, "smokeLightParameter"},
        {kZQGLParamSmokeMapMode, 1, "smokeMapMode"},
        {kZQGLParamSmokeMapAmount, p.smokeMapAmount, "smokeMapAmount"},
        {kZQGLParamSmokeColorMode, 1, "smokeColorMode"},
        {kZQGLParamSmokeGradientCount, 1, "smokeGradientCount"},
        {kZQGLParamSmokeOpacityCount, 4, "smokeOpacityCount"},
        {kZQGLParamFuelOn, 1, "fuelOn"},
        {kZQGLParamFuelColorMode, 1, "fuelColorMode"},
        {{fuel.texel, fuel.channel}, p.fuelColor[0], "fuelColor r"},
        {{fuel.texel, fuel.channel + 1}, p.fuelColor[1], "fuelColor g"},
        {{fuel.texel, fuel.channel + 2}, p.fuelColor[2], "fuelColor b"},
        {kZQGLParamFuelOpacity, p.fuelOpacity, "fuelOpacity"},
        {kZQGLParamFuelExtinction, p.fuelExtinction, "fuelExtinction"},
        {kZQGLParamFuelBoost, p.fuelBoost, "fuelBoost"},
        {kZQGLParamFuelShadowPass, 1, "fuelShadowPass"},
        {kZQGLParamFuelLightParameter, 678, "fuelLightParameter"},
        {kZQGLParamScatter, 0.375f, "scatter"},
    };
    // Exact equality: each value must arrive unchanged, with no scaling or conversion beyond int
    // to float.
    for (const Slot& s : slots)
        EXPECT_EQ(At(t, s.slot), s.want) << s.name;
    // Nothing else of row 0 is written.
    for (int i = kZQGLParamsScalarTexels * 4; i < kZQGLParamsSize * 4; ++i)
        ASSERT_EQ(t[i], 0.0f) << i;
}

// Each array row must hold the array's data followed by zeros to the end of the row, which clears
// the -7 garbage.
TEST(ShadeParamsTable, RowsHoldTheArraysAndNothingBeyondThem)
{
    DistinctParams d;
    const std::vector<float> t = Fill(d.p);
    // Checks all `kZQGLParamsSize * 4` floats of a row starting at texel 0. Any float past the
    // expected data must be 0.
    auto expectRow = [&](int row, const std::vector<float>& want, const char* name) {
        for (int j = 0; j < kZQGLParamsSize * 4; ++j) {
            const float expected = j < static_cast<int>(want.size()) ? want[j] : 0.0f;
            ASSERT_EQ(t[ZQGLParamsIndex(row, 0, 0) + j], expected) << name << " float " << j;
        }
    };
    // A gradient packs one colour per texel as r, g, b, a.
    auto gradient = [](const std::vector<SDAColor>& g) {
        std::vector<float> v;
        for (const SDAColor& c : g)
            v.insert(v.end(), {c.r, c.g, c.b, c.a});
        return v;
    };
    // A curve puts each value in the red channel of its own texel and zeros the other three; for
    // example {0.25, 0.5} becomes 0.25, 0, 0, 0, 0.5, 0, 0, 0.
    auto curve = [](const std::vector<float>& c) {
        std::vector<float> v;
        for (float f : c)
            v.insert(v.end(), {f, 0, 0, 0});
        return v;
    };
    expectRow(kZQGLParamsRowFireGradient, gradient(d.fireGradient), "fire gradient");
    expectRow(kZQGLParamsRowFireOpacity, curve(d.fireCurve), "fire opacity");
    expectRow(kZQGLParamsRowBlackbodyCurve, curve(d.blackbodyCurve), "blackbody curve");
    expectRow(kZQGLParamsRowSmokeGradient, gradient(d.smokeGradient), "smoke gradient");
    expectRow(kZQGLParamsRowSmokeOpacity, curve(d.smokeCurve), "smoke opacity");
    // Rows after the last one in use stay clear.
    for (long i = ZQGLParamsIndex(kZQGLParamsRowBlackbodyColour + 1, 0, 0); i < static_cast<long>(t.size()); ++i)
        ASSERT_EQ(t[i], 0.0f) << i;
}

// Arrays longer than the table can take are resampled to 1024 entries. A count with a null array,
// or a negative count, is written as 0.
TEST(ShadeParamsTable, LongArraysAreResampledAndMissingOnesEmpty)
{
    ShadeParams p;
    // The red component of each entry equals its index, so the value read back names the source
    // entry that was picked.
    std::vector<SDAColor> longGradient(3000);
    for (size_t i = 0; i < longGradient.size(); ++i)
        longGradient[i] = SDAColor(static_cast<float>(i), 0, 0, 1);
    p.smokeGradient = longGradient.data();
    p.smokeGradientCount = 3000;
    p.fireOpacityCount = 5;  // count without an array: the CPU shading reads 0
    p.fireGradient = nullptr;
    std::vector<float> curve(4);
    p.smokeOpacityCurve = curve.data();
    // A negative count with a real array behind it must also become 0, not a huge unsigned size.
    p.smokeOpacityCount = -2;
    const std::vector<float> t = Fill(p);
    // 3000 entries exceed the row, so the stored count is the 1024-entry cap.
    EXPECT_EQ(At(t, kZQGLParamSmokeGradientCount), 1024.0f);
    EXPECT_EQ(At(t, kZQGLParamFireOpacityCount), 0.0f);
    EXPECT_EQ(At(t, kZQGLParamSmokeOpacityCount), 0.0f);
    float previous = -1.0f;
    // Entries must spread evenly from source 0 to source 2999. For example, j = 512 expects about
    // 512 × 2999 / 1023 ≈ 1500.96. Strictly rising values also prove that no source entry is used
    // twice.
    for (int j = 0; j < 1024; ++j) {
        const float v = t[ZQGLParamsIndex(kZQGLParamsRowSmokeGradient, j, 0)];
        // Entry j stands where the CPU's index of the same value would fall.
        ASSERT_NEAR(v, j * 2999.0 / 1023.0, 0.5) << j;
        ASSERT_GT(v, previous);
        previous = v;
    }
    // The last entry is exactly the last source value, not a nearby one.
    EXPECT_EQ(t[ZQGLParamsIndex(kZQGLParamsRowSmokeGradient, 1023, 0)], 2999.0f);
}

// Each blackbody-row entry, times `fireIntensity`, must match the CPU fire colour at a temperature
// inside that entry's range, for weights 0, 0.4 and 1.
TEST(ShadeParamsTable, BlackbodyRowGivesTheCpuShadingsFireColour)
{
    DistinctParams d;
    ShadeParams& p = d.p;
    // Colour mode 2 with opacity mode 0, opacity 1 and no map leaves the CPU colour as just the
    // blackbody term. The row stores it without `fireIntensity`, which the check multiplies back
    // in.
    p.fireColorMode = 2;
    p.fireOpacityMode = 0;
    p.fireOpacity = 1.0f;
    p.fireIntensity = 1.5f;
    p.fireMapMode = 0;
    p.temperatureScale = 1.0f;
    p.temperatureOffset = 150.0f;
    p.temperatureMin = 600.0f;
    p.temperatureMax = 2600.0f;
    p.temperatureFadeRange = 1e-6f;  // the fade exceeds 1: full fire, no smoke
    p.smokeOn = p.fuelOn = 0;
    for (float w : {0.0f, 0.4f, 1.0f}) {
        p.blackbodyWeight = w;
        const std::vector<float> t = Fill(p);
        // n = 5 entries over 600..2600 K, each 500 K wide.
        const int n = p.blackbodyCurveCount;
        for (int j = 0; j < n; ++j) {
            // A kelvin in the middle of entry j's range.
            const float kelvin = p.temperatureMin + (j + 0.5f) * (p.temperatureMax - p.temperatureMin) / (n - 1);
            VoxelSample s{};
            InitVoxelSample(&s);
            // For j = 4 the midpoint is 600 + 4.5 × 500 = 2850 K, which is past the maximum, so
            // `fmin` caps it at 2600. The sample temperature is that kelvin minus 273.
            s.temperature = std::fmin(kelvin, p.temperatureMax) - 273.0f;
            s.shadeStep = 1.0f;
            SmokeDynamicsMem o;
            SDColor colour, transmittance;
            float matte = 0.0f;
            int boost = 0;
            // Adds no light, so the shaded colour is fire emission alone.
            struct NoLights : ShadeLights {
                void Illuminate(const SDPoint3&, int, SDColor*, uint32_t) override {}
            } lights;
            // A result of 1 means the sample was shaded, so `colour` holds the value to compare.
            ASSERT_EQ(o.ShadeSample(SDPoint3(), p, s, &lights, nullptr, &colour, &transmittance, &matte, &boost), 1);
            const float* e = t.data() + ZQGLParamsIndex(kZQGLParamsRowBlackbodyColour, j, 0);
            const float want[3] = {colour.r, colour.g, colour.b};
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(e[c] * p.fireIntensity, want[c], 1e-5f * (1.0f + std::fabs(want[c])))
                    << "weight " << w << " entry " << j << " channel " << c;
            // The alpha of each blackbody-colour entry carries that entry's kelvin from the curve.
            EXPECT_EQ(e[3], d.blackbodyCurve[j]);
        }
    }
}

// With no blackbody curve, entry 0 must hold the colour for temperature 0. Here that is
// `blackbodyToRGB` of the 1000 offset times the intensity the CPU shading gives at 0.
TEST(ShadeParamsTable, WithoutBlackbodyCurveEntryZeroServesTemperatureZero)
{
    ShadeParams p;
    p.blackbodyWeight = 0.5f;
    p.temperatureMin = 500.0f;
    p.temperatureOffset = 1000.0f;
    const std::vector<float> t = Fill(p);
    const float* e = t.data() + ZQGLParamsIndex(kZQGLParamsRowBlackbodyColour, 0, 0);
    const SDColor want = blackbodyToRGB(1000.0f) * ShadeBlackbodyIntensity(p, 0.0f);
    EXPECT_FLOAT_EQ(e[0], want.r);
    EXPECT_FLOAT_EQ(e[1], want.g);
    EXPECT_FLOAT_EQ(e[2], want.b);
    // The alpha holds temperature 0, and entry 1's first float stays 0 because only one entry is
    // used.
    EXPECT_EQ(e[3], 0.0f);
    EXPECT_EQ(e[4], 0.0f);  // entry 1 unused
}

// A table one float short, or a null table, is refused.
TEST(ShadeParamsTable, RefusesTablesTooSmall)
{
    ShadeParams p;
    std::vector<float> small(kShadeParamsTableFloats - 1, 3.0f);
    EXPECT_FALSE(FillShadeParamsTable(small.data(), small.size(), p));
    // A refused fill writes nothing: the 3.0 prefill survives.
    EXPECT_EQ(small.front(), 3.0f);
    EXPECT_FALSE(FillShadeParamsTable(nullptr, kShadeParamsTableFloats, p));
}

}  // namespace KVR_UNITY_ID
