// The obstacle stages and grid measures on small hand-made neighbourhoods.
#include <gtest/gtest.h>

#include <cmath>

#include "simulation/ResetTextureCoordSet.h"
#include "tests/simulation/StepFixture.h"

namespace KVR_UNITY_ID {

using namespace steptest;

// Grid coordinates of one cell, turned into an array index by the scene's `I`.
struct Cell {
    int x, y, z;
};

/// A 10^3 scene with the given cells flagged.
std::unique_ptr<Scene> WithFlags(std::initializer_list<std::pair<Cell, uint16_t>> cells)
{
    auto s = std::make_unique<Scene>(10, 10, 10, BaseFields(), false);
    // ORs the bits into whatever the cell already holds, so a cell listed twice gets both sets of
    // flags.
    for (const auto& c : cells) s->o.GetFieldU16(FIELD_FLAGS)[s->I(c.first.x, c.first.y, c.first.z)] |= c.second;
    return s;
}

void SetVelocity(Scene& s, Cell c, float vx, float vy, float vz)
{
    s.F(FIELD_VELOCITY_X)[s.I(c.x, c.y, c.z)] = vx;
    s.F(FIELD_VELOCITY_Y)[s.I(c.x, c.y, c.z)] = vy;
    s.F(FIELD_VELOCITY_Z)[s.I(c.x, c.y, c.z)] = vz;
}

SDPoint3 Velocity(Scene& s, Cell c)
{
    return {s.F(FIELD_VELOCITY_X)[s.I(c.x, c.y, c.z)], s.F(FIELD_VELOCITY_Y)[s.I(c.x, c.y, c.z)],
            s.F(FIELD_VELOCITY_Z)[s.I(c.x, c.y, c.z)]};
}

// Four flagged cells in a 10^3 scene: a plain obstacle in the middle, a source, a wall obstacle
// and an obstacle in the corner.
TEST(MarkStencilFlagsThread, MarksFluidNextToObstaclesAndSourcesButNotThroughWalls)
{
    auto s = WithFlags({{{5, 5, 5}, VOXEL_OBSTACLE},
                        {{2, 2, 2}, VOXEL_SOURCE},
                        {{8, 8, 8}, VOXEL_OBSTACLE | VOXEL_WALL},
                        {{0, 0, 0}, VOXEL_OBSTACLE}});
    // The scene is not reset between the two passes, so the 3-thread pass starts from flags the
    // 1-thread pass already marked. The same expectations must hold then: marking a second time
    // adds nothing new and removes nothing.
    for (int threads : {1, 3}) {
        s->o.RunThreaded(threads, [&](int t, int n) { s->o.MarkStencilFlags(t, n); });
        const uint16_t* f = s->o.GetFieldU16(FIELD_FLAGS);
        auto near = [&](int x, int y, int z) { return (f[s->I(x, y, z)] & VOXEL_NEAR_OBSTACLE) != 0; };
        EXPECT_TRUE(near(4, 4, 4));  // diagonal neighbour of the obstacle
        EXPECT_TRUE(near(6, 5, 5));
        EXPECT_FALSE(near(5, 5, 5));  // the obstacle itself
        // Two cells along x from the obstacle, so outside its 3x3x3 neighbourhood.
        EXPECT_FALSE(near(7, 5, 5));
        EXPECT_TRUE(near(3, 3, 3));   // next to the source
        EXPECT_FALSE(near(7, 7, 7));  // next to a wall obstacle only
        EXPECT_TRUE(near(1, 1, 1));   // neighbourhood clipped at the grid corner
    }
}

TEST(ConstrainVelocityAtObstacles, Neighbourhoods)
{
    {
        SCOPED_TRACE("obstacles on opposite sides cancel: the velocity becomes 0");
        auto s = WithFlags({{{4, 5, 5}, VOXEL_OBSTACLE}, {{6, 5, 5}, VOXEL_OBSTACLE}, {{5, 5, 5}, VOXEL_NEAR_OBSTACLE}});
        SetVelocity(*s, {5, 5, 5}, 1, 2, 3);
        // Called with (0, 1), the same (t, n) pair that RunThreaded hands each worker, so one call
        // covers the whole grid.
        s->o.ConstrainVelocityAtObstacles(0, 1);
        EXPECT_EQ(Velocity(*s, {5, 5, 5}), (SDPoint3{0, 0, 0}));
    }
    {
        SCOPED_TRACE("straight into the obstacle: unchanged");
        auto s = WithFlags({{{6, 5, 5}, VOXEL_OBSTACLE}, {{5, 5, 5}, VOXEL_NEAR_OBSTACLE}});
        SetVelocity(*s, {5, 5, 5}, 2, 0, 0);
        s->o.ConstrainVelocityAtObstacles(0, 1);
        EXPECT_EQ(Velocity(*s, {5, 5, 5}), (SDPoint3{2, 0, 0}));
    }
    {
        SCOPED_TRACE("oblique: tangential with the same speed, blended with a still obstacle");
        auto s = WithFlags({{{6, 5, 5}, VOXEL_OBSTACLE}, {{5, 5, 5}, VOXEL_NEAR_OBSTACLE}});
        // Speed 5 with x pointing into the obstacle at +x. The expected (0, 5, 0) has the x part
        // removed and the y part raised from 4 to 5, keeping the speed of (3, 4, 0).
        SetVelocity(*s, {5, 5, 5}, 3, 4, 0);
        s->o.ConstrainVelocityAtObstacles(0, 1);
        const SDPoint3 v = Velocity(*s, {5, 5, 5});
        EXPECT_NEAR(v.x, 0.0f, 1e-6f);
        EXPECT_NEAR(v.y, 5.0f, 1e-5f);
        EXPECT_NEAR(v.z, 0.0f, 1e-6f);
    }
    {
        SCOPED_TRACE("the obstacle's own velocity is blended in by weight of speed");
        auto s = WithFlags({{{6, 5, 5}, VOXEL_OBSTACLE}, {{5, 5, 5}, VOXEL_NEAR_OBSTACLE}});
        SetVelocity(*s, {5, 5, 5}, 0, 1, 0);
        SetVelocity(*s, {6, 5, 5}, 0, 0, 1);
        s->o.ConstrainVelocityAtObstacles(0, 1);
        const SDPoint3 v = Velocity(*s, {5, 5, 5});
        // A fluid speed of 1 and an obstacle speed of 1 weigh the same. The result is half of
        // each: (0, 0.5, 0.5).
        EXPECT_NEAR(v.y, 0.5f, 1e-6f);
        EXPECT_NEAR(v.z, 0.5f, 1e-6f);
    }
    {
        SCOPED_TRACE("sources, walls and voxels without the near flag are left alone");
        auto s = WithFlags({{{6, 5, 5}, VOXEL_OBSTACLE},
                            {{5, 5, 5}, VOXEL_NEAR_OBSTACLE | VOXEL_SOURCE},
                            {{6, 4, 5}, 0}});
        SetVelocity(*s, {5, 5, 5}, 3, 4, 0);
        SetVelocity(*s, {6, 4, 5}, 3, 4, 0);
        s->o.ConstrainVelocityAtObstacles(0, 1);
        EXPECT_EQ(Velocity(*s, {5, 5, 5}), (SDPoint3{3, 4, 0}));
        EXPECT_EQ(Velocity(*s, {6, 4, 5}), (SDPoint3{3, 4, 0}));
    }
    {
        SCOPED_TRACE("at coordinate 2 the neighbour at offset -1 is not looked at");
        auto s = WithFlags({{{1, 5, 5}, VOXEL_OBSTACLE}, {{2, 5, 5}, VOXEL_NEAR_OBSTACLE}});
        SetVelocity(*s, {2, 5, 5}, 3, 4, 0);
        s->o.ConstrainVelocityAtObstacles(0, 1);
        EXPECT_EQ(Velocity(*s, {2, 5, 5}), (SDPoint3{3, 4, 0}));
    }
}

TEST(ExtrapolateIntoObstaclesThread, ObstaclesTakeTheMeanOfTheirFluidNeighbours)
{
    // The obstacle at x = 1 has one obstacle neighbour (x = 0) and one wall neighbour (x = 2).
    // Only its other fluid neighbours, all 2, may feed its mean.
    auto s = WithFlags({{{1, 5, 5}, VOXEL_OBSTACLE}, {{0, 5, 5}, VOXEL_OBSTACLE}, {{2, 5, 5}, VOXEL_WALL}});
    float* smoke = s->F(FIELD_SMOKE);
    float* temp = s->F(FIELD_TEMPERATURE);
    for (int64_t i = 0; i < s->g.Cells(); ++i) {
        smoke[i] = 2.0f;
        temp[i] = 10.0f;
    }
    smoke[s->I(2, 5, 5)] = 1000.0f;  // a wall neighbour does not count
    smoke[s->I(0, 5, 5)] = 7.0f;
    smoke[s->I(1, 5, 5)] = 7.0f;
    // The second pass with 4 threads runs on the result of the first, so the values it must
    // reproduce are ones it already wrote.
    for (int threads : {1, 4}) {
        s->o.RunThreaded(threads, [&](int t, int n) { s->o.ExtrapolateIntoObstacles(t, n); });
        EXPECT_EQ(smoke[s->I(0, 5, 5)], 7.0f) << "x = 0 keeps its values";
        EXPECT_FLOAT_EQ(smoke[s->I(1, 5, 5)], 2.0f);
        EXPECT_FLOAT_EQ(temp[s->I(1, 5, 5)], 10.0f);
    }
}

TEST(ExtrapolateIntoObstaclesThread, AllObstacleNeighbourhoodAndMissingFieldsChangeNothing)
{
    auto s = WithFlags({});
    uint16_t* f = s->o.GetFieldU16(FIELD_FLAGS);
    // A solid 3^3 block of obstacles: the centre (4, 4, 4) has no fluid neighbour to average, so
    // its 9 must survive.
    for (int x = 3; x <= 5; ++x)
        for (int y = 3; y <= 5; ++y)
            for (int z = 3; z <= 5; ++z) f[s->I(x, y, z)] = VOXEL_OBSTACLE;
    s->F(FIELD_SMOKE)[s->I(4, 4, 4)] = 9.0f;
    s->o.ExtrapolateIntoObstacles(0, 1);
    EXPECT_EQ(s->F(FIELD_SMOKE)[s->I(4, 4, 4)], 9.0f);

    // Temperature alone: nothing runs; without temperature the other fields still do.
    Scene t(10, 10, 10, {FIELD_FLAGS, FIELD_SMOKE}, false);
    t.o.GetFieldU16(FIELD_FLAGS)[t.I(4, 4, 4)] = VOXEL_OBSTACLE;
    for (int64_t i = 0; i < t.g.Cells(); ++i) t.F(FIELD_SMOKE)[i] = 3.0f;
    t.F(FIELD_SMOKE)[t.I(4, 4, 4)] = 0.0f;
    t.o.ExtrapolateIntoObstacles(0, 1);
    EXPECT_FLOAT_EQ(t.F(FIELD_SMOKE)[t.I(4, 4, 4)], 3.0f);
}

TEST(GetVmax, FastestSpeedAndTotalSmoke)
{
    Scene s(9, 8, 10, BaseFields(), false);
    s.F(FIELD_VELOCITY_X)[s.I(3, 3, 3)] = 3.0f;
    s.F(FIELD_VELOCITY_Y)[s.I(3, 3, 3)] = 4.0f;
    s.F(FIELD_VELOCITY_Z)[s.I(8, 7, 9)] = -4.5f;
    // A NaN component must not win the maximum. The expected 5 comes from (3, 4, 0), which beats
    // the |-4.5| at the far corner.
    s.F(FIELD_VELOCITY_X)[s.I(1, 1, 1)] = std::nanf("");
    s.F(FIELD_SMOKE)[s.I(2, 2, 2)] = 0.25f;
    s.F(FIELD_SMOKE)[s.I(8, 7, 9)] = 1.5f;
    // Seeded with -1 so the checks see that GetVmax wrote both outputs. The smoke total is 0.25 +
    // 1.5 = 1.75.
    float v = -1.0f;
    double smoke = -1.0;
    s.o.GetVmax(&v, &smoke);
    EXPECT_FLOAT_EQ(v, 5.0f);
    EXPECT_DOUBLE_EQ(smoke, 1.75);

    // Without all three velocity fields: 0 and 0, also with smoke.
    for (FieldId missing : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z}) {
        Scene m(8, 8, 8, BaseFields(), false);
        m.F(FIELD_SMOKE)[0] = 1.0f;
        m.F(FIELD_VELOCITY_X)[0] = 2.0f;
        m.o.FreeField(missing);
        m.o.GetVmax(&v, &smoke);
        EXPECT_EQ(v, 0.0f);
        EXPECT_EQ(smoke, 0.0);
    }
}

