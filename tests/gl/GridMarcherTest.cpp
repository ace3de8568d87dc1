// The grid ray marcher: its programs' names, a constant volume against the closed form
// of n equal samples in both march directions, a lit, coloured smoke sphere with fire
// against the CPU reference marcher, and the renderer's edge cases.
#include "gl/ZQGLGrid.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GLTestSupport.h"
#include "GridTestSupport.h"

namespace KVR_UNITY_ID {

using GridMarcherTest = GLTest;

/// Parameters with their arrays kept alive beside them.
struct Scene {
    // The shading parameters handed to GridTextures::Upload; its array fields point into the
    // vectors below, so a copy of a Scene would still point at the original's storage.
    ShadeParams p;
    std::vector<SDAColor> fireGradient{{1.0f, 0.3f, 0.05f, 1}, {1.0f, 0.6f, 0.1f, 1}, {1.0f, 0.9f, 0.5f, 1}};
    std::vector<float> fireCurve{0.4f, 0.7f, 1.0f};
    std::vector<float> blackbodyCurve{1000.0f, 1700.0f, 2400.0f, 3000.0f};
    std::vector<SDAColor> smokeGradient{{0.6f, 0.4f, 0.2f, 1}, {0.5f, 0.5f, 0.5f, 1}, {0.2f, 0.3f, 0.7f, 1}};
    std::vector<float> smokeCurve{1.0f, 0.8f, 0.6f};
    // Every member, including the vectors declared after p, is constructed before this body runs,
    // so each data() pointer and size stored here belongs to a live, filled vector.
    Scene()
    {
        p.fireGradient = fireGradient.data();
        p.fireGradientCount = static_cast<int32_t>(fireGradient.size());
        p.fireOpacityCurve = fireCurve.data();
        p.fireOpacityCount = static_cast<int32_t>(fireCurve.size());
        p.blackbodyCurve = blackbodyCurve.data();
        p.blackbodyCurveCount = static_cast<int32_t>(blackbodyCurve.size());
        p.smokeGradient = smokeGradient.data();
        p.smokeGradientCount = static_cast<int32_t>(smokeGradient.size());
        p.smokeOpacityCurve = smokeCurve.data();
        p.smokeOpacityCount = static_cast<int32_t>(smokeCurve.size());
        p.smokeMin = 0.05f;
        p.smokeMax = 2.0f;
        p.temperatureScale = 1.0f;
        p.temperatureMin = 800.0f;
        p.temperatureMax = 3000.0f;
        // Cases that need a wider fade set their own value over this one, as the
        // temperature-over-smoke case does with 4000.
        p.temperatureFadeRange = 1e-6f;
    }
};

// Formats the four bytes from offset i as "r g b a" for failure messages; i must index the first
// byte of an RGBA pixel.
std::string Pixel(const std::vector<unsigned char>& px, size_t i)
{
    return std::to_string(px[i]) + " " + std::to_string(px[i + 1]) + " " + std::to_string(px[i + 2]) + " " +
           std::to_string(px[i + 3]);
}

TEST_F(GridMarcherTest, EveryNameOfBothProgramsIsActiveAndNoPassMissesOne)
{
    ZQGLError err;
    ZQGLGrid grid(&err);
    ASSERT_EQ(err.code, 0) << err.message;
    // A zero name would mean that program was not built.
    ASSERT_NE(grid.Program(ZQGLGrid::kRayMarch), 0u);
    ASSERT_NE(grid.Program(ZQGLGrid::kStencil), 0u);
    // Labels for the eight ray-march uniform slots, in the index order GetLocation takes; they
    // only name a failing slot.
    const char* names[8] = {"PVMinv", "texVal", "texCol", "texIM", "texParams", "texDepth", "eye_ds",
                            "Gamma_DoShadows_dsW"};
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_GE(grid.Uniforms(ZQGLGrid::kRayMarch)->GetLocation(i, 0, 0), 0) << names[i];
    // Slot 8 must report -1, so the ray-march program exposes no ninth slot.
    EXPECT_EQ(grid.Uniforms(ZQGLGrid::kRayMarch)->GetLocation(8, 0, 0), -1);  // exactly eight
    EXPECT_GE(grid.Uniforms(ZQGLGrid::kStencil)->GetLocation(0, 0, 0), 0) << "PVM";
    EXPECT_GE(grid.AttributeLocation(ZQGLGrid::kRayMarch), 0);
    EXPECT_GE(grid.AttributeLocation(ZQGLGrid::kStencil), 0);

    Scene s;
    s.p.smokeOn = 1;
    s.p.smokeOpacity = 1.0f;
    GridTextures t;
    // A uniform 4×4×4 volume of density 0.5 with no fire and weight 1, shaded as plain smoke.
    t.Upload(ReferenceVolume::Uniform(4, ZQGLMakeVolumeTexel(0.5f, 0.0f, 1.0f, 0)), s.p);
    SetGrid(grid, GridCamera::AxisOrtho(), t, 0.1f, 0.5f, 1.0f, true, true);
    // Render's printed output is captured so it can be searched for "not found", which would mean
    // some pass looked up a name its program lacks.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(RenderGrid(grid, 64, 64, true, &err));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("not found"), std::string::npos) << out;
    EXPECT_EQ(err.code, 0) << err.message;
}

// One constant sample along an axis: n equal samples of colour c and transmittance T
// composite to c (1 - T^n) / (1 - T) and alpha 1 - T^n, whichever way they are walked.
// Every pixel of the box is covered by a front and a back face, so a pixel marked or
// shaded twice would show too.
TEST_F(GridMarcherTest, ConstantSampleMatchesTheClosedFormInBothDirections)
{
    // density, fire and weight fill every texel of a uniform volume; illuminated adds a constant
    // illumination map; setup switches on the shading branch under test.
    struct Case {
        const char* name;
        float density, fire, weight;
        bool illuminated;
        std::function<void(ShadeParams&)> setup;
    };
    const Case cases[] = {
        {"smoke with ambient", 0.5f, 0.0f, 1.0f, false,
         [](ShadeParams& p) {
             p.smokeOn = 1;
             p.smokeOpacity = 0.8f;
             p.smokeExtinction = 1.5f;
             p.smokeAmbient[0] = p.smokeAmbient[1] = p.smokeAmbient[2] = 0.1f;
         }},
        {"smoke lit by the illumination map", 0.7f, 0.0f, 1.0f, true,
         [](ShadeParams& p) {
             p.smokeOn = 1;
             p.smokeOpacity = 0.6f;
             p.smokeExtinction = 1.0f;
             p.smokeColorMode = 1;  // without a colour volume the sample colour is white
         }},
        {"fire by gradient", 0.0f, 0.6f, 1.0f, false,
         [](ShadeParams& p) {
             p.fireOn = 1;
             p.fireIntensity = 0.3f;
             p.fireOpacity = 0.5f;
         }},
        {"blackbody fire", 0.0f, 15.0f, 1.0f, false,
         [](ShadeParams& p) {
             p.fireOn = 1;
             p.fireColorMode = 2;
             p.fireOpacity = 0.1f;
             p.blackbodyWeight = 0.3f;
         }},
        {"gradient by temperature over smoke", 1.0f, 24.0f, 1.0f, false,
         [](ShadeParams& p) {
             p.fireOn = 1;
             p.fireColorMode = 3;
             p.fireOpacity = 0.2f;
             p.fireIntensity = 0.5f;
             p.temperatureOffset = 100.0f;
             p.temperatureFadeRange = 4000.0f;  // a fade below 1: fire and smoke together
             p.smokeOn = 1;
             p.smokeOpacity = 0.5f;
             p.smokeExtinction = 1.0f;
         }},
        {"unburnt fuel at half weight", 0.0f, -0.8f, 0.5f, false,
         [](ShadeParams& p) {
             p.fuelOn = 1;
             p.fuelOpacity = 0.5f;
             p.fuelExtinction = 2.0f;
             p.fuelColor[0] = 0.3f;
             p.fuelColor[1] = 0.5f;
             p.fuelColor[2] = 0.7f;
         }},
    };
    // The same world step feeds the single reference sample and both renders, so the sample's
    // transmittance stays fixed while the grid step changes the number of samples.
    const float kWorldStep = 0.5f;
    struct Steps {
        float step;
        int n;  // samples t_k = 0.5 + (k + 0.5) step below 1.5
    };
    // For step 0.1 the samples sit at 0.55 … 1.45, so n = 10; for 0.07 they run 0.535 + 0.07k, and
    // k = 13 gives 1.445 while k = 14 reaches 1.515, so n = 14.
    const Steps steps[] = {{0.1f, 10}, {0.07f, 14}};
    ZQGLError err;
    ZQGLGrid grid(&err);
    ASSERT_EQ(err.code, 0) << err.message;
    for (const Case& c : cases) {
        Scene s;
        c.setup(s.p);
        ReferenceVolume v = ReferenceVolume::Uniform(6, ZQGLMakeVolumeTexel(c.density, c.fire, c.weight, 0));
        if (c.illuminated) {
            // Three floats per texel, each set to (0.5, 0.25, 1.0), so the lit case sees the same
            // light at every sample.
            v.illum.resize(v.texels.size() * 3);
            for (size_t i = 0; i < v.texels.size(); ++i) {
                v.illum[3 * i] = 0.5f;
                v.illum[3 * i + 1] = 0.25f;
                v.illum[3 * i + 2] = 1.0f;
            }
        }
        GridTextures t;
        t.Upload(v, s.p);
        const float centre[3] = {0.5f, 0.5f, 0.5f};
        // The volume is uniform, so one sample at the centre stands for every sample; its first
        // three entries are the colour and the fourth is used as the transmittance T.
        const std::array<float, 4> one = ReferenceShadeAt(v, s.p, centre, kWorldStep, c.illuminated);
        // With T at 1 the closed form would divide by 1 − T = 0, and nothing would be drawn to
        // compare.
        ASSERT_LT(one[3], 0.999f) << c.name << ": the sample must absorb";
        for (const Steps& st : steps)
            for (bool positive : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + (positive ? ", front to back" : ", back to front") +
                             ", n = " + std::to_string(st.n));
                // For example, T = 0.8 and n = 10 give T^n ≈ 0.107, so alpha ≈ 0.893 and the
                // colour is c × 0.893 / 0.2 ≈ 4.46 c.
                const float Tn = std::pow(one[3], static_cast<float>(st.n));
                float want[4];
                for (int k = 0; k < 3; ++k)
                    want[k] = one[k] * (1.0f - Tn) / (1.0f - one[3]);
                want[3] = 1.0f - Tn;
                // An expected channel at or above 1 would be clamped by the 8-bit target and hide
                // errors, and one under 0.05 (about 13/255) would be met almost by black.
                ASSERT_LT(std::max({want[0], want[1], want[2]}), 1.0f) << "the case must not saturate";
                ASSERT_GT(std::max({want[0], want[1], want[2]}), 0.05f) << "the case must show colour";
                // The textures are reused; only the grid step and the march direction (positive)
                // change between renders.
                SetGrid(grid, GridCamera::AxisOrtho(), t, st.step, kWorldStep, 1.0f, c.illuminated, positive);
                ASSERT_TRUE(RenderGrid(grid, 64, 64, false, &err)) << err.message;
                const std::vector<unsigned char> px = ReadPixels(64, 64);
                int wrong = 0, outside = 0;
                for (int y = 0; y < 64; ++y)
                    for (int x = 0; x < 64; ++x) {
                        const size_t i = (static_cast<size_t>(y) * 64 + x) * 4;
                        // AxisOrtho maps the box onto pixels 16 … 47 of 64; one pixel is dropped
                        // on each side so that only pixels fully covered by the box are compared.
                        const bool inside = x >= 17 && x <= 46 && y >= 17 && y <= 46;
                        // The two-pixel ring 15 … 48 around the inside may be partly covered and
                        // is checked neither way.
                        const bool edge = !inside && x >= 15 && x <= 48 && y >= 15 && y <= 48;
                        if (inside) {
                            for (int k = 0; k < 4; ++k)
                                if (std::fabs(px[i + k] - want[k] * 255.0f) > 2.0f) {
                                    // Only the first wrong pixel is reported in detail; the rest
                                    // are only counted.
                                    if (wrong++ == 0)
                                        ADD_FAILURE() << "pixel " << x << "," << y << " = " << Pixel(px, i)
                                                      << ", want " << want[0] * 255 << " " << want[1] * 255 << " "
                                                      << want[2] * 255 << " " << want[3] * 255;
                                    // Leaves the channel loop so a pixel is counted once however
                                    // many channels differ.
                                    break;
                                }
                        } else if (!edge && (px[i] | px[i + 1] | px[i + 2] | px[i + 3])) {
                            ++outside;
                        }
                    }
                EXPECT_EQ(wrong, 0);
                EXPECT_EQ(outside, 0) << "pixels off the box were drawn";
            }
    }
}

