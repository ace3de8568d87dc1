// Volume-sample shading: one table of cases (fire, smoke, fuel, boost, maps, lights,
// the mended degenerate cases), a seeded sweep of parameter sets, NaN inputs, and the
// region fade.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/SmokeDynamicsMem.h"
#include "preview/Blackbody.h"
#include "preview/ShadingTypes.h"

namespace KVR_UNITY_ID {

/// Lights that record every call and answer a fixed colour per light.
class RecordingLights : public ShadeLights {
public:
    // One record per `Illuminate` call, in call order, so tests can check the point, the light
    // index and the parameter passed.
    struct Call {
        SDPoint3 point;
        int light;
        uint32_t parameter;
    };
    // The colour each light answers, indexed by light number.
    std::vector<SDColor> colors;
    std::vector<Call> calls;
    // Sets the base class's `count` to the number of colours.
    explicit RecordingLights(std::vector<SDColor> c) : colors(std::move(c)) { count = static_cast<int32_t>(colors.size()); }
    // Adds rather than assigns, so the caller's output accumulates the sum over all lights it
    // asks.
    void Illuminate(const SDPoint3& point, int light, SDColor* out, uint32_t parameter) override
    {
        calls.push_back({point, light, parameter});
        *out += colors[static_cast<size_t>(light)];
    }
};

/// Maps that record every lookup and answer a colour that depends on the point.
class RecordingMaps : public ShadeMaps {
public:
    struct Call {
        int map;
        SDPoint3 point;
        int textureSpace;
    };
    std::vector<Call> calls;
    // Per-map switches read by `IsMapOn`; map numbers 0 and 1 index this array.
    bool on[2] = {true, true};
    int IsMapOn(int map) override { return on[map]; }
    // Answers 0.25 for points with x over 1000 and 0.75 otherwise. The second smoke lookup is
    // moved by large fixed offsets, so it reads 0.25 while the first reads 0.75.
    SDColor* EvalMap(SDColor* out, int map, const SDPoint3* p, int textureSpace) override
    {
        calls.push_back({map, *p, textureSpace});
        const float v = p->x > 1000.0f ? 0.25f : 0.75f;  // the moved second lookup reads 0.25
        *out = SDColor(v, v, v);
        return out;
    }
};

/// Parameters with their arrays: four-entry gradients and curves with distinct values.
struct Params {
    ShadeParams p;
    // The four fire-gradient entries are red, green, blue and white, so the entry chosen shows in
    // the colour. The fire curve runs 0.5 to 0.8.
    std::vector<SDAColor> fireGradient{{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}};
    std::vector<float> fireCurve{0.5f, 0.6f, 0.7f, 0.8f};
    std::vector<float> blackbodyCurve{1000.0f, 1500.0f, 2000.0f, 2500.0f};
    std::vector<SDAColor> smokeGradient{{0.1f, 0.2f, 0.3f, 1}, {0.4f, 0.5f, 0.6f, 1}};
    std::vector<float> smokeCurve{1.0f, 0.5f};
    Params()
    {
        p.fireGradient = fireGradient.data();
        p.fireGradientCount = 4;
        p.fireOpacityCurve = fireCurve.data();
        p.fireOpacityCount = 4;
        p.blackbodyCurve = blackbodyCurve.data();
        p.blackbodyCurveCount = 4;
        p.smokeGradient = smokeGradient.data();
        p.smokeGradientCount = 2;
        p.smokeOpacityCurve = smokeCurve.data();
        p.smokeOpacityCount = 2;
        // The fire, smoke and fuel on-switches keep their `ShadeParams` defaults, and each case
        // turns on what it needs. The "all off" case expects no shading with them as they are.
        p.fireIntensity = 2.0f;
        p.fireOpacity = 1.0f;
        p.fireBoost = 3.0f;
        p.smokeOpacity = 1.0f;
        p.smokeExtinction = 1.0f;
        p.smokeShadowExtinction = 0.5f;
        p.smokeBoost = 5.0f;
        p.smokeLightParameter = 77;
        p.fuelColor[0] = 0.3f;
        p.fuelColor[1] = 0.2f;
        p.fuelColor[2] = 0.1f;
        p.fuelExtinction = 1.0f;
        p.fuelBoost = 7.0f;
        p.fuelLightParameter = 99;
        p.temperatureScale = 1.0f;
        p.temperatureMin = 500.0f;
        p.temperatureMax = 2500.0f;
    }
};

// `shadeStep` 1 keeps each expected extinction exponent unscaled, as in exp(-(extinction × opacity
// × 1)).
VoxelSample Sample(float fuel, float smoke = 0.0f, float temperature = 0.0f)
{
    VoxelSample s{};
    InitVoxelSample(&s);
    s.fuel = fuel;
    s.smoke = smoke;
    s.temperature = temperature;
    s.shadeStep = 1.0f;
    return s;
}

// Every output starts at -9 (result and component at -1), so an output the call leaves alone is
// easy to see.
struct Outcome {
    int result = -1;
    int component = -1;
    SDColor color{-9, -9, -9};
    SDColor transmittance{-9, -9, -9};
    float matte = -9;
};

// `component` goes in as the boost flag and comes back as the shaded component (1 fire, 2 smoke, 3
// fuel in the cases below). The point (1, 2, 3) is what the lights record.
Outcome Shade(const ShadeParams& p, VoxelSample& s, ShadeLights* lights, ShadeMaps* maps = nullptr, int boost = 0)
{
    SmokeDynamicsMem o;
    Outcome r;
    r.component = boost;
    r.result = o.ShadeSample(SDPoint3(1, 2, 3), p, s, lights, maps, &r.color, &r.transmittance, &r.matte, &r.component);
    return r;
}

// The tolerance is relative: 1e-5 scaled by 1 + |want|, so large boosted colours get a
// proportionally wider band.
void ExpectColor(const SDColor& got, const SDColor& want, const std::string& what)
{
    EXPECT_NEAR(got.r, want.r, 1e-5f * (1.0f + std::fabs(want.r))) << what;
    EXPECT_NEAR(got.g, want.g, 1e-5f * (1.0f + std::fabs(want.g))) << what;
    EXPECT_NEAR(got.b, want.b, 1e-5f * (1.0f + std::fabs(want.b))) << what;
}

// One row of the case table: `setup` edits fresh params and sample, `withLights` chooses recording
// lights or null, and `boost` is the component passed in. `result` and `component` are the
// expected returns.
struct Case {
    const char* name;
    std::function<void(Params&, VoxelSample&)> setup;
    bool withLights;
    int boost;
    int result;
    int component;
    /// Expected colour and transmittance (per kind 1), or a check of its own.
    std::function<void(const Params&, const VoxelSample&, const Outcome&, const RecordingLights&)> check;
};

// Together the two lights sum to (1, 0.75, 0.625), the factor in every lit colour below.
const SDColor kLight0{0.5f, 0.25f, 0.125f};
const SDColor kLight1{0.5f, 0.5f, 0.5f};

TEST(ShadeSample, TableOfCases)
{
    const std::vector<Case> cases = {
        {"all off: nothing, outputs untouched", [](Params&, VoxelSample& s) { s = Sample(0.5f, 0.5f); }, true, 1, 0, 0,
         [](const Params&, const VoxelSample&, const Outcome& r, const RecordingLights& l) {
             // Result 0 must leave every output at its sentinel.
             EXPECT_EQ(r.color, SDColor(-9, -9, -9));
             EXPECT_EQ(r.matte, -9);
             EXPECT_TRUE(l.calls.empty());
         }},
        {"no lights, only fire: fire casts no shadow",
         [](Params& p, VoxelSample& s) {
             // With null lights and only fire on, the call returns 0 and the component is 0.
             p.p.fireOn = 1;
             s = Sample(0.5f);
         },
         false, 0, 0, 0, nullptr},
        {"fire value 0.01 takes entry 0",
         [](Params& p, VoxelSample& s) {
             p.p.fireOn = 1;
             s = Sample(0.01f);
         },
         true, 0, 1, 1,
         [](const Params&, const VoxelSample&, const Outcome& r, const RecordingLights& l) {
             // Opacity 1 × curve[0] 0.5 gives op 0.5. The colour is gradient[0] red × intensity 2
             // × 0.5 = (1, 0, 0). Transmittance is exp(-0.1 × 0.5) ≈ 0.951, and matte equals it.
             const float op = 1.0f * 0.5f;  // opacity x curve[0]
             ExpectColor(r.color, SDColor(2, 0, 0) * op, "colour");
             EXPECT_FLOAT_EQ(r.transmittance.r, std::exp(1.0f * -0.1f * op));
             EXPECT_FLOAT_EQ(r.matte, r.transmittance.r);
             EXPECT_TRUE(l.calls.empty()) << "fire is never lit";
         }},
        {"fire value 2.0 takes the last entries, boost multiplies",
         [](Params& p, VoxelSample& s) {
             p.p.fireOn = 1;
             s = Sample(2.0f);
         },
         true, 4, 1, 1,
         [](const Params&, const VoxelSample&, const Outcome& r, const RecordingLights&) {
             // A value of 2.0 lies past the arrays, so the last entries apply. That gives white ×
             // intensity 2 × fireBoost 3 (boost passed as 4) × curve[3] 0.8 = 4.8 per channel.
             ExpectColor(r.color, SDColor(2, 2, 2) * 3.0f * 0.8f, "colour");
         }},
        {"fire colour mode 1 multiplies by the sample colour",
         [](Params& p, VoxelSample& s) {
             p.p.fireOn = 1;
             p.p.fireColorMode = 1;
             s = Sample(2.0f);
             s.color[0] = 0.5f;
             s.color[1] = 0.25f;
             s.color[2] = 0.0f;
         },
         true, 0, 1, 1,
         [](const Params&, const VoxelSample&, const Outcome& r, const RecordingLights&) {
             // Mode 1 multiplies white × 2 by the sample colour (0.5, 0.25, 0) to give (1, 0.5,
             // 0), then scales by curve[3] 0.8.
             ExpectColor(r.color, SDColor(1.0f, 0.5f, 0.0f) * 0.8f, "colour");
         }},
        {"blackbody above the maximum: last curve entry, tiny fade range keeps full fire, smoke not shaded",
         [](Params& p, VoxelSample& s) {
             p.p.fireOn = 1;
             p.p.smokeOn = 1;
             p.p.fireColorMode = 2;
             p.p.blackbodyWeight = 1.0f;
             p.p.temperatureFadeRange = 1e-6f;
             s = Sample(0.0f, 0.5f, 9000.0f);
         },
         true, 0, 1, 1,
         [](const Params&, const VoxelSample&, const Outcome& r, const RecordingLights& l) {
             // 9000 is past the 2500 K maximum, so the last blackbody entry, 2500, is used. With
             // weight 1 the intensity is the Stefan–Boltzmann ratio against the 500 K minimum. The
             // expected colour also includes intensity 2 and opacity 1.
             const float intensity =
                 static_cast<float>(stefan_boltzman(2500.0f, 4) / stefan_boltzman(500.0f, 4));
             ExpectColor(r.color, blackbodyToRGB(2500.0f) * intensity * 2.0f * 1.0f, "colour");
             EXPECT_TRUE(l.calls.empty());
         }},
        {"blackbody weight below 1 adds 1 - w",
         [](Params& p, VoxelSample& s) {
             p.p.fireOn = 1;
             p.p.fireColorMode = 2;
             p.p.blackbodyWeight = 0.25f;
             s = Sample(0.0f, 0.0f, 2000.0f - 273.0f);  // 2000 K: entry 2 of 4 over 500..2500
         },
         true, 0, 1, 1,
         [](const Params&, const VoxelSample&, const Outcome& r, const RecordingLights&) {
             // For weight w the intensity is w × ratio + (1 - w); here that is 0.25 × ratio +
             // 0.75.
             const double ratio = stefan_boltzman(2000.0f, 4) / stefan_boltzman(500.0f, 4);
             const float intensity = static_cast<float>(0.25 * ratio + 0.75);
             ExpectColor(r.color, blackbodyToRGB(2000.0f) * intensity * 2.0f, "colour");
         }},
        {"fade between 0 and 1 scales fire and lets smoke in with 1 - fade",
         [](Params& p, VoxelSample& s) {
             p.p.fireOn = 1;
             p.p.smokeOn = 1;
             p.p.fireColorMode = 3;
             p.p.temperatureFadeRange = 1000.0f;
             s = Sample(0.0f, 1.0f, 1000.0f - 273.0f);  // X = 1000: fade 0.5
         },
         true, 0, 1, 2,
         [](const Params&, const VoxelSample& s, const Outcome& r, const RecordingLights& l) {
             // Fire: gradient[idx(1000, 500, 2500, 4)] = entry 0, opacity 0.5 after the fade.
             // Smoke: gradient[1] x (ambient 0 + base 0 + lights), opacity 1 x 1 x curve[1] x 0.5.
             const SDColor lit = SDColor(0.4f, 0.5f, 0.6f) * (kLight0 + kLight1);
             // Smoke opacity is 1 × 1 × curve[1] 0.5 × (1 - fade 0.5) = 0.25 on the lit colour.
             // Fire is gradient[0] × 2 × fade 0.5 = (1, 0, 0).
             ExpectColor(r.color, lit * 0.25f + SDColor(2, 0, 0) * 0.5f, "colour");
             ASSERT_EQ(l.calls.size(), 2u);
             // While fire is active, lights get parameter 0 rather than the smoke's 77.
             EXPECT_EQ(l.calls[0].parameter, 0u) << "fire active: parameter 0";
             (void)s;
         }},
        {"smoke lit with ambient and base light, smoke parameter",
         [](Params& p, VoxelSample& s) {
             p.p.smokeOn = 1;
             p.p.smokeAmbient[0] = 0.1f;
             s = Sample(0.0f, 0.5f);
             s.shadeColor[1] = 1.0f;
         },
         true, 0, 1, 2,
         [](const Params&, const VoxelSample&, const Outcome& r, const RecordingLights& l) {
             // The light sum includes the sample's base `shadeColor` (0, 1, 0). The ambient (0.1,
             // 0, 0) is added before multiplying by gradient[0].
             const SDColor sum = SDColor(0, 1, 0) + kLight0 + kLight1;
             const SDColor c = SDColor(0.1f, 0.2f, 0.3f) * (SDColor(0.1f, 0, 0) + sum);
             const float op = 0.5f * 1.0f * 1.0f;  // S x opacity x curve[idx(0.5, 0, 1, 2)] = entry 0
             ExpectColor(r.color, c * op, "colour");
             // Extinction 1 × op 0.5 × step 1 gives exp(-0.5) ≈ 0.607.
             EXPECT_FLOAT_EQ(r.transmittance.r, std::exp(-(1.0f * op * 1.0f)));
             ASSERT_EQ(l.calls.size(), 2u);
             EXPECT_EQ(l.calls[0].parameter, 77u);
             EXPECT_EQ(l.calls[1].light, 1);
             EXPECT_EQ(l.calls[0].point, SDPoint3(1, 2, 3));
         }},
        {"smoke in a shadow pass uses the shadow extinction",
         [](Params& p, VoxelSample& s) {
             p.p.smokeOn = 1;
             p.p.smokeShadowPass = 1;
             s = Sample(0.0f, 0.5f);
         },
         false, 0, 1, 2,
         [](const Params&, const VoxelSample&, const Outcome& r, const RecordingLights&) {
             // A shadow pass uses shadow extinction 0.5: 0.5 × op 0.5 gives exp(-0.25) ≈ 0.779.
             // With no lights the colour is gradient[0] × op only.
             EXPECT_FLOAT_EQ(r.transmittance.r, std::exp(-(0.5f * 0.5f * 1.0f)));
             ExpectColor(r.color, SDColor(0.1f, 0.2f, 0.3f) * 0.5f, "unlit colour");
         }},
        {"fuel -0.5 with opacity 2: opacity 1, component 3, fuel parameter",
         [](Params& p, VoxelSample& s) {
             p.p.fuelOn = 1;
             p.p.fuelOpacity = 2.0f;
             s = Sample(-0.5f);
             s.shadeMode = 3;
         },
         true, 0, 1, 3,
         [](const Params&, const VoxelSample& s, const Outcome& r, const RecordingLights& l) {
             // Kind 3 (`shadeMode` 3) writes accumulators: volume emission in floats 6..8 and
             // extinction in 9..11, while fire emission in 0..2 stays zero. Fuel opacity 2 is
             // expected as 1, since the extinction is exactly 1 per channel. `transmittance` then
             // returns the extinction sum, and matte is 0.
             const SDColor c = SDColor(0.3f, 0.2f, 0.1f) * (kLight0 + kLight1);
             ExpectColor(SDColor(s.shadeAccum[6], s.shadeAccum[7], s.shadeAccum[8]), c, "volume emission");
             ExpectColor(SDColor(s.shadeAccum[9], s.shadeAccum[10], s.shadeAccum[11]), SDColor(1, 1, 1),
                         "volume extinction");
             ExpectColor(SDColor(s.shadeAccum[0], s.shadeAccum[1], s.shadeAccum[2]), SDColor(), "fire emission");
             ExpectColor(r.color, c, "colour");
             ExpectColor(r.transmittance, SDColor(1, 1, 1), "kind 3 extinction sum");
             EXPECT_EQ(r.matte, 0.0f);
             ASSERT_FALSE(l.calls.empty());
             EXPECT_EQ(l.calls[0].parameter, 99u);
         }},
        {"kind 3 keeps fire apart",
         [](Params& p, VoxelSample& s) {
             p.p.fireOn = 1;
             s = Sample(2.0f);
             s.shadeMode = 3;
         },
         true, 0, 1, 1,
         [](const Params&, const VoxelSample& s, const Outcome& r, const RecordingLights&) {
             // Fire in kind 3: emission is white × 2 × curve[3] 0.8 = 1.6 in floats 0..2.
             // Extinction is 0.1 × 0.8 = 0.08 in floats 3..5, the same 0.1 factor as in the
             // entry-0 case.
             ExpectColor(SDColor(s.shadeAccum[0], s.shadeAccum[1], s.shadeAccum[2]), SDColor(2, 2, 2) * 0.8f,
                         "fire emission");
             ExpectColor(SDColor(s.shadeAccum[3], s.shadeAccum[4], s.shadeAccum[5]), SDColor(1, 1, 1) * 0.08f,
                         "fire extinction");
             EXPECT_EQ(r.matte, 0.0f);
         }},
        {"source fraction 1: transmittance 1, colour 0",
         [](Params& p, VoxelSample& s) {
             p.p.fireOn = 1;
             s = Sample(1.0f);
             s.sourceWeight = 1.0f;
         },
         true, 0, 1, 1,
         [](const Params&, const VoxelSample&, const Outcome& r, const RecordingLights&) {
             // A sample that is all source adds nothing: colour 0, transmittance 1 and matte 1.
             ExpectColor(r.color, SDColor(), "colour");
             ExpectColor(r.transmittance, SDColor(1, 1, 1), "transmittance");
             EXPECT_FLOAT_EQ(r.matte, 1.0f);
         }},
        {"matte switch with lights uses the matte factor",
         [](Params& p, VoxelSample& s) {
             p.p.fireOn = 1;
             p.p.fireMatteFactor = 2.0f;
             s = Sample(2.0f);
             s.shadeSwitch = 1;
         },
         true, 0, 1, 1,
         [](const Params&, const VoxelSample&, const Outcome& r, const RecordingLights&) {
             // With the matte switch on, the fire term uses matte factor 2: exp(-(1 × 0.8 × 2)) =
             // exp(-1.6) ≈ 0.202. The smoke and fuel factors are exp(-0) = 1.
             EXPECT_FLOAT_EQ(r.matte, std::exp(-(1.0f * 0.8f * 2.0f)) * std::exp(-0.0f) * std::exp(-0.0f));
         }},
        {"smoke map mode 1: two texture-space lookups, the second moved",
         [](Params& p, VoxelSample& s) {
             p.p.smokeOn = 1;
             p.p.smokeMapMode = 1;
             p.p.smokeMapAmount = 0.5f;
             s = Sample(0.0f, 0.5f);
             s.texture = SDPoint3(1, 2, 3);
             s.textureB = SDPoint3(4, 5, 6);
             s.shadeWeights[0] = 0.75f;
             s.shadeWeights[1] = 0.25f;
         },
         true, 0, 1, 2,
         [](const Params&, const VoxelSample&, const Outcome& r, const RecordingLights&) {
             const float op = 0.5f;
             // The weighted lookups give 0.25 × 0.25 + 0.75 × 0.75 = 0.625. Times amount 0.5 and
             // op 0.5 that is 0.15625; adding the unmapped share (1 - 0.5) × 0.5 = 0.25 gives
             // 0.40625.
             const float modulated = (0.25f * 0.25f + 0.75f * 0.75f) * 0.5f * op + 0.5f * op;
             EXPECT_FLOAT_EQ(r.transmittance.r, std::exp(-(1.0f * modulated * 1.0f)));
         }},
        {"fire map other mode: one lookup at the stored point",
         [](Params& p, VoxelSample& s) {
             p.p.fireOn = 1;
             p.p.fireMapMode = 2;
             p.p.fireMapAmount = 1.0f;
             s = Sample(2.0f);
         },
         true, 0, 1, 1,
         [](const Params&, const VoxelSample&, const Outcome& r, const RecordingLights&) {
             // Mode 2 makes one lookup at `maps.point` (1, 1, 1), whose x of 1 gives 0.75. Amount
             // 1 scales the colour fully by it.
             ExpectColor(r.color, SDColor(2, 2, 2) * (0.8f * 0.75f), "colour");
         }},
        // Mended degenerate cases.
        {"mode 3 with Tmin = Tmax: the last entry, not an undefined conversion",
         [](Params& p, VoxelSample& s) {
             // With Tmin = Tmax = 1000 and a sample above it after the offset, the last gradient
             // entry, white × 2, is expected.
             p.p.fireOn = 1;
             p.p.fireColorMode = 3;
             p.p.temperatureMin = p.p.temperatureMax = 1000.0f;
             p.p.temperatureOffset = 100.0f;
             s = Sample(0.0f, 0.0f, 2000.0f);
         },
         true, 0, 1, 1,
         [](const Params&, const VoxelSample&, const Outcome& r, const RecordingLights&) {
             // Zero fade range: full opacity.
             ExpectColor(r.color, SDColor(2, 2, 2), "colour");
         }},
        {"mode 3 with Tmin = Tmax at Tmin: 0/0 reads entry 0",
         [](Params& p, VoxelSample& s) {
             p.p.fireOn = 1;
             p.p.fireColorMode = 3;
             p.p.temperatureMin = p.p.temperatureMax = 1000.0f;
             s = Sample(0.0f, 0.0f, 1000.0f - 273.0f);
         },
         true, 0, 1, 1,
         [](const Params&, const VoxelSample&, const Outcome& r, const RecordingLights&) {
             // Exactly at Tmin with Tmin = Tmax, entry 0 (red × 2) is expected.
             ExpectColor(r.color, SDColor(2, 0, 0), "colour");
         }},
        {"zero fade range at X = Tmin: fade 0, full opacity",
         [](Params& p, VoxelSample& s) {
             p.p.fireOn = 1;
             p.p.fireColorMode = 3;
             p.p.temperatureFadeRange = 0.0f;
             s = Sample(0.0f, 0.0f, 500.0f - 273.0f);
         },
         true, 0, 1, 1,
         [](const Params&, const VoxelSample&, const Outcome& r, const RecordingLights&) {
             // At X = Tmin with zero fade range the fade is 0 and the opacity stays full, giving
             // entry 0 red × 2.
             ExpectColor(r.color, SDColor(2, 0, 0), "colour");
         }},
        {"counts of 0 read 0: the fire is black and inactive",
         [](Params& p, VoxelSample& s) {
             // A gradient count of 0 makes the fire black, and the call returns 0 with component
             // 0.
             p.p.fireOn = 1;
             p.p.fireColorMode = 3;
             p.p.fireGradientCount = 0;
             s = Sample(0.0f, 0.0f, 1000.0f);
         },
         true, 0, 0, 0, nullptr},
        {"stefan_boltzman(Tmin + offset) = 0: ratio 1",
         [](Params& p, VoxelSample& s) {
             p.p.fireOn = 1;
             p.p.fireColorMode = 2;
             p.p.blackbodyWeight = 1.0f;
             p.p.temperatureMin = 0.0f;
             s = Sample(0.0f, 0.0f, 2500.0f);
         },
         true, 0, 1, 1,
         [](const Params&, const VoxelSample&, const Outcome& r, const RecordingLights&) {
             // Tmin 0 makes the Stefan–Boltzmann denominator 0, so the ratio is taken as 1. The
             // sample lies at or past the maximum and picks entry 2500, giving
             // `blackbodyToRGB(2500)` × intensity 2.
             ExpectColor(r.color, blackbodyToRGB(2500.0f) * 2.0f, "colour");
         }},
    };

    // Each case gets fresh params, sample, lights and maps, so recorded calls and edits never
    // carry over between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Params p;
        VoxelSample s = Sample(0.0f);
        c.setup(p, s);
        RecordingLights lights({kLight0, kLight1});
        RecordingMaps maps;
        // The point stored on the maps object; lookups outside texture space use it (the map test
        // expects it as the lookup point).
        maps.point = SDPoint3(1, 1, 1);
        const Outcome r = Shade(p.p, s, c.withLights ? &lights : nullptr, &maps, c.boost);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.component, c.component);
        // Only cases that shade nothing check that both colour outputs kept their sentinels.
        if (c.result == 0) {
            EXPECT_EQ(r.color, SDColor(-9, -9, -9));
            EXPECT_EQ(r.transmittance, SDColor(-9, -9, -9));
        }
        if (c.check) c.check(p, s, r, lights);
    }
}

