// ZQGLIllumMap against analytic light: transmittance through uniform slabs, light
// kinds in an empty volume, record assignment, shadow maps, multiple scattering, and
// the renderer's checks and texture ownership.
#include "gl/ZQGLIllumMap.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GLTestSupport.h"
#include "IllumMapSupport.h"

namespace KVR_UNITY_ID {

using namespace illum_test;

// Fixture that gives each test a freshly built renderer. Every texture name passed through Keep is
// deleted in TearDown, after the renderer itself has been destroyed.
class IllumMapTest : public GLTest {
protected:
    void SetUp() override
    {
        GLTest::SetUp();
        // Drains any error flags left over from GLTest::SetUp. Without this, the final glGetError
        // check in EveryNameOfTheThreeProgramsIsActive could report an error the test did not
        // cause.
        while (glGetError() != GL_NO_ERROR) {
        }
        // The constructor reports problems through err instead of throwing. ASSERT_EQ then stops
        // the test before any pass runs with a half-built renderer.
        renderer = std::make_unique<ZQGLIllumMap>(&err);
        ASSERT_EQ(err.code, 0) << err.message;
        // A zero name for the kMapsIM program means the direct-light program was not built, so
        // every render in the test would fail.
        ASSERT_NE(renderer->Program(ZQGLIllumMap::kMapsIM), 0u);
    }
    void TearDown() override
    {
        // The renderer is destroyed first, so it releases whatever it still holds. Only then are
        // the caller-side names deleted, including maps returned by RenderIllum, which the caller
        // owns.
        renderer.reset();
        for (GLuint t : textures)
            glDeleteTextures(1, &t);
    }
    // Records a name for deletion at teardown and returns it unchanged, so creation calls can be
    // wrapped inline. A zero name is recorded too, which is harmless because glDeleteTextures
    // ignores 0.
    GLuint Keep(GLuint texture)
    {
        textures.push_back(texture);
        return texture;
    }

    /// One map of w x h x d from `block` over the volume and parameters given.
    Map Render(const ZQGLLightBlock& block, GLuint volume, GLuint params, int w, int h, int d,
               const float* M = Identity(), bool isMV = false, bool multipleScattering = false, GLuint colour = 0)
    {
        // Each render gets its own error chain, so a message left by one loop case cannot show up
        // in the checks of the next.
        ZQGLError chain;
        // SetStates must succeed before RenderIllum. Both checks use EXPECT rather than ASSERT, so
        // a failing case lets the remaining cases of a loop still run.
        EXPECT_TRUE(renderer->SetStates(isMV, M, &block, volume, colour, params, w, h, d, &chain)) << chain.message;
        GLuint map = Keep(renderer->RenderIllum(multipleScattering, &chain));
        EXPECT_NE(map, 0u) << chain.message;
        EXPECT_EQ(chain.code, 0) << chain.message;
        // A failed render yields an empty Map with w == 0. The ASSERT_GT in ExpectMap turns this
        // into a failure instead of an empty loop that passes.
        return map ? ReadMap(map) : Map{};
    }

