// Hostile settings and field values through the force stage, a whole step and the
// host's turbulence calls: no crash, hang, out-of-grid access or undefined behaviour
// (the sanitizers report those), and the step still ends.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "support/Watchdog.h"
#include "tests/simulation/StepFixture.h"

namespace KVR_UNITY_ID {

using namespace steptest;

// Shared hostile values for settings and field cells.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One hostile case: a label for the trace and a function that spoils a scene that has already been
// set up.
struct BadCase {
    const char* name;
    std::function<void(Scene&)> spoil;
};

// Each case runs the force stage on its own, then the turbulence queries, then a whole step, all
// under the watchdog.
TEST(ForcesBadInputThread, NoCrashOrHang)
{
    // Cases cover NaN, infinite, huge, tiny and negative settings for noise, gravity, dt, damping
    // and vorticity, as well as an unknown vorticity type.
    const BadCase cases[] = {
        {"NaN noise amount", [](Scene& s) { s.o.noiseAmount[1] = kNaN; }},
        {"huge noise amount", [](Scene& s) { s.o.noiseAmount[0] = 1e30f; }},
        {"1e9 octaves", [](Scene& s) { s.o.noiseAmount[0] = 1.0f; s.o.noiseOctaves = 1e9f; }},
        {"infinite octaves", [](Scene& s) { s.o.noiseAmount[0] = 1.0f; s.o.noiseOctaves = kInf; }},
        {"NaN octaves", [](Scene& s) { s.o.noiseAmount[0] = 1.0f; s.o.noiseOctaves = kNaN; }},
        {"tiny noise size", [](Scene& s) { s.o.noiseAmount[2] = 1.0f; s.o.noiseSize = 1e-40f; s.o.noiseOctaves = 3.0f; }},
        {"negative noise size", [](Scene& s) { s.o.noiseAmount[2] = 1.0f; s.o.noiseSize = -1.0f; s.o.noiseOctaves = 3.0f; }},
        {"NaN noise size", [](Scene& s) { s.o.noiseAmount[2] = 1.0f; s.o.noiseSize = kNaN; s.o.noiseOctaves = 3.0f; }},
        {"infinite noise phase", [](Scene& s) { s.o.noiseAmount[2] = 1.0f; s.o.noisePhase = kInf; s.o.noiseOctaves = 3.0f; }},
        {"huge noise phase", [](Scene& s) { s.o.noiseAmount[2] = 1.0f; s.o.noisePhase = 1e30f; s.o.noiseOctaves = 3.0f; }},
        {"spatial scale 0, point gravity", [](Scene& s) { s.o.spatialScale = 0.0f; s.o.gravityType = 1; s.o.gravityStrength = 1.0f; }},
        {"NaN spatial scale", [](Scene& s) { s.o.spatialScale = kNaN; s.o.gravityStrength = 1.0f; }},
        {"NaN gravity point", [](Scene& s) { s.o.gravityType = 1; s.o.gravityDirection[0] = kNaN; s.o.gravityStrength = 1.0f; }},
        {"dt 0", [](Scene& s) { s.o.dt = 0.0f; s.o.velocityDamping = 1.0f; }},
        {"NaN dt", [](Scene& s) { s.o.dt = kNaN; }},
        {"negative dt with full damping", [](Scene& s) { s.o.dt = -1.0f; s.o.velocityDamping = 1.0f; }},
        {"infinite dt", [](Scene& s) { s.o.dt = kInf; s.o.noiseAmount[0] = 1.0f; s.o.noiseOctaves = 1.0f; }},
        {"NaN vorticity amount", [](Scene& s) { s.o.vorticityAmount = kNaN; }},
        {"infinite vorticity II", [](Scene& s) { s.o.vorticityType = VORTICITY_II; s.o.vorticityAmount = kInf; s.o.vorticityIIBase = kNaN; }},
        {"unknown vorticity type", [](Scene& s) { s.o.vorticityType = -7; }},
        {"NaN and infinite fields",
         [](Scene& s) {
             // Non-finite and huge values go into neighbours of (4, 4, 4), so the stencils around
             // the blob read them.
             s.F(FIELD_VELOCITY_X)[s.I(4, 4, 4)] = kNaN;
             s.F(FIELD_VELOCITY_Y)[s.I(3, 4, 4)] = kInf;
             s.F(FIELD_TEMPERATURE)[s.I(4, 3, 4)] = -kInf;
             s.F(FIELD_SMOKE)[s.I(4, 4, 3)] = 1e30f;
             // Gravity strength is turned on so the buoyancy terms read the spoiled temperature
             // and smoke.
             s.o.gravityStrength = 1.0f;
         }},
    };
    // Each case runs on a fresh scene with 1 thread and with 3 threads, because a split of the
    // work among threads can reach cells that one thread does not.
    for (const BadCase& c : cases) {
        for (int threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
            // Odd, unequal sides (9, 8, 10) keep row and slab splits from lining up evenly.
            Scene s(9, 8, 10);
            // skipAnswer for the force stage is set to 0, so RunStep runs that stage as well.
            s.host.skipAnswer[RecordingHost::kSkipForces] = 0;
            s.Blob(4.0f, 4.0f, 4.0f, 2.0f);
            s.UniformVelocity(0.1f, 0.2f, -0.1f);
            // The spoil runs last, so it overrides the blob, the velocity and the defaults.
            c.spoil(s);
            // RunBounded wraps the calls, so a hang fails the case instead of blocking the suite.
            RunBounded([&] {
                s.o.RunThreaded(threads, [&](int t, int n) { s.o.ApplyForces(t, n); });
                SDPoint3 t;
                s.o.GetTurbulence(&t, 4, 4, 4);
                // Coordinates about 2^30 outside the grid on two axes.
                s.o.GetTurbulence(&t, -(1 << 30), 1 << 30, 5);
                // Non-finite and huge factors for a cell inside the grid.
                s.o.AddTurbulenceAt(4, 4, 4, {kNaN, kInf, 1e30f});
                // The step must still end with result 1.
                EXPECT_EQ(s.o.RunStep(threads, 1), 1);
            });
        }
    }
}

}  // namespace KVR_UNITY_ID