TEST(ShadeSample, MapLookupsGoWhereTheyShould)
{
    Params p;
    p.p.smokeOn = 1;
    p.p.smokeMapMode = 1;
    p.p.smokeMapAmount = 1.0f;
    VoxelSample s = Sample(0.0f, 0.5f);
    s.texture = SDPoint3(1, 2, 3);
    s.textureB = SDPoint3(4, 5, 6);
    RecordingLights lights({kLight0});
    RecordingMaps maps;
    Shade(p.p, s, &lights, &maps);
    // Mode 1 with texture coordinates looks up map 1 twice in texture space 1. The first lookup is
    // at `texture`, the second at `textureB` moved by the fixed offsets checked below.
    ASSERT_EQ(maps.calls.size(), 2u);
    EXPECT_EQ(maps.calls[0].map, 1);
    EXPECT_EQ(maps.calls[0].point, SDPoint3(1, 2, 3));
    EXPECT_EQ(maps.calls[0].textureSpace, 1);
    EXPECT_EQ(maps.calls[1].point, SDPoint3(4.0f + 123123.0f, 5.0f + 34569.0f, 6.0f + 1231234.0f));

    // Without texture coordinates mode 1 looks nothing up; a map that is off neither.
    maps.calls.clear();
    // `kNoTexture` in x marks a sample without texture coordinates.
    s.texture.x = kNoTexture;
    Shade(p.p, s, &lights, &maps);
    EXPECT_TRUE(maps.calls.empty());
    // Mode 2 asks `IsMapOn` first: switched off it looks nothing up. Switched on it makes one
    // lookup in space 0 at the stored point.
    maps.on[1] = false;
    p.p.smokeMapMode = 2;
    Shade(p.p, s, &lights, &maps);
    EXPECT_TRUE(maps.calls.empty());
    maps.on[1] = true;
    Shade(p.p, s, &lights, &maps);
    ASSERT_EQ(maps.calls.size(), 1u);
    EXPECT_EQ(maps.calls[0].textureSpace, 0);
    EXPECT_EQ(maps.calls[0].point, maps.point);
}

