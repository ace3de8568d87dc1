// The combustion stage: the share burned per step, both models' voxel rules and edge
// cases, the effector lists' record, the noise modulation and the step limit of the
// second model. Every burn here runs on a team of the object's threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <vector>

#include "simulation/Combustion.h"
#include "simulation/PerlinNoise.h"
#include "sources/SceneNodes.h"
#include "support/SceneNodeDoubles.h"
#include "support/Watchdog.h"
#include "tests/simulation/StepFixture.h"

namespace KVR_UNITY_ID {

using namespace steptest;

// Quiet NaN and infinity, fed as settings, fields and arguments so each stage is checked on values
// that compare false with everything or overflow any product.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The fields each burn scene allocates. FIELD_WORK_U16 holds the per-voxel count that
// Model1EdgeCases reads as a retime weight of 1 - work/250. MissingFieldsDropTheirTermsOnly builds
// scenes with only some of these fields.
std::vector<FieldId> BurnFields()
{
    return {FIELD_FLAGS, FIELD_FUEL, FIELD_TEMPERATURE, FIELD_SMOKE, FIELD_PRESSURE, FIELD_OXYGEN, FIELD_WORK_U16};
}

/// Settings of a plain burn: half the fuel per unit time, ignition at 100, no noise.
void PlainBurn(SmokeDynamicsMem& o)
{
    // With dt 1 the rate is taken as the share, so half of a lit voxel's fuel burns per call.
    // Heat, expansion, smoke and noise start at zero, so by default only fuel changes, and each
    // test then sets just the terms it checks.
    o.burnRate = 0.5f;
    o.ignitionTemperature = 100.0f;
    o.burnHeat = 0.0f;
    o.burnExpansion = 0.0f;
    o.burnSmoke = 0;
    o.burnNoiseAmount = 0.0f;
    o.dt = 1.0f;
}

// Starts BurnFuel on the given number of threads, each receiving its own index t and the count n.
// The run is wrapped in RunBounded, which the bad-input tests depend on to end.
void Burn(Scene& s, int threads)
{
    RunBounded([&] { s.o.RunThreaded(threads, [&](int t, int n) { s.o.BurnFuel(t, n); }); });
}

/// An effector that sets its value and keeps a copy of the first record it saw.
class CopyingEffector : public scenetest::RecordingEffector {
public:
    // Burn threads may call this at the same time, so the lock covers both the copy and the flag.
    // Only the first record is kept, so later voxels cannot overwrite the one the test inspects.
    // Change applies the base recorder's rule, for example Set with amount 1000 in the ignition
    // case.
    void ApplyScalar(const VoxelDataIN* in, float* value) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!seen) first = *in;
        seen = true;
        *value = Change(*value);
        ++scalarCalls;
    }
    // Copy of the record from the first call. It is only meaningful once seen is true.
    VoxelDataIN first{};
    bool seen = false;

private:
    // Guards first and seen. scalarCalls is read with load() and is counted on its own, outside
    // this lock.
    std::mutex mutex_;
};

