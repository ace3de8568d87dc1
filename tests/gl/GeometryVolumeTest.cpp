// A mesh under a slab of smoke: POLY_GEO multiplies each light by the volume's
// transmittance towards it, decoded from the value volume and the parameters table
// exactly as the volume contract states.
#include <GL/glew.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "GLTestSupport.h"
#include "GeometryFixtures.h"
#include "gl/GLContext.h"
#include "gl/ZQGLGeometry.h"
#include "gl/ZQGLVolumeContract.h"

namespace KVR_UNITY_ID {

constexpr int kPixels = 32;
constexpr float kIntensity = 0.8f;
constexpr float kPlaneZ = 1.0f;  // the volume spans z 0..100 above the plane's square

struct VolumeCase {
    const char* name;
    float density;
    float weight;
    float stepUnit;     ///< dsNW.x: step in the unit box
    bool paramsBound;   ///< without the parameters texture there is no volume to trace
    bool attenuated;    ///< whether the smoke's exp(-sigma d) applies
};

void PrintTo(const VolumeCase& c, std::ostream* os)
{
    *os << c.name;
}

class GeometryVolumeTest : public ::testing::TestWithParam<VolumeCase> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(context.Create(kPixels, kPixels), 0);
        ASSERT_EQ(context.Resize(kPixels, kPixels), 0);
        glViewport(0, 0, kPixels, kPixels);
    }
    PW_GLCONTEXT context;
};

// A plane lit straight down through a uniform slab: each pixel is the light times
// exp(-density x 99) (smoke opacity, extinction and its opacity curve 1; 99 world
// units of smoke above the plane), within 2/255.
TEST_P(GeometryVolumeTest, PlaneUnderSmokeSlab)
{
    const VolumeCase& c = GetParam();
    ZQGLError chain;
    ZQGLGeometry geometry(&chain);
    ASSERT_FALSE(chain.set) << chain.message;

    const ZQGLVolumeTexel texel = ZQGLMakeVolumeTexel(c.density, 0.0f, c.weight, 0);
    std::vector<ZQGLVolumeTexel> volume(8 * 8 * 8, texel);
    GLuint volumeTexture = 0, paramsTexture = 0;
    ZQGLCreateTexture(&volumeTexture, GL_TEXTURE_3D, GL_RGBA16, 8, 8, 8, GL_RGBA, GL_UNSIGNED_SHORT, GL_LINEAR,
                      volume.data());
    // A small table: the shaders fetch texels by index, whatever the table's size.
    std::vector<float> params(16 * 8 * 4, 0.0f);
    auto set = [&](ZQGLParamsSlot slot, float v) { params[ZQGLParamsIndex(slot)] = v; };
    set(kZQGLParamSmokeOn, 1);
    set(kZQGLParamSmokeMin, 0);
    set(kZQGLParamSmokeMax, 1);
    set(kZQGLParamSmokeOpacity, 1);
    set(kZQGLParamSmokeExtinction, 1);
    set(kZQGLParamSmokeOpacityCount, 1);
    params[(kZQGLParamsRowSmokeOpacity * 16 + 0) * 4] = 1.0f;
    if (c.paramsBound)
        ZQGLCreateTexture(&paramsTexture, GL_TEXTURE_2D, GL_RGBA32F, 16, 8, 1, GL_RGBA, GL_FLOAT, GL_NEAREST,
                          params.data());

    // World [-100, 100]^2 x [0, 100] is the grid's unit box.
    const float V2N[16] = {1 / 200.f, 0, 0, 0, 0, 1 / 200.f, 0, 0, 0, 0, 1 / 100.f, 0, 0.5f, 0.5f, 0, 1};
    ZQGLLightBlock block = ZQGLDefaultLightBlock;
    block.nlights = 1;
    ZQGLShaderLight& light = block.lights[0];
    light = ShadowLight(2, {0, 0, 0}, {0, 0, -1}, kIntensity);
    light.doShadows = 0;
    light.dirN[0] = 0;
    light.dirN[2] = -1;
    light.dsNW[0] = c.stepUnit;
    light.dsNW[1] = c.stepUnit * 100.0f;  // world length of one step along z
    const auto P = TopOrtho(100.0f, 200.0f);
    ZQGLSetPolyParams(&geometry, false, 1.0f, P.data(), nullptr, V2N, &block, volumeTexture, paramsTexture);

    TestMesh plane = PlaneMesh(100.0f, kPlaneZ);
    const ZQGLMeshView view = plane.View();
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    geometry.RenderPoly(&view, &chain);
    ASSERT_FALSE(chain.set) << chain.message;
    EXPECT_EQ(geometry.values.doTraceGrid, c.paramsBound ? 1 : 0);

    const double stored = ZQGLDecodeVolumeValue(texel.density / 65535.0f);
    const double weight = texel.weight / 65535.0;
    const double transmittance = c.attenuated ? std::exp(-stored * weight * (100.0 - kPlaneZ)) : 1.0;
    const double expected = kIntensity * transmittance * 255.0;
    const std::vector<unsigned char> image = ReadPixels(kPixels, kPixels);
    for (int y = 4; y < kPixels - 4; ++y)
        for (int x = 4; x < kPixels - 4; ++x)
            ASSERT_NEAR(image[(y * kPixels + x) * 4], expected, 2.0) << c.name << " at " << x << ", " << y;
    glDeleteTextures(1, &volumeTexture);
    glDeleteTextures(1, &paramsTexture);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Smoke, GeometryVolumeTest,
    ::testing::Values(VolumeCase{"clear air", 0.0f, 1.0f, 0.01f, true, true},
                      VolumeCase{"density 0.01", 0.01f, 1.0f, 0.01f, true, true},
                      VolumeCase{"density 0.02, coarse steps", 0.02f, 1.0f, 0.3f, true, true},
                      VolumeCase{"half weight", 0.02f, 0.5f, 0.01f, true, true},
                      VolumeCase{"weight 0 hides nothing", 0.02f, 0.0f, 0.01f, true, true},
                      VolumeCase{"no parameters texture", 0.02f, 1.0f, 0.01f, false, false},
                      VolumeCase{"step 0: unattenuated", 0.02f, 1.0f, 0.0f, true, false},
                      VolumeCase{"NaN step: unattenuated", 0.02f, 1.0f, kNaN, true, false}),
    [](const ::testing::TestParamInfo<VolumeCase>& info) {
        std::string name = "Case";
        name += std::to_string(info.index);
        return name;
    });

}  // namespace KVR_UNITY_ID