// A seeded sweep over parameter sets: degenerate ranges and counts, extreme sample
// temperatures and values; outputs stay finite and transmittance and matte in [0, 1].
TEST(ShadeSample, SweepGivesFiniteBoundedOutputs)
{
    // A fixed seed makes any failing iteration reproducible from its printed n.
    std::mt19937 rng(20261212);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // Returns one of the given values, each equally likely.
    const auto pick = [&](std::initializer_list<float> values) {
        return *(values.begin() + std::uniform_int_distribution<size_t>(0, values.size() - 1)(rng));
    };
    const float extremes[] = {0.0f, -1e30f, 1e30f, 1e-30f, -273.0f, 1e6f};
    // All arrays have 8 entries and the random counts are at most 8 (`unit < 1` times 9,
    // truncated), so reads stay inside them.
    std::vector<SDAColor> gradient(8);
    std::vector<float> curve(8), blackbody(8);
    for (int i = 0; i < 8; ++i) {
        gradient[i] = SDAColor(unit(rng) * 4, unit(rng) * 4, unit(rng) * 4, 1);
        curve[i] = unit(rng) * 2;
        blackbody[i] = 200.0f + unit(rng) * 20000.0f;
    }
    SmokeDynamicsMem o;
    RecordingLights lights({kLight0, kLight1});
    RecordingMaps maps;
    int shaded = 0;
    for (int n = 0; n < 100000; ++n) {
        ShadeParams p;
        p.fireOn = unit(rng) < 0.7f;
        p.smokeOn = unit(rng) < 0.7f;
        p.fuelOn = unit(rng) < 0.5f;
        p.fireColorMode = static_cast<int32_t>(unit(rng) * 5);
        p.fireOpacityMode = static_cast<int32_t>(unit(rng) * 3);
        p.fireMapMode = static_cast<int32_t>(unit(rng) * 3);
        p.smokeMapMode = static_cast<int32_t>(unit(rng) * 3);
        p.fireMapAmount = unit(rng);
        p.smokeMapAmount = unit(rng);
        p.fireIntensity = unit(rng) * 10;
        p.fireOpacity = unit(rng) * 5;
        p.blackbodyWeight = unit(rng) * 2;
        p.fireBoost = unit(rng) * 4;
        p.fireMatteFactor = unit(rng) * 3;
        p.fireGradientCount = static_cast<int32_t>(unit(rng) * 9);
        p.fireOpacityCount = static_cast<int32_t>(unit(rng) * 9);
        p.blackbodyCurveCount = static_cast<int32_t>(unit(rng) * 9);
        p.fireGradient = gradient.data();
        p.fireOpacityCurve = curve.data();
        p.blackbodyCurve = blackbody.data();
        p.temperatureScale = pick({0.0f, 1.0f, 1000.0f});
        p.temperatureOffset = pick({0.0f, 100.0f, -273.0f});
        p.temperatureMin = pick({0.0f, 273.0f, 1000.0f, 5000.0f});
        // One set in five has Tmax equal to Tmin, the zero-width range the shading must survive.
        p.temperatureMax = unit(rng) < 0.2f ? p.temperatureMin : p.temperatureMin + unit(rng) * 10000.0f;
        p.temperatureFadeRange = pick({0.0f, 1e-6f, 100.0f, 5000.0f});
        p.smokeMin = pick({0.0f, 0.01f, 0.5f});
        p.smokeMax = unit(rng) < 0.2f ? p.smokeMin : p.smokeMin + unit(rng) * 3.0f;
        p.smokeOpacity = unit(rng) * 5;
        p.smokeExtinction = unit(rng) * 3;
        p.smokeShadowExtinction = unit(rng) * 3;
        p.smokeBoost = unit(rng) * 4;
        p.smokeShadowPass = unit(rng) < 0.5f;
        p.smokeColorMode = unit(rng) < 0.5f;
        p.smokeGradientCount = static_cast<int32_t>(unit(rng) * 9);
        p.smokeOpacityCount = static_cast<int32_t>(unit(rng) * 9);
        p.smokeGradient = gradient.data();
        p.smokeOpacityCurve = curve.data();
        p.smokeAmbient[0] = unit(rng);
        p.fuelColorMode = unit(rng) < 0.5f;
        p.fuelColor[1] = unit(rng);
        p.fuelOpacity = unit(rng) * 5;
        p.fuelExtinction = unit(rng) * 3;
        p.fuelBoost = unit(rng) * 4;
        p.fuelShadowPass = unit(rng) < 0.5f;

        VoxelSample s{};
        InitVoxelSample(&s);
        s.fuel = unit(rng) < 0.2f ? pick({-1e6f, 1e6f, 0.0f}) : unit(rng) * 4 - 2;
        s.smoke = unit(rng) < 0.2f ? pick({1e6f, 0.0f}) : unit(rng) * 3;
        // Three samples in ten take one of the extremes, chosen in turn by n % 6.
        s.temperature = unit(rng) < 0.3f ? extremes[n % 6] : unit(rng) * 6000.0f;
        s.shadeStep = unit(rng) * 2;
        s.shadeMode = unit(rng) < 0.2f ? 3 : 1;
        s.shadeSwitch = unit(rng) < 0.5f;
        s.sourceWeight = unit(rng) < 0.2f ? unit(rng) : 0.0f;
        if (unit(rng) < 0.3f) {
            s.texture = SDPoint3(unit(rng), unit(rng), unit(rng));
            s.shadeWeights[0] = unit(rng);
            s.shadeWeights[1] = unit(rng);
        }
        lights.calls.clear();
        maps.calls.clear();
        SDColor color, t;
        float matte = 0;
        int boost = unit(rng) < 0.5f;
        // One call in five has no lights.
        const int r = o.ShadeSample(SDPoint3(), p, s, unit(rng) < 0.8f ? &lights : nullptr, &maps, &color, &t,
                                    &matte, &boost);
        // A result of 0 must clear the component to 0, even when boost was passed in as 1.
        if (r == 0) {
            ASSERT_EQ(boost, 0);
            continue;
        }
        ++shaded;
        // Any shaded sample reports component 1, 2 or 3.
        ASSERT_TRUE(boost >= 1 && boost <= 3) << n;
        for (float v : {color.r, color.g, color.b, t.r, t.g, t.b, matte})
            ASSERT_TRUE(std::isfinite(v)) << n << " fuel " << s.fuel << " smoke " << s.smoke << " T " << s.temperature << " mode " << p.fireColorMode << " comp " << boost << " c " << color.r << " " << color.g << " t " << t.r << " m " << matte;
        // Kind 3 returns extinction sums rather than transmittance, so only finiteness is checked
        // there.
        if (s.shadeMode != 3) {
            ASSERT_TRUE(t.r >= 0.0f && t.r <= 1.0f) << n << " " << t.r;
            ASSERT_TRUE(matte >= 0.0f && matte <= 1.0f) << n << " " << matte;
        }
    }
    // At least a fifth of the sets must shade something, so the bounds above are exercised often.
    EXPECT_GT(shaded, 20000);
}