TEST(BurnShare, PerStepAndPartialStep)
{
    // Model 1 uses the rate directly only when dt is exactly 1, as the case at 1 + 2^-23 shows.
    // Model 2 also does so for a dt within 2^-23 of 1. Non-finite rates and fractions resolve to
    // 0, and an infinite dt burns everything.
    const struct {
        const char* name;
        bool model2;
        float dt, rate, fraction, expected;
    } cases[] = {
        {"dt exactly 1 takes the rate", false, 1.0f, 0.3f, 0.0f, 0.3f},
        {"dt 0.5 at rate 0.5", false, 0.5f, 0.5f, 0.0f, 1.0f - std::pow(0.5f, 0.5f)},
        {"model 1 near 1 takes the power", false, 1.0f + 1.0f / 16777216.0f * 2, 0.3f, 0.0f,
         1.0f - std::pow(0.7f, 1.0f + 1.0f / 8388608.0f)},
        {"model 2 within 2^-23 of 1 takes the rate", true, 1.0f - 1.0f / 16777216.0f, 0.3f, 0.0f, 0.3f},
        {"partial step weighs by the fraction", false, -2.0f, 0.5f, 0.25f, 0.75f * 0.25f},
        {"partial step of model 2", true, -1.0f, 0.5f, 0.5f, 0.25f},
        {"rate 0", false, 1.5f, 0.0f, 0.0f, 0.0f},
        {"dt 0 burns nothing", false, 0.0f, 0.5f, 0.0f, 0.0f},
        {"rate 2 counts as 1", false, 0.5f, 2.0f, 0.0f, 1.0f},
        {"rate 2 at dt 1 counts as 1", true, 1.0f, 2.0f, 0.0f, 1.0f},
        {"negative rate counts as 0", false, 0.5f, -3.0f, 0.0f, 0.0f},
        {"NaN rate counts as 0", false, 0.5f, kNaN, 0.0f, 0.0f},
        {"NaN dt", false, kNaN, 0.5f, 0.0f, 0.0f},
        {"infinite dt burns it all", false, kInf, 0.5f, 0.0f, 1.0f},
        {"NaN fraction", false, -1.0f, 0.5f, kNaN, 0.0f},
        {"infinite fraction", false, -1.0f, 0.5f, kInf, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT_FLOAT_EQ allows a few ULPs, so the pow-based expectations need not match the
        // stage's own rounding bit for bit.
        EXPECT_FLOAT_EQ(burn::BurnShare(c.model2, c.dt, c.rate, c.fraction), c.expected);
    }
}

TEST(FBmModulate, ScalesByTheNoiseAndClamps)
{
    // At integer coordinates the factor is 1 - a·0 = 1, so any change to v comes from the clamp to
    // [0, 1] alone.
    const float lattice[3] = {3.0f, 4.0f, 5.0f};  // the noise is 0 there
    const float off[3] = {0.3f, 1.7f, 2.2f};
    // A NaN coordinate yields no noise, so v passes through unscaled.
    const float far[3] = {kNaN, 1.0f, 2.0f};
    // Sampled with the same phase 0.45 and octave count 2.5 that the cases pass to FBmModulate.
    // The check that it is nonzero makes sure the scaling case really exercises the scaling.
    const float n = OctaveNoise4(off, 0.45f, 2.5f);
    ASSERT_NE(n, 0.0f);
    // A huge amount makes 1 - a·n overflow toward ±infinity, so the sign of n alone decides
    // between the bounds: n > 0 clamps to 0 and n < 0 clamps to 1.
    const struct {
        const char* name;
        float v, a;
        const float* p;
        float t, expected;
    } cases[] = {
        {"no amount returns v as it is", 1.5f, 0.0f, off, 0.45f, 1.5f},
        {"a negative amount returns v", -0.5f, -1.0f, off, 0.45f, -0.5f},
        {"a NaN amount returns v", 0.4f, kNaN, off, 0.45f, 0.4f},
        {"at a lattice point v is only clamped", 0.4f, 1.0f, lattice, 2.0f, 0.4f},
        {"clamped to 1", 1.5f, 1.0f, lattice, 2.0f, 1.0f},
        {"clamped to 0", -0.5f, 1.0f, lattice, 2.0f, 0.0f},
        {"scaled by 1 - a n", 0.4f, 0.7f, off, 0.45f, std::clamp((1.0f - 0.7f * n) * 0.4f, 0.0f, 1.0f)},
        {"a huge amount ends at a bound", 0.4f, 1e30f, off, 0.45f, n > 0 ? 0.0f : 1.0f},
        {"a non-finite position has no noise", 0.4f, 1.0f, far, 0.45f, 0.4f},
        {"a NaN value gives 0", kNaN, 1.0f, off, 0.45f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison is exact, so the scaled case spells out the same float expression, (1 -
        // a·n)·v, before clamping.
        EXPECT_EQ(FBmModulate(c.v, c.a, 2.5f, c.t, c.p), c.expected);
    }
}

// t arrives as x + d. When a component would leave [0, 1], the step is cut to the smallest share
// that keeps it inside. For "the smaller share wins", the first component allows 0.1/1 = 0.1 and
// the third allows 0.6/1.2 = 0.5. With 0.1 the result is t = (0, 0.49, 0.52). The call is refused
// when the first or second component is NaN or below 2^-23.
TEST(LimitStepToUnitRange, CasesByHand)
{
    // 2^-23. A quarter of it added to 0 or taken from 1 is close enough that the result snaps to
    // the bound, while the share stays 1.
    const float tiny = 1.0f / 8388608.0f;
    const struct {
        const char* name;
        float x[3], d[3];
        bool accepted;
        float out[3], share;
    } cases[] = {
        {"inside: the whole step", {0.2f, 0.3f, 0.5f}, {-0.1f, 0.1f, 0.0f}, true, {0.1f, 0.4f, 0.5f}, 1.0f},
        {"a below 2^-23 refuses", {tiny / 2, 0.3f, 0.5f}, {0.1f, 0.1f, 0.1f}, false, {}, 0.0f},
        {"b below 2^-23 refuses", {0.3f, 0.0f, 0.5f}, {0.1f, 0.1f, 0.1f}, false, {}, 0.0f},
        {"NaN a refuses", {kNaN, 0.3f, 0.5f}, {0.1f, 0.1f, 0.1f}, false, {}, 0.0f},
        {"first component stops at 0", {0.2f, 0.5f, 0.3f}, {-0.5f, 0.0f, 0.5f}, true, {0.0f, 0.5f, 0.5f}, 0.4f},
        {"third component stops at 1", {0.5f, 0.4f, 0.9f}, {0.0f, -0.3f, 0.3f}, true, {0.5f, 0.3f, 1.0f}, 1.0f / 3},
        {"the smaller share wins", {0.1f, 0.5f, 0.4f}, {-1.0f, -0.1f, 1.2f}, true, {0.0f, 0.49f, 0.52f}, 0.1f},
        {"results near 0 and 1 snap", {0.5f, 0.5f, 0.5f}, {-0.5f + tiny / 4, 0.5f - tiny / 4, 0.0f}, true,
         {0.0f, 1.0f, 0.5f}, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        float t[3] = {c.x[0] + c.d[0], c.x[1] + c.d[1], c.x[2] + c.d[2]};
        const float before[3] = {t[0], t[1], t[2]};
        // -7 is a sentinel: a refusal must leave both s and t exactly as they were. memcmp
        // compares bits, so a NaN already in t, as in "NaN a", still counts as unchanged, where
        // EXPECT_EQ would fail.
        float s = -7.0f;
        const bool ok = LimitStepToUnitRange(c.x[0], c.x[1], c.x[2], c.d[0], c.d[1], c.d[2], &t[0], &t[1], &t[2], &s);
        ASSERT_EQ(ok, c.accepted);
        if (!ok) {
            EXPECT_EQ(s, -7.0f);
            for (int i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(&t[i], &before[i], 4), 0) << i;
            continue;
        }
        // A 1e-6 tolerance covers rounding in x + s·d. In "third component stops at 1", s =
        // 0.1/0.3 ≈ 0.3333 and t[1] = 0.4 - 0.1 = 0.3.
        EXPECT_NEAR(s, c.share, 1e-6f);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(t[i], c.out[i], 1e-6f) << i;
    }
}

// The fixed seed 7 makes the 2000 draws repeat on every run.
TEST(LimitStepToUnitRange, ResultsStayInsideTheUnitRange)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), step(-3.0f, 3.0f);
    for (int k = 0; k < 2000; ++k) {
        // The first two components lie in [0.001, 0.991], above the 2^-23 refusal limit, so every
        // call must be accepted. Only the third may start at 0.
        const float x[3] = {unit(rng) * 0.99f + 1e-3f, unit(rng) * 0.99f + 1e-3f, unit(rng)};
        const float d[3] = {step(rng), step(rng), step(rng)};
        float t[3] = {x[0] + d[0], x[1] + d[1], x[2] + d[2]};
        float s = 0.0f;
        ASSERT_TRUE(LimitStepToUnitRange(x[0], x[1], x[2], d[0], d[1], d[2], &t[0], &t[1], &t[2], &s));
        ASSERT_GT(s, 0.0f);
        ASSERT_LE(s, 1.0f);
        for (float v : t) {
            // The share rounds in float, so a limited value may miss its bound by rounding.
            ASSERT_GE(v, -1e-6f) << k;
            ASSERT_LE(v, 1.0f + 1e-6f) << k;
        }
    }
}

// Burns with rate 0.5 over dt 0.8, so the burned share is c = 1 - 0.5^0.8 ≈ 0.426. Fuel is drawn
// on both sides of 0, since its magnitude is what burns. Heat, smoke and pressure are each checked
// as multiples of the burned fuel G, and one and three threads must give the same values.
TEST(BurnFuelThread, HeatIsHTimesTheBurnedFuelAndSmokeOnlyWhereFuelBurned)
{
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        Scene s(11, 9, 8, BurnFields(), false);
        PlainBurn(s.o);
        s.o.burnHeat = 7.0f;
        s.o.burnExpansion = 3.0f;
        s.o.burnSmoke = 1;
        s.o.burnSmokeByTemperature = 1;
        s.o.burnSmokeTemperature = 0.0f;
        s.o.burnSmokeAmount = 0.25f;
        s.o.dt = 0.8f;
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> fuel(-2.0f, 2.0f), temp(0.0f, 200.0f);
        // Smoke starts at 1, so a lit voxel's gain is measured from 1. With a smoke temperature of
        // 0, every lit voxel at 100 degrees or more qualifies for smoke.
        for (int64_t i = 0; i < s.g.Cells(); ++i) {
            s.F(FIELD_FUEL)[i] = fuel(rng);
            s.F(FIELD_TEMPERATURE)[i] = temp(rng);
            s.F(FIELD_SMOKE)[i] = 1.0f;
        }
        const auto f0 = solvertest::Copy(s.o, FIELD_FUEL), t0 = solvertest::Copy(s.o, FIELD_TEMPERATURE);
        Burn(s, threads);
        const float c = 1.0f - std::pow(0.5f, 0.8f);
        int burned = 0;
        for (int64_t i = 0; i < s.g.Cells(); ++i) {
            const float f1 = s.F(FIELD_FUEL)[i];
            const float gained = s.F(FIELD_TEMPERATURE)[i] - t0[i];
            // A voxel is lit only when its fuel magnitude reaches 0.01 and its temperature reaches
            // ignition 100. Fuel 1.5 at 99 degrees stays unlit and becomes -1.5.
            const bool lit = std::fabs(f0[i]) >= 0.01f && t0[i] >= 100.0f;
            if (!lit) {
                ASSERT_EQ(gained, 0.0f) << i;
                ASSERT_EQ(s.F(FIELD_SMOKE)[i], 1.0f) << i;
                ASSERT_EQ(s.F(FIELD_PRESSURE)[i], 0.0f) << i;
                // Unlit fuel keeps its amount with the sign of "not burning"; dust goes.
                ASSERT_EQ(f1, std::fabs(f0[i]) < 0.01f ? 0.0f : -std::fabs(f0[i])) << i;
                continue;
            }
            ++burned;
            // A cleared voxel's fuel drop includes the cleared remainder, so G would no longer
            // equal c·|f0|.
            if (f1 == 0.0f) continue;  // what was left fell below 0.01 and was cleared
            const float G = std::fabs(f0[i]) - f1;  // the burned fuel
            ASSERT_NEAR(G, c * std::fabs(f0[i]), 1e-5f) << i;
            ASSERT_NEAR(gained, 7.0f * G, 1e-3f) << i;
            ASSERT_NEAR(s.F(FIELD_SMOKE)[i] - 1.0f, 0.25f * G, 1e-5f) << i;
            // Expansion becomes pressure as burnExpansion · G · voxelSize / dt. For G = 0.5 that
            // is 3 · 0.5 · voxelSize / 0.8.
            ASSERT_NEAR(s.F(FIELD_PRESSURE)[i], 3.0f * G * s.o.voxelSize / 0.8f, 1e-5f) << i;
        }
        // Roughly half the 792 voxels have a temperature of 100 or more. Requiring over 50 lit
        // ones makes sure the checks above actually ran.
        EXPECT_GT(burned, 50);
    }
}

TEST(BurnFuelThread, Model1EdgeCases)
{
    struct Case {
        const char* name;
        float fuel, temperature;
        uint16_t flags;
        float rate, dt, fraction;
        uint16_t work;
        float wantFuel, wantTemperature, wantSmoke;
    };
    // 1 - 0.5^2 = 0.75. In a partial step the stage first weighs this by retimeFraction, then by 1
    // - work/250 on retimed voxels. Work 125 gives 0.75 · 0.5 · 0.5 = 0.1875, leaving fuel at
    // 0.8125.
    const float half = 1.0f - std::pow(0.5f, 2.0f);  // rate 0.5 over |dt| 2
    const Case cases[] = {
        {"rate 0 touches nothing, not even an obstacle", 1.0f, 500.0f, VOXEL_OBSTACLE, 0.0f, 1.0f, 0, 0, 1.0f,
         500.0f, 2.0f},
        {"an obstacle is cleared", 1.0f, 500.0f, VOXEL_OBSTACLE, 0.5f, 1.0f, 0, 0, 0.0f, 0.0f, 0.0f},
        {"a wall is cleared", -1.0f, 50.0f, VOXEL_WALL, 0.5f, 1.0f, 0, 0, 0.0f, 0.0f, 0.0f},
        {"fuel dust 0.005 is cleared", 0.005f, 500.0f, 0, 0.5f, 1.0f, 0, 0, 0.0f, 500.0f, 2.0f},
        {"fuel dust -0.005 is cleared", -0.005f, 500.0f, 0, 0.5f, 1.0f, 0, 0, 0.0f, 500.0f, 2.0f},
        {"below ignition fuel turns negative", 2.0f, 50.0f, 0, 0.5f, 1.0f, 0, 0, -2.0f, 50.0f, 2.0f},
        {"at ignition negative fuel burns", -2.0f, 100.0f, 0, 0.5f, 1.0f, 0, 0, 1.0f, 100.0f + 10.0f, 2.0f},
        {"fuel falling below 0.01 is cleared", 0.015f, 500.0f, 0, 0.5f, 1.0f, 0, 0, 0.0f, 500.0f + 0.075f, 2.0f},
        {"rate 2 counts as 1: all of it burns", 0.5f, 500.0f, 0, 2.0f, 1.0f, 0, 0, 0.0f, 500.0f + 5.0f, 2.0f},
        {"a partial step leaves a source alone", 1.0f, 500.0f, VOXEL_SOURCE, 0.5f, -2.0f, 1.0f, 0, 1.0f, 500.0f,
         2.0f},
        {"a partial step burns by its fraction", 1.0f, 500.0f, 0, 0.5f, -2.0f, 0.5f, 0, 1.0f - 0.5f * half,
         500.0f + 10.0f * 0.5f * half, 2.0f},
        {"a retimed voxel burns at 1 - w/250 of that", 1.0f, 500.0f, VOXEL_RETIMED, 0.5f, -2.0f, 0.5f, 125,
         1.0f - 0.25f * half, 500.0f + 10.0f * 0.25f * half, 2.0f},
        {"a full weight stops the burn", 1.0f, 500.0f, VOXEL_RETIMED, 0.5f, -2.0f, 0.5f, 250, 1.0f, 500.0f, 2.0f},
        {"the retimed flag counts only in a partial step", 1.0f, 500.0f, VOXEL_RETIMED, 0.5f, 1.0f, 0, 250,
         0.5f, 505.0f, 2.0f},
    };
    for (const Case& c : cases) {
        for (int threads : {1, 2}) {
            if (c.dt < 0 && threads > 1) continue;  // the partial step runs alone
            SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
            Scene s(5, 5, 5, BurnFields(), false);
            PlainBurn(s.o);
            s.o.burnHeat = 10.0f;
            s.o.burnRate = c.rate;
            s.o.dt = c.dt;
            s.o.retimeFraction = c.fraction;
            // The middle of a 5³ grid, away from every face.
            const int64_t i = s.I(2, 2, 2);
            s.F(FIELD_FUEL)[i] = c.fuel;
            s.F(FIELD_TEMPERATURE)[i] = c.temperature;
            s.F(FIELD_SMOKE)[i] = 2.0f;
            s.o.GetFieldU16(FIELD_FLAGS)[i] = c.flags;
            s.o.GetFieldU16(FIELD_WORK_U16)[i] = c.work;
            Burn(s, threads);
            EXPECT_NEAR(s.F(FIELD_FUEL)[i], c.wantFuel, 1e-6f);
            EXPECT_NEAR(s.F(FIELD_TEMPERATURE)[i], c.wantTemperature, 1e-4f);
            // Smoke is compared exactly: PlainBurn leaves smoke off, so it stays at 2 unless a
            // solid voxel is cleared to 0.
            EXPECT_EQ(s.F(FIELD_SMOKE)[i], c.wantSmoke);
            // Only the call alone on its thread writes |dt| back.
            EXPECT_EQ(s.o.dt, c.dt < 0 ? -c.dt : c.dt);
        }
    }
}

// Rate 0.5 at dt 1 with voxel size 0.5 and expansion 4. Pressure is 4 · G · 0.5 / 1, so burning
// 0.075 gives 0.15. Smoke takes the whole amount of 0.5 in one go, not 0.5·G, and only in the case
// the comment below calls running out.
TEST(BurnFuelThread, Model1SmokePuffAndExpansion)
{
    struct Case {
        const char* name;
        float fuel;
        bool base;
        float wantSmoke, wantPressure;
    };
    // Rate 0.5: fuel 0.15 falls to 0.075 (a puff), 0.3 to 0.15 (none).
    const Case cases[] = {
        {"fuel running out makes one puff", 0.15f, false, 1.0f + 0.5f, 4.0f * 0.075f * 0.5f / 1.0f},
        {"fuel left makes no puff", 0.3f, false, 1.0f, 4.0f * 0.15f * 0.5f},
        {"with a base object there is no expansion", 0.15f, true, 1.5f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s(5, 5, 5, BurnFields(), false);
        // Serves only as a second object whose address becomes baseObject.
        Scene base(5, 5, 5, BurnFields(), false);
        PlainBurn(s.o);
        s.o.burnSmoke = 1;
        s.o.burnSmokeAmount = 0.5f;
        s.o.burnExpansion = 4.0f;
        s.o.voxelSize = 0.5f;
        if (c.base) s.o.baseObject = &base.o;
        const int64_t i = s.I(1, 3, 2);
        s.F(FIELD_FUEL)[i] = c.fuel;
        s.F(FIELD_TEMPERATURE)[i] = 300.0f;
        s.F(FIELD_SMOKE)[i] = 1.0f;
        Burn(s, 2);
        EXPECT_FLOAT_EQ(s.F(FIELD_SMOKE)[i], c.wantSmoke);
        EXPECT_FLOAT_EQ(s.F(FIELD_PRESSURE)[i], c.wantPressure);
        // base is destroyed before s, so the pointer is cleared first and s never holds the
        // address of a destroyed scene.
        s.o.baseObject = nullptr;
    }
}

// In model 2 the oxygen field reads inversely: 1 means no oxidizer, and burning raises it. A
// wantOxygen of -1 skips the oxygen check. heated compares the rise against 10 times the fuel
// burned, here 10 · (0.05 - 0.01) = 0.4.
TEST(BurnFuelThread, Model2EdgeCases)
{
    struct Case {
        const char* name;
        float fuel, oxygen, temperature;
        uint16_t flags;
        float rate;
        float wantFuel, wantOxygen;
        bool heated;
    };
    const Case cases[] = {
        {"rate 0 touches nothing, not even an obstacle", 1.0f, 0.0f, 500.0f, VOXEL_OBSTACLE, 0.0f, 1.0f, 0.0f,
         false},
        {"an obstacle is cleared", 1.0f, 0.0f, 500.0f, VOXEL_OBSTACLE, 0.5f, 0.0f, 0.0f, false},
        {"fuel dust is cleared", -0.005f, 0.0f, 500.0f, 0, 0.5f, 0.0f, 0.0f, false},
        {"no oxidizer: fuel negated, oxygen exactly 1", 1.0f, 1.0f, 500.0f, 0, 0.5f, -1.0f, 1.0f, false},
        {"oxygen above 1 counts as none", 1.0f, 1.5f, 500.0f, 0, 0.5f, -1.0f, 1.0f, false},
        {"too much fuel for a mixture: negated, nothing burns", 5.0f, 0.0f, 500.0f, 0, 0.5f, -5.0f, 0.0f, false},
        {"below ignition (3T + 273): negated", 1.0f, 0.5f, 99.0f, 0, 0.5f, -1.0f, 0.5f, false},
        {"a mass fraction below 0.01 leaves fuel 0.01", 0.05f, 0.0f, 500.0f, 0, 1.0f, 0.01f, -1.0f, true},
    };
    for (const Case& c : cases) {
        for (int threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
            Scene s(5, 5, 5, BurnFields(), false);
            PlainBurn(s.o);
            s.o.combustionModel2 = 1;
            s.o.burnHeat = 10.0f;
            s.o.burnRate = c.rate;
            const int64_t i = s.I(2, 2, 2);
            s.F(FIELD_FUEL)[i] = c.fuel;
            s.F(FIELD_OXYGEN)[i] = c.oxygen;
            s.F(FIELD_TEMPERATURE)[i] = c.temperature;
            s.F(FIELD_SMOKE)[i] = 2.0f;
            s.o.GetFieldU16(FIELD_FLAGS)[i] = c.flags;
            // A boundary voxel is outside model 2's interior: never touched.
            const int64_t edge = s.I(0, 2, 2);
            s.F(FIELD_FUEL)[edge] = 1.0f;
            s.F(FIELD_TEMPERATURE)[edge] = 500.0f;
            s.o.GetFieldU16(FIELD_FLAGS)[edge] = VOXEL_OBSTACLE;
            Burn(s, threads);
            EXPECT_FLOAT_EQ(s.F(FIELD_FUEL)[i], c.wantFuel);
            if (c.wantOxygen >= 0.0f) {
                EXPECT_FLOAT_EQ(s.F(FIELD_OXYGEN)[i], c.wantOxygen);
            }
            // An obstacle is cleared, temperature included, only when the stage runs at all, that
            // is at a rate above 0.
            const bool solid = (c.flags & VOXEL_OBSTACLE) && c.rate > 0.0f;
            if (c.heated) {
                EXPECT_NEAR(s.F(FIELD_TEMPERATURE)[i] - c.temperature, 10.0f * (std::fabs(c.fuel) - c.wantFuel), 1e-3f);
            } else {
                EXPECT_EQ(s.F(FIELD_TEMPERATURE)[i], solid ? 0.0f : c.temperature);
            }
            EXPECT_EQ(s.F(FIELD_FUEL)[edge], 1.0f);
            EXPECT_EQ(s.F(FIELD_TEMPERATURE)[edge], 500.0f);
        }
    }
}

// Fuel is drawn only positive here, so the burned amount V is simply f0 - f1. Only interior voxels
// are checked, since model 2 leaves the boundary alone. Smoke and pressure start at 0, so their
// final values are the terms themselves.
TEST(BurnFuelThread, Model2HeatOxygenAndSmokeFollowTheBurnedFuel)
{
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        Scene s(10, 9, 8, BurnFields(), false);
        PlainBurn(s.o);
        s.o.combustionModel2 = 1;
        s.o.burnHeat = 5.0f;
        s.o.burnSmoke = 1;
        s.o.burnSmokeByTemperature = 1;
        s.o.burnSmokeTemperature = 0.0f;
        s.o.burnSmokeAmount = 0.5f;
        s.o.burnExpansion = 2.0f;
        s.o.dt = 0.75f;
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> fuel(0.02f, 3.0f), oxy(0.0f, 0.9f), temp(50.0f, 150.0f);
        for (int64_t i = 0; i < s.g.Cells(); ++i) {
            s.F(FIELD_FUEL)[i] = fuel(rng);
            s.F(FIELD_OXYGEN)[i] = oxy(rng);
            s.F(FIELD_TEMPERATURE)[i] = temp(rng);
        }
        const auto f0 = solvertest::Copy(s.o, FIELD_FUEL), o0 = solvertest::Copy(s.o, FIELD_OXYGEN),
                   t0 = solvertest::Copy(s.o, FIELD_TEMPERATURE);
        Burn(s, threads);
        int burned = 0;
        for (int x = 1; x < s.g.nx - 1; ++x)
            for (int y = 1; y < s.g.ny - 1; ++y)
                for (int z = 1; z < s.g.nz - 1; ++z) {
                    const int64_t i = s.I(x, y, z);
                    const float V = f0[i] - s.F(FIELD_FUEL)[i];
                    // Fuel and oxidizer fractions above 1 together leave no oxidizer.
                    const bool noOxidizer = burn::kFuelMass * f0[i] + burn::kOxidizerMass * (1.0f - o0[i]) > 1.0f;
                    if (noOxidizer || t0[i] < 100.0f) {
                        ASSERT_EQ(s.F(FIELD_FUEL)[i], -f0[i]);
                        if (noOxidizer) {
                            ASSERT_EQ(s.F(FIELD_OXYGEN)[i], 1.0f);
                        }
                        continue;
                    }
                    ASSERT_GE(V, 0.0f);
                    if (V > 0.0f) ++burned;
                    ASSERT_NEAR(s.F(FIELD_TEMPERATURE)[i] - t0[i], 5.0f * V, 1e-3f);
                    ASSERT_NEAR(s.F(FIELD_SMOKE)[i], 0.5f * V, 1e-5f);
                    ASSERT_NEAR(s.F(FIELD_PRESSURE)[i], 2.0f * s.o.voxelSize / 0.75f * V, 1e-4f);
                    // Burning uses oxidizer: the oxygen field rises with the burned fuel.
                    ASSERT_GE(s.F(FIELD_OXYGEN)[i], o0[i] - 1e-6f);
                    if (V > 1e-3f) {
                        ASSERT_GT(s.F(FIELD_OXYGEN)[i], o0[i]);
                    }
                }
        EXPECT_GT(burned, 50);
    }
}

TEST(BurnFuelThread, NoiseScaleOfEachModel)
{
    // A huge noise amount makes the noise's sign decide: model 1 burns all the fuel
    // where n < 0 and adds fuel where n > 0; model 2 burns only where n < 0. Model 1
    // samples at position * spatialScale / noiseSize, model 2 at noiseSize / spatialScale.
    for (int model2 : {0, 1}) {
        SCOPED_TRACE(model2 ? "model 2" : "model 1");
        Scene s(9, 8, 7, BurnFields(), false);
        PlainBurn(s.o);
        s.o.combustionModel2 = static_cast<uint8_t>(model2);
        s.o.burnNoiseAmount = 1e6f;
        s.o.noiseSize = 3.0f;
        s.o.spatialScale = 1.25f;
        s.o.noiseOctaves = 1.5f;
        s.o.noisePhase = 0.3f;
        s.o.voxelSize = 0.37f;
        for (int64_t i = 0; i < s.g.Cells(); ++i) {
            s.F(FIELD_FUEL)[i] = 0.8f;
            s.F(FIELD_TEMPERATURE)[i] = 500.0f;
        }
        Burn(s, 3);
        // Mirrors each model's sampling scale. The test then samples at the voxel index times the
        // voxel size with the stage's phase 0.3 and 1.5 octaves.
        const float scale = model2 ? 3.0f / 1.25f : 1.25f / 3.0f;
        int negative = 0, positive = 0;
        for (int x = 1; x < s.g.nx - 1; ++x)
            for (int y = 1; y < s.g.ny - 1; ++y)
                for (int z = 1; z < s.g.nz - 1; ++z) {
                    const float p[3] = {scale * (x * 0.37f), scale * (y * 0.37f), scale * (z * 0.37f)};
                    const float n = OctaveNoise4(p, 0.3f, 1.5f);
                    // Near-zero noise is skipped, because its sign could differ between this
                    // computation and the stage's by rounding.
                    if (std::fabs(n) < 1e-4f) continue;
                    const float f = s.F(FIELD_FUEL)[s.I(x, y, z)];
                    if (n < 0.0f) {
                        ++negative;
                        EXPECT_LT(f, 0.8f) << x << "," << y << "," << z;
                    } else {
                        ++positive;
                        if (model2) {
                            EXPECT_EQ(f, 0.8f) << x << "," << y << "," << z;
                        } else {
                            EXPECT_GT(f, 0.8f) << x << "," << y << "," << z;
                        }
                    }
                }
        // Both signs must cover more than ten voxels, so every branch of the check ran.
        EXPECT_GT(negative, 10);
        EXPECT_GT(positive, 10);
    }
}

TEST(BurnFuelThread, EffectorListsSeeEachModelsRecord)
{
    for (int model2 : {0, 1}) {
        for (float dt : {0.5f, -0.5f}) {
            SCOPED_TRACE(testing::Message() << (model2 ? "model 2" : "model 1") << ", dt " << dt);
            Scene s(6, 6, 6, BurnFields(), false);
            PlainBurn(s.o);
            s.o.combustionModel2 = static_cast<uint8_t>(model2);
            s.o.dt = dt;
            // A retime fraction of 1 makes the partial step at dt -0.5 unweighted, so both signs
            // of dt burn alike apart from the record.
            s.o.retimeFraction = 1.0f;
            s.o.burnHeat = 1.0f;
            s.o.voxelSize = 0.5f;
            const int64_t i = s.I(2, 3, 4);
            s.F(FIELD_FUEL)[i] = 1.0f;
            s.F(FIELD_OXYGEN)[i] = 0.25f;
            s.F(FIELD_TEMPERATURE)[i] = 500.0f;
            // The head's effector (ignition) raises ignition above the voxel's temperature.
            CopyingEffector ignition, heat;
            ignition.rule = scenetest::RecordingEffector::Rule::Set;
            ignition.amount = 1000.0f;
            EffectorListNode* list8 = MakeEffectorLink(&ignition, nullptr);
            // List 9 starts with an empty link followed by the heat effector, so an empty head is
            // also walked over.
            EffectorListNode* list9 = MakeEffectorLink(nullptr, MakeEffectorLink(&heat, nullptr));
            s.o.effectorLists[8] = list8;
            s.o.effectorLists[9] = list9;
            Burn(s, 1);
            ASSERT_TRUE(ignition.seen);
            // Model 1 passes dt with its sign into the record, while model 2 passes |dt|. Only
            // model 2 fills in the oxygen value. The position is the voxel centre, (index + 0.5) ·
            // voxelSize, shifted by halfLmax in x and y only.
            EXPECT_EQ(ignition.first.time, model2 ? std::fabs(dt) : dt);
            EXPECT_EQ(ignition.first.oxygen, model2 ? 0.25f : 0.0f);
            EXPECT_FLOAT_EQ(ignition.first.position.x, (2 + 0.5f) * 0.5f - s.o.halfLmax.x);
            EXPECT_FLOAT_EQ(ignition.first.position.y, (3 + 0.5f) * 0.5f - s.o.halfLmax.y);
            EXPECT_FLOAT_EQ(ignition.first.position.z, (4 + 0.5f) * 0.5f);
            // Ignition set to 1000 lies above the voxel's 500 degrees, so the fuel is negated, and
            // the heat list is never consulted for a voxel that does not burn.
            EXPECT_EQ(s.F(FIELD_FUEL)[i], -1.0f) << "the list's ignition 1000 stops the burn";
            EXPECT_EQ(heat.scalarCalls.load(), 0);
            // The lists are detached from the object before they are freed.
            s.o.effectorLists[8] = s.o.effectorLists[9] = nullptr;
            FreeEffectorList(list8);
            FreeEffectorLink(list8);
            FreeEffectorList(list9);
            FreeEffectorLink(list9);
        }
    }
}

TEST(BurnFuelThread, BadSettingsAndFieldsEndInBoundedTime)
{
    // Each case changes one setting, or all fields, after the shared defaults. No values are
    // checked: a case passes when Burn returns inside RunBounded for both models and both thread
    // counts.
    const struct {
        const char* name;
        void (*set)(SmokeDynamicsMem&);
    } cases[] = {
        {"NaN rate", [](SmokeDynamicsMem& o) { o.burnRate = kNaN; }},
        {"rate 2", [](SmokeDynamicsMem& o) { o.burnRate = 2.0f; }},
        {"dt 0", [](SmokeDynamicsMem& o) { o.dt = 0.0f; }},
        {"dt NaN", [](SmokeDynamicsMem& o) { o.dt = kNaN; }},
        {"dt -inf", [](SmokeDynamicsMem& o) { o.dt = -kInf; }},
        {"dt 1e30", [](SmokeDynamicsMem& o) { o.dt = 1e30f; }},
        {"octaves 1e9", [](SmokeDynamicsMem& o) { o.noiseOctaves = 1e9f; }},
        {"octaves inf", [](SmokeDynamicsMem& o) { o.noiseOctaves = kInf; }},
        {"noise size 0", [](SmokeDynamicsMem& o) { o.noiseSize = 0.0f; }},
        {"noise size NaN", [](SmokeDynamicsMem& o) { o.noiseSize = kNaN; }},
        {"spatial scale 0", [](SmokeDynamicsMem& o) { o.spatialScale = 0.0f; }},
        {"noise amount inf", [](SmokeDynamicsMem& o) { o.burnNoiseAmount = kInf; }},
        {"heat 1e30", [](SmokeDynamicsMem& o) { o.burnHeat = 1e30f; }},
        {"ignition NaN", [](SmokeDynamicsMem& o) { o.ignitionTemperature = kNaN; }},
        {"fields NaN and inf", [](SmokeDynamicsMem& o) {
             float* f = o.GetField(FIELD_FUEL);
             float* t = o.GetField(FIELD_TEMPERATURE);
             float* x = o.GetField(FIELD_OXYGEN);
             for (int64_t i = 0; i < o.cellCount; ++i) {
                 // Fuel cycles through NaN, infinity and 1e30, temperature alternates between NaN
                 // and 1e30, and oxygen between -infinity and NaN, so neighbouring voxels mix
                 // every pairing.
                 f[i] = i % 3 == 0 ? kNaN : (i % 3 == 1 ? kInf : 1e30f);
                 t[i] = i % 2 ? kNaN : 1e30f;
                 x[i] = i % 4 ? -kInf : kNaN;
             }
         }},
    };
    for (const auto& c : cases) {
        for (int model2 : {0, 1}) {
            for (int threads : {1, 3}) {
                SCOPED_TRACE(testing::Message() << c.name << (model2 ? ", model 2, " : ", model 1, ") << threads);
                Scene s(7, 6, 5, BurnFields(), false);
                PlainBurn(s.o);
                s.o.combustionModel2 = static_cast<uint8_t>(model2);
                // Noise is on here, so settings such as the octave count and noise size reach the
                // noise code.
                s.o.burnNoiseAmount = 0.5f;
                s.o.noiseSize = 2.0f;
                s.o.noiseOctaves = 3.0f;
                s.o.burnHeat = 1.0f;
                s.o.burnExpansion = 1.0f;
                s.o.burnSmoke = 1;
                for (int64_t i = 0; i < s.g.Cells(); ++i) {
                    s.F(FIELD_FUEL)[i] = 1.0f + 0.01f * float(i % 7);
                    s.F(FIELD_TEMPERATURE)[i] = 500.0f;
                    s.F(FIELD_OXYGEN)[i] = 0.3f;
                }
                c.set(s.o);
                Burn(s, threads);
            }
        }
    }
}

TEST(BurnFuelThread, MissingFieldsDropTheirTermsOnly)
{
    for (int model2 : {0, 1}) {
        SCOPED_TRACE(model2 ? "model 2" : "model 1");
        // Without smoke, pressure, flags and work the burn still runs.
        Scene s(5, 5, 5, {FIELD_FUEL, FIELD_TEMPERATURE, FIELD_OXYGEN}, false);
        PlainBurn(s.o);
        s.o.combustionModel2 = static_cast<uint8_t>(model2);
        s.o.burnSmoke = 1;
        s.o.burnExpansion = 1.0f;
        const int64_t i = s.I(2, 2, 2);
        s.F(FIELD_FUEL)[i] = 1.0f;
        s.F(FIELD_OXYGEN)[i] = 0.5f;
        s.F(FIELD_TEMPERATURE)[i] = 500.0f;
        Burn(s, 3);
        EXPECT_LT(s.F(FIELD_FUEL)[i], 1.0f);
        EXPECT_GT(s.F(FIELD_FUEL)[i], 0.0f);
        // Without temperature nothing burns (model 2 still passes its barriers).
        Scene bare(5, 5, 5, {FIELD_FUEL, FIELD_OXYGEN}, false);
        PlainBurn(bare.o);
        bare.o.combustionModel2 = static_cast<uint8_t>(model2);
        // Reuses s's index, which is valid since both grids are 5³. The fuel must stay exactly 1,
        // not even negated.
        bare.F(FIELD_FUEL)[i] = 1.0f;
        Burn(bare, 3);
        EXPECT_EQ(bare.F(FIELD_FUEL)[i], 1.0f);
    }
}

// smokeRule 0 turns smoke off, 1 turns it on, and 2 ties it to a 120-degree smoke temperature.
// Dust of 0.004 on every eleventh voxel, -0.0 smoke on every fifth, and mixed flags reach each
// voxel rule. The two runs differ only in list 10. Snapshot holds the fields' bytes, so even a
// signed zero must match.
TEST(BurnFuelThread, TheVoxelRulesGiveTheSameBytesWithAndWithoutAnEffectorList)
{
    // A list whose links hold no effector changes no value, but makes the stage take its
    // per-voxel path; without any list the plain path runs. Both must agree bit for bit.
    for (int smokeRule = 0; smokeRule < 3; ++smokeRule) {
        SCOPED_TRACE(smokeRule);
        std::vector<std::vector<std::vector<uint8_t>>> results;
        for (bool withList : {false, true}) {
            Scene s(9, 8, 23, BurnFields(), false);
            PlainBurn(s.o);
            s.o.burnHeat = 3.0f;
            s.o.burnExpansion = 0.7f;
            s.o.burnSmoke = smokeRule > 0 ? 1 : 0;
            s.o.burnSmokeByTemperature = smokeRule == 2 ? 1 : 0;
            s.o.burnSmokeTemperature = 120.0f;
            s.o.burnSmokeAmount = 0.4f;
            s.o.dt = 0.7f;
            std::mt19937 rng(5);
            std::uniform_real_distribution<float> fuel(-0.3f, 0.3f), temp(0.0f, 200.0f);
            uint16_t* flags = s.o.GetFieldU16(FIELD_FLAGS);
            for (int64_t i = 0; i < s.g.Cells(); ++i) {
                s.F(FIELD_FUEL)[i] = i % 11 == 0 ? 0.004f : fuel(rng);
                s.F(FIELD_TEMPERATURE)[i] = temp(rng);
                s.F(FIELD_SMOKE)[i] = i % 5 == 0 ? -0.0f : 0.5f;
                s.F(FIELD_PRESSURE)[i] = 0.1f;
                flags[i] = i % 13 == 0 ? VOXEL_OBSTACLE : (i % 17 == 0 ? VOXEL_WALL : (i % 7 == 0 ? VOXEL_SOURCE : 0));
            }
            EffectorListNode* list = withList ? MakeEffectorLink(nullptr, nullptr) : nullptr;
            s.o.effectorLists[10] = list;
            Burn(s, 3);
            s.o.effectorLists[10] = nullptr;
            // A single link holding no effector is freed as a link alone.
            if (list) FreeEffectorLink(list);
            results.push_back(s.Snapshot());
        }
        EXPECT_TRUE(results[0] == results[1]);
    }
}

// Three threads over 10 planes ask four times in model 2, but twice in model 1.
TEST(BurnFuelThread, Model1AsksTheHostAtPlaneZeroOnly)
{
    // Model 1 asks at plane 0 and once at its end; model 2 asks at each of thread 0's
    // interior planes (1, 4 and 7 of 10 on three threads) and once at its end.
    for (int model2 : {0, 1}) {
        SCOPED_TRACE(model2 ? "model 2" : "model 1");
        Scene s(10, 6, 6, BurnFields());
        PlainBurn(s.o);
        s.o.combustionModel2 = static_cast<uint8_t>(model2);
        for (int64_t i = 0; i < s.g.Cells(); ++i) {
            s.F(FIELD_FUEL)[i] = 0.5f;
            s.F(FIELD_TEMPERATURE)[i] = 500.0f;
        }
        s.host.continueRunningCalls = 0;
        Burn(s, 3);
        EXPECT_EQ(s.host.continueRunningCalls.load(), model2 ? 4 : 2);
        // A host that says stop ends the plane loop: fuel is left where it was not reached.
        s.host.keepRunning = false;
        for (int64_t i = 0; i < s.g.Cells(); ++i) s.F(FIELD_FUEL)[i] = 0.5f;
        Burn(s, 1);
        s.host.keepRunning = true;
        EXPECT_EQ(s.o.cancelFlag.load(), 1);
        EXPECT_EQ(s.F(FIELD_FUEL)[s.I(8, 3, 3)], 0.5f);
        // Cleared so the next model starts uncancelled.
        s.o.cancelFlag = 0;
    }
}

// Sample counts up to a million and down to INT_MIN, plus huge or infinite amounts and velocities,
// must all return inside RunBounded. Each smoke value must stay within the field's original range
// of 1 to 3.6.
TEST(SmearAlongVelocityThread, BadInputEndsInBoundedTime)
{
    const struct {
        const char* name;
        float amount;
        int samples;
        float velocity;
    } cases[] = {
        {"a million samples", 1.0f, 1000000, 1.0f},
        {"the smallest int of samples", 1.0f, std::numeric_limits<int>::min(), 1.0f},
        {"an infinite amount", kInf, 8, 1.0f},
        {"an amount of 1e30", 1e30f, 8, 1.0f},
        {"a velocity of 1e30", 1.0f, 8, 1e30f},
        {"a velocity of -inf", 1.0f, 8, -kInf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s(3, 3, 3, {FIELD_FLAGS, FIELD_OUT_SMOKE, FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y,
                           FIELD_OUT_VELOCITY_Z}, false);
        for (int64_t i = 0; i < s.g.Cells(); ++i) {
            s.F(FIELD_OUT_SMOKE)[i] = 1.0f + 0.1f * float(i);
            s.F(FIELD_OUT_VELOCITY_X)[i] = c.velocity;
            s.F(FIELD_OUT_VELOCITY_Y)[i] = 0.5f;
        }
        // Samples are taken over one thread. The trailing nullptr passes no optional argument.
        RunBounded([&] { s.o.SmearAlongVelocity(1, c.amount, c.samples, nullptr); });
        for (int64_t i = 0; i < s.g.Cells(); ++i) {
            const float v = s.F(FIELD_OUT_SMOKE)[i];
            EXPECT_TRUE(v >= 1.0f && v <= 1.0f + 0.1f * float(s.g.Cells() - 1)) << i << ": " << v;
        }
    }
}

}  // namespace KVR_UNITY_ID