// An analytic sphere at an angle in perspective: smoke with a colour volume and an
// illumination map, fire in its core, the weight varying across the box; the second
// scene burns blackbody fire inside a shell of unburnt fuel, back to front with a gamma.
TEST_F(GridMarcherTest, SphereMatchesTheCpuReferenceMarcher)
{
    const int W = 256, H = 256;
    // Resizes the test context to 256×256 before any grid object is made for this test.
    ASSERT_EQ(context.Resize(W, H), 0);
    struct SceneCase {
        const char* name;
        bool blackbody;
        bool positive;
        float gamma;
    };
    const SceneCase scenes[] = {{"lit coloured smoke with fire", false, true, 1.0f},
                                {"blackbody fire in unburnt fuel", true, false, 2.2f}};
    // A 32³ volume whose texel centres sample the analytic sphere.
    const int N = 32;
    ZQGLError err;
    ZQGLGrid grid(&err);
    ASSERT_EQ(err.code, 0) << err.message;
    for (const SceneCase& sc : scenes) {
        SCOPED_TRACE(sc.name);
        Scene s;
        ReferenceVolume v;
        v.nx = v.ny = v.nz = N;
        const size_t count = static_cast<size_t>(N) * N * N;
        v.texels.resize(count);
        if (!sc.blackbody) {
            v.colour.resize(count);
            v.illum.resize(count * 3);
        }
        for (int z = 0; z < N; ++z)
            for (int y = 0; y < N; ++y)
                for (int x = 0; x < N; ++x) {
                    // Texels are laid out with x fastest, then y, then z.
                    const size_t i = (static_cast<size_t>(z) * N + y) * N + x;
                    // The texel centre in the unit box, for example x = 0 gives 0.5 / 32 ≈ 0.016.
                    const float px = (x + 0.5f) / N, py = (y + 0.5f) / N, pz = (z + 0.5f) / N;
                    const float r = std::sqrt((px - 0.5f) * (px - 0.5f) + (py - 0.5f) * (py - 0.5f) +
                                              (pz - 0.5f) * (pz - 0.5f));
                    // Density peaks at 1.8 in the centre and falls linearly to 0 at r = 0.42; at r
                    // = 0.21 it is 0.9.
                    const float density = 1.8f * std::max(0.0f, 1.0f - r / 0.42f);
                    if (!sc.blackbody) {
                        const float fire = std::max(0.0f, 1.0f - r / 0.18f);
                        // The weight runs from 0.5 at x = 0 to 1 at x = 1, so it varies across the
                        // box.
                        v.texels[i] = ZQGLMakeVolumeTexel(density, fire, 0.5f + 0.5f * px, 0);
                        // The colour volume stores the texel's position as 16-bit RGB with alpha
                        // 0, the alpha that marks a colour volume as present.
                        v.colour[i] = {static_cast<uint16_t>(px * 65535), static_cast<uint16_t>(py * 65535),
                                       static_cast<uint16_t>(pz * 65535), 0};
                        v.illum[3 * i] = 0.4f + 0.6f * px;
                        v.illum[3 * i + 1] = 0.8f;
                        v.illum[3 * i + 2] = 1.0f - 0.5f * pz;
                    } else {
                        // Kelvin / 100 in the core, a negative fire value (unburnt fuel) in the shell.
                        const float kelvin = 800.0f + 2400.0f * std::max(0.0f, 1.0f - r / 0.25f);
                        // The core burns at kelvin / 100, from 32 at r = 0 down to 20 at r =
                        // 0.125; beyond r = 0.25 the shell starts at −1.5 × (1 − 0.25 / 0.45) ≈
                        // −0.67 and rises to 0 at r = 0.45.
                        const float fire = r < 0.25f ? kelvin / 100.0f : -1.5f * std::max(0.0f, 1.0f - r / 0.45f);
                        v.texels[i] = ZQGLMakeVolumeTexel(density, fire, 1.0f, 0);
                    }
                }
        if (!sc.blackbody) {
            s.p.smokeOn = 1;
            s.p.smokeOpacity = 2.0f;
            s.p.smokeExtinction = 1.2f;
            s.p.smokeColorMode = 1;
            s.p.smokeAmbient[0] = s.p.smokeAmbient[1] = s.p.smokeAmbient[2] = 0.05f;
            s.p.fireOn = 1;
            s.p.fireIntensity = 1.5f;
            s.p.fireOpacity = 3.0f;
        } else {
            s.p.fireOn = 1;
            s.p.fireColorMode = 2;
            s.p.fireOpacity = 1.5f;
            s.p.blackbodyWeight = 0.2f;
            s.p.fuelOn = 1;
            s.p.fuelOpacity = 3.0f;
            s.p.fuelExtinction = 1.5f;
            s.p.fuelColor[0] = 0.2f;
            s.p.fuelColor[1] = 0.4f;
            s.p.fuelColor[2] = 0.9f;
        }
        GridTextures t;
        t.Upload(v, s.p);
        const float step = 0.01f;
        // Oblique's model matrix scales the unit box by 2, so the world step is twice the grid
        // step; only the smoke scene passes its illumination map.
        SetGrid(grid, GridCamera::Oblique(), t, step, 2.0f * step, sc.gamma, !sc.blackbody, sc.positive);
        ASSERT_TRUE(RenderGrid(grid, W, H, true, &err)) << err.message;
        const std::vector<unsigned char> px = ReadPixels(W, H);
        // The CPU reference reads the matrices, eye and step values the grid just computed, so
        // both march the same rays.
        const std::vector<float> ref = ReferenceMarch(v, s.p, ViewOf(grid, W, H), 4);

        double sum = 0.0;
        size_t compared = 0, far = 0, shown = 0;
        for (size_t i = 0; i < static_cast<size_t>(W) * H; ++i) {
            float worst = 0.0f;
            bool any = false;
            for (int k = 0; k < 4; ++k) {
                // The reference is clamped to [0, 1] like the 8-bit target before it is compared
                // in units of 1/255.
                const float want = std::clamp(ref[4 * i + k], 0.0f, 1.0f) * 255.0f;
                const float d = std::fabs(px[4 * i + k] - want);
                // A pixel is compared when either the reference or the render shows anything;
                // pixels empty in both leave the counts untouched.
                any = any || want >= 0.5f || px[4 * i + k] != 0;
                worst = std::max(worst, d);
                sum += d;
            }
            if (!any) continue;
            ++compared;
            // shown counts pixels where the reference reaches above 0.1 in some channel, which
            // shows the sphere was really drawn.
            if (std::max({ref[4 * i], ref[4 * i + 1], ref[4 * i + 2], ref[4 * i + 3]}) > 0.1f) ++shown;
            if (worst > 4.0f) ++far;
        }
        // At least 65536 / 20 = 3276 such pixels are needed, so a blank or mostly empty frame
        // cannot pass.
        ASSERT_GT(shown, static_cast<size_t>(W) * H / 20) << "the sphere must cover the view";
        // Mean absolute difference per channel, in units of 1/255, over the compared pixels.
        const double mean = sum / (4.0 * compared);
        std::printf("%s: %zu pixels compared, %zu shown, mean |d| %.3f / 255, %zu beyond 4/255\n", sc.name, compared,
                    shown, mean, far);
        EXPECT_LE(mean, 1.0) << "mean |d| in 1/255 over " << compared << " pixels";
        // At most one compared pixel in a hundred may differ by more than 4/255 in any channel.
        EXPECT_LE(static_cast<double>(far), 0.01 * compared) << far << " of " << compared << " pixels beyond 4/255";
    }
}

