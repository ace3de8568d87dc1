// The force stage at one voxel: buoyancy from temperature, smoke and fuel, point
// gravity, damping, the turbulence noise, every effector list it walks, and the
// channels it finds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "simulation/PerlinNoise.h"
#include "sources/SceneNodes.h"
#include "support/SceneNodeDoubles.h"
#include "tests/simulation/StepFixture.h"

namespace KVR_UNITY_ID {

using namespace steptest;
using scenetest::RecordingEffector;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The base fields plus fuel, oxygen and the three colour channels, which the stage reads.
std::vector<FieldId> AllForceFields()
{
    std::vector<FieldId> f = BaseFields();
    for (FieldId id : {FIELD_FUEL, FIELD_OXYGEN, FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B}) f.push_back(id);
    return f;
}

/// A scene with every field the stage reads, no vorticity, no noise and no gravity.
struct ForceScene : Scene {
    // Vorticity, temperature buoyancy and gravity are zeroed, so each case turns on only the force
    // it tests.
    explicit ForceScene(int n = 8) : Scene(n, n, n, AllForceFields())
    {
        o.vorticityAmount = 0.0f;
        o.buoyancyFactor1 = 0.0f;
        o.gravityStrength = 0.0f;
    }
    // Runs only ApplyForces across the given number of threads, not a whole step.
    void Run(int threads = 1)
    {
        o.RunThreaded(threads, [&](int t, int n) { o.ApplyForces(t, n); });
    }
    SDPoint3 V(int x, int y, int z)
    {
        const int64_t i = I(x, y, z);
        return {F(FIELD_VELOCITY_X)[i], F(FIELD_VELOCITY_Y)[i], F(FIELD_VELOCITY_Z)[i]};
    }
};

// One voxel case: its label, a set-up acting on (4, 4, 4), and the velocity expected there
// afterwards.
struct ForceCase {
    const char* name;
    std::function<void(ForceScene&)> setUp;  ///< acts on voxel (4, 4, 4)
    SDPoint3 expected;
};

TEST(ForceStageThread, VoxelForces)
{
    // The layout is x * 64 + y * 8 + z, so c = 256 + 32 + 4 = 292.
    const int64_t c = 4 * 64 + 4 * 8 + 4;  // voxel (4, 4, 4) of the 8^3 grid
    // Shared gravity for the buoyancy cases: strength 2, dt 0.5.
    auto gravity = [](ForceScene& s) {
        s.o.gravityStrength = 2.0f;
        s.o.dt = 0.5f;
    };
    const ForceCase cases[] = {
        {"a source at 100 degrees pushes with its temperature, unscaled by dt",
         [&](ForceScene& s) {
             gravity(s);
             s.o.buoyancyFactor1 = 0.5f;
             // The source push is 2 * 0.001 * 0.5 * 100 = 0.1 upward, with no factor of dt.
             s.F(FIELD_TEMPERATURE)[c] = 100.0f;
             s.o.GetFieldU16(FIELD_FLAGS)[c] = VOXEL_SOURCE;
         },
         {0.0f, 0.0f, 2.0f * 0.001f * 0.5f * 100.0f}},
        {"fluid at 100 degrees has no push", [&](ForceScene& s) {
             gravity(s);
             s.o.buoyancyFactor1 = 0.5f;
             // At 100 degrees, fluid that is not a source gets no push: T - 100 = 0.
             s.F(FIELD_TEMPERATURE)[c] = 100.0f;
         },
         {0.0f, 0.0f, 0.0f}},
        {"fluid pushes with T - 100, scaled by dt", [&](ForceScene& s) {
             gravity(s);
             s.o.buoyancyFactor1 = 0.5f;
             // 2 * 0.001 * 0.5 * (300 - 100) * dt 0.5 = 0.1 upward.
             s.F(FIELD_TEMPERATURE)[c] = 300.0f;
         },
         {0.0f, 0.0f, 2.0f * 0.001f * 0.5f * 200.0f * 0.5f}},
        {"smoke sinks with its weight", [&](ForceScene& s) {
             gravity(s);
             s.o.buoyancyFactor2 = -0.25f;
             s.F(FIELD_TEMPERATURE)[c] = 100.0f;
             // 2 * 0.002 * -0.25 * smoke 2 * dt 0.5 = -0.001, so the smoke sinks.
             s.F(FIELD_SMOKE)[c] = 2.0f;
         },
         {0.0f, 0.0f, 2.0f * 0.002f * -0.25f * 2.0f * 0.5f}},
        {"fuel -0.5 pushes against gravity by c", [&](ForceScene& s) {
             gravity(s);
             s.o.fuelBuoyancy = 0.3f;
             s.F(FIELD_TEMPERATURE)[c] = 100.0f;
             // Only negative fuel pushes: 0.3 * 2 * 0.5 * dt 0.5 = 0.075, twice that, or 0.15, as
             // the expected value states.
             s.F(FIELD_FUEL)[c] = -0.5f;
         },
         {0.0f, 0.0f, 0.3f * 2.0f * 0.5f * 0.5f}},
        {"fuel +0.5 adds nothing", [&](ForceScene& s) {
             gravity(s);
             s.o.fuelBuoyancy = 0.3f;
             s.F(FIELD_TEMPERATURE)[c] = 100.0f;
             // Positive fuel gives no push.
             s.F(FIELD_FUEL)[c] = 0.5f;
         },
         {0.0f, 0.0f, 0.0f}},
        {"point gravity at the voxel's centre gives no force", [&](ForceScene& s) {
             gravity(s);
             s.o.buoyancyFactor1 = 0.5f;
             // gravityType 1 reads gravityDirection as a point, not a direction.
             s.o.gravityType = 1;
             // Centre of (4, 4, 4) in container coordinates: x, y centred, z from 0.
             s.o.gravityDirection[0] = 4.5f - s.o.halfLmax.x;
             s.o.gravityDirection[1] = 4.5f - s.o.halfLmax.y;
             s.o.gravityDirection[2] = 4.5f;
             s.F(FIELD_TEMPERATURE)[c] = 300.0f;
         },
         {0.0f, 0.0f, 0.0f}},
        {"point gravity two cells above falls off with the square", [&](ForceScene& s) {
             gravity(s);
             s.o.buoyancyFactor1 = 0.5f;
             s.o.gravityType = 1;
             s.o.gravityDirection[0] = 4.5f - s.o.halfLmax.x;
             s.o.gravityDirection[1] = 4.5f - s.o.halfLmax.y;
             // The point lies 2 cells above the voxel, so its strength is 2 * 1000 / 4 = 500, and
             // the hot fluid's push is -500 * 0.001 * 0.5 * 200 * 0.5 = -25.
             s.o.gravityDirection[2] = 6.5f;
             s.F(FIELD_TEMPERATURE)[c] = 300.0f;
         },
         // G = 2 * (0, 0, 1) * 1000 / 2^2 = 500 upwards; hot fluid is pushed away.
         {0.0f, 0.0f, -500.0f * 0.001f * 0.5f * 200.0f * 0.5f}},
        {"damping 0.5 over dt 2 leaves a quarter", [&](ForceScene& s) {
             s.o.velocityDamping = 0.5f;
             s.o.dt = 2.0f;
             // The expected result is each component times 0.25: (1, -2, 4) becomes (0.25, -0.5,
             // 1).
             s.UniformVelocity(1.0f, -2.0f, 4.0f);
         },
         {0.25f, -0.5f, 1.0f}},
        {"damping above 1 stops the flow", [&](ForceScene& s) {
             // A damping above 1 must give zero, not a reversed flow.
             s.o.velocityDamping = 3.0f;
             s.o.dt = 0.5f;
             s.UniformVelocity(1.0f, -2.0f, 4.0f);
         },
         {0.0f, 0.0f, 0.0f}},
        {"NaN or negative damping keeps the flow", [&](ForceScene& s) {
             // NaN damping leaves the flow unchanged, whatever the default dt is.
             s.o.velocityDamping = kNaN;
             s.UniformVelocity(1.0f, -2.0f, 4.0f);
         },
         {1.0f, -2.0f, 4.0f}},
        {"negative damping does not grow the flow", [&](ForceScene& s) {
             // Negative damping over dt 3 must not scale the flow up.
             s.o.velocityDamping = -1.0f;
             s.o.dt = 3.0f;
             s.UniformVelocity(1.0f, -2.0f, 4.0f);
         },
         {1.0f, -2.0f, 4.0f}},
        {"an obstacle voxel is left alone", [&](ForceScene& s) {
             gravity(s);
             s.o.buoyancyFactor1 = 0.5f;
             s.o.velocityDamping = 0.5f;
             s.UniformVelocity(1.0f, 1.0f, 1.0f);
             s.F(FIELD_TEMPERATURE)[c] = 300.0f;
             // An obstacle voxel keeps its velocity even with hot fluid, gravity and damping set.
             s.o.GetFieldU16(FIELD_FLAGS)[c] = VOXEL_OBSTACLE;
         },
         {1.0f, 1.0f, 1.0f}},
    };
    // Each case runs on 1 and 3 threads on a fresh scene.
    for (const ForceCase& k : cases) {
        for (int threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << k.name << ", " << threads << " threads");
            ForceScene s;
            k.setUp(s);
            s.Run(threads);
            const SDPoint3 v = s.V(4, 4, 4);
            // The absolute tolerance 1e-6 covers rounding in the float products above.
            EXPECT_NEAR(v.x, k.expected.x, 1e-6f);
            EXPECT_NEAR(v.y, k.expected.y, 1e-6f);
            EXPECT_NEAR(v.z, k.expected.z, 1e-6f);
        }
    }
}

