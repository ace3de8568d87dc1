// The Extra Detail step: the synthesised velocity (base velocity plus noise where the
// base marks it), the channel choice of the noise strength, the step body's order and
// log lines, and the channel mask it computes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DetailFixture.h"
#include "simulation/ExtraDetail.h"
#include "sources/SceneNodes.h"
#include "support/SceneNodeDoubles.h"

namespace KVR_UNITY_ID {

using detailtest::Scene;
using scenetest::RecordingEffector;

// Each row pairs a detail factor with its octave count. For factors of 1 and up, the rows follow
// one plus the floor of log2(factor): 3 gives 1+1 = 2, 8 gives 3+1 = 4, and 1e6 gives 19+1 = 20.
// Factors below 1, zero, negative values and NaN give none, and infinity must still give a bounded
// count.
TEST(DetailOctaves, FactorTable)
{
    const struct {
        float factor;
        int octaves;
    } table[] = {{1.0f, 1},  {2.0f, 2}, {3.0f, 2}, {4.0f, 3},  {8.0f, 4},
                 {0.5f, 0},  {0.0f, 0}, {-2.0f, 0}, {1e6f, 20}, {std::numeric_limits<float>::quiet_NaN(), 0},
                 {std::numeric_limits<float>::infinity(), 128}};
    for (const auto& row : table) EXPECT_EQ(DetailOctaves(row.factor), row.octaves) << row.factor;
}

// The default scene has a base of 8^3 cells of size 2 under a fine grid of 16^3 cells of size 1,
// so base column x lies under fine columns 2x and 2x+1. Clearing the mark on base x 4..7 therefore
// leaves fine x 8..15 unmarked.
TEST(DetailVelocity, UnmarkedBaseCellsPassTheBaseVelocityAndMarkedOnesGetNoise)
{
    Scene s;
    // The base's lower half in x keeps the mark; the fine cells over its upper half do not.
    for (int x = 4; x < 8; ++x)
        for (int y = 0; y < 8; ++y)
            for (int z = 0; z < 8; ++z) s.base.GetFieldU16(FIELD_FLAGS)[s.bg.Index(x, y, z)] = 0;
    // A fine obstacle voxel gets no velocity at all.
    s.o.GetFieldU16(FIELD_FLAGS)[s.g.Index(3, 5, 5)] = VOXEL_OBSTACLE;
    s.Synthesize();
    int noisy = 0;
    // Only inner fine cells are checked; the outer layer of the fine grid is left out.
    for (int x = 1; x < 15; ++x)
        for (int y = 1; y < 15; ++y)
            for (int z = 1; z < 15; ++z) {
                SDPoint3 b;
                // Every inner cell must have a base sample, or the test stops at the first gap.
                ASSERT_TRUE(s.BaseVelocityAt(x, y, z, &b));
                const SDPoint3 v = s.Velocity(x, y, z);
                if (x == 3 && y == 5 && z == 5) {
                    EXPECT_EQ(v.x, 0.0f);
                    EXPECT_EQ(v.y, 0.0f);
                    EXPECT_EQ(v.z, 0.0f);
                } else if (x >= 8) {
                    // Over unmarked base cells the fine velocity must equal the sampled base
                    // velocity bit for bit, so no noise term of any size may be added there.
                    ASSERT_EQ(v.x, b.x) << x << "," << y << "," << z;
                    ASSERT_EQ(v.y, b.y);
                    ASSERT_EQ(v.z, b.z);
                } else {
                    // A cell counts as noisy when it differs from the base by more than 1e-4 in
                    // length; closer cells are allowed but not counted.
                    noisy += (v - b).Length() > 1e-4f ? 1 : 0;
                }
            }
    // The bound is nine tenths of six full 14 by 14 planes: 6*14*14 = 1176, times 9 = 10584,
    // integer-divided by 10 = 1058 noisy cells.
    EXPECT_GT(noisy, 6 * 14 * 14 * 9 / 10);
}

// Zero, NaN and infinite energy are written into every base cell, and the missing row frees the
// energy field instead. In all four cases the synthesised velocity must equal the base velocity
// exactly.
TEST(DetailVelocity, ZeroMissingOrNonFiniteEnergyAddsNothing)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        bool missing;
        float energy;
    } table[] = {{"zero", false, 0.0f}, {"missing", true, 0.0f}, {"NaN", false, nan}, {"infinite", false, inf}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        Scene s;
        if (row.missing)
            s.base.FreeField(FIELD_HFENERGY);
        else
            for (int64_t i = 0; i < s.bg.Cells(); ++i) s.BaseF(FIELD_HFENERGY)[i] = row.energy;
        s.Synthesize();
        for (int x = 1; x < 15; ++x)
            for (int y = 1; y < 15; ++y)
                for (int z = 1; z < 15; ++z) {
                    SDPoint3 b;
                    ASSERT_TRUE(s.BaseVelocityAt(x, y, z, &b));
                    ASSERT_EQ(s.Velocity(x, y, z).x, b.x);
                    ASSERT_EQ(s.Velocity(x, y, z).y, b.y);
                    ASSERT_EQ(s.Velocity(x, y, z).z, b.z);
                }
    }
}

