// The light march of "MAPS_IM" with steps that once hung the GL thread: every loop of
// the shader has a constant bound, so a zero, negative or non-finite step (dsNW.y)
// gives the unattenuated light and a tiny step is stretched to 512 steps over the
// chord. The cases run on a thread of their own (with its own context) under a
// watchdog.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "IllumMapSupport.h"
#include "gl/GLContext.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using namespace illum_test;

TEST(IllumMapStepThread, DegenerateStepsGiveTheUnattenuatedLightAndTinyStepsTheExactOne)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float stop, step;  // dsNW: a directional light never stops short
        bool attenuated;
    };
    const Case cases[] = {
        {0.0f, 0.0f, false},  {nan, nan, false},    {inf, inf, false},        {-0.1f, -0.1f, false},
        {0.1f, 0.0f, false},  {0.1f, nan, false},   {0.1f, -inf, false},      {1e-30f, 1e-30f, true},
        {nan, 1.0f / 16, true}, {0.1f, 1.0f / 16, true},
    };
    RunBounded(
        [&] {
            PW_GLCONTEXT context;
            ASSERT_EQ(context.Create(16, 16), 0);
            {
                ZQGLError err;
                ZQGLIllumMap renderer(&err);
                ASSERT_EQ(err.code, 0) << err.message;
                const float density = 1.5f;
                Smoke smoke;
                smoke.opacity = 1.0f;
                smoke.extinction = 1.0f;
                const float sigma = StoredDensity(density);
                GLuint volume = MakeUniformVolume(density);
                GLuint params = MakeParams(smoke);
                for (const Case& c : cases) {
                    ZQGLShaderLight light = Light(2, 0.8f, 0.8f, 0.8f);
                    light.dirN[0] = light.dirW[0] = 0;
                    light.dirN[2] = light.dirW[2] = -1;
                    light.dsNW[0] = c.stop;
                    light.dsNW[1] = c.step;
                    ZQGLLightBlock block = Block({light});
                    ZQGLError chain;
                    ASSERT_TRUE(renderer.SetStates(false, Identity(), &block, volume, 0, params, 3, 3, 5, &chain));
                    GLuint texture = renderer.RenderIllum(false, &chain);
                    ASSERT_NE(texture, 0u) << chain.message;
                    Map map = ReadMap(texture);
                    glDeleteTextures(1, &texture);
                    for (int k = 0; k < map.d; ++k) {
                        const float z = static_cast<float>(k) / (map.d - 1);
                        const float expected = 0.8f * (c.attenuated ? std::exp(-sigma * (1.0f - z)) : 1.0f);
                        EXPECT_NEAR(map.At(1, 1, k)[0], expected, 0.01f * expected + 1.0f / 65535.0f)
                            << "stop " << c.stop << " step " << c.step << " z " << z;
                    }
                }
                glDeleteTextures(1, &volume);
                glDeleteTextures(1, &params);
            }
            context.Destroy(0);
        },
        std::chrono::seconds(300));
}

}  // namespace KVR_UNITY_ID