// With noise off, the stage logs exactly one line mentioning Noise(): its timing line.
TEST(ForceStageThread, NoiseOffLogsOnlyTheStageLine)
{
    ForceScene s;
    s.Run();
    int noiseLines = 0;
    for (const auto& l : s.host.Logs()) {
        if (l.text.find(L"Noise()") == std::wstring::npos) continue;
        ++noiseLines;
        // rfind with position 0 checks that the line starts with the prefix; the wide text is
        // narrowed character by character only for the failure message.
        EXPECT_EQ(l.text.rfind(L"Noise() done in ", 0), 0u) << std::string(l.text.begin(), l.text.end());
        EXPECT_EQ(l.text.substr(l.text.size() - 6), L" sec .");
    }
    EXPECT_EQ(noiseLines, 1);
}

TEST(ForceStageThread, ActiveChannelsAreRebuilt)
{
    struct Case {
        const char* name;
        // FIELD_FLAGS acts as the marker for "set no field".
        FieldId field;  ///< FIELD_FLAGS: nothing set
        uint32_t expected;
    } cases[] = {
        {"nothing anywhere", FIELD_FLAGS, 0},
        {"smoke", FIELD_SMOKE, CHANNEL_SMOKE},
        {"fuel", FIELD_FUEL, CHANNEL_FIRE},
        {"oxygen", FIELD_OXYGEN, CHANNEL_OXY},
        {"temperature", FIELD_TEMPERATURE, CHANNEL_TEMP},
        {"blue only", FIELD_COLOR_B, CHANNEL_COL},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ForceScene s;
        // Every bit is set beforehand, so the result has to come from a fresh scan and not from
        // earlier bits.
        s.o.activeChannels.store(0xFFFFu);  // stale bits from an earlier step must go
        const int64_t i = s.I(2, 5, 3);
        // The blue channel is stored as 16-bit values, so it gets a raw 7; the other fields are
        // floats and get 0.5.
        if (k.field == FIELD_COLOR_B)
            s.o.GetFieldU16(FIELD_COLOR_B)[i] = 7;
        else if (k.field != FIELD_FLAGS)
            s.F(k.field)[i] = 0.5f;
        // A value inside an obstacle and on a face does not count.
        s.F(FIELD_SMOKE)[s.I(0, 3, 3)] = 1.0f;
        // Smoke on a face cell (0, 3, 3) and in an obstacle at (3, 3, 3) must not count, which is
        // why the first case expects 0.
        s.F(FIELD_SMOKE)[s.I(3, 3, 3)] = 1.0f;
        s.o.GetFieldU16(FIELD_FLAGS)[s.I(3, 3, 3)] = VOXEL_OBSTACLE;
        s.Run(2);
        EXPECT_EQ(s.o.activeChannels.load(), k.expected);
    }
}