/// The synthesised velocity minus the base velocity at one fine voxel.
SDPoint3 NoiseAt(Scene& s, int x, int y, int z)
{
    // Each call runs the full synthesis over the scene before reading the one voxel.
    s.Synthesize();
    SDPoint3 b;
    EXPECT_TRUE(s.BaseVelocityAt(x, y, z, &b));
    return s.Velocity(x, y, z) - b;
}

// Each row runs twice: once in a unit scene where every channel is open with strength 1, and once
// with the row's own settings. The second noise must be the expected multiple of the first.
TEST(DetailVelocity, TheVoxelsChannelChoosesTheStrength)
{
    // Strengths fire 1, smoke 2, fuel 4 and thresholds 0: the noise, linear in the
    // strength, is that many times the noise of strength 1. An effector on list 27
    // (smoke strength) multiplies by 10.
    enum Pair { kNone = 0, kFire = 1, kSmoke = 2, kFuel = 4, kSmokeEffector = 20 };
    const struct {
        const char* name;
        float fuel, smoke;
        int fireOn, smokeOn, fuelOn;
        bool withFuelField;
        bool smokeEffector;
        float threshold;
        int expect;
    } table[] = {
        {"fuel > 0 burns with fire on", 1.0f, 1.0f, 1, 1, 1, true, false, 0.0f, kFire},
        {"fuel > 0 without fire gets nothing, smoke or not", 1.0f, 1.0f, 0, 1, 1, true, false, 0.0f, kNone},
        {"smoke alone", 0.0f, 1.0f, 1, 1, 1, true, false, 0.0f, kSmoke},
        {"smoke off, fuel not negative", 0.0f, 1.0f, 1, 0, 1, true, false, 0.0f, kNone},
        {"negative fuel with smoke on takes smoke", -1.0f, 1.0f, 1, 1, 1, true, false, 0.0f, kSmoke},
        {"negative fuel, smoke off", -1.0f, 1.0f, 1, 0, 1, true, false, 0.0f, kFuel},
        {"negative fuel, no smoke", -1.0f, 0.0f, 1, 1, 1, true, false, 0.0f, kFuel},
        {"negative fuel, fuel off", -1.0f, 0.0f, 1, 1, 0, true, false, 0.0f, kNone},
        {"empty voxel", 0.0f, 0.0f, 1, 1, 1, true, false, 0.0f, kNone},
        {"no fuel field", 0.0f, 1.0f, 1, 1, 1, false, false, 0.0f, kSmoke},
        {"smoke strength through its effector", 0.0f, 1.0f, 1, 1, 1, true, true, 0.0f, kSmokeEffector},
        {"threshold above the amplitude", 0.0f, 1.0f, 1, 1, 1, true, false, 1e9f, kNone},
    };
    // Every cell holds the same smoke and fuel, so the channel choice at this one inner voxel is
    // the same as anywhere else.
    const int x = 5, y = 6, z = 7;
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        RecordingEffector times10;
        times10.rule = RecordingEffector::Rule::Multiply;
        times10.amount = 10.0f;
        // With unit set, all three strengths are 1 and the effector is left off. Otherwise fire,
        // smoke and fuel get 1, 2 and 4, matching the enum values.
        auto configure = [&](Scene& s, bool unit) {
            if (!row.withFuelField) s.o.FreeField(FIELD_FUEL);
            for (int64_t i = 0; i < s.g.Cells(); ++i) {
                s.F(FIELD_SMOKE)[i] = row.smoke;
                if (row.withFuelField) s.F(FIELD_FUEL)[i] = row.fuel;
            }
            s.o.upresWeightFire = row.fireOn;
            s.o.upresWeightSmoke = row.smokeOn;
            s.o.upresWeightAll = row.fuelOn;
            const float strength[3] = {1.0f, 2.0f, 4.0f};
            for (int p = 0; p < 3; ++p) {
                s.o.upresRange[p][0] = row.threshold;
                s.o.upresRange[p][1] = unit ? 1.0f : strength[p];
            }
            // The effector multiplies the smoke strength of 2 by 10, giving the kSmokeEffector
            // value of 20.
            if (row.smokeEffector && !unit) s.o.effectorLists[27] = MakeEffectorLink(&times10);
        };
        Scene unitScene;
        configure(unitScene, true);
        // The unit run's thresholds are forced back to 0, so the threshold row still has a
        // non-zero reference noise.
        unitScene.o.upresRange[0][0] = unitScene.o.upresRange[1][0] = unitScene.o.upresRange[2][0] = 0.0f;
        // The unit run opens every channel, so its noise is never zero.
        unitScene.o.upresWeightFire = unitScene.o.upresWeightSmoke = unitScene.o.upresWeightAll = 1;
        const SDPoint3 unit = NoiseAt(unitScene, x, y, z);
        Scene s;
        configure(s, false);
        const SDPoint3 got = NoiseAt(s, x, y, z);
        // The effector must have been asked at least once. Its link is freed and cleared here
        // because times10 is local to this row.
        if (s.o.effectorLists[27]) {
            EXPECT_GT(times10.scalarCalls.load(), 0);
            FreeEffectorLink(s.o.effectorLists[27]);
            s.o.effectorLists[27] = nullptr;
        }
        // Rows where no channel applies must leave the base velocity unchanged, so they need no
        // reference.
        if (row.expect == kNone) {
            EXPECT_EQ(got.x, 0.0f);
            EXPECT_EQ(got.y, 0.0f);
            EXPECT_EQ(got.z, 0.0f);
            continue;
        }
        ASSERT_GT(unit.Length(), 1e-3f);
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(got[a], unit[a] * float(row.expect), 1e-3f * unit.Length() * float(row.expect)) << a;
    }
}

