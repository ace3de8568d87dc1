// The box walk: every channel of every visited cell against the merge rule, over the
// channel modes, the fuel's sign and the channels left; clipped boxes; the output
// record cleared once per walk; obstacle answers; and the motion trail's geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "SourceFixture.h"

namespace KVR_UNITY_ID {

using scenetest::ScriptedSource;
using sourcetest::Scene;

/// A copy of the fields a walk may change.
struct Snapshot {
    // One vector per channel the walk may write, each cellCount entries long; the velocities are
    // kept so a test can show they stayed put when no valid velocity was answered.
    std::vector<float> fuel, oxygen, smoke, temperature, vx, vy, vz;
    std::vector<uint16_t> flags, r, g, b;

    // Copies the first cellCount entries of every field through the scene's F and U pointers, so
    // it must be built before ApplyBoxSource runs; every later expectation is compared against
    // these copies.
    explicit Snapshot(Scene& s)
    {
        const size_t n = static_cast<size_t>(s.o->cellCount);
        // Each helper builds a vector from the field's pointer range [p, p + n).
        auto f = [&](FieldId id) { return std::vector<float>(s.F(id), s.F(id) + n); };
        auto u = [&](FieldId id) { return std::vector<uint16_t>(s.U(id), s.U(id) + n); };
        fuel = f(FIELD_FUEL);
        oxygen = f(FIELD_OXYGEN);
        smoke = f(FIELD_SMOKE);
        temperature = f(FIELD_TEMPERATURE);
        vx = f(FIELD_VELOCITY_X);
        vy = f(FIELD_VELOCITY_Y);
        vz = f(FIELD_VELOCITY_Z);
        flags = u(FIELD_FLAGS);
        r = u(FIELD_COLOR_R);
        g = u(FIELD_COLOR_G);
        b = u(FIELD_COLOR_B);
    }
};

/// The box walk's merge of one answer, read from the rule as written: channel by
/// channel, with the mode and the channels left.
struct MergeRule {
    // 0, 1 or 2, the same value the test gives every channel mode of the source.
    int mode;
    // Bit mask of channels the answer leaves alone: 0x2 fuel, 0x4 temperature, 0x8 smoke, 0x200
    // oxygen; colour reads no bit.
    uint32_t leave;
    // The test passes 0.25, the same value given as the scene's last constructor argument, and the
    // comparisons hold only while the two agree.
    float dt;