/// The x, y and z noise sums at voxel (x, y, z) written out from noise4, octave by
/// octave, for `octaves` = 2.5 at feature size `size` (voxel 1, no grid offset).
SDPoint3 NoiseByHand(int x, int y, int z, float size, float phase)
{
    // f scales voxel coordinates by the feature size: with size 4, voxel 5 samples at 1.25.
    const float f = 1.0f / size;
    const float p[3] = {f * x, f * y, f * z};
    // A fixed offset per axis, so each axis reads the noise at a different place.
    const float off[3][3] = {{0, 0, 0}, {789433.0f, 1201.0f, 123112.0f}, {254346.0f, 23542.0f, 452345.0f}};
    float sum[3];
    for (int a = 0; a < 3; ++a) {
        const float q[3] = {p[0] + off[a][0], p[1] + off[a][1], p[2] + off[a][2]};
        auto at = [&](float w) {
            const float r[3] = {q[0] * w, q[1] * w, q[2] * w};
            return noise4(r, phase);
        };
        // Frequencies 1, 2 and 4 with weights 1 and 1/2, and a third octave at half of 1/4 for the
        // 0.5 left over from 2.5 octaves, giving weight 0.125.
        sum[a] = at(1.0f) + at(2.0f) / 2.0f + 0.5f * at(4.0f) / 4.0f;
    }
    return {sum[0], sum[1], sum[2]};
}

