// A step that is unset, NaN or infinite draws nothing, a tiny one is bounded to 2048
// samples, and a NaN matrix draws nothing: each render runs on a thread of its own
// with its own context under a watchdog, so a march that never ends fails the test
// instead of hanging it.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GLTestSupport.h"
#include "GridTestSupport.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

TEST(GridMarchStepThreadTest, DegenerateStepsDrawNothingAndTinyOnesEnd)
{
    struct Case {
        const char* name;
        float step, worldStep;
        bool drawn;
        bool nanModel = false;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"unset step", 0.0f, 0.5f, false},      {"NaN step", nan, 0.5f, false},
        {"infinite step", inf, 0.5f, false},    {"NaN world step", 0.1f, nan, false},
        {"tiny step, bounded", 1e-9f, 1e-4f, true},
        {"NaN model matrix", 0.1f, 0.5f, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunBounded(
            [&] {
                PW_GLCONTEXT context;
                ASSERT_EQ(context.Create(64, 64), 0);
                ShadeParams p;
                std::vector<SDAColor> gradient{{0.5f, 0.5f, 0.5f, 1}};
                std::vector<float> curve{1.0f};
                p.smokeOn = 1;
                p.smokeOpacity = 1.0f;
                p.smokeExtinction = 1.0f;
                p.smokeGradient = gradient.data();
                p.smokeGradientCount = 1;
                p.smokeOpacityCurve = curve.data();
                p.smokeOpacityCount = 1;
                {
                    GridTextures t;
                    t.Upload(ReferenceVolume::Uniform(4, ZQGLMakeVolumeTexel(1.0f, 0.0f, 1.0f, 0)), p);
                    ZQGLError err;
                    ZQGLGrid grid(&err);
                    ASSERT_EQ(err.code, 0) << err.message;
                    GridCamera camera = GridCamera::AxisOrtho();
                    if (c.nanModel) camera.M[0] = nan;
                    SetGrid(grid, camera, t, c.step, c.worldStep, 1.0f, false, true);
                    ASSERT_TRUE(RenderGrid(grid, 64, 64, false, &err));
                    const std::vector<unsigned char> px = ReadPixels(64, 64);
                    size_t lit = 0;
                    for (unsigned char b : px)
                        lit += b != 0;
                    if (c.drawn) {
                        EXPECT_GT(lit, 0u);
                    } else {
                        EXPECT_EQ(lit, 0u);
                    }
                }
                context.Destroy(0);
            },
            std::chrono::seconds(300));
    }
}

}  // namespace KVR_UNITY_ID