    // The cell's current sign picks the half range: positive fuel stays in [0, 1], zero or
    // negative fuel in [-1, 0]. With mode 1, cur -0.5, v 0.7 and dt 0.25 the result is -0.5 -
    // 0.175 = -0.675; with mode 2 and cur 0 the answer 0.7 becomes -0.7.
    float Fuel(float cur, float v) const
    {
        if (leave & 0x2) return cur;
        if (mode == 2) return cur > 0 ? std::clamp(v, 0.0f, 1.0f) : std::clamp(-v, -1.0f, 0.0f);
        if (mode == 1) {
            const float a = v * dt;
            return cur > 0 ? std::clamp(cur + a, 0.0f, 1.0f) : std::clamp(cur - a, -1.0f, 0.0f);
        }
        return cur;
    }
    // Mode 1 removes 1 - v·dt from the cell, so cur 0.6 with v 0.3 and dt 0.25 gives 0.6 - 0.925,
    // clamped to 0; mode 2 stores v clamped to [0, 1].
    float Oxygen(float cur, float v) const
    {
        if ((leave & 0x200) || mode == 0) return cur;
        return std::clamp(mode == 2 ? v : cur - (1.0f - v * dt), 0.0f, 1.0f);
    }
    // The clamp at 0 applies in modes 1 and 2 even when smoke is left, so a negative stored value
    // is raised to 0; mode 0 keeps any value.
    float Smoke(float cur, float v) const
    {
        float s = cur;
        if (!(leave & 0x8)) s = mode == 2 ? v : (mode == 1 ? cur + v * dt : cur);
        return mode != 0 && s < 0 ? 0.0f : s;
    }
    // No clamp here: the test's answer 2.5 is stored as is in mode 2.
    float Temperature(float cur, float v) const
    {
        if (leave & 0x4) return cur;
        return mode == 2 ? v : (mode == 1 ? cur + v * dt : cur);
    }
    // The answer is capped at 1 but not raised from below; mode 2 scales it to 16 bits (1.7 gives
    // 65535, 0.2 gives 13107), mode 1 adds dt·v to the normalised current value and caps the sum
    // at 1. The leave mask is not consulted.
    uint16_t Color(uint16_t cur, float v) const
    {
        v = std::min(v, 1.0f);
        if (mode == 2) return static_cast<uint16_t>(v * 65535.0f);
        if (mode == 1) return static_cast<uint16_t>(std::min(dt * v + cur / 65535.0f, 1.0f) * 65535.0f);
        return cur;
    }
};

// Parameters are the channel mode, the sign given to the random fuel and the leave mask.
class BoxWalkMerge : public ::testing::TestWithParam<std::tuple<int, float, uint32_t>> {};

TEST_P(BoxWalkMerge, EveryVisitedCellFollowsTheMergeRule)
{
    const auto [mode, fuelSign, leave] = GetParam();
    // An 8³ scene; its 0.25 matches the dt given to MergeRule below.
    Scene s(8, 8, 8, 1.0f, 0.25f);
    // Fuel is randomised with the given sign, which the signbit check below expects to survive any
    // rewrite.
    s.Randomise(11, fuelSign);
    // A negative smoke answer shows the clamp at 0 whenever smoke is not left.
    const float answer[] = {0.7f, 0.3f, -0.2f, 2.5f};
    // 1.7 exceeds 1 so the colour cap is exercised.
    const float color[3] = {0.2f, 1.7f, 0.9f};
    ScriptedSource src;
    // Every channel takes the same mode so one MergeRule predicts all of them.
    src.fuelMode = src.oxygenMode = src.smokeMode = src.tempMode = src.colorMode = mode;
    // Cells x 2..4, y 1..5, z 3..6, the same bounds as `in` below: 3·5·4 = 60 cells.
    src.simBox = s.CellBox(2, 1, 3, 4, 5, 6);
    // leave is copied by an init capture because a structured binding cannot be captured by a
    // lambda in C++17; the answer returns 1 for every cell.
    src.answer = [&, leave = leave](uint64_t, const VoxelDataIN&, VoxelDataOUT& out) {
        out.fuel = answer[0];
        out.oxygen = answer[1];
        out.smoke = answer[2];
        out.temperature = answer[3];
        for (int c = 0; c < 3; ++c) out.color[c] = color[c];
        out.channelsToLeave = leave;
        out.flags = 0x40;
        return 1;
    };
    const Snapshot before(s);
    ASSERT_EQ(s.o->ApplyBoxSource(&src, nullptr, SDMatrix3::Identity, 0, 0), 1);

    const MergeRule rule{mode, leave, 0.25f};
    int visited = 0;
    for (int x = 0; x < 8; ++x)
        for (int y = 0; y < 8; ++y)
            for (int z = 0; z < 8; ++z) {
                const int64_t i = s.Index(x, y, z);
                const bool in = x >= 2 && x <= 4 && y >= 1 && y <= 5 && z >= 3 && z <= 6;
                SCOPED_TRACE(::testing::Message() << "cell " << x << "," << y << "," << z);
                // Cells outside the box keep their fuel and carry no flags.
                if (!in) {
                    ASSERT_EQ(s.F(FIELD_FUEL)[i], before.fuel[i]);
                    ASSERT_EQ(s.U(FIELD_FLAGS)[i], 0);
                    continue;
                }
                ++visited;
                ASSERT_EQ(s.F(FIELD_FUEL)[i], rule.Fuel(before.fuel[i], answer[0]));
                // When fuel is rewritten its sign still follows the cell's starting sign, which
                // Randomise set from fuelSign.
                if (mode != 0 && !(leave & 0x2)) {
                    ASSERT_EQ(std::signbit(s.F(FIELD_FUEL)[i]), fuelSign < 0);
                }
                ASSERT_EQ(s.F(FIELD_OXYGEN)[i], rule.Oxygen(before.oxygen[i], answer[1]));
                ASSERT_EQ(s.F(FIELD_SMOKE)[i], rule.Smoke(before.smoke[i], answer[2]));
                ASSERT_EQ(s.F(FIELD_TEMPERATURE)[i], rule.Temperature(before.temperature[i], answer[3]));
                ASSERT_EQ(s.U(FIELD_COLOR_R)[i], rule.Color(before.r[i], color[0]));
                ASSERT_EQ(s.U(FIELD_COLOR_G)[i], rule.Color(before.g[i], color[1]));
                ASSERT_EQ(s.U(FIELD_COLOR_B)[i], rule.Color(before.b[i], color[2]));
                // The answer's flags are stored as given.
                ASSERT_EQ(s.U(FIELD_FLAGS)[i], 0x40);
                ASSERT_EQ(s.F(FIELD_VELOCITY_X)[i], before.vx[i]);  // velocity not valid
            }
    // Every cell of the box was checked, the source saw 60 indices ending at 59, and the walk
    // began and ended once.
    EXPECT_EQ(visited, 3 * 5 * 4);
    EXPECT_EQ(src.indices.size(), 60u);
    EXPECT_EQ(src.indices.back(), 59u);
    EXPECT_EQ(src.begins, 1);
    EXPECT_EQ(src.ends, 1);
}

// 3 modes × 2 signs × 6 masks = 36 cases; 0x20E sets all four leave bits at once.
INSTANTIATE_TEST_SUITE_P(ModesSignsLeaves, BoxWalkMerge,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Values(1.0f, -1.0f),
                                            ::testing::Values(0u, 0x2u, 0x4u, 0x8u, 0x200u, 0x20Eu)));

