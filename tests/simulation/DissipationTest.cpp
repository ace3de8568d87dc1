// Dissipation of thin smoke and low temperatures, with its effector lists, and the
// smoothing of source voxels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sources/SceneNodes.h"
#include "support/SceneNodeDoubles.h"
#include "tests/simulation/StepFixture.h"

namespace KVR_UNITY_ID {

using namespace steptest;
using scenetest::RecordingEffector;

// One dissipation case: the start value in a single voxel, the threshold below which decay
// applies, the rate in percent per unit of time, the step time, the retime fraction used by a
// partial step, and the expected result.
struct Case {
    const char* name;
    float value, threshold, rate, dt, fraction;
    float expected;
};

// Puts c.value into voxel (3,4,5) of an empty 8-cube. It sets either the smoke or the temperature
// threshold and rate, runs DissipateRoTemp split over the given threads, and reads the voxel back.
float Dissipated(const Case& c, bool temperature, int threads)
{
    Scene s(8, 8, 8, BaseFields(), false);
    const FieldId id = temperature ? FIELD_TEMPERATURE : FIELD_SMOKE;
    s.F(id)[s.I(3, 4, 5)] = c.value;
    if (temperature) {
        s.o.temperatureDissipation = c.threshold;
        s.o.temperatureDissipationFactor = c.rate;
    } else {
        s.o.smokeDissipation = c.threshold;
        s.o.smokeDissipationFactor = c.rate;
    }
    s.o.dt = c.dt;
    s.o.retimeFraction = c.fraction;
    s.o.RunThreaded(threads, [&](int t, int n) { s.o.DissipateRoTemp(t, n); });
    // A negative dt marks a partial step in these cases. The pass must leave dt holding its
    // magnitude.
    if (c.dt < 0) { EXPECT_EQ(s.o.dt, -c.dt) << "the step time is made positive"; }
    return s.F(id)[s.I(3, 4, 5)];
}

TEST(DissipateRoTempThread, DecayBelowTheThreshold)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Worked examples. A rate of 1 % over dt 2 gives 0.05 × 0.99². The value -0.05 decays by its
    // magnitude (below 0.1) at 50 %, giving -0.025. A rate of 300 % over dt 3 gives 0, not 0.05 ×
    // (-2)³. The partial step uses dt -2, taken as 2, with fraction 0.25: 0.05 × (0.25 × 0.5² +
    // 0.75) = 0.040625.
    const Case cases[] = {
        {"rate 100 % removes", 0.05f, 0.1f, 100.0f, 1.0f, 0.0f, 0.0f},
        {"rate 1 % over dt 2", 0.05f, 0.1f, 1.0f, 2.0f, 0.0f, 0.05f * std::pow(0.99f, 2.0f)},
        {"at the threshold nothing happens", 0.1f, 0.1f, 50.0f, 1.0f, 0.0f, 0.1f},
        {"above the threshold nothing happens", 0.5f, 0.1f, 50.0f, 1.0f, 0.0f, 0.5f},
        {"negative values by magnitude", -0.05f, 0.1f, 50.0f, 1.0f, 0.0f, -0.025f},
        {"negative rate keeps", 0.05f, 0.1f, -20.0f, 1.0f, 0.0f, 0.05f},
        {"NaN rate keeps", 0.05f, 0.1f, nan, 1.0f, 0.0f, 0.05f},
        {"rate above 100 % counts as 100 % (no sign flip)", 0.05f, 0.1f, 300.0f, 3.0f, 0.0f, 0.0f},
        {"partial step blends", 0.05f, 0.1f, 50.0f, -2.0f, 0.25f, 0.05f * (0.25f * std::pow(0.5f, 2.0f) + 0.75f)},
    };
    for (const Case& c : cases) {
        for (bool temperature : {false, true}) {
            for (int threads : {1, 3}) {
                // The partial-step cases run only on one thread.
                if (c.dt < 0 && threads > 1) continue;  // the partial step is single-threaded
                SCOPED_TRACE(testing::Message() << c.name << (temperature ? ", temperature" : ", smoke") << ", "
                                                << threads << " threads");
                EXPECT_FLOAT_EQ(Dissipated(c, temperature, threads), c.expected);
            }
        }
    }
}