// There are no expectations here: the test passes as long as every call completes with NaN and
// infinite inputs in each colour mode.
TEST(ShadeSample, NaNInputsTripNoUndefinedConversion)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int mode : {0, 2, 3}) {
        Params p;
        p.p.fireOn = p.p.smokeOn = p.p.fuelOn = 1;
        p.p.fireColorMode = mode;
        p.p.fireOpacityMode = 1;
        // The NaN fade range and NaN smoke minimum stay set for every call in this mode.
        p.p.temperatureFadeRange = nan;
        p.p.smokeMin = nan;
        for (float v : {nan, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
            VoxelSample s = Sample(v, v, v);
            RecordingLights lights({kLight0});
            Shade(p.p, s, &lights);
            // The second call repeats the shading with Tmin and Tmax both equal to the same
            // non-finite value. That value stays in place for the next input in the loop.
            p.p.temperatureMin = v;
            p.p.temperatureMax = v;
            Shade(p.p, s, &lights);
        }
    }
}

// Each region returns its type, and `w` goes in as the fade width and comes back as the fade
// factor.
TEST(RegionFade, SphereAndBox)
{
    SmokeDynamicsMem o;
    o.AllocateChannelFields(8, 8, 8, 8.0f, 8.0f, 8.0f, 1.0f, 0);  // container 8 x 8 x 8, z from 0
    FadeRegion sphere;
    sphere.type = 1;
    FadeRegion box;
    box.type = 2;
    struct Row {
        const FadeRegion* region;
        SDPoint3 point;
        float width;
        float factor;
    };
    // The expected factors fit 1 - (d - (1 - width)) / width, clamped to [0, 1]. For the sphere, d
    // is the squared distance from (0, 0, 4) over 16; for the box, d is the largest axis distance
    // over 4. Example: (2√3, 0, 4) gives d = 12 / 16 = 0.75 and factor 0.5. The box point with y =
    // -3.9 gives 0.975 and factor 0.05.
    const Row rows[] = {
        {&sphere, {0, 0, 4}, 0.5f, 1.0f},     // centre
        {&sphere, {4, 0, 4}, 0.5f, 0.0f},     // surface: d = 1
        {&sphere, {4, 0, 4}, 1e-6f, 0.0f},
        {&sphere, {0, 0, -0.5f}, 0.5f, 0.0f},  // outside
        {&sphere, {2, 0, 4}, 0.5f, 1.0f},     // d = 0.25
        {&sphere, {2.0f * std::sqrt(3.0f), 0, 4}, 0.5f, 0.5f},  // d = 0.75: halfway through the fade
        {&sphere, {0, 0, 4}, 0.0f, 1.0f},     // zero width: hard edge
        {&box, {0, 0, 4}, 0.5f, 1.0f},
        {&box, {3, -3.9f, 4}, 0.5f, 1.0f - (0.975f - 0.5f) / 0.5f},
        {&box, {0, 0, 8.5f}, 0.5f, 0.0f},
    };
    for (const Row& r : rows) {
        float w = r.width;
        // The return value is the region's own type.
        EXPECT_EQ(o.GetRegionFade(*r.region, r.point, &w), r.region->type);
        EXPECT_NEAR(w, r.factor, 1e-5f) << r.region->type << " (" << r.point.x << ", " << r.point.y << ", "
                                        << r.point.z << ")";
    }
    // An unknown type returns that type. A width of 3 comes back as 1, and 0.25 comes back
    // unchanged.
    FadeRegion other;
    other.type = 7;
    float w = 3.0f;
    EXPECT_EQ(o.GetRegionFade(other, SDPoint3(), &w), 7);
    EXPECT_EQ(w, 1.0f);
    w = 0.25f;
    o.GetRegionFade(other, SDPoint3(), &w);
    EXPECT_EQ(w, 0.25f);
}

}  // namespace KVR_UNITY_ID