TEST(BoxWalk, ClippedBoxVisitsTheGridPartAndCountsSkippedCells)
{
    Scene s;
    ScriptedSource src;
    src.smokeMode = 2;
    // Bounds far beyond the grid, including 1e30 and 3e38, must clip to the grid's cells: 2·6·3 =
    // 36 cells.
    src.simBox = SDBox({-100.0f, -1.4f, 5.6f}, {-2.6f, 1e30f, 3e38f});  // x 0..1, y 2..7, z 5..7
    const int64_t obstacle = s.Index(1, 3, 6);
    // Flag 0x2 marks the cell the walk must skip.
    s.U(FIELD_FLAGS)[obstacle] = 0x2;
    src.answer = [](uint64_t, const VoxelDataIN&, VoxelDataOUT& out) {
        out.smoke = 0.5f;
        return 1;
    };
    s.o->ApplyBoxSource(&src, nullptr, SDMatrix3::Identity, 0, 0);
    EXPECT_EQ(src.seen.size(), 2u * 6u * 3u - 1u);  // the obstacle is skipped
    EXPECT_EQ(src.indices.back(), 2u * 6u * 3u - 1u);  // but counted
    // The box handed to the begin call is the clipped one, given in cell centres.
    EXPECT_EQ(src.beginBox.min.x, s.Centre(0, 2, 5).x);
    EXPECT_EQ(src.beginBox.max.y, s.Centre(1, 7, 7).y);
    EXPECT_EQ(src.beginBox.max.z, s.Centre(1, 7, 7).z);
    EXPECT_NE(s.F(FIELD_SMOKE)[obstacle], 0.5f);
    EXPECT_EQ(s.F(FIELD_SMOKE)[s.Index(1, 7, 7)], 0.5f);
    // What the source learns: the cell centre and the step time.
    EXPECT_EQ(src.seen[0].position.x, s.Centre(0, 2, 5).x);
    EXPECT_EQ(src.seen[0].time, s.o->dt);

    // A box beside the grid, an empty box or one of NaN walks nothing and neither
    // begins nor ends.
    for (const SDBox& box : {SDBox({5.0f, 0, 0}, {9.0f, 1, 1}), SDBox(), SDBox({NAN, 0, 0}, {1, 1, 1}),
                             SDBox({-INFINITY, -INFINITY, -INFINITY}, {-5.0f, 1, 1})}) {
        ScriptedSource none;
        none.simBox = box;
        none.answer = src.answer;
        s.o->ApplyBoxSource(&none, nullptr, SDMatrix3::Identity, 0, 0);
        // Begins, ends and answered cells are summed, so any one of them makes the check fail.
        EXPECT_EQ(none.begins + none.ends + static_cast<int>(none.seen.size()), 0);
    }
}