TEST_F(GridMarcherTest, SetGridParamsFillsTheValueBlock)
{
    ZQGLError err;
    ZQGLGrid grid(&err);
    struct Case {
        float gamma;
        bool shadow1, shadow2, positive;
        float x, y, code, sign;
    };
    // The expected pairs fit min(gamma, 1) and min(1 / gamma, 1); the code is 0, 0.333, 0.666 or
    // 0.999 for no shadow, the first only, the second only or both; sign follows positive.
    const Case cases[] = {
        {2.0f, false, false, true, 1.0f, 0.5f, 0.0f, 1.0f},    {0.5f, true, false, false, 0.5f, 1.0f, 0.333f, -1.0f},
        {1.0f, false, true, true, 1.0f, 1.0f, 0.666f, 1.0f},   {4.0f, true, true, false, 1.0f, 0.25f, 0.999f, -1.0f},
    };
    const GridCamera cam = GridCamera::Oblique();
    for (const Case& c : cases) {
        const float step = 0.03f, worldStep = 0.06f;
        // Texture names 11 … 14 are only checked to be stored as given.
        ZQGLSetGridParams(&grid, &step, &worldStep, &c.gamma, c.shadow1, c.shadow2, c.positive, cam.P, cam.V, cam.M, 11,
                          12, 13, 14);
        const ZQGLGridValues& v = grid.values;
        // An exact comparison, since the step is only multiplied by ±1.
        EXPECT_EQ(v.eye_ds[3], c.sign * step);
        EXPECT_FLOAT_EQ(v.Gamma_DoShadows_dsW[0], c.x);
        EXPECT_FLOAT_EQ(v.Gamma_DoShadows_dsW[1], c.y);
        EXPECT_FLOAT_EQ(v.Gamma_DoShadows_dsW[2], c.code);
        EXPECT_EQ(v.Gamma_DoShadows_dsW[3], worldStep);
        EXPECT_EQ(v.texVal.texture, 11u);
        EXPECT_EQ(v.texCol.texture, 12u);
        EXPECT_EQ(v.texIM.texture, 13u);
        EXPECT_EQ(v.texParams.texture, 14u);
    }
    // The eye in grid space: world eye (2.6, 1.7, 3.4) through M⁻¹ (x' = (x + 1) / 2).
    EXPECT_NEAR(grid.values.eye_ds[0], 1.8f, 1e-5f);
    EXPECT_NEAR(grid.values.eye_ds[1], 1.35f, 1e-5f);
    EXPECT_NEAR(grid.values.eye_ds[2], 2.2f, 1e-5f);
    // PVM · PVMinv is the identity, and PVM maps the grid's centre where P · V · M does.
    float product[16];
    // The identity is expected whatever the grid's matrices are, so this checks that the two
    // stored matrices are inverses.
    ZQGLMatMul4(product, grid.values.PVMinv, grid.values.PVM);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(product[i], i % 5 == 0 ? 1.0f : 0.0f, 1e-4f) << i;
    float pv[16], pvm[16];
    ZQGLMatMul4(pv, cam.V, cam.P);
    // PVM is rebuilt from the camera's matrices, apart from the grid, and compared entry by entry.
    ZQGLMatMul4(pvm, cam.M, pv);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(grid.values.PVM[i], pvm[i], 1e-5f) << i;

    // Missing arguments: an unset step, gamma 1, identity matrices; no grid is no call.
    ZQGLSetGridParams(&grid, nullptr, nullptr, nullptr, false, false, true, nullptr, nullptr, nullptr, 0, 0, 0, 0);
    // With a null step the signed step is 0, whatever the direction flag says.
    EXPECT_EQ(grid.values.eye_ds[3], 0.0f);
    EXPECT_EQ(grid.values.Gamma_DoShadows_dsW[0], 1.0f);
    EXPECT_EQ(grid.values.Gamma_DoShadows_dsW[1], 1.0f);
    EXPECT_EQ(grid.values.Gamma_DoShadows_dsW[3], 0.0f);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(grid.values.PVMinv[i], i % 5 == 0 ? 1.0f : 0.0f) << i;
    const float one = 1.0f;
    // A null grid must return without touching anything; no result is checked.
    ZQGLSetGridParams(nullptr, &one, &one, &one, false, false, true, cam.P, cam.V, cam.M, 0, 0, 0, 0);
}