TEST(ForceStageThread, NoiseMatchesTurbulenceAndTheOctaveSum)
{
    ForceScene s(10);
    s.o.noiseAmount[0] = 0.7f;
    s.o.noiseAmount[1] = -0.3f;
    s.o.noiseAmount[2] = 1.1f;
    s.o.noiseSize = 4.0f;
    s.o.noiseOctaves = 2.5f;
    s.o.noisePhase = 0.3f;
    s.o.dt = 0.5f;
    const int64_t src = s.I(6, 6, 6);
    // The source at (6, 6, 6) must get no noise.
    s.o.GetFieldU16(FIELD_FLAGS)[src] = VOXEL_SOURCE;
    s.Run(3);
    int compared = 0;
    // The sample covers x in {1, 4, 7}, y in {1, 3, 5, 7} and z in {1, 4, 7}, which is 36 voxels.
    for (int x = 1; x < 9; x += 3)
        for (int y = 1; y < 9; y += 2)
            for (int z = 1; z < 9; z += 3) {
                if (s.I(x, y, z) == src) continue;
                SCOPED_TRACE(testing::Message() << x << ' ' << y << ' ' << z);
                SDPoint3 t;
                s.o.GetTurbulence(&t, x, y, z);
                const SDPoint3 hand = NoiseByHand(x, y, z, 4.0f, 0.3f);
                const SDPoint3 v = s.V(x, y, z);
                const float got[3] = {v.x, v.y, v.z};
                const float turb[3] = {t.x, t.y, t.z};
                const float byHand[3] = {hand.x, hand.y, hand.z};
                for (int a = 0; a < 3; ++a) {
                    // The stage adds turbulence * dt * amount per axis, for example t.x * 0.5 *
                    // 0.7 on x.
                    const float expected = turb[a] * s.o.dt * s.o.noiseAmount[a];
                    // A relative tolerance plus a tiny absolute term, so components that are
                    // exactly zero still compare.
                    EXPECT_NEAR(got[a], expected, 1e-5f * std::fabs(expected) + 1e-12f) << a;
                    // GetTurbulence must agree with the octave sum written out by hand.
                    EXPECT_NEAR(turb[a], byHand[a], 1e-6f) << a;
                }
                // Counts voxels where noise reached x; more than 20 of the 36 must have it.
                compared += v.x != 0.0f;
            }
    EXPECT_GT(compared, 20) << "the noise must reach the voxels";
    const SDPoint3 atSource = s.V(6, 6, 6);
    EXPECT_EQ(atSource.x, 0.0f) << "sources get no noise";
    EXPECT_EQ(atSource.z, 0.0f);
}