TEST(BoxWalk, OutputRecordKeepsEarlierAnswersWithinAWalkOnly)
{
    Scene s;
    ScriptedSource src;
    src.smokeMode = 2;
    src.tempMode = 2;
    src.simBox = s.CellBox(0, 0, 0, 0, 0, 3);
    // Only the first answer writes the record; later cells answer without touching it.
    src.answer = [](uint64_t index, const VoxelDataIN&, VoxelDataOUT& out) {
        if (index == 0) {
            out.smoke = 0.8f;
            out.temperature = 3.0f;
        }
        return 1;
    };
    s.o->ApplyBoxSource(&src, nullptr, SDMatrix3::Identity, 0, 0);
    // All four cells took index 0's values, so the record is not cleared between cells.
    for (int z = 0; z < 4; ++z) {
        EXPECT_EQ(s.F(FIELD_SMOKE)[s.Index(0, 0, z)], 0.8f);
        EXPECT_EQ(s.F(FIELD_TEMPERATURE)[s.Index(0, 0, z)], 3.0f);
    }
    // The next walk starts from a cleared record.
    src.answer = [](uint64_t, const VoxelDataIN&, VoxelDataOUT&) { return 1; };
    s.o->ApplyBoxSource(&src, nullptr, SDMatrix3::Identity, 0, 0);
    // With mode 2 the cleared record's smoke of 0 is written.
    EXPECT_EQ(s.F(FIELD_SMOKE)[s.Index(0, 0, 2)], 0.0f);
}

TEST(BoxWalk, ObstacleAnswerReplacesFlagsAndEmptiesTheVoxel)
{
    Scene s;
    s.Randomise(3);
    const int64_t i = s.Index(4, 4, 4);
    s.U(FIELD_FLAGS)[i] = 0x0;
    SDMatrix3 rot = SDMatrix3::Identity;  // world to simulation: a quarter turn about z
    rot.m[0][0] = 0;
    rot.m[0][1] = 1;
    rot.m[1][0] = -1;
    rot.m[1][1] = 0;
    s.o->worldToSim = rot;
    ScriptedSource src;
    src.simBox = s.CellBox(4, 4, 4, 4, 4, 4);
    const float vBefore = s.F(FIELD_VELOCITY_X)[i];
    src.answer = [](uint64_t, const VoxelDataIN&, VoxelDataOUT& out) {
        out.flags = 2;
        out.smoke = 1.0f;
        return 1;
    };
    // Flags 2 empties the cell: fuel 0, oxygen 1 and smoke 0, overriding the answer's smoke of 1.
    s.o->ApplyBoxSource(&src, nullptr, SDMatrix3::Identity, 0, 0);
    EXPECT_EQ(s.U(FIELD_FLAGS)[i], 2);
    EXPECT_EQ(s.F(FIELD_FUEL)[i], 0.0f);
    EXPECT_EQ(s.F(FIELD_OXYGEN)[i], 1.0f);
    EXPECT_EQ(s.F(FIELD_SMOKE)[i], 0.0f);
    EXPECT_EQ(s.F(FIELD_VELOCITY_X)[i], vBefore);  // no valid velocity

    s.U(FIELD_FLAGS)[i] = 0x40;  // other flags go as well
    src.answer = [](uint64_t, const VoxelDataIN&, VoxelDataOUT& out) {
        out.flags = 2;
        out.velocityValid = 1;
        out.velocity = {1.0f, 2.0f, 3.0f};
        return 1;
    };
    // Velocity (1, 2, 3) must come out as x = m[1][0]·2 = -2 and y = m[0][1]·1 = 1, with z
    // unchanged, as the expectations below require.
    s.o->ApplyBoxSource(&src, nullptr, SDMatrix3::Identity, 0, 0);
    EXPECT_EQ(s.U(FIELD_FLAGS)[i], 2);
    EXPECT_EQ(s.F(FIELD_VELOCITY_X)[i], -2.0f);  // rotated into simulation space
    EXPECT_EQ(s.F(FIELD_VELOCITY_Y)[i], 1.0f);
    EXPECT_EQ(s.F(FIELD_VELOCITY_Z)[i], 3.0f);
}