TEST_F(GridMarcherTest, SceneDepthStopsTheMarchOnlyWhenGiven)
{
    // A depth of 0.5 everywhere is the plane z = 0.5 of the box: Render(true) takes the
    // half of the ten samples in front of it, Render(false) all ten.
    Scene s;
    s.p.smokeOn = 1;
    s.p.smokeOpacity = 0.8f;
    s.p.smokeExtinction = 1.5f;
    const ReferenceVolume v = ReferenceVolume::Uniform(4, ZQGLMakeVolumeTexel(0.5f, 0.0f, 1.0f, 0));
    GridTextures t;
    t.Upload(v, s.p);
    ZQGLError err;
    ZQGLGrid grid(&err);
    const float centre[3] = {0.5f, 0.5f, 0.5f};
    // The transmittance of one sample at world step 0.5, as the grid takes it below.
    const float T = ReferenceShadeAt(v, s.p, centre, 0.5f, false)[3];
    for (bool hasDepth : {true, false}) {
        SetGrid(grid, GridCamera::AxisOrtho(), t, 0.1f, 0.5f, 1.0f, false, true);
        // Depth is cleared to 0.5, so the depth texture, when used, ends each ray halfway through
        // the box.
        ASSERT_TRUE(RenderGrid(grid, 64, 64, hasDepth, &err, 0.5f));
        const std::vector<unsigned char> px = ReadPixels(64, 64);
        // With depth, 5 of the 10 samples lie in front of the plane; for example T = 0.8 gives
        // alpha 1 − 0.8^5 ≈ 0.67 against 1 − 0.8^10 ≈ 0.89.
        const float want = 1.0f - std::pow(T, hasDepth ? 5.0f : 10.0f);
        // Only the alpha of the centre pixel (32, 32) is checked, to within 2/255.
        EXPECT_NEAR(px[(32 * 64 + 32) * 4 + 3], want * 255.0f, 2.0f) << (hasDepth ? "with depth" : "without");
    }
}

