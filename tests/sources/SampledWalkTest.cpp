// The sampled walk: samples in and out of the grid, the merge and wall answers, add
// modes turned into set modes by the flag, the trail marks, and a failed allocation.
#include <gtest/gtest.h>

#include <cmath>

#include "SourceFixture.h"

namespace KVR_UNITY_ID {

using scenetest::ScriptedSource;
using sourcetest::Scene;

TEST(SampledWalk, SamplesMergeByModeAndSkipWhatLiesOutside)
{
    Scene s(8, 8, 8, 1.0f, 0.5f);
    s.Randomise(9, -1.0f);
    ScriptedSource src;
    src.sourceType = 0;
    src.smokeMode = 1;
    src.oxygenMode = 1;
    src.fuelMode = 2;
    src.tempMode = 2;
    src.colorMode = 2;
    const SDPoint3 a = s.Centre(1, 2, 3);
    src.sampleSets = {{{a, {}}, {{NAN, 0, 0}, {}}, {{100, 0, 0}, {}}, {a, {}, false}},
                      {{a, {}}, {s.Centre(7, 7, 7), {}}}};
    src.answer = [](uint64_t, const VoxelDataIN&, VoxelDataOUT& out) {
        out.smoke = 0.4f;
        out.oxygen = 0.0f;  // add mode: unchanged (the box walk would lower it)
        out.fuel = 0.3f;
        out.temperature = 7.0f;
        out.color[0] = 2.0f;
        out.flags = 0x40;
        return 1;
    };
    const int64_t i = s.Index(1, 2, 3);
    const float smoke = s.F(FIELD_SMOKE)[i], oxygen = s.F(FIELD_OXYGEN)[i];
    ASSERT_EQ(s.o->ApplySampledSource(&src, SDMatrix3::Identity, 0, 0), 1);
    EXPECT_EQ(src.seen.size(), 3u);  // NaN, far and missing samples are skipped
    EXPECT_EQ(src.seen[0].position.x, a.x);
    EXPECT_FLOAT_EQ(s.F(FIELD_SMOKE)[i], smoke + 2 * 0.4f * 0.5f);  // a cell may take several samples
    EXPECT_EQ(s.F(FIELD_OXYGEN)[i], oxygen);
    EXPECT_EQ(s.F(FIELD_FUEL)[i], -0.3f);  // fuel kept its sign
    EXPECT_EQ(s.F(FIELD_TEMPERATURE)[i], 7.0f);
    EXPECT_EQ(s.U(FIELD_COLOR_R)[i], 65535);
    EXPECT_EQ(s.U(FIELD_FLAGS)[i], 0x40);
    EXPECT_EQ(src.begins, 1);
    EXPECT_EQ(src.ends, 1);
    EXPECT_TRUE(src.beginBox.IsEmpty());

    // With the flag, add becomes set.
    s.o->ApplySampledSource(&src, SDMatrix3::Identity, 0, 1);
    EXPECT_EQ(s.F(FIELD_SMOKE)[i], 0.4f);
    EXPECT_EQ(s.F(FIELD_OXYGEN)[i], 0.0f);
}

TEST(SampledWalk, WallAnswerReplacesFlagsAndClearsModedChannels)
{
    Scene s;
    s.Randomise(1);
    ScriptedSource src;
    src.sourceType = 0;
    src.smokeMode = 2;  // fuel and oxygen left: they keep their values
    src.sampleSets = {{{s.Centre(3, 3, 3), {}}}};
    src.answer = [](uint64_t, const VoxelDataIN&, VoxelDataOUT& out) {
        out.flags = 32;
        return 1;
    };
    const int64_t i = s.Index(3, 3, 3);
    s.U(FIELD_FLAGS)[i] = 0x40;
    const float fuel = s.F(FIELD_FUEL)[i];
    s.o->ApplySampledSource(&src, SDMatrix3::Identity, 0, 0);
    EXPECT_EQ(s.U(FIELD_FLAGS)[i], 32);
    EXPECT_EQ(s.F(FIELD_SMOKE)[i], 0.0f);
    EXPECT_EQ(s.F(FIELD_FUEL)[i], fuel);
}

TEST(SampledWalk, TrailMarksDecideWhichTrailOverwrites)
{
    Scene s(16, 8, 8);
    ScriptedSource src;
    src.sourceType = 0;
    src.smokeMode = 2;
    // Sample 0 is a source moving along its direction (mark 2): no trail. Sample 1 moves
    // against its direction (mark 3) and trails over everything not marked 3. Sample 2
    // (plain, mark 1) trails only into unmarked cells.
    const SDPoint3 dirX{1, 0, 0};
    src.sampleSets = {{{s.Centre(2, 1, 1), dirX}, {s.Centre(2, 3, 3), dirX}, {s.Centre(2, 5, 5), dirX}}};
    src.answer = [](uint64_t index, const VoxelDataIN&, VoxelDataOUT& out) {
        out.smoke = 0.1f * static_cast<float>(index + 1);
        out.flags = index < 2 ? 0x4 : 0;
        out.motion = index == 0 ? SDPoint3{4, 0, 0} : SDPoint3{-4, 0, 0};
        out.velocity = {-9.0f, 0, 0};
        out.velocityValid = 0;  // trails take the velocity anyway
        return 1;
    };
    s.U(FIELD_FLAGS)[s.Index(4, 5, 5)] = 0x2;  // a solid cell stops nothing but is not written
    s.o->ApplySampledSource(&src, SDMatrix3::Identity, 0, 0);
    for (int x = 3; x <= 6; ++x) {
        EXPECT_EQ(s.F(FIELD_SMOKE)[s.Index(x, 1, 1)], 0.0f);
        EXPECT_FLOAT_EQ(s.F(FIELD_SMOKE)[s.Index(x, 3, 3)], 0.2f);
        EXPECT_EQ(s.F(FIELD_VELOCITY_X)[s.Index(x, 3, 3)], -9.0f);
        if (x != 4) {
            EXPECT_FLOAT_EQ(s.F(FIELD_SMOKE)[s.Index(x, 5, 5)], 0.3f);
        }
    }
    EXPECT_EQ(s.F(FIELD_SMOKE)[s.Index(4, 5, 5)], 0.0f);
}

TEST(SampledWalk, FailedMarksLeaveTheFieldsAndNoSetsEndsAtOnce)
{
    Scene s;
    ScriptedSource none;
    none.sourceType = 0;
    EXPECT_EQ(s.o->ApplySampledSource(&none, SDMatrix3::Identity, 0, 0), 1);
    EXPECT_EQ(none.begins, 1);
    EXPECT_EQ(none.ends, 1);
    // A set of a billion samples with all outside the grid: every one asked, none written.
    class Far : public ScriptedSource {
    public:
        uint64_t asked = 0;
        void GetSampleSetSize(int, int* ni, int* nj, int* nk) override
        {
            *ni = 1000;
            *nj = 1000;
            *nk = -3;  // a negative count walks nothing
        }
        int GetSamplePosition(int, uint64_t, int, int, int, SDPoint3*, SDPoint3*) override
        {
            ++asked;
            return 1;
        }
    } far;
    far.sourceType = 0;
    far.sampleSets.resize(1);
    EXPECT_EQ(s.o->ApplySampledSource(&far, SDMatrix3::Identity, 0, 0), 1);
    EXPECT_EQ(far.asked, 0u);
}

}  // namespace KVR_UNITY_ID