    ZQGLError err;
    std::unique_ptr<ZQGLIllumMap> renderer;
    std::vector<GLuint> textures;
};

/// Every texel within 1% (plus one 16-bit step) of expected(place) x colour.
void ExpectMap(const Map& map, const float colour[3], const std::function<float(const float p[3])>& factor,
               const char* what)
{
    // Guards against a failed render, whose empty map would otherwise pass every check vacuously.
    ASSERT_GT(map.w, 0) << what;
    int wrong = 0;
    for (int k = 0; k < map.d; ++k)
        for (int j = 0; j < map.h; ++j)
            for (int i = 0; i < map.w; ++i) {
                float p[3];
                map.Place(i, j, k, p);
                // The expected factor is computed from the texel's place in the unit box, which
                // map.Place fills in, not from its integer index.
                const float f = factor(p);
                for (int c = 0; c < 3; ++c) {
                    const float expected = colour[c] * f;
                    const float got = map.At(i, j, k)[c];
                    // The tolerance is relative plus one 16-bit step. For example, an expected
                    // value of 0.5 allows 0.005 + 1/65535. The negated form also counts NaN as
                    // wrong. Because the && short-circuits, wrong counts every bad channel, but
                    // only the first five are printed.
                    if (!(std::fabs(got - expected) <= 0.01f * expected + 1.0f / 65535.0f) && wrong++ < 5)
                        ADD_FAILURE() << what << ": texel " << i << "," << j << "," << k << " channel " << c
                                      << " is " << got << ", expected " << expected;
                }
            }
    // The final count catches bad channels beyond the five already printed.
    EXPECT_EQ(wrong, 0) << what;
}

TEST_F(IllumMapTest, UniformSlabAttenuatesLightExponentiallyFromTheLitFace)
{
    const float density = 0.8f;
    Smoke smoke;
    smoke.opacity = 1.5f;
    smoke.extinction = 2.0f;
    // Extinction per unit length is stored density × opacity × extinction. The light's
    // transmittance at a texel is then exp(-sigma × distance to the lit face).
    const float sigma = StoredDensity(density) * smoke.opacity * smoke.extinction;
    GLuint volume = Keep(MakeUniformVolume(density));
    GLuint params = Keep(MakeParams(smoke));
    const float colour[3] = {0.9f, 0.6f, 0.3f};

    struct Case {
        const char* what;
        float dirN[3];  // direction the light travels in the unit box
        float step;     // dsNW.y
        int axis;       // axis of the lit face
        bool litAtOne;  // lit face at 1 (else at 0)
    };
    // Each case pairs a travel direction with the face the light enters by. Light moving down z or
    // down y enters at 1, and light moving along +x enters at x = 0.
    const Case cases[] = {
        {"down z", {0, 0, -1}, 1.0f / 64, 2, true},
        {"along x", {1, 0, 0}, 1.0f / 64, 0, false},
        {"down y", {0, -1, 0}, 1.0f / 64, 1, true},
        {"down z in coarse steps", {0, 0, -1}, 0.3f, 2, true},  // equal steps end at the face
    };
    for (const Case& c : cases) {
        ZQGLShaderLight light = Light(2, colour[0], colour[1], colour[2]);
        // For a directional light the normalised and world directions are set alike. This test's
        // identity transform makes the two spaces the same.
        std::copy(c.dirN, c.dirN + 3, light.dirN);
        std::copy(c.dirN, c.dirN + 3, light.dirW);
        light.dsNW[0] = 0.25f;  // a directional light has no place to stop short of
        // The march step varies per case. The 0.3 case checks that a coarse step still reaches the
        // same analytic result as 1/64.
        light.dsNW[1] = c.step;
        Map map = Render(Block({light}), volume, params, 12, 10, 9);
        ExpectMap(map, colour,
                  [&](const float p[3]) {
                      // Distance is measured only along the lit axis. For example, in "down z" a
                      // texel at z = 0.25 lies 0.75 below the lit face, so it should hold colour ×
                      // exp(-0.75 sigma).
                      const float distance = c.litAtOne ? 1.0f - p[c.axis] : p[c.axis];
                      return std::exp(-sigma * distance);
                  },
                  c.what);
    }
}

TEST_F(IllumMapTest, WhatAbsorbsAndHowFarTheMarchGoes)
{
    // Smoke density 0.7 and fire value -0.5 (unburnt fuel) in every texel, weight w.
    const float colour[3] = {0.6f, 0.6f, 0.6f};
    // S and X are the values the volume texture holds for smoke 0.7 and fire -0.5. Fuel is stored
    // negative, which is why it is negated in fuelSigma.
    const float S = StoredDensity(0.7f), X = StoredDensity(-0.5f);
    struct Case {
        const char* what;
        bool smokeOn, fuelOn;
        int fireMode;
        float weight;
        bool positioned;  // an omni light inside the box instead of one from +z
        float sigma;      // per world length
    };
    // Smoke sigma is S × opacity (1.5) × extinction (2.0). Fuel sigma is -X × fuelOpacity (2.0) ×
    // fuelExtinction (1.5). The cases expect sigma to scale with the texel weight (half weight
    // halves it) and the two sources to add in fire mode 1.
    const float smokeSigma = S * 1.5f * 2.0f, fuelSigma = -X * 2.0f * 1.5f;
    // The fire-mode-2 case expects sigma 0: with the fire channel read as temperature, the fuel
    // term contributes no absorption even though fuelOn is set.
    const Case cases[] = {
        {"smoke", true, false, 0, 1.0f, false, smokeSigma},
        {"smoke at half weight", true, false, 0, 0.5f, false, smokeSigma * 0.5f},
        {"unburnt fuel", false, true, 0, 1.0f, false, fuelSigma},
        {"smoke and fuel", true, true, 1, 1.0f, false, smokeSigma + fuelSigma},
        {"fuel while the fire channel holds temperature", false, true, 2, 1.0f, false, 0.0f},
        {"smoke towards a light inside the box", true, false, 0, 1.0f, true, smokeSigma},
    };
    // A point inside the box, used as the position of the omni light in the positioned case.
    const float lightN[3] = {0.5f, 0.5f, 0.75f};
    for (const Case& c : cases) {
        Smoke smoke;
        smoke.on = c.smokeOn;
        smoke.opacity = 1.5f;
        smoke.extinction = 2.0f;
        smoke.fuelOn = c.fuelOn;
        smoke.fuelOpacity = 2.0f;
        smoke.fuelExtinction = 1.5f;
        smoke.fireColourMode = c.fireMode;
        GLuint params = Keep(MakeParams(smoke));
        // Every texel holds the same smoke, fire and weight values. The fourth argument is the
        // record index, 0 here.
        GLuint volume = Keep(MakeVolume(4, 4, 4, [&](int, int, int) {
            return ZQGLMakeVolumeTexel(0.7f, -0.5f, c.weight, 0);
        }));
        // Type 0 (omni) when positioned, otherwise 2 (directional). Both get a -z direction and
        // the same position, so only the type changes between the two kinds of case.
        ZQGLShaderLight light = Light(c.positioned ? 0 : 2, colour[0], colour[1], colour[2]);
        light.dirN[0] = light.dirW[0] = 0;
        light.dirN[2] = light.dirW[2] = -1;
        std::copy(lightN, lightN + 3, light.posN);
        std::copy(lightN, lightN + 3, light.posW);
        Map map = Render(Block({light}), volume, params, 7, 6, 9);
        ExpectMap(map, colour,
                  [&](const float p[3]) {
                      // The march stops dsNW.x (1/64) short of a positioned light.
                      const float d =
                          c.positioned
                              ? std::max(std::hypot(p[0] - lightN[0], p[1] - lightN[1], p[2] - lightN[2]) - 1.0f / 64,
                                         0.0f)
                              : 1.0f - p[2];
                      return std::exp(-c.sigma * d);
                  },
                  c.what);
    }
}

TEST_F(IllumMapTest, LightKindsDecayRampsAndConesInAnEmptyVolume)
{
    // Smoke off: nothing attenuates, so each texel holds colour x the light's own factor.
    Smoke off;
    off.on = false;
    // A dense volume with smoke off checks that density alone does not attenuate.
    GLuint volume = Keep(MakeUniformVolume(1.0f));
    GLuint params = Keep(MakeParams(off));
    const float colour[3] = {0.5f, 0.7f, 0.9f};
    // World = 10 x the unit box.
    const float M[16] = {10, 0, 0, 0, 0, 10, 0, 0, 0, 0, 10, 0, 0, 0, 0, 1};
    // centreW is the world centre of the 10× box, where the omni light sits. aboveW is 2 world
    // units above the top face, used by the spot case.
    const float centreW[3] = {5, 5, 5}, aboveW[3] = {5, 5, 12};
    // Converts a unit-box place to world space with the same factor of 10 as M, then measures the
    // world distance to a light.
    auto distance = [](const float p[3], const float at[3]) {
        return std::hypot(10 * p[0] - at[0], 10 * p[1] - at[1], 10 * p[2] - at[2]);
    };

    struct Case {
        const char* what;
        std::function<void(ZQGLShaderLight&)> set;
        std::function<float(const float p[3])> factor;
    };
    const Case cases[] = {
        {"directional", [](ZQGLShaderLight& l) { l.type = 2; }, [](const float*) { return 1.0f; }},
        {"omni without decay", [](ZQGLShaderLight&) {}, [](const float*) { return 1.0f; }},
        {"inverse decay beyond 2",
         [](ZQGLShaderLight& l) {
             l.decayType = 1;
             l.decayRadius = 2.0f;
         },
         [&](const float* p) { return std::min(1.0f, 2.0f / distance(p, centreW)); }},
        {"inverse-square decay beyond 2",
         [](ZQGLShaderLight& l) {
             l.decayType = 2;
             l.decayRadius = 2.0f;
         },
         [&](const float* p) { return std::min(1.0f, std::pow(2.0f / distance(p, centreW), 2.0f)); }},
        {"near ramp 2 to 4",
         [](ZQGLShaderLight& l) {
             l.nearAttenDo = 1;
             l.nearSEndFarSEAtten[0] = 2.0f;
             l.nearSEndFarSEAtten[1] = 4.0f;
         },
         [&](const float* p) { return std::clamp((distance(p, centreW) - 2.0f) / 2.0f, 0.0f, 1.0f); }},
        {"far ramp 3 to 6",
         [](ZQGLShaderLight& l) {
             l.farAttenDo = 1;
             l.nearSEndFarSEAtten[2] = 3.0f;
             l.nearSEndFarSEAtten[3] = 6.0f;
         },
         [&](const float* p) { return 1.0f - std::clamp((distance(p, centreW) - 3.0f) / 3.0f, 0.0f, 1.0f); }},
        {"spot overshooting its cone",
         [&](ZQGLShaderLight& l) {
             l.type = 1;
             std::copy(aboveW, aboveW + 3, l.posW);
             l.posN[0] = 0.5f, l.posN[1] = 0.5f, l.posN[2] = 1.2f;
             l.dirW[0] = 0, l.dirW[1] = 0, l.dirW[2] = -1;
             l.fhSize[0] = l.fhSize[1] = 10.0f;
             // With overshoot set, the narrow fhSize of 10 must not cut anything off. Every texel
             // below the spot is expected to get the full colour.
             l.overshoot = 1;
         },
         [](const float*) { return 1.0f; }},
    };
    for (const Case& c : cases) {
        // Each case starts from an omni light at the world centre and changes only what its set
        // function touches.
        ZQGLShaderLight light = Light(0, colour[0], colour[1], colour[2]);
        std::copy(centreW, centreW + 3, light.posW);
        light.posN[0] = light.posN[1] = light.posN[2] = 0.5f;
        c.set(light);
        Map map = Render(Block({light}), volume, params, 9, 8, 6, M);
        ExpectMap(map, colour, c.factor, c.what);
    }
}

TEST_F(IllumMapTest, SpotLightsOnlyInsideItsCone)
{
    Smoke off;
    off.on = false;
    GLuint volume = Keep(MakeUniformVolume(1.0f));
    GLuint params = Keep(MakeParams(off));
    ZQGLShaderLight light = Light(1, 1.0f, 1.0f, 1.0f);
    // With identity M, world and normalised spaces coincide, so the same position is copied into
    // both.
    const float posW[3] = {0.5f, 0.5f, 1.5f};
    std::copy(posW, posW + 3, light.posW);
    std::copy(posW, posW + 3, light.posN);
    light.dirW[0] = 0, light.dirW[1] = 0, light.dirW[2] = -1;
    light.fhSize[0] = light.fhSize[1] = 40.0f;  // a hard cone of half-angle 20 degrees
    Map map = Render(Block({light}), volume, params, 16, 16, 5);
    int inside = 0, outside = 0;
    for (int k = 0; k < map.d; ++k)
        for (int j = 0; j < map.h; ++j)
            for (int i = 0; i < map.w; ++i) {
                float p[3];
                map.Place(i, j, k, p);
                // The angle is measured from the light's -z axis, using atan2 of the horizontal
                // offset over the depth below the light.
                const float angle =
                    std::atan2(std::hypot(p[0] - posW[0], p[1] - posW[1]), posW[2] - p[2]) * 180.0f / 3.14159265f;
                // Texels within half a degree of the cone edge are skipped because either lit or
                // dark is acceptable there.
                if (std::fabs(angle - 20.0f) < 0.5f)
                    continue;  // on the cone's edge
                const float v = map.At(i, j, k)[0];
                if (angle < 20.0f) {
                    EXPECT_NEAR(v, 1.0f, 1e-4f) << i << "," << j << "," << k;
                    ++inside;
                } else {
                    // An exact zero is required outside the cone, so a hard cone leaks no light at
                    // all.
                    EXPECT_EQ(v, 0.0f) << i << "," << j << "," << k;
                    ++outside;
                }
            }
    // Requiring more than 20 of each (out of 16 × 16 × 5 = 1280 texels) stops the test passing
    // when the cone misses the box or covers all of it.
    EXPECT_GT(inside, 20);
    EXPECT_GT(outside, 20);
}

TEST_F(IllumMapTest, RectangularSpotConeFollowsTheLightFrameAndAspect)
{
    Smoke off;
    off.on = false;
    GLuint volume = Keep(MakeUniformVolume(1.0f));
    GLuint params = Keep(MakeParams(off));
    // The light 1.5 above the box's centre, its frame the world's axes: it looks down
    // its -z. w2l moves the light to the origin (translation in elements 3, 7, 11).
    const float posW[3] = {0.5f, 0.5f, 1.5f};
    ZQGLShaderLight light = Light(1, 1.0f, 1.0f, 1.0f);
    std::copy(posW, posW + 3, light.posW);
    std::copy(posW, posW + 3, light.posN);
    light.dirW[0] = 0, light.dirW[1] = 0, light.dirW[2] = -1;
    light.shape = 1;
    light.aspect = 2.0f;
    light.fhSize[0] = light.fhSize[1] = 60.0f;  // hard edges: 30 degrees in x
    // Element 3, 7 and 11 of w2l hold the translation, so only the light's position is removed and
    // the frame keeps the world's axes.
    light.w2l[3] = -posW[0], light.w2l[7] = -posW[1], light.w2l[11] = -posW[2];
    Map map = Render(Block({light}), volume, params, 16, 16, 5);
    // The tangent of the 30-degree half-angle in x, about 0.577.
    const float limit = std::tan(30.0f * 3.14159265f / 180.0f);
    int inside = 0, outside = 0;
    for (int k = 0; k < map.d; ++k)
        for (int j = 0; j < map.h; ++j)
            for (int i = 0; i < map.w; ++i) {
                float p[3];
                map.Place(i, j, k, p);
                const float depth = posW[2] - p[2];
                // ty is scaled by the aspect of 2, so the cone is half as wide in y. At depth 1,
                // texels are lit while |dx| < 0.577 and |dy| < 0.289.
                const float tx = std::fabs(p[0] - posW[0]) / depth, ty = 2.0f * std::fabs(p[1] - posW[1]) / depth;
                // A texel is inside the rectangle only when both ratios are under the limit, so
                // the larger ratio decides.
                const float worst = std::max(tx, ty);
                // A 0.01 band around the edge is skipped, as in the round-cone test.
                if (std::fabs(worst - limit) < 0.01f)
                    continue;  // on the cone's edge
                const bool lit = worst < limit;
                EXPECT_EQ(map.At(i, j, k)[0], lit ? 1.0f : 0.0f) << i << "," << j << "," << k;
                (lit ? inside : outside) += 1;
            }
    EXPECT_GT(inside, 20);
    EXPECT_GT(outside, 20);
}

TEST_F(IllumMapTest, RecordsLitOnlyByTheirAssignedLights)
{
    // x 0-2 record 0, 3-5 record 1, 6-7 record 8 (beyond the block's eight rows).
    GLuint volume = Keep(MakeVolume(8, 2, 2, [](int i, int, int) {
        // The fourth texel value is the record index that selects a row of gSuppLgt.
        return ZQGLMakeVolumeTexel(0.0f, 0.0f, 1.0f, i < 3 ? 0 : i < 6 ? 1 : 8);
    }));
    Smoke off;
    off.on = false;
    GLuint params = Keep(MakeParams(off));

    struct Case {
        bool isMV;
        int row0, row1;  // gSuppLgt of light 0 for records 0 and 1
        int nlights;
        float expected[3];  // records 0, 1, 8
    };
    // With isMV true, each record follows its own row, and record 8 is never lit. With isMV false,
    // every texel follows record 0's row: rows (1,0) light all texels, rows (0,1) light none. An
    // nlights of 0 or below lights nothing.
    const Case cases[] = {
        {true, 1, 0, 1, {1, 0, 0}},   {true, 0, 1, 1, {0, 1, 0}},  {true, 1, 1, 1, {1, 1, 0}},
        {false, 1, 0, 1, {1, 1, 1}},  {false, 0, 1, 1, {0, 0, 0}}, {true, 1, 1, 0, {0, 0, 0}},
        {true, 1, 1, -3, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        ZQGLLightBlock block = Block({Light(2, 0.5f, 0.5f, 0.5f)});
        // gSuppLgt is indexed record × 8 + light. These lines set light 0's entry for records 0
        // and 1.
        block.gSuppLgt[0 * 8 + 0] = c.row0;
        block.gSuppLgt[1 * 8 + 0] = c.row1;
        block.nlights = c.nlights;
        Map map = Render(block, volume, params, 8, 2, 2, Identity(), c.isMV);
        for (int i = 0; i < 8; ++i) {
            // Maps x to its record group: 0–2 to record 0, 3–5 to record 1, 6–7 to record 8. The
            // expected value is the light's 0.5 times that group's flag.
            const float want = 0.5f * c.expected[i < 3 ? 0 : i < 6 ? 1 : 2];
            // Only the middle of the volume (y = 1, z = 1) is read, in the green channel. The
            // volume's values are the same along y and z.
            EXPECT_NEAR(map.At(i, 1, 1)[1], want, 1e-4f)
                << "isMV " << c.isMV << " rows " << c.row0 << c.row1 << " nlights " << c.nlights << " x " << i;
        }
    }

    // A count above 8 is read as 8: eight lights of 0.1 sum to 0.8.
    std::vector<ZQGLShaderLight> eight(8, Light(2, 0.1f, 0.1f, 0.1f));
    ZQGLLightBlock block = Block(eight);
    // A count of 20 with eight lights in the block should be read as 8. Eight contributions of 0.1
    // then give 0.8.
    block.nlights = 20;
    Map map = Render(block, volume, params, 8, 2, 2);
    EXPECT_NEAR(map.At(0, 0, 0)[0], 0.8f, 1e-3f);
}

TEST_F(IllumMapTest, ShadowMapsHideLightBehindCasters)
{
    Smoke off;
    off.on = false;
    GLuint volume = Keep(MakeUniformVolume(1.0f));
    GLuint params = Keep(MakeParams(off));

    // Directional light travelling down z: with an identity w2l its map looks down -z,
    // and a texel of 10000 - 0.5 is a caster at z = 0.5 in world space.
    struct DirCase {
        float stored;
        int useMap, doShadows;
        float litFrom;  // texels with z at least this are lit
    };
    const DirCase dirCases[] = {
        {10000.0f - 0.5f, 1, 1, 0.4f},  // bias 0.1 below the caster
        {0.0f, 1, 1, 0.0f},             // a cleared map has no caster
        {10000.0f - 0.5f, 0, 1, 0.0f},  // the map is not valid
        {10000.0f - 0.5f, 1, 0, 0.0f},  // the light casts no shadows
        {10000.0f - 2.0f, 1, 1, 1.5f},  // a caster above the box: all dark
    };
    for (const DirCase& c : dirCases) {
        // A one-layer map array of 16 × 16 texels, all holding the given stored value.
        GLuint maps = Keep(MakeMapArray(16, {c.stored}));
        ZQGLShaderLight light = Light(2, 1, 1, 1);
        light.dirN[0] = light.dirW[0] = 0;
        light.dirN[2] = light.dirW[2] = -1;
        light.useTex2DMap = c.useMap;
        light.mapKind = 1;
        light.doShadows = static_cast<uint8_t>(c.doShadows);
        ZQGLLightBlock block = Block({light});
        block.tex2DMaps = maps;
        // The map depth of 11 puts slices at z = 0, 0.1, …, 1, so the 0.4 boundary falls exactly
        // on a slice.
        Map map = Render(block, volume, params, 4, 4, 11);
        for (int k = 0; k < map.d; ++k) {
            const float z = static_cast<float>(k) / (map.d - 1);
            // The 1e-4 tolerance on z keeps the slice at 0.4, which float division may not hit
            // exactly, on the lit side.
            EXPECT_EQ(map.At(1, 2, k)[0], z >= c.litFrom - 1e-4f ? 1.0f : 0.0f)
                << "stored " << c.stored << " use " << c.useMap << " shadows " << c.doShadows << " z " << z;
        }
    }

    // Omni light above the box: every texel is seen through the -z face (layer 5); a
    // caster at distance 1 shades everything farther than 1 + bias.
    const float posW[3] = {0.5f, 0.5f, 2.0f};
    struct CubeCase {
        int filledLayer;
        bool shades;
    };
    const CubeCase cubeCases[] = {{5, true}, {4, false}, {0, false}};
    for (const CubeCase& c : cubeCases) {
        std::vector<float> layers(6, 0.0f);
        // Only one face holds a caster at distance 1; the other faces hold 0, which reads as no
        // caster. Layers 4 and 0 are not the face texels are seen through, so they shade nothing.
        layers[c.filledLayer] = 1.0f;
        GLuint maps = Keep(MakeMapArray(32, layers));
        ZQGLShaderLight light = Light(0, 1, 1, 1);
        std::copy(posW, posW + 3, light.posW);
        std::copy(posW, posW + 3, light.posN);
        light.useTexCubeMap = 1;
        light.mapKind = 2;
        light.doShadows = 1;
        ZQGLLightBlock block = Block({light});
        block.texCubeMaps = maps;
        Map map = Render(block, volume, params, 5, 5, 11);
        int lit = 0, dark = 0;
        for (int k = 0; k < map.d; ++k)
            for (int j = 0; j < map.h; ++j)
                for (int i = 0; i < map.w; ++i) {
                    float p[3];
                    map.Place(i, j, k, p);
                    const float r = std::hypot(p[0] - posW[0], p[1] - posW[1], p[2] - posW[2]);
                    // Texels within 1e-3 of the biased radius 1.1 are skipped, since either result
                    // is acceptable there.
                    if (std::fabs(r - 1.1f) < 1e-3f)
                        continue;
                    const float want = (c.shades && r > 1.1f) ? 0.0f : 1.0f;
                    EXPECT_EQ(map.At(i, j, k)[0], want) << "layer " << c.filledLayer << " r " << r;
                    (want > 0 ? lit : dark) += 1;
                }
        EXPECT_GT(lit, 0);
        // Dark texels are required only when the filled face is the one used. In the other cases,
        // lit > 0 alone shows nothing was shaded by mistake.
        if (c.shades) {
            EXPECT_GT(dark, 0);
        }
    }
}

TEST_F(IllumMapTest, MultipleScatteringAddsScatteredLight)
{
    // Smoke that scatters but does not absorb: the direct light is the light colour c
    // everywhere, the first order c x albedo x S, and the map c + scatter x c x albedo x S^2.
    const float density = 0.6f;
    const float S = StoredDensity(density);
    GLuint volume = Keep(MakeUniformVolume(density));
    GLuint tint = Keep(MakeColourVolume(1.0f, 0.5f, 0.25f));
    const float c[3] = {0.5f, 0.4f, 0.3f};

    struct Case {
        float scatter;
        int colourMode;
        bool colourVolume;
        float albedo[3];  // gradient x tint
    };
    // albedo is gradient (0.5) × tint. Tinting applies only in colour mode 1 with a colour volume
    // bound, giving (0.5, 0.25, 0.125). The scatter-0 case expects the bare light colour.
    const Case cases[] = {
        {0.8f, 0, false, {0.5f, 0.5f, 0.5f}},
        {0.8f, 1, true, {0.5f, 0.25f, 0.125f}},
        {0.8f, 1, false, {0.5f, 0.5f, 0.5f}},  // no colour volume: untinted
        {0.0f, 0, false, {0.5f, 0.5f, 0.5f}},
    };
    for (const Case& k : cases) {
        Smoke smoke;
        smoke.opacity = 1.0f;
        // An extinction of 0 removes all absorption, leaving scattering as the only change from
        // the plain light colour.
        smoke.extinction = 0.0f;
        smoke.gradient[0] = smoke.gradient[1] = smoke.gradient[2] = 0.5f;
        smoke.colourMode = k.colourMode;
        smoke.scatter = k.scatter;
        GLuint params = Keep(MakeParams(smoke));
        // The eighth argument (true) asks for multiple scattering, and the last binds the tint
        // volume only when the case asks for it.
        Map map = Render(Block({Light(2, c[0], c[1], c[2])}), volume, params, 10, 9, 6, Identity(), false, true,
                         k.colourVolume ? tint : 0);
        float expected[3];
        for (int ch = 0; ch < 3; ++ch)
            expected[ch] = c[ch] + k.scatter * c[ch] * k.albedo[ch] * S * S;
        int wrong = 0;
        // map.rgb is a flat RGB array, so t % 3 is the channel. The tolerance of 2/255 is looser
        // than elsewhere. At most three mismatches are printed, and ADD_FAILURE alone fails the
        // test.
        for (size_t t = 0; t < map.rgb.size(); ++t)
            if (std::fabs(map.rgb[t] - expected[t % 3]) > 2.0f / 255.0f && wrong++ < 3)
                ADD_FAILURE() << "scatter " << k.scatter << " mode " << k.colourMode << " channel " << t % 3
                              << ": " << map.rgb[t] << " vs " << expected[t % 3];
    }
}

TEST_F(IllumMapTest, RenderWithoutScatteringHandsOverAFreshTextureEachTime)
{
    GLuint volume = Keep(MakeUniformVolume(0.0f));
    Smoke off;
    off.on = false;
    GLuint params = Keep(MakeParams(off));
    ZQGLError chain;
    ZQGLLightBlock first = Block({Light(2, 0.25f, 0.25f, 0.25f)});
    ASSERT_TRUE(renderer->SetStates(false, Identity(), &first, volume, 0, params, 4, 4, 3, &chain));
    GLuint a = Keep(renderer->RenderIllum(false, &chain));
    ASSERT_NE(a, 0u);
    // Without scattering, the map returned is GL_RGB16.
    EXPECT_EQ(InternalFormat(a), GL_RGB16);
    // The renderer keeps no reference to the map it returned.
    EXPECT_EQ(renderer->values.texIM.texture, 0u);  // the caller owns it

    ZQGLLightBlock second = Block({Light(2, 0.75f, 0.75f, 0.75f)});
    ASSERT_TRUE(renderer->SetStates(false, Identity(), &second, volume, 0, params, 4, 4, 3, &chain));
    // A second render with a different light must return a new name and leave the first map's
    // contents unchanged.
    GLuint b = Keep(renderer->RenderIllum(false, &chain));
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    // The first map must still exist and still hold 0.25, showing that the second render neither
    // deleted nor reused it.
    ASSERT_TRUE(glIsTexture(a));
    Map kept = ReadMap(a), fresh = ReadMap(b);
    for (float v : kept.rgb)
        ASSERT_NEAR(v, 0.25f, 1e-4f);
    for (float v : fresh.rgb)
        ASSERT_NEAR(v, 0.75f, 1e-4f);
    EXPECT_EQ(chain.code, 0) << chain.message;
}

TEST_F(IllumMapTest, SameSizeKeepsTheSliceFramebuffer)
{
    GLuint volume = Keep(MakeUniformVolume(0.0f));
    Smoke off;
    GLuint params = Keep(MakeParams(off));
    ZQGLLightBlock block = Block({Light(2, 1, 1, 1)});
    ZQGLError chain;
    ASSERT_TRUE(renderer->SetStates(false, Identity(), &block, volume, 0, params, 8, 6, 4, &chain));
    // The slice framebuffer and its texture are captured after the first SetStates, which creates
    // them.
    const GLuint framebuffer = renderer->Framebuffer(0), slice = renderer->FramebufferTexture(0);
    ASSERT_NE(framebuffer, 0u);
    // Hang a stand-in on the slice framebuffer: making the framebuffer again attaches
    // the renderer's own texture anew.
    GLuint standIn = 0;
    // A second texture of the same 8 × 6 size, attached so a rebuilt framebuffer can be told apart
    // from a reused one.
    ZQGLCreateTexture(&standIn, GL_TEXTURE_2D, GL_RGB16, 8, 6, 1, GL_RGB, GL_UNSIGNED_SHORT, GL_NEAREST, nullptr);
    Keep(standIn);
    auto attach = [&](GLuint texture) {
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    };
    auto attached = [&] {
        GLint name = 0;
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return static_cast<GLuint>(name);
    };
    // Before any change, the framebuffer holds the renderer's own slice texture.
    ASSERT_EQ(attached(), slice);
    attach(standIn);

    // isMV changes but the size does not, so the second texture must stay attached.
    ASSERT_TRUE(renderer->SetStates(true, Identity(), &block, volume, 0, params, 8, 6, 4, &chain));
    EXPECT_EQ(attached(), standIn) << "the same size made the framebuffer again";
    // Only the depth changes, which still keeps the framebuffer as it is.
    ASSERT_TRUE(renderer->SetStates(false, Identity(), &block, volume, 0, params, 8, 6, 9, &chain));
    EXPECT_EQ(attached(), standIn) << "another depth needs no other slice target";

    // A new width rebuilds the framebuffer. The slice texture keeps its name but is reallocated at
    // 16 texels wide, which the next lines read back.
    ASSERT_TRUE(renderer->SetStates(false, Identity(), &block, volume, 0, params, 16, 6, 4, &chain));
    EXPECT_EQ(attached(), slice) << "another width makes the framebuffer again";
    GLint width = 0;
    glBindTexture(GL_TEXTURE_2D, slice);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(width, 16);
    EXPECT_EQ(chain.code, 0) << chain.message;
}

TEST_F(IllumMapTest, ImpossibleSizesAreRefusedAndTheRendererStaysUsable)
{
    GLuint volume = Keep(MakeUniformVolume(0.0f));
    Smoke off;
    GLuint params = Keep(MakeParams(off));
    ZQGLLightBlock block = Block({Light(2, 1, 1, 1)});
    struct Size {
        int w, h, d;
    };
    // The refused sizes are: depth 1 and 0, a zero width, a negative height, and a width or depth
    // of 1 << 20.
    const Size sizes[] = {{4, 4, 1}, {4, 4, 0}, {0, 4, 4}, {4, -1, 4}, {1 << 20, 4, 4}, {4, 4, 1 << 20}};
    for (const Size& s : sizes) {
        ZQGLError chain;
        testing::internal::CaptureStdout();
        // Each refusal is both added to the chain and printed, so the test checks the captured
        // stdout as well as the message.
        EXPECT_FALSE(renderer->SetStates(false, Identity(), &block, volume, 0, params, s.w, s.h, s.d, &chain));
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(chain.message.find("[ZQGLIllumMap::SetStates] Invalid map size"), std::string::npos)
            << chain.message;
        EXPECT_NE(printed.find("Invalid map size"), std::string::npos);
    }
    {
        ZQGLError chain;
        testing::internal::CaptureStdout();
        // A null M or a null light block is refused. After these two refusals the chain's code is
        // 1.
        EXPECT_FALSE(renderer->SetStates(false, nullptr, &block, volume, 0, params, 4, 4, 4, &chain));
        EXPECT_FALSE(renderer->SetStates(false, Identity(), nullptr, volume, 0, params, 4, 4, 4, &chain));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(chain.code, 1);
    }
    // Nothing was stored: rendering before a size was accepted is refused.
    {
        ZQGLError chain;
        testing::internal::CaptureStdout();
        // No SetStates call has succeeded on this renderer yet, so RenderIllum refuses and
        // allocates no direct map.
        EXPECT_EQ(renderer->RenderIllum(false, &chain), 0u);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(chain.code, 1);
        EXPECT_EQ(renderer->values.texIM.texture, 0u);
    }
    // After all the refusals, a valid small size still renders. The density-0 volume lets the full
    // blue channel of 1.0 through.
    Map map = Render(block, volume, params, 3, 2, 2);
    EXPECT_NEAR(map.At(2, 1, 1)[2], 1.0f, 1e-4f);
}

TEST_F(IllumMapTest, MissingProgramsAndInputsAreReportedBeforeAnyTexture)
{
    // A subclass that reaches the protected programs array so a single program can be deleted
    // after construction.
    class Dropping : public ZQGLIllumMap {
    public:
        using ZQGLIllumMap::ZQGLIllumMap;
        void Drop(unsigned p) { ZQGLDeleteProgram(&programs[p]); }
    };
    GLuint volume = Keep(MakeUniformVolume(0.0f));
    Smoke off;
    GLuint params = Keep(MakeParams(off));
    ZQGLLightBlock block = Block({Light(2, 1, 1, 1)});

    struct Case {
        int dropped;  // program, or -1
        bool scattering;
        GLuint volume, params;
        const char* message;
    };
    // Programs 1 and 2 are both reported as the MS program. A zero volume or zero params texture
    // passes SetStates and is only refused by RenderIllum.
    const Case cases[] = {
        {0, false, volume, params, "[ZQGLIllumMap::RenderIllum] Shader program IM not initialized!"},
        {1, true, volume, params, "[ZQGLIllumMap::RenderIllum] Shader program MS not initialized!"},
        {2, true, volume, params, "[ZQGLIllumMap::RenderIllum] Shader program MS not initialized!"},
        {-1, true, 0, params, "[ZQGLIllumMap::RenderIllum] Invalid Volume Data 3D texture!"},
        {-1, false, volume, 0, "[ZQGLIllumMap::RenderIllum] Invalid 2D parameters texture!"},
    };
    for (const Case& c : cases) {
        ZQGLError chain;
        // A new renderer for each case, so a program dropped in one case does not carry into the
        // next.
        Dropping dropping(&chain);
        ASSERT_EQ(chain.code, 0) << chain.message;
        ASSERT_TRUE(dropping.SetStates(false, Identity(), &block, c.volume, 0, c.params, 4, 4, 4, &chain));
        if (c.dropped >= 0)
            dropping.Drop(static_cast<unsigned>(c.dropped));
        testing::internal::CaptureStdout();
        EXPECT_EQ(dropping.RenderIllum(c.scattering, &chain), 0u);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(chain.message, c.message);
        EXPECT_NE(printed.find(c.message), std::string::npos);
        // Every check runs before any texture is allocated, so neither the direct map nor the
        // first-order texture is left behind.
        EXPECT_EQ(dropping.values.texIM.texture, 0u) << c.message;
        EXPECT_EQ(dropping.values.texL0.texture, 0u) << c.message;
        if (c.dropped == 2) {
            ZQGLError single;  // the direct map needs no scattering program
            // This map is deleted directly because it was not passed through Keep.
            GLuint map = dropping.RenderIllum(false, &single);
            EXPECT_NE(map, 0u) << single.message;
            glDeleteTextures(1, &map);
        }
    }
}

TEST_F(IllumMapTest, EveryNameOfTheThreeProgramsIsActive)
{
    // A name the compiler dropped is printed when the tables are built ("Cannot find
    // shader uniform") and at every pass ("not found in program").
    testing::internal::CaptureStdout();
    ZQGLError chain;
    ZQGLIllumMap fresh(&chain);
    GLuint volume = Keep(MakeUniformVolume(0.5f));
    GLuint colour = Keep(MakeColourVolume(1, 1, 1));
    Smoke smoke;
    smoke.opacity = 1.0f;
    smoke.extinction = 1.0f;
    smoke.scatter = 0.5f;
    GLuint params = Keep(MakeParams(smoke));
    GLuint cube = Keep(MakeMapArray(4, std::vector<float>(6, 0.0f)));
    GLuint flat = Keep(MakeMapArray(4, {0.0f}));
    ZQGLShaderLight spot = Light(1, 1, 1, 1);
    spot.useTexCubeMap = 1;
    ZQGLShaderLight sun = Light(2, 1, 1, 1);
    sun.useTex2DMap = 1;
    // A spot light with a cube map and a directional light with a 2D map, together with a colour
    // volume, scattering and isMV true. Together they drive the inputs of all three programs in
    // one render.
    ZQGLLightBlock block = Block({spot, sun});
    block.texCubeMaps = cube;
    block.tex2DMaps = flat;
    ASSERT_TRUE(fresh.SetStates(true, Identity(), &block, volume, colour, params, 4, 4, 4, &chain));
    GLuint map = Keep(fresh.RenderIllum(true, &chain));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(map, 0u);
    EXPECT_EQ(chain.code, 0) << chain.message;
    EXPECT_EQ(printed.find("Cannot find"), std::string::npos) << printed.substr(0, 2000);
    EXPECT_EQ(printed.find("not found"), std::string::npos) << printed.substr(0, 2000);
    // The full pass, including map binding and scattering, must leave no GL error flag set.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(IllumMapTest, ScatteringKeepsTheDirectMapUntilTheNextRenderOrTheEnd)
{
    GLuint volume = Keep(MakeUniformVolume(0.5f));
    Smoke smoke;
    smoke.opacity = 1.0f;
    smoke.scatter = 0.5f;
    GLuint params = Keep(MakeParams(smoke));
    ZQGLLightBlock block = Block({Light(2, 0.5f, 0.5f, 0.5f)});
    ZQGLError chain;
    ASSERT_TRUE(renderer->SetStates(false, Identity(), &block, volume, 0, params, 4, 4, 3, &chain));
    GLuint first = Keep(renderer->RenderIllum(true, &chain));
    ASSERT_NE(first, 0u) << chain.message;
    // With scattering, the returned map is GL_RGBA, not GL_RGB16 as in the direct-only render.
    EXPECT_EQ(InternalFormat(first), GL_RGBA);
    // In a scattering render the renderer keeps the direct map it used. The next render, or the
    // renderer's destruction, deletes it.
    const GLuint direct = renderer->values.texIM.texture;
    ASSERT_NE(direct, 0u);
    EXPECT_EQ(renderer->values.texL0.texture, 0u);  // the first order lives for one render
    // The second render must delete the previous direct map and keep a new one.
    GLuint second = Keep(renderer->RenderIllum(true, &chain));
    ASSERT_NE(second, 0u);
    EXPECT_FALSE(glIsTexture(direct)) << "the next render replaces the direct map";
    const GLuint kept = renderer->values.texIM.texture;
    ASSERT_TRUE(glIsTexture(kept));
    // Destroying the renderer deletes the direct map it kept. Both returned maps survive until the
    // fixture deletes them in TearDown.
    renderer.reset();
    EXPECT_FALSE(glIsTexture(kept)) << "the renderer's end releases the direct map it kept";
    EXPECT_TRUE(glIsTexture(first));
    EXPECT_TRUE(glIsTexture(second));
}

}  // namespace KVR_UNITY_ID