TEST(BoxWalk, NestedSourceSetsFuelWithoutTheSignRuleAndTheFlagSkipsOnlySources)
{
    Scene s;
    s.Randomise(5, -1.0f);
    ScriptedSource src;
    src.kind = NODE_NSIM_BRIDGE;
    src.fuelMode = 2;
    src.simBox = s.CellBox(1, 1, 1, 2, 2, 2);
    src.answer = [](uint64_t, const VoxelDataIN&, VoxelDataOUT& out) {
        out.fuel = 0.6f;
        return 1;
    };
    s.U(FIELD_FLAGS)[s.Index(1, 1, 1)] = 0x2;  // solid: skipped without the flag, taken with it
    s.U(FIELD_FLAGS)[s.Index(2, 2, 2)] = 0x4;  // source: taken without the flag, skipped with it
    const float sourceFuel = s.F(FIELD_FUEL)[s.Index(2, 2, 2)];
    // The last argument is the flag of the test's name; with it set, solid cells are taken and
    // source-flagged cells skipped.
    s.o->ApplyBoxSource(&src, nullptr, SDMatrix3::Identity, 0, 1);
    EXPECT_EQ(s.F(FIELD_FUEL)[s.Index(1, 1, 1)], 0.6f);
    EXPECT_EQ(s.F(FIELD_FUEL)[s.Index(1, 2, 1)], 0.6f);  // negative before: no sign rule
    // The source-flagged cell keeps the fuel read before the walk.
    EXPECT_EQ(s.F(FIELD_FUEL)[s.Index(2, 2, 2)], sourceFuel);
}

TEST(BoxWalk, TrailsAreConnectedLinesOfTheRightLengthAlongTheSegment)
{
    std::mt19937 rng(2024);
    // Motions up to 14 cells on each axis, so trails may run into the grid's walls at 0 and 15.
    std::uniform_real_distribution<float> motion(-14.0f, 14.0f);
    for (int round = 0; round < 60; ++round) {
        Scene s(16, 16, 16, 1.0f, 0.5f);
        s.o->stepCount = round % 3 == 0 ? 0 : (round % 3 == 1 ? -5 : 1);  // 0 and -5 count as 1
        ScriptedSource src;
        src.smokeMode = 2;
        // One source cell at the grid's middle.
        src.simBox = s.CellBox(8, 8, 8, 8, 8, 8);
        const SDPoint3 m{motion(rng), motion(rng), motion(rng)};
        src.answer = [&](uint64_t, const VoxelDataIN&, VoxelDataOUT& out) {
            out.smoke = 1.0f;
            out.motion = m;
            return 1;
        };
        s.o->ApplyBoxSource(&src, nullptr, SDMatrix3::Identity, 0, 0);

        const int start[3] = {8, 8, 8};
        int end[3], d[3];
        for (int a = 0; a < 3; ++a) {
            // The trail's end is start minus motion, rounded by adding 0.5 and truncating, then
            // clamped into the grid: m.x = 3.2 gives 8 - 3.2 + 0.5 = 5.3, so end 5 and d -3.
            end[a] = std::clamp(static_cast<int>(start[a] - m[a] + 0.5f), 0, 15);
            d[a] = end[a] - start[a];
        }
        // The drive axis has the largest |d|, ties going to the lower axis; the trail must hold
        // one cell per step along it.
        const int drive = (std::abs(d[0]) >= std::abs(d[1]) && std::abs(d[0]) >= std::abs(d[2]))
                              ? 0
                              : (std::abs(d[1]) >= std::abs(d[2]) ? 1 : 2);
        std::vector<std::array<int, 3>> cells;
        for (int x = 0; x < 16; ++x)
            for (int y = 0; y < 16; ++y)
                for (int z = 0; z < 16; ++z)
                    if (s.F(FIELD_SMOKE)[s.Index(x, y, z)] == 1.0f) cells.push_back({x, y, z});
        // A motion of length 1 or less writes only the source cell.
        const bool moves = m.x * m.x + m.y * m.y + m.z * m.z > 1.0f;
        SCOPED_TRACE(::testing::Message() << "motion " << m.x << "," << m.y << "," << m.z);
        // Example: d = (-3, 1, 0) drives on x and must give 4 cells.
        ASSERT_EQ(cells.size(), moves ? static_cast<size_t>(std::abs(d[drive]) + 1) : 1u);
        // Orders cells by progress from the start along the drive axis, in the direction of d.
        std::sort(cells.begin(), cells.end(),
                  [&](auto& p, auto& q) { return (p[drive] - start[drive]) * (d[drive] < 0 ? -1 : 1) <
                                                 (q[drive] - start[drive]) * (d[drive] < 0 ? -1 : 1); });
        for (size_t k = 0; k < cells.size(); ++k) {
            if (k > 0) {
                for (int a = 0; a < 3; ++a) ASSERT_LE(std::abs(cells[k][a] - cells[k - 1][a]), 1);  // 26-connected
            }
            if (d[drive] == 0) continue;
            // Each cell's fraction t along the drive axis must place it within half a cell of the
            // ideal line on every axis.
            const double t = double(cells[k][drive] - start[drive]) / d[drive];
            for (int a = 0; a < 3; ++a)
                ASSERT_LE(std::fabs(cells[k][a] - (start[a] + t * d[a])), 0.5 + 1e-9) << "axis " << a;
        }
    }
}