TEST(ForceStageThread, TurbulenceEdgeCases)
{
    ForceScene s;
    s.o.noiseSize = 3.0f;
    s.o.noisePhase = 0.1f;
    SDPoint3 t{1.0f, 1.0f, 1.0f};
    // With zero octaves the result is zero; t starts at ones so stale values would be seen.
    s.o.noiseOctaves = 0.0f;
    s.o.GetTurbulence(&t, 2, 3, 4);
    EXPECT_EQ(t.x, 0.0f);
    EXPECT_EQ(t.y, 0.0f);
    EXPECT_EQ(t.z, 0.0f);
    // A null output pointer is returned as null.
    EXPECT_EQ(s.o.GetTurbulence(nullptr, 1, 1, 1), nullptr);

    // AddTurbulenceAt adds t * dt * factors inside the grid and ignores cells outside.
    s.o.noiseOctaves = 3.0f;
    s.o.dt = 0.25f;
    s.UniformVelocity(1.0f, 2.0f, 3.0f);
    const auto before = s.Snapshot();
    // -1 and 8 are just outside the 8^3 grid, and ±2^30 are far outside; each is tried on every
    // axis, and the velocities must stay byte for byte the same.
    for (int bad : {-1, 8, 1 << 30, -(1 << 30)}) {
        s.o.AddTurbulenceAt(bad, 2, 2, {1, 1, 1});
        s.o.AddTurbulenceAt(2, bad, 2, {1, 1, 1});
        s.o.AddTurbulenceAt(2, 2, bad, {1, 1, 1});
    }
    EXPECT_EQ(s.Snapshot(), before);
    // Two opposite corners and an inner cell.
    const int cells[3][3] = {{0, 0, 0}, {7, 7, 7}, {3, 5, 2}};
    for (const auto& cell : cells) {
        s.o.GetTurbulence(&t, cell[0], cell[1], cell[2]);
        s.o.AddTurbulenceAt(cell[0], cell[1], cell[2], {2.0f, -1.0f, 0.5f});
        const SDPoint3 v = s.V(cell[0], cell[1], cell[2]);
        // For example, x becomes 1 + t.x * 0.25 * 2, using the turbulence read just before.
        EXPECT_FLOAT_EQ(v.x, 1.0f + t.x * 0.25f * 2.0f);
        EXPECT_FLOAT_EQ(v.y, 2.0f + t.y * 0.25f * -1.0f);
        EXPECT_FLOAT_EQ(v.z, 3.0f + t.z * 0.25f * 0.5f);
    }
}

/// One row of the list table: which list, the effector's rule, what to set up and
/// what voxel (3, 3, 3) must hold afterwards.
struct ListCase {
    // The label, which list slot the effector is attached to, the rule and amount it applies, the
    // set-up and check for voxel (3, 3, 3), the Apply* calls expected, and the set of voxels they
    // are expected on.
    const char* name;
    int list;
    RecordingEffector::Rule rule;
    float amount;
    std::function<void(ForceScene&, int64_t)> setUp;
    std::function<void(ForceScene&, int64_t)> check;
    bool scalar, color, vector;  ///< which Apply* the stage calls
    int where;                   ///< kInner, kEveryCell or kInnerFluid: the voxels it is called for
};

// Which voxels a list is walked for, and so how many calls each effector gets.
enum : int {
    kInner = 0,      ///< inner cells outside obstacles (the voxel pass)
    kEveryCell = 1,  ///< every cell outside obstacles and sources (the noise)
    kInnerFluid = 2, ///< inner cells outside obstacles and sources (vorticity)
};