// Covers a scene with no tile at all and one whose tile generation fails at allocation 2; the test
// expects that failure to report one abort to the host.
TEST(DetailVelocity, NoTileOrFailedTileLeavesTheVelocity)
{
    for (bool failedGeneration : {false, true}) {
        SCOPED_TRACE(failedGeneration);
        Scene s;
        s.o.FreeNoiseTile();
        if (failedGeneration) {
            s.o.noiseAllocationFails = [](int which) { return which == 2; };
            s.o.GenerateNoiseTile();
            EXPECT_EQ(s.host.abortCalls, 1);
        }
        // A Y velocity of 9 marks every cell. With no tile, the two-thread synthesis must leave
        // both it and the zero X velocity untouched.
        for (int64_t i = 0; i < s.g.Cells(); ++i) s.F(FIELD_VELOCITY_Y)[i] = 9.0f;
        s.Synthesize(2);
        for (int64_t i = 0; i < s.g.Cells(); ++i) {
            ASSERT_EQ(s.F(FIELD_VELOCITY_X)[i], 0.0f);
            ASSERT_EQ(s.F(FIELD_VELOCITY_Y)[i], 9.0f);
        }
    }
}

// With no host, no one is asked about the burn. The smoke at the centre gives the step content,
// and the noise at (4,4,4) shows the synthesis still ran.
TEST(DetailStep, WithoutHostItRunsToTheEndAndSkipsTheBurn)
{
    Scene s(8, 16, 2.0f, false);
    s.F(FIELD_SMOKE)[s.g.Index(8, 8, 8)] = 5.0f;
    // Without a host no one is asked about the burn, and the detail step leaves it out.
    EXPECT_EQ(s.o.RunStep(2, 3), 1);
    SDPoint3 b;
    ASSERT_TRUE(s.BaseVelocityAt(4, 4, 4, &b));
    EXPECT_GT((s.Velocity(4, 4, 4) - b).Length(), 0.0f);
}

TEST(DetailStep, LogsItsStagesVerbatimAndKeepsItsOwnOutputs)
{
    Scene s;
    // Two steps are run, so the checks below also see the state after a second advection that
    // reads the first one's outputs.
    for (int step = 0; step < 2; ++step) EXPECT_EQ(s.o.RunStep(1, step), 1);
    std::vector<std::wstring> texts;
    for (const auto& line : s.host.Logs()) texts.push_back(line.text);
    // With prefix set, the pattern must start a line; otherwise it must match a whole line. The
    // trailing space in both patterns is part of the text.
    auto has = [&](const std::wstring& pattern, bool prefix) {
        for (const auto& t : texts)
            if (prefix ? t.rfind(pattern, 0) == 0 : t == pattern) return true;
        return false;
    };
    EXPECT_TRUE(has(L"Starting PBV ", false));
    EXPECT_TRUE(has(L"AdvectFields ", true));
    // The advection exchanges each scalar with its output; the outputs stay the
    // object's own arrays (an alias would make the next advection read what it writes).
    for (FieldId id : {FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE})
        EXPECT_NE(s.o.allocMethod[id], ALLOC_ALIAS) << id;
    EXPECT_NE(s.o.fieldData[FIELD_OUT_SMOKE], s.o.fieldData[FIELD_SMOKE]);
    EXPECT_EQ(s.o.stepExchanges, 0u);
}