// Every cell starts at 0.5, above both base thresholds, so any decay here comes from the effector
// lists. The smoke threshold is set to 0.6 and its rate to 100 %, so smoke reaches 0. The
// temperature threshold is raised by 0.4 to 0.6 and its rate set to 50 %, so 0.5 halves to 0.25.
TEST(DissipateRoTempThread, EffectorListsChangeThresholdAndRatePerVoxel)
{
    for (int threads : {1, 4}) {
        Scene s(8, 8, 8, BaseFields(), false);
        for (int64_t i = 0; i < s.g.Cells(); ++i) {
            s.F(FIELD_SMOKE)[i] = 0.5f;
            s.F(FIELD_TEMPERATURE)[i] = 0.5f;
        }
        s.o.smokeDissipation = 0.1f;  // the list lifts it above 0.5
        s.o.smokeDissipationFactor = 1.0f;
        s.o.temperatureDissipation = 0.2f;  // the list lifts it above 0.5
        s.o.temperatureDissipationFactor = 1.0f;
        RecordingEffector lift, fullRate, halfRate, temperatureLift;
        temperatureLift.rule = RecordingEffector::Rule::Add;
        temperatureLift.amount = 0.4f;
        lift.rule = RecordingEffector::Rule::Set;
        lift.amount = 0.6f;
        fullRate.rule = RecordingEffector::Rule::Set;
        fullRate.amount = 100.0f;
        halfRate.rule = RecordingEffector::Rule::Set;
        halfRate.amount = 50.0f;
        // A list whose head link has no effector: the walk passes over it.
        EffectorListNode smokeRateTail{nullptr, &fullRate};
        // The head link carries no effector and only points on to the tail, so the walk must step
        // past it to reach fullRate.
        EffectorListNode smokeRateHead{&smokeRateTail, nullptr};
        EffectorListNode smokeThreshold{nullptr, &lift};
        EffectorListNode temperatureRate{nullptr, &halfRate};
        s.o.effectorLists[14] = &smokeThreshold;
        s.o.effectorLists[15] = &smokeRateHead;
        s.o.effectorLists[20] = &temperatureRate;
        EffectorListNode temperatureThreshold{nullptr, &temperatureLift};
        s.o.effectorLists[19] = &temperatureThreshold;
        s.o.RunThreaded(threads, [&](int t, int n) { s.o.DissipateRoTemp(t, n); });
        for (int64_t i = 0; i < s.g.Cells(); ++i) {
            ASSERT_EQ(s.F(FIELD_SMOKE)[i], 0.0f) << i;
            ASSERT_FLOAT_EQ(s.F(FIELD_TEMPERATURE)[i], 0.25f) << i;
        }
        // Each effector is called exactly once per cell, summed over all threads, so no cell is
        // skipped or visited twice by the split.
        EXPECT_EQ(lift.scalarCalls.load(), s.g.Cells());
        EXPECT_EQ(fullRate.scalarCalls.load(), s.g.Cells());
        EXPECT_EQ(halfRate.scalarCalls.load(), s.g.Cells());
        EXPECT_EQ(temperatureLift.scalarCalls.load(), s.g.Cells());
        const VoxelDataIN* in = lift.lastIn.load();
        ASSERT_NE(in, nullptr);
        // The list links are locals of this loop body, so the object's lists are cleared before
        // the links go out of scope.
        std::fill(std::begin(s.o.effectorLists), std::end(s.o.effectorLists), nullptr);
    }
}