TEST_F(GridMarcherTest, RenderLeavesStencilOffAndDepthWritesOn)
{
    Scene s;
    s.p.smokeOn = 1;
    GridTextures t;
    t.Upload(ReferenceVolume::Uniform(2, kZQGLNeutralVolumeTexel), s.p);
    ZQGLError err;
    ZQGLGrid grid(&err);
    SetGrid(grid, GridCamera::AxisOrtho(), t, 0.1f, 0.5f, 1.0f, false, true);
    // Stencil testing is switched on beforehand so the test can see that Render turns it off.
    glEnable(GL_STENCIL_TEST);
    ASSERT_TRUE(RenderGrid(grid, 64, 64, false, &err));  // depth writes off on entry
    EXPECT_FALSE(glIsEnabled(GL_STENCIL_TEST));
    GLboolean depthWrites = GL_FALSE, colourWrites[4] = {};
    glGetBooleanv(GL_DEPTH_WRITEMASK, &depthWrites);
    glGetBooleanv(GL_COLOR_WRITEMASK, colourWrites);
    // Render leaves depth and colour writes on, even though RenderGrid turned depth writes off
    // before the call.
    EXPECT_TRUE(depthWrites);
    EXPECT_TRUE(colourWrites[0] && colourWrites[1] && colourWrites[2] && colourWrites[3]);
}