// Colour list 22 multiplies by 3 and smoke list 12 adds 2. Red 40000*3 = 120000 clamps to 65535,
// while green 100*3 = 300 stays in range.
TEST(DetailStep, EffectorPassChangesScalarsAndClampsColour)
{
    Scene s;
    for (FieldId id : {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B}) ASSERT_TRUE(s.o.AllocateField(id));
    for (int64_t i = 0; i < s.g.Cells(); ++i) {
        s.o.GetFieldU16(FIELD_COLOR_R)[i] = 40000;
        s.o.GetFieldU16(FIELD_COLOR_G)[i] = 100;
    }
    RecordingEffector colour;  // x 3: red passes 1, green stays inside
    colour.rule = RecordingEffector::Rule::Multiply;
    colour.amount = 3.0f;
    RecordingEffector smoke;
    smoke.rule = RecordingEffector::Rule::Add;
    smoke.amount = 2.0f;
    s.o.effectorLists[22] = MakeEffectorLink(&colour);
    s.o.effectorLists[12] = MakeEffectorLink(&smoke);
    s.o.advectionType = ADVECTION_DEFAULT;
    s.o.dt = 0.0f;  // no motion: what the pass wrote is what the step leaves
    EXPECT_EQ(s.o.RunStep(2, 0), 1);
    const int64_t inner = s.g.Index(6, 7, 8);
    EXPECT_EQ(s.o.GetFieldU16(FIELD_COLOR_R)[inner], 65535);
    EXPECT_EQ(s.o.GetFieldU16(FIELD_COLOR_G)[inner], 300);
    EXPECT_GT(smoke.scalarCalls.load(), 0);
    // Both links are freed and cleared before the scene goes out of scope.
    FreeEffectorLink(s.o.effectorLists[22]);
    FreeEffectorLink(s.o.effectorLists[12]);
    s.o.effectorLists[22] = s.o.effectorLists[12] = nullptr;
}

TEST(DetailStep, ColourComponentsAreClampedAndNaNIsZero)
{
    const struct {
        float value;
        uint16_t expect;
    } table[] = {{0.0f, 0},     {0.5f, 32767},  {1.0f, 65535},          {1.5f, 65535}, {-0.2f, 0},
                 {1e30f, 65535}, {-1e30f, 0},    {std::numeric_limits<float>::quiet_NaN(), 0}};
    // 0.5 gives 32767 because 0.5*65535 = 32767.5 is truncated, not rounded. Values beyond the
    // range clamp, and NaN maps to 0.
    for (const auto& row : table) EXPECT_EQ(ColorComponentToU16(row.value), row.expect) << row.value;
}

// Cells 0 to 4 each hold one non-empty value: smoke, negative fuel, oxygen, negative temperature
// and blue. The test expects these as the smoke, fire, oxygen, temperature and colour bits. Cell 5
// keeps flag 0, but its smoke does not pass the bound.
TEST(DetailStep, NonEmptyChannelsSkipObstaclesAndWalls)
{
    // One cell per channel; each is counted unless its cell is an obstacle or a wall.
    for (uint16_t flag : {uint16_t(0), VOXEL_OBSTACLE, VOXEL_WALL, VOXEL_SOURCE}) {
        SCOPED_TRACE(flag);
        float smoke[6] = {}, fuel[6] = {}, oxygen[6] = {}, temperature[6] = {};
        uint16_t r[6] = {}, g[6] = {}, b[6] = {}, flags[6] = {flag, flag, flag, flag, flag, 0};
        smoke[0] = 2e-6f;
        fuel[1] = -2e-6f;
        oxygen[2] = 1.0f;
        temperature[3] = -5.0f;
        b[4] = 1;
        smoke[5] = 1e-6f;  // not above the bound
        const ChannelMask counted = CHANNEL_SMOKE | CHANNEL_FIRE | CHANNEL_OXY | CHANNEL_TEMP | CHANNEL_COL;
        // A source flag does not exclude a cell; only an obstacle or wall flag does.
        const bool excluded = flag & (VOXEL_OBSTACLE | VOXEL_WALL);
        EXPECT_EQ(ComputeNonEmptyChannelMask(smoke, fuel, oxygen, temperature, r, g, b, flags, 6),
                  excluded ? 0u : counted);
        // Null arrays are skipped, and without flags no cell is excluded, so only the smoke bit
        // remains for every flag value.
        EXPECT_EQ(ComputeNonEmptyChannelMask(smoke, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 6),
                  CHANNEL_SMOKE);
    }
}

}  // namespace KVR_UNITY_ID
