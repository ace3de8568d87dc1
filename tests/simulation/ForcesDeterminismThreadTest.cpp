// Steps with the force stage give the same bytes on any thread count and in a repeated
// run: noise, both vorticity forms and a per-voxel vorticity list.
#include <gtest/gtest.h>

#include "sources/SceneNodes.h"
#include "support/SceneNodeDoubles.h"
#include "support/Watchdog.h"
#include "tests/simulation/StepFixture.h"

namespace KVR_UNITY_ID {

using namespace steptest;
using scenetest::RecordingEffector;

// One stepping configuration: the trace label, the vorticity form, whether noise is on, and
// whether a vorticity effector list is attached.
struct Config {
    const char* name;
    int vorticityType;
    bool noise;
    bool vorticityList;
};

// Runs three steps of one configuration on the given thread count and returns the scene's snapshot
// bytes for comparison.
std::vector<std::vector<uint8_t>> Stepped(const Config& c, int threads)
{
    // 32^3 cells: the compute stages share them among all 8 threads.
    Scene s(32, 32, 32);
    // The force stage runs and the projection is skipped.
    s.host.skipAnswer[RecordingHost::kSkipForces] = 0;
    s.host.skipAnswer[RecordingHost::kSkipProjection] = 1;
    s.Blob(14.0f, 17.0f, 12.0f, 5.0f);
    // The index is decoded with x slowest and z fastest: for example, i = 1057 gives x = 1, y = 1,
    // z = 1.
    for (int64_t i = 0; i < s.g.Cells(); ++i) {
        // A swirling, sheared flow so the curls are not zero anywhere.
        const int x = int(i / (32 * 32)), y = int(i / 32 % 32), z = int(i % 32);
        s.F(FIELD_VELOCITY_X)[i] = 0.3f * std::sin(0.4f * y) + 0.05f * z;
        s.F(FIELD_VELOCITY_Y)[i] = 0.2f * std::cos(0.3f * x + 0.2f * z);
        s.F(FIELD_VELOCITY_Z)[i] = 0.1f * std::sin(0.5f * x - 0.3f * y);
    }
    // One source voxel and one obstacle voxel, so the special cases run on every thread split.
    s.o.GetFieldU16(FIELD_FLAGS)[s.I(16, 16, 3)] = VOXEL_SOURCE;
    s.o.GetFieldU16(FIELD_FLAGS)[s.I(20, 10, 20)] = VOXEL_OBSTACLE;
    s.o.dt = 0.4f;
    s.o.gravityStrength = 9.8f;
    s.o.buoyancyFactor1 = 0.5f;
    s.o.vorticityType = c.vorticityType;
    s.o.vorticityAmount = 0.3f;
    s.o.vorticityIIBase = 0.1f;
    // Only axes 0 and 2 get noise; axis 1 keeps its default amount.
    if (c.noise) {
        s.o.noiseAmount[0] = 0.4f;
        s.o.noiseAmount[2] = -0.7f;
        s.o.noiseSize = 5.0f;
        s.o.noiseOctaves = 2.5f;
        s.o.noisePhase = 0.2f;
    }
    // A stack effector that multiplies by 1.5; it is attached to list 1 and must be unlinked
    // before it goes out of scope.
    RecordingEffector e;
    e.rule = RecordingEffector::Rule::Multiply;
    e.amount = 1.5f;
    if (c.vorticityList) s.o.effectorLists[1] = MakeEffectorLink(&e);
    RunBounded([&] {
        // ASSERT_EQ inside the lambda returns only from the lambda, and the snapshot is still
        // taken.
        for (int k = 0; k < 3; ++k) ASSERT_EQ(s.o.RunStep(threads, k), 1);
    });
    if (c.vorticityList) {
        // The link is freed and the slot cleared before the effector is destroyed.
        FreeEffectorLink(s.o.effectorLists[1]);
        s.o.effectorLists[1] = nullptr;
    }
    return s.Snapshot();
}

TEST(ForcesDeterminismThread, SameBytesOnEveryThreadCount)
{
    const Config configs[] = {
        {"noise, Vorticity I", VORTICITY_I, true, false},
        {"noise, Vorticity II", VORTICITY_II, true, false},
        {"Vorticity I by list", VORTICITY_I, false, true},
        {"Vorticity II by list", VORTICITY_II, false, true},
    };
    for (const Config& c : configs) {
        SCOPED_TRACE(c.name);
        const auto one = Stepped(c, 1);
        // Each thread count is compared with the one-thread run, and then a second 8-thread run
        // checks that repeating gives the same bytes.
        for (int threads : {2, 3, 8}) EXPECT_TRUE(Stepped(c, threads) == one) << threads << " threads";
        EXPECT_TRUE(Stepped(c, 8) == one) << "repeated run";
    }
}

}  // namespace KVR_UNITY_ID