TEST_F(GridMarcherTest, RenderRefusesMissingTexturesWithItsMessages)
{
    Scene s;
    GridTextures t;
    t.Upload(ReferenceVolume::Uniform(2, kZQGLNeutralVolumeTexel), s.p);
    struct Case {
        GLuint value, params;
        const char* message;
    };
    // Each case zeroes one of the two textures Render checks and expects that check's own message.
    const Case cases[] = {{0, t.params, "[ZQGLGrid::Render] Invalid Volume Data 3D texture!"},
                          {t.value, 0, "[ZQGLGrid::Render] Invalid 2D parameters texture!"}};
    for (const Case& c : cases) {
        ZQGLError err;
        ZQGLGrid grid(&err);
        const float step = 0.1f, ws = 0.1f, g = 1.0f;
        const GridCamera cam = GridCamera::AxisOrtho();
        ZQGLSetGridParams(&grid, &step, &ws, &g, false, false, true, cam.P, cam.V, cam.M, c.value, 0, 0, c.params);
        // Render prints its failure; the printed text is captured and discarded, since the message
        // is checked through err.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(grid.Render(false, &err));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(err.code, 1);
        EXPECT_EQ(err.message, c.message);
        // The depth texture is made only after both checks pass, so a refused render leaves its
        // name at 0.
        EXPECT_EQ(grid.values.texDepth.texture, 0u) << "no depth texture before the checks pass";
    }
}

TEST_F(GridMarcherTest, DestructorDeletesTheDepthTexture)
{
    Scene s;
    GridTextures t;
    t.Upload(ReferenceVolume::Uniform(2, kZQGLNeutralVolumeTexel), s.p);
    GLuint depth = 0;
    {
        ZQGLError err;
        ZQGLGrid grid(&err);
        SetGrid(grid, GridCamera::AxisOrtho(), t, 0.1f, 0.5f, 1.0f, false, true);
        // Rendering with depth creates the grid's depth texture, whose name is kept after the grid
        // is gone.
        ASSERT_TRUE(RenderGrid(grid, 64, 64, true, &err));
        depth = grid.values.texDepth.texture;
        ASSERT_NE(depth, 0u);
        ASSERT_TRUE(glIsTexture(depth));
    }
    // Once the grid is destroyed, its depth texture's name must no longer be a texture.
    EXPECT_FALSE(glIsTexture(depth));
}

}  // namespace KVR_UNITY_ID