// Checks the record handed to an effector for one voxel: the time, the other field's value, the
// cell-centre position and an identity transform.
TEST(DissipateRoTempThread, RecordHoldsTheVoxel)
{
    Scene s(8, 8, 8, BaseFields(), false);
    s.F(FIELD_SMOKE)[s.I(2, 3, 4)] = 0.05f;
    s.F(FIELD_TEMPERATURE)[s.I(2, 3, 4)] = 7.0f;
    // A negative dt with fraction 1 checks that the record's time is the magnitude, 0.5.
    s.o.dt = -0.5f;
    s.o.retimeFraction = 1.0f;
    struct Probe : vfEffector {
        VoxelDataIN seen{};
        int NodeType() override { return NODE_EFFECTOR; }
        int IsActive(int) override { return 1; }
        void UpdateEffector(int, KVRStatusWindow*, const SDBox&, INode*, INode*) override {}
        void ApplyVector(const VoxelDataIN*, float*, float*, float*) override {}
        void ApplyColor(const VoxelDataIN*, float*) override {}
        void ApplyScalar(const VoxelDataIN* in, float*) override
        {
            // Only voxel (2,3,4) holds smoke 0.05, and every other voxel holds 0, so seen ends up
            // holding that voxel's record.
            if (in->smoke == 0.05f) seen = *in;
        }
    } probe;
    EffectorListNode link{nullptr, &probe};
    s.o.effectorLists[14] = &link;
    s.o.DissipateRoTemp(0, 1);
    // The list is cleared before the probe, which is a local, is destroyed.
    s.o.effectorLists[14] = nullptr;
    EXPECT_EQ(probe.seen.time, 0.5f);
    EXPECT_EQ(probe.seen.temperature, 7.0f);
    // The position is the cell centre, 2.5 along x, shifted by -halfLmax.x, while z is not
    // shifted: 4.5.
    EXPECT_FLOAT_EQ(probe.seen.position.x, 2.5f - s.o.halfLmax.x);
    EXPECT_FLOAT_EQ(probe.seen.position.z, 4.5f);
    EXPECT_EQ(probe.seen.transform[0][0], 1.0f);
    EXPECT_EQ(probe.seen.transform[3][2], 0.0f);
}

// Source voxels (3,3,3) and (3,3,4) are neighbours. The first becomes the mean of 1 and 3, which
// is 2. The second then reads that new 2 with its own 3, giving 2.5. The non-source 100 is left
// out of both means.
TEST(SmoothFlaggedVoxels, SourceVoxelsTakeTheMeanOfTheSourcesAround)
{
    Scene s(8, 8, 8, {FIELD_FLAGS, FIELD_SMOKE, FIELD_FUEL, FIELD_OXYGEN}, false);
    uint16_t* f = s.o.GetFieldU16(FIELD_FLAGS);
    f[s.I(3, 3, 3)] = VOXEL_SOURCE;
    f[s.I(3, 3, 4)] = VOXEL_SOURCE;
    f[s.I(6, 6, 6)] = VOXEL_SOURCE;  // alone: keeps its values
    s.F(FIELD_SMOKE)[s.I(3, 3, 3)] = 1.0f;
    s.F(FIELD_SMOKE)[s.I(3, 3, 4)] = 3.0f;
    s.F(FIELD_SMOKE)[s.I(3, 3, 2)] = 100.0f;  // not a source
    s.F(FIELD_SMOKE)[s.I(6, 6, 6)] = 5.0f;
    s.o.SmoothFlaggedVoxels();
    EXPECT_FLOAT_EQ(s.F(FIELD_SMOKE)[s.I(3, 3, 3)], 2.0f);
    // In place: the second voxel sees the first one's new value.
    EXPECT_FLOAT_EQ(s.F(FIELD_SMOKE)[s.I(3, 3, 4)], 2.5f);
    EXPECT_FLOAT_EQ(s.F(FIELD_SMOKE)[s.I(6, 6, 6)], 5.0f);

    // In a scene with only flags and oxygen, the source voxel's oxygen of 1.0 is expected to stay
    // unchanged, even though its source neighbour holds 0.
    Scene oxygenOnly(8, 8, 8, {FIELD_FLAGS, FIELD_OXYGEN}, false);
    oxygenOnly.o.GetFieldU16(FIELD_FLAGS)[oxygenOnly.I(3, 3, 3)] = VOXEL_SOURCE;
    oxygenOnly.o.GetFieldU16(FIELD_FLAGS)[oxygenOnly.I(3, 3, 4)] = VOXEL_SOURCE;
    oxygenOnly.F(FIELD_OXYGEN)[oxygenOnly.I(3, 3, 3)] = 1.0f;
    oxygenOnly.o.SmoothFlaggedVoxels();
    EXPECT_EQ(oxygenOnly.F(FIELD_OXYGEN)[oxygenOnly.I(3, 3, 3)], 1.0f);
}

}  // namespace KVR_UNITY_ID