TEST(ForceStageThread, EveryListRunsOncePerVoxel)
{
    using R = RecordingEffector::Rule;
    // A no-op for cases that need no set-up or check.
    auto none = [](ForceScene&, int64_t) {};
    // Fuel takes percent: 30 adds 0.3 to 0.2, giving 0.5.
    const ListCase cases[] = {
        {"5 fuel, in percent, clamped", 5, R::Add, 30.0f, [](ForceScene& s, int64_t i) { s.F(FIELD_FUEL)[i] = 0.2f; },
         [](ForceScene& s, int64_t i) { EXPECT_NEAR(s.F(FIELD_FUEL)[i], 0.5f, 1e-6f); }, true, false, false, kInner},
        {"5 fuel clamps to 1", 5, R::Add, 500.0f, none,
         [](ForceScene& s, int64_t i) { EXPECT_EQ(s.F(FIELD_FUEL)[i], 1.0f); }, true, false, false, kInner},
        {"6 oxygen, as percent missing", 6, R::Add, 10.0f, [](ForceScene& s, int64_t i) { s.F(FIELD_OXYGEN)[i] = 0.5f; },
         [](ForceScene& s, int64_t i) { EXPECT_NEAR(s.F(FIELD_OXYGEN)[i], 0.4f, 1e-6f); }, true, false, false, kInner},
        {"6 oxygen stays at least 0", 6, R::Add, 500.0f, none,
         [](ForceScene& s, int64_t i) { EXPECT_EQ(s.F(FIELD_OXYGEN)[i], 0.0f); }, true, false, false, kInner},
        {"12 smoke, at least 0", 12, R::Add, -5.0f, [](ForceScene& s, int64_t i) { s.F(FIELD_SMOKE)[i] = 2.0f; },
         [](ForceScene& s, int64_t i) { EXPECT_EQ(s.F(FIELD_SMOKE)[i], 0.0f); }, true, false, false, kInner},
        {"17 temperature, not clamped", 17, R::Add, -500.0f, none,
         [](ForceScene& s, int64_t i) { EXPECT_EQ(s.F(FIELD_TEMPERATURE)[i], -500.0f); }, true, false, false, kInner},
        {"22 colour in 0..1", 22, R::Add, 0.5f, none,
         [](ForceScene& s, int64_t i) { EXPECT_EQ(s.o.GetFieldU16(FIELD_COLOR_G)[i], 32767); }, false, true, false, kInner},
        {"22 colour clamps instead of wrapping", 22, R::Add, 2.0f,
         [](ForceScene& s, int64_t i) { s.o.GetFieldU16(FIELD_COLOR_R)[i] = 1000; },
         [](ForceScene& s, int64_t i) {
             // Colour amount 2 clamps both the red channel, which started at 1000, and the blue
             // one to 65535.
             EXPECT_EQ(s.o.GetFieldU16(FIELD_COLOR_R)[i], 65535);
             EXPECT_EQ(s.o.GetFieldU16(FIELD_COLOR_B)[i], 65535);
         },
         false, true, false, kInner},
        {"22 NaN colour is 0", 22, R::Set, kNaN, [](ForceScene& s, int64_t i) { s.o.GetFieldU16(FIELD_COLOR_R)[i] = 9; },
         [](ForceScene& s, int64_t i) { EXPECT_EQ(s.o.GetFieldU16(FIELD_COLOR_R)[i], 0); }, false, true, false, kInner},
        {"2 damping by list, clamped", 2, R::Set, 7.0f, [](ForceScene& s, int64_t) { s.UniformVelocity(1, 1, 1); },
         [](ForceScene& s, int64_t i) { EXPECT_EQ(s.F(FIELD_VELOCITY_X)[i], 0.0f); }, true, false, false, kInner},
        {"0 gravity strength", 0, R::Set, 2.0f,
         [](ForceScene& s, int64_t i) {
             // List 0 sets gravity strength 2: 2 * 0.001 * 0.5 * 200 = 0.2 upward.
             s.o.buoyancyFactor1 = 0.5f;
             s.F(FIELD_TEMPERATURE)[i] = 300.0f;
         },
         [](ForceScene& s, int64_t i) { EXPECT_NEAR(s.F(FIELD_VELOCITY_Z)[i], 0.2f, 1e-6f); }, true, false, false, kInner},
        {"18 temperature buoyancy", 18, R::Set, 0.5f,
         [](ForceScene& s, int64_t i) {
             // List 18 sets temperature buoyancy 0.5, giving the same 0.2 as list 0.
             s.o.gravityStrength = 2.0f;
             s.F(FIELD_TEMPERATURE)[i] = 300.0f;
         },
         [](ForceScene& s, int64_t i) { EXPECT_NEAR(s.F(FIELD_VELOCITY_Z)[i], 0.2f, 1e-6f); }, true, false, false, kInner},
        {"13 smoke buoyancy", 13, R::Set, 0.5f,
         [](ForceScene& s, int64_t i) {
             // List 13 sets smoke buoyancy: 2 * 0.002 * 0.5 * smoke 1 = 0.002.
             s.o.gravityStrength = 2.0f;
             s.F(FIELD_SMOKE)[i] = 1.0f;
         },
         [](ForceScene& s, int64_t i) { EXPECT_NEAR(s.F(FIELD_VELOCITY_Z)[i], 0.002f, 1e-7f); }, true, false, false, kInner},
        {"7 fuel buoyancy", 7, R::Set, 0.5f,
         [](ForceScene& s, int64_t i) {
             // List 7 sets fuel buoyancy: 0.5 * 2 * fuel magnitude 0.5 = 0.5.
             s.o.gravityStrength = 2.0f;
             s.F(FIELD_FUEL)[i] = -0.5f;
         },
         [](ForceScene& s, int64_t i) { EXPECT_NEAR(s.F(FIELD_VELOCITY_Z)[i], 0.5f, 1e-6f); }, true, false, false, kInner},
        {"23 velocity", 23, R::Add, 1.5f, none,
         [](ForceScene& s, int64_t i) { EXPECT_EQ(s.F(FIELD_VELOCITY_Y)[i], 1.5f); }, false, false, true, kInner},
        {"3 noise amounts", 3, R::Set, 0.8f,
         [](ForceScene& s, int64_t) {
             // List 3 sets the noise amounts to 0.8, so z must equal t.z * 0.8.
             s.o.noiseSize = 4.0f;
             s.o.noiseOctaves = 1.0f;
         },
         [](ForceScene& s, int64_t i) {
             SDPoint3 t;
             s.o.GetTurbulence(&t, 3, 3, 3);
             EXPECT_NEAR(s.F(FIELD_VELOCITY_Z)[i], t.z * 0.8f, 1e-6f);
             EXPECT_NE(t.z, 0.0f);
         },
         false, false, true, kEveryCell},
        {"4 noise size", 4, R::Set, 4.0f,
         [](ForceScene& s, int64_t) {
             s.o.noiseAmount[1] = 0.5f;
             // noiseSize is 0 in the settings; only list 4 supplies the size 4, which the check
             // restores to compute the expected value.
             s.o.noiseSize = 0.0f;
             s.o.noiseOctaves = 1.0f;
         },
         [](ForceScene& s, int64_t i) {
             s.o.noiseSize = 4.0f;
             SDPoint3 t;
             s.o.GetTurbulence(&t, 3, 3, 3);
             EXPECT_NEAR(s.F(FIELD_VELOCITY_Y)[i], t.y * 0.5f, 1e-6f);
             // Axis 0 has no amount, so it stays at 0.
             EXPECT_EQ(s.F(FIELD_VELOCITY_X)[i], 0.0f) << "an axis without amount gets nothing";
         },
         true, false, false, kEveryCell},
        {"1 vorticity amount", 1, R::Set, 0.0f, none, none, true, false, false, kInnerFluid},
    };
    // Each case runs twice: once with the effector as the list head, and once behind a link with a
    // null effector.
    for (const ListCase& k : cases) {
        SCOPED_TRACE(k.name);
        for (int nullHead : {0, 1}) {
            ForceScene s;
            const int64_t i = s.I(3, 3, 3);
            k.setUp(s, i);
            RecordingEffector e;
            e.rule = k.rule;
            e.amount = k.amount;
            // A link without an effector is passed over; the list still counts as present.
            EffectorListNode* tail = MakeEffectorLink(&e);
            // With nullHead set, a link with no effector comes first, so the walk must step over
            // it.
            s.o.effectorLists[k.list] = nullHead ? MakeEffectorLink(nullptr, tail) : tail;
            // One obstacle and one source, both inner cells, which take one and two calls off the
            // counts.
            s.o.GetFieldU16(FIELD_FLAGS)[s.I(2, 2, 2)] = VOXEL_OBSTACLE;
            s.o.GetFieldU16(FIELD_FLAGS)[s.I(4, 4, 4)] = VOXEL_SOURCE;
            s.Run(2);
            k.check(s, i);
            // Expected calls: every cell except the obstacle and the source is 512 - 2 = 510;
            // inner cells without the obstacle are 216 - 1 = 215; inner fluid cells are 216 - 2 =
            // 214.
            const int calls = k.where == kEveryCell ? 8 * 8 * 8 - 2 : (k.where == kInner ? 6 * 6 * 6 - 1 : 6 * 6 * 6 - 2);
            // Only the Apply kinds marked for the case may be called, each once per voxel.
            EXPECT_EQ(e.scalarCalls.load(), k.scalar ? calls : 0);
            EXPECT_EQ(e.colorCalls.load(), k.color ? calls : 0);
            EXPECT_EQ(e.vectorCalls.load(), k.vector ? calls : 0);
            FreeEffectorList(s.o.effectorLists[k.list]);
            FreeEffectorLink(s.o.effectorLists[k.list]);
            // The slot is cleared, so the next pass starts without a list.
            s.o.effectorLists[k.list] = nullptr;
        }
    }
}