TEST(BoxWalk, TrailWritesOnlyEmptyFlagCellsAndKeepsTheLargerVelocity)
{
    Scene s(16, 8, 8);
    ScriptedSource src;
    src.smokeMode = 2;
    src.tempMode = 1;
    src.simBox = s.CellBox(2, 4, 4, 2, 4, 4);
    src.answer = [](uint64_t, const VoxelDataIN&, VoxelDataOUT& out) {
        out.smoke = 0.5f;
        out.temperature = 4.0f;
        out.motion = {-6.0f, 0.0f, 0.0f};  // moving to -x: the trail runs to +x
        out.velocityValid = 1;
        out.velocity = {-3.0f, 0.5f, 0.0f};
        return 1;
    };
    // Pre-set cells: x 5 flagged, x 6 with a larger y velocity, x 7 with a higher temperature.
    s.U(FIELD_FLAGS)[s.Index(5, 4, 4)] = 0x40;
    s.F(FIELD_VELOCITY_Y)[s.Index(6, 4, 4)] = -2.0f;
    s.F(FIELD_TEMPERATURE)[s.Index(7, 4, 4)] = 9.0f;
    // Motion -6 from x 2 runs the trail over x 3..8; x 9 must stay untouched.
    s.o->ApplyBoxSource(&src, nullptr, SDMatrix3::Identity, 0, 0);
    for (int x = 3; x <= 8; ++x) {
        const int64_t i = s.Index(x, 4, 4);
        if (x == 5) {
            EXPECT_EQ(s.F(FIELD_SMOKE)[i], 0.0f);
            continue;
        }
        EXPECT_EQ(s.F(FIELD_SMOKE)[i], 0.5f) << x;
        // Trail cells get the answer's temperature 4, except x 7, which keeps its 9.
        EXPECT_EQ(s.F(FIELD_TEMPERATURE)[i], x == 7 ? 9.0f : 4.0f) << x;
        EXPECT_EQ(s.F(FIELD_VELOCITY_X)[i], -3.0f);
        // At x 6 the stored -2 stays over 0.5 while x still takes -3, so the comparison is per
        // component and by size.
        EXPECT_EQ(s.F(FIELD_VELOCITY_Y)[i], x == 6 ? -2.0f : 0.5f);
    }
    EXPECT_EQ(s.F(FIELD_SMOKE)[s.Index(9, 4, 4)], 0.0f);
}

TEST(BoxWalk, HostileAnswersNeverLeaveTheGridOrTheColourRange)
{
    Scene s;
    const float bad[] = {NAN, INFINITY, -INFINITY, 3.4028235e38f, -3.4028235e38f};
    for (float b : bad) {
        ScriptedSource src;
        src.smokeMode = src.colorMode = src.fuelMode = src.oxygenMode = src.tempMode = 2;
        // ±INFINITY and ±max float give boxes that cover the grid or are reversed; NaN is replaced
        // by a finite box so its NaN answers still reach cells.
        src.simBox = SDBox({-b, -b, -b}, {b, b, b});
        if (std::isnan(b)) src.simBox = SDBox({-4, -4, 0}, {4, 4, 8});
        src.answer = [&](uint64_t, const VoxelDataIN&, VoxelDataOUT& out) {
            out.smoke = b;
            out.color[0] = b;
            out.color[1] = -b;
            out.fuel = b;
            out.motion = {b, -b, b};
            out.velocityValid = 1;
            out.velocity = {b, b, b};
            return 1;
        };
        s.o->ApplyBoxSource(&src, nullptr, SDMatrix3::Identity, 0, 0);
        // A second walk with additive colour runs the same answers through the mode 1 colour arm.
        src.colorMode = 1;
        s.o->ApplyBoxSource(&src, nullptr, SDMatrix3::Identity, 0, 0);
    }
    SUCCEED();  // the sanitizers judge
}

}  // namespace KVR_UNITY_ID