TEST(ResetTextureCoordSet, WritesCellCornersInContainerUnits)
{
    const int nx = 3, ny = 2, nz = 4;
    std::vector<float> x(nx * ny * nz), y(x.size()), z(x.size());
    ResetTextureCoordSet(x.data(), y.data(), z.data(), nx, ny, nz, 5, 0, 2, 0.5f);
    // The index is (x * ny + y) * nz + z. For cell (2, 1, 3): (2 * 2 + 1) * 4 + 3 = 23.
    const int64_t c = (2 * ny + 1) * nz + 3;  // cell (2, 1, 3)
    // Each coordinate is (offset + cell index) * 0.5. For this cell: x = (5 + 2) * 0.5 = 3.5, y =
    // (0 + 1) * 0.5, z = (2 + 3) * 0.5 = 2.5.
    EXPECT_FLOAT_EQ(x[c], 5 * 0.5f + 2 * 0.5f);
    EXPECT_FLOAT_EQ(y[c], 0.5f);
    EXPECT_FLOAT_EQ(z[c], 2 * 0.5f + 3 * 0.5f);
    EXPECT_FLOAT_EQ(x[0], 2.5f);
}

TEST(MarkStencilFlagsThread, AgreesWithABruteForceSearchOnRandomFlags)
{
    Scene s(11, 9, 13, BaseFields(), false);
    uint16_t* f = s.o.GetFieldU16(FIELD_FLAGS);
    // A fixed seed, so every run of the test draws the same flags.
    uint32_t r = 12345;
    for (int64_t i = 0; i < s.g.Cells(); ++i) {
        r = r * 1664525u + 1013904223u;
        const uint32_t p = (r >> 8) % 100;
        // From the draw p in 0..99: 6% obstacle, 3% source, 3% wall, 2% obstacle and wall, and the
        // remaining 86% empty.
        f[i] = p < 6 ? VOXEL_OBSTACLE : p < 9 ? VOXEL_SOURCE : p < 12 ? VOXEL_WALL : p < 14 ? (VOXEL_OBSTACLE | VOXEL_WALL) : 0;
    }
    std::vector<uint16_t> expected(f, f + s.g.Cells());
    for (int x = 0; x < s.g.nx; ++x)
        for (int y = 0; y < s.g.ny; ++y)
            for (int z = 0; z < s.g.nz; ++z) {
                const int64_t i = s.I(x, y, z);
                // Cells matching VOXEL_SOLID_OR_SOURCE are never marked, whatever surrounds them.
                if (f[i] & VOXEL_SOLID_OR_SOURCE) continue;
                bool near = false;
                for (int a = -1; a <= 1; ++a)
                    for (int b = -1; b <= 1; ++b)
                        for (int c = -1; c <= 1; ++c) {
                            const int X = x + a, Y = y + b, Z = z + c;
                            // Neighbours outside the grid are skipped, as with the corner case in
                            // the test above.
                            if (X < 0 || Y < 0 || Z < 0 || X >= s.g.nx || Y >= s.g.ny || Z >= s.g.nz) continue;
                            const uint16_t g = f[s.I(X, Y, Z)];
                            // A neighbour counts only if it is an obstacle or a source without the
                            // wall bit. An obstacle that is also a wall does not count.
                            if ((g & (VOXEL_OBSTACLE | VOXEL_SOURCE)) && !(g & VOXEL_WALL)) near = true;
                        }
                if (near) expected[i] |= VOXEL_NEAR_OBSTACLE;
            }
    for (int threads : {1, 4}) {
        std::vector<uint16_t> start(expected.size());
        // The near bit is cleared before each thread count, so both runs start from the same flags
        // and must add exactly the expected bits.
        for (size_t i = 0; i < start.size(); ++i) start[i] = expected[i] & ~VOXEL_NEAR_OBSTACLE;
        std::copy(start.begin(), start.end(), f);
        s.o.RunThreaded(threads, [&](int t, int n) { s.o.MarkStencilFlags(t, n); });
        EXPECT_EQ(std::vector<uint16_t>(f, f + s.g.Cells()), expected) << threads;
    }
}

}  // namespace KVR_UNITY_ID