TEST(ForceStageThread, NullEffectorListStillConvertsAndClamps)
{
    // A list of one empty link is present: the fuel conversion and its clamp run, and
    // no effector is called.
    ForceScene s;
    const int64_t i = s.I(3, 3, 3);
    // Fuel of 3 at two inner cells must be clamped to 1 by the list pass.
    s.F(FIELD_FUEL)[i] = 3.0f;
    s.F(FIELD_FUEL)[s.I(3, 4, 3)] = 3.0f;
    // List 5 holds a single link with no effector.
    s.o.effectorLists[5] = MakeEffectorLink(nullptr);
    s.Run();
    EXPECT_EQ(s.F(FIELD_FUEL)[i], 1.0f);
    FreeEffectorLink(s.o.effectorLists[5]);
    s.o.effectorLists[5] = nullptr;
}

TEST(ForceStageThread, PlainAndListPassesGiveTheSameBits)
{
    // Without lists the voxel pass runs a vectorised row loop; a list that changes
    // nothing takes the cell-by-cell path, which must give the same bits.
    auto run = [](bool list) {
        // The scene is on the heap, so it outlives the lambda and both runs can be compared
        // afterwards.
        auto s = std::make_unique<ForceScene>(11);
        s->o.gravityStrength = 9.8f;
        s->o.buoyancyFactor1 = 0.4f;
        s->o.buoyancyFactor2 = -0.3f;
        s->o.fuelBuoyancy = 0.7f;
        s->o.velocityDamping = 0.05f;
        s->o.dt = 0.3f;
        for (int64_t i = 0; i < s->g.Cells(); ++i) {
            // Moduli give varied values; sources fall on i % 17 == 3 and obstacles on i % 23 == 5,
            // and the obstacle flag wins where both apply.
            s->F(FIELD_TEMPERATURE)[i] = 60.0f + float(i % 97) * 3.0f;
            s->F(FIELD_SMOKE)[i] = float(i % 13) * 0.1f;
            s->F(FIELD_FUEL)[i] = float(i % 7) * 0.2f - 0.6f;
            s->F(FIELD_VELOCITY_X)[i] = float(i % 5) * 0.1f;
            s->F(FIELD_VELOCITY_Y)[i] = -float(i % 3) * 0.2f;
            s->F(FIELD_VELOCITY_Z)[i] = float(i % 11) * 0.05f;
            if (i % 17 == 3) s->o.GetFieldU16(FIELD_FLAGS)[i] = VOXEL_SOURCE;
            if (i % 23 == 5) s->o.GetFieldU16(FIELD_FLAGS)[i] = VOXEL_OBSTACLE;
        }
        // Multiplying by 1 changes nothing but makes the pass take the path for a present list.
        RecordingEffector keep;
        keep.rule = RecordingEffector::Rule::Multiply;
        keep.amount = 1.0f;
        if (list) s->o.effectorLists[23] = MakeEffectorLink(&keep);
        // Only the voxel pass runs, without noise or vorticity.
        s->o.RunThreaded(2, [&](int t, int n) { s->o.ApplyForceVoxels(t, n); });
        if (list) {
            // The list was really walked.
            EXPECT_GT(keep.vectorCalls.load(), 0);
            FreeEffectorLink(s->o.effectorLists[23]);
            s->o.effectorLists[23] = nullptr;
        }
        return s;
    };
    auto plain = run(false), listed = run(true);
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z}) {
        const float* a = plain->F(id);
        const float* b = listed->F(id);
        // memcmp compares the bits, so even a difference between -0 and +0 fails.
        EXPECT_EQ(std::memcmp(a, b, size_t(plain->g.Cells()) * sizeof(float)), 0) << id;
    }
    // Both passes must also find the same channels.
    EXPECT_EQ(plain->o.activeChannels.load(), listed->o.activeChannels.load());
}

}  // namespace KVR_UNITY_ID
