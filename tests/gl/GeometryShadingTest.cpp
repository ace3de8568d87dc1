// POLY_GEO's lighting at one point of a plane against the light model worked out by
// hand: Lambert, decay, near and far ramps, spot cones, several lights, the mesh
// colour and the camera gamma.
#include <GL/glew.h>

#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "GLTestSupport.h"
#include "GeometryFixtures.h"
#include "gl/GLContext.h"
#include "gl/ZQGLGeometry.h"

namespace KVR_UNITY_ID {

// The viewport is a 32 x 32 square, and the probe and the shadow-free plane are sized to it.
constexpr int kPixels = 32;
constexpr int kProbe = 16;                                         // the pixel read
constexpr float kX = (kProbe + 0.5f) * 200.0f / kPixels - 100.0f;  // its world x and y
constexpr float kHeight = 50.0f;  // the point light above the origin

struct ShadingCase {
    const char* name;
    std::function<void(ZQGLLightBlock&, float& gamma, float colour[4])> setUp;
    float expected[3];  ///< linear red, green, blue before the gamma
};

// A downward light of type 0 at height 50 above the origin, with doShadows cleared so no shadow
// lookup takes part in these cases.
ZQGLShaderLight Point(float intensity)
{
    ZQGLShaderLight l = ShadowLight(0, {0, 0, kHeight}, {0, 0, -1}, intensity);
    l.doShadows = 0;
    return l;
}

// This is the distance from the light at (0, 0, 50) to the probed point (3.125, 3.125, 0):
// sqrt(19.53 + 2500), about 50.195.
float Distance()
{
    return std::sqrt(2 * kX * kX + kHeight * kHeight);
}

// This is the z part of the unit vector from the point to the light, about 50 / 50.195 = 0.996,
// the cosine term for a plane facing +z.
float Lambert()
{
    return kHeight / Distance();
}

TEST(GeometryShading, LightModelAtOnePoint)
{
    // Both values are captured by the expected colours below, and d is also captured by the ramp
    // lambdas.
    const float d = Distance(), lambert = Lambert();
    const std::vector<ShadingCase> cases = {
        {"omni", [](ZQGLLightBlock& b, float&, float*) { b.lights[0] = Point(0.5f); },
         {0.5f * lambert, 0.5f * lambert, 0.5f * lambert}},
        {"inverse decay beyond its radius",
         [](ZQGLLightBlock& b, float&, float*) {
             // Past radius 20 the expected value falls as radius over distance: 20 / 50.195, about
             // 0.398 of the Lambert term.
             b.lights[0] = Point(1.0f);
             b.lights[0].decayType = 1;
             b.lights[0].decayRadius = 20.0f;
         },
         {lambert * 20 / d, lambert * 20 / d, lambert * 20 / d}},
        {"inverse-square decay beyond its radius",
         [](ZQGLLightBlock& b, float&, float*) {
             // Inverse-square decay scales by radius squared over distance squared: 1600 / 2519.5,
             // about 0.635.
             b.lights[0] = Point(1.0f);
             b.lights[0].decayType = 2;
             b.lights[0].decayRadius = 40.0f;
         },
         {lambert * 1600 / (d * d), lambert * 1600 / (d * d), lambert * 1600 / (d * d)}},
        {"no decay inside its radius",
         [](ZQGLLightBlock& b, float&, float*) {
             // The distance of about 50.2 lies inside radius 1000, so the expected value is the
             // undecayed 0.5 * Lambert.
             b.lights[0] = Point(0.5f);
             b.lights[0].decayType = 2;
             b.lights[0].decayRadius = 1000.0f;
         },
         {0.5f * lambert, 0.5f * lambert, 0.5f * lambert}},
        {"near ramp half way",
         [d](ZQGLLightBlock& b, float&, float*) {
             // The expected value of 0.5 assumes the point, at distance d, lies half way along a
             // near ramp that ends at 2d.
             b.lights[0] = Point(1.0f);
             b.lights[0].nearAttenDo = 1;
             b.lights[0].nearSEndFarSEAtten[1] = 2 * d;
         },
         {0.5f * lambert, 0.5f * lambert, 0.5f * lambert}},
        {"far ramp a quarter of the way",
         [d](ZQGLLightBlock& b, float&, float*) {
             // A far ramp from 0 to 4d is a quarter done at d, so the expected value is 1 - 0.25 =
             // 0.75 of the light.
             b.lights[0] = Point(1.0f);
             b.lights[0].farAttenDo = 1;
             b.lights[0].nearSEndFarSEAtten[2] = 0;
             b.lights[0].nearSEndFarSEAtten[3] = 4 * d;
         },
         {0.75f * lambert, 0.75f * lambert, 0.75f * lambert}},
        {"spot aimed at the point",
         [](ZQGLLightBlock& b, float&, float*) {
             // The point lies about 5 degrees off the light's downward axis, well within these
             // cone values, so the spot gives the full Lambert term.
             b.lights[0] = Point(1.0f);
             b.lights[0].type = 1;
             b.lights[0].fhSize[0] = 60.0f;
             b.lights[0].fhSize[1] = 40.0f;
         },
         {lambert, lambert, lambert}},
        {"spot aimed away",
         [](ZQGLLightBlock& b, float&, float*) {
             // The axis is turned to +x, leaving the point about 85 degrees off it, so no light
             // arrives.
             b.lights[0] = Point(1.0f);
             b.lights[0].type = 1;
             b.lights[0].dirW[0] = 1;
             b.lights[0].dirW[2] = 0;
         },
         {0, 0, 0}},
        {"spot aimed away with overshoot",
         [](ZQGLLightBlock& b, float&, float*) {
             b.lights[0] = Point(1.0f);
             b.lights[0].type = 1;
             b.lights[0].dirW[0] = 1;
             b.lights[0].dirW[2] = 0;
             // With overshoot set, the same off-axis point gets the full Lambert term as if there
             // were no cone.
             b.lights[0].overshoot = 1;
         },
         {lambert, lambert, lambert}},
        {"two lights add, coloured",
         [](ZQGLLightBlock& b, float&, float*) {
             // The second light, of type 2, points straight down with intensity 0.5 and cosine 1,
             // so it adds 0.5 to red and green. With its blue set to 0, blue gets only the point
             // light's share.
             b.nlights = 2;
             b.lights[0] = Point(0.25f);
             b.lights[1] = ShadowLight(2, {0, 0, 0}, {0, 0, -1}, 0.5f);
             b.lights[1].doShadows = 0;
             b.lights[1].color[2] = 0.0f;
         },
         {0.25f * lambert + 0.5f, 0.25f * lambert + 0.5f, 0.25f * lambert}},
        {"mesh colour and gamma 2",
         [](ZQGLLightBlock& b, float& gamma, float* colour) {
             // A straight-down light at intensity 1 leaves the mesh colour as the linear result.
             // Gamma 2 then gives colour^(1/2): 0.25 -> 0.5, 0.5 -> 0.707, 0.0625 -> 0.25.
             b.lights[0] = ShadowLight(2, {0, 0, 0}, {0, 0, -1}, 1.0f);
             b.lights[0].doShadows = 0;
             gamma = 2.0f;
             colour[0] = 0.25f;
             colour[1] = 0.5f;
             colour[2] = 0.0625f;
         },
         {0.5f, std::sqrt(0.5f), 0.25f}},  // already through the gamma
    };
    PW_GLCONTEXT context;
    ASSERT_EQ(context.Create(kPixels, kPixels), 0);
    ASSERT_EQ(context.Resize(kPixels, kPixels), 0);
    glViewport(0, 0, kPixels, kPixels);
    // The error chain is checked after construction and after each render, so a GL failure is
    // reported with its message.
    ZQGLError chain;
    ZQGLGeometry geometry(&chain);
    ASSERT_FALSE(chain.set) << chain.message;
    for (const ShadingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the default block with one light, gamma 1 and a fresh plane, so
        // edits from an earlier case never carry over.
        ZQGLLightBlock block = ZQGLDefaultLightBlock;
        block.nlights = 1;
        float gamma = 1.0f;
        TestMesh plane = PlaneMesh(100.0f);
        c.setUp(block, gamma, plane.colour);
        const auto P = TopOrtho(100.0f, 200.0f);
        // Gamma and the edited light block go in, and both texture arguments are 0, so no volume
        // is traced.
        ZQGLSetPolyParams(&geometry, false, gamma, P.data(), nullptr, nullptr, &block, 0, 0);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        const ZQGLMeshView view = plane.View();
        geometry.RenderPoly(&view, &chain);
        ASSERT_FALSE(chain.set) << chain.message;
        unsigned char rgba[4];
        // This reads the single probe pixel as 0..255 bytes.
        glReadPixels(kProbe, kProbe, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        // Each of red, green and blue may differ from expected * 255 by up to 2. Alpha is not
        // checked.
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(rgba[k], c.expected[k] * 255.0f, 2.0f) << "channel " << k;
    }
}

}  // namespace KVR_UNITY_ID
