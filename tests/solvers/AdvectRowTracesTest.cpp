// The default field kernel traces whole rows together when no texture coordinates or
// colour take part, and hands the cells it cannot finish to the per-cell path. With
// texture coordinates allocated every cell takes the per-cell path, and the scalars do
// not depend on the textures, so the two runs of the same random grid must give the
// same scalar bytes. The cases mix obstacles, walls, sources, traces that leave the
// grid, wild velocities and strides, grid motion, the spline-follow term, the cubic
// kernel and inactive channels, on grids whose rows are not a multiple of any vector
// width.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "solvers/AdvectionFixture.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using advtest::Grid;

struct Case {
    const char* name;
    int nx, ny, nz;
    float speed;      ///< velocities are uniform in [-speed, speed]
    float dt, stride;
    bool moving, spline, cubic, someInactive, wild, sparseSolids;
    bool circling = false;  ///< a swirl the trace circles in until the sub-step cap ends it
};

const Case kCases[] = {
    {"plain", 21, 13, 17, 1.5f, 1.0f, 1.0f, false, false, false, false, false, false},
    {"solids", 21, 13, 17, 1.5f, 1.0f, 1.0f, false, false, false, false, false, true},
    {"fast, leaves the grid", 14, 11, 19, 6.0f, 1.3f, 1.0f, false, false, false, false, false, true},
    {"slow, long step", 12, 9, 10, 0.4f, 3.7f, 0.6f, false, false, false, false, false, true},
    {"half stride", 12, 9, 14, 1.2f, 1.0f, 0.5f, false, false, false, false, false, true},
    {"long stride", 12, 9, 14, 2.5f, 2.0f, 2.3f, false, false, false, false, false, true},
    {"zero stride", 9, 9, 9, 1.5f, 1.0f, 0.0f, false, false, false, false, false, true},
    {"NaN stride", 9, 9, 9, 1.5f, 1.0f, std::numeric_limits<float>::quiet_NaN(), false, false, false, false, false,
     false},
    {"moving", 15, 12, 13, 1.5f, 1.0f, 1.0f, true, false, false, false, false, true},
    {"spline term", 15, 12, 13, 1.0f, 1.0f, 1.0f, false, true, false, false, false, true},
    {"cubic", 15, 12, 13, 1.5f, 1.0f, 0.75f, false, false, true, false, false, true},
    {"inactive channels", 15, 12, 13, 1.5f, 1.0f, 1.0f, false, false, false, true, false, true},
    {"wild velocities", 15, 12, 13, 1.5f, 1.0f, 1.0f, false, false, false, false, true, true},
    {"everything", 16, 14, 11, 2.0f, 2.5f, 0.75f, true, true, true, true, true, true},
    {"tiny step", 9, 9, 9, 1.5f, 1e-8f, 1.0f, false, false, false, false, false, true},
    {"thin rows", 6, 5, 3, 1.5f, 1.0f, 1.0f, false, false, false, false, false, false},
    {"short rows", 7, 6, 6, 1.5f, 1.0f, 1.0f, true, true, false, false, false, true},
    {"circling", 11, 11, 6, 0.5f, 300.0f, 0.05f, false, false, false, false, false, false, true},
};

constexpr FieldId kScalars[4] = {FIELD_FUEL, FIELD_OXYGEN, FIELD_TEMPERATURE, FIELD_SMOKE};

/// The same random grid every time for one case and seed; with textures when asked.
void Setup(Grid& g, const Case& c, unsigned seed, bool textures)
{
    std::mt19937 rng(seed);
    const auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    g.AllocateScalars();
    if (textures) g.AllocateTextures();
    g.o.dt = c.dt;
    g.o.advectionStride = c.stride;
    g.o.cubicInterpolation = c.cubic ? 1 : 0;
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z})
        g.Fill(id, [&](float, float, float) { return uniform(-c.speed, c.speed); });
    if (c.circling) {
        const float cx = g.Nx() / 2.0f, cy = g.Ny() / 2.0f;
        g.Fill(FIELD_VELOCITY_X, [&](float, float y, float) { return -(y - cy) * c.speed; });
        g.Fill(FIELD_VELOCITY_Y, [&](float x, float, float) { return (x - cx) * c.speed; });
        g.Fill(FIELD_VELOCITY_Z, [](float, float, float) { return 0.0f; });
    }
    for (FieldId id : kScalars) g.Fill(id, [&](float, float, float) { return uniform(-1.0f, 3.0f); });
    if (c.wild) {
        const float wild[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 1e30f, -1e30f};
        for (int i = 0; i < 40; ++i) {
            const auto id = static_cast<FieldId>(FIELD_VELOCITY_X + rng() % 3);
            g.F(id)[rng() % g.Cells()] = wild[rng() % 5];
        }
    }
    if (c.sparseSolids) {
        const uint16_t kinds[] = {VOXEL_OBSTACLE, VOXEL_WALL, VOXEL_SOURCE, 0x08, 0x01};
        g.FillU16(FIELD_FLAGS, [&](int, int, int) { return uint16_t(rng() % 10 == 0 ? kinds[rng() % 5] : 0); });
    }
    if (textures) g.PositionTextures();
    if (c.spline) {
        auto* buffer = new uint16_t[3 * g.Cells()]();
        // Codes up to about 2 cells per step, either sign; the box is offset so that
        // some cells lie outside it.
        for (int64_t i = 0; i < 3 * g.Cells(); ++i) buffer[i] = uint16_t((rng() % 0x5400) | ((rng() & 1) << 15));
        g.o.splineFollowVelocity = buffer;
        g.o.splineFollowActive = 1;
        const int32_t box[6] = {g.Nx(), g.Ny() - 2, g.Nz(), 0, 2, 0};
        std::memcpy(g.o.splineFollowBox, box, sizeof box);
    }
    g.o.gridMotion = c.moving ? 1 : 0;
    g.o.gridMotionOffset[0] = 0.6f;
    g.o.gridMotionOffset[1] = -1.7f;
    g.o.gridMotionOffset[2] = 0.3f;
    g.o.simToWorld = SDMatrix3::Identity;
    g.PrepareStage();
    if (c.someInactive) g.o.activeChannels.store(CHANNEL_SMOKE | CHANNEL_FIRE);
}

/// The scalar bytes after one default field pass on a team of threads.
std::vector<std::vector<float>> Advect(const Case& c, unsigned seed, bool textures, int threads)
{
    Grid g(c.nx, c.ny, c.nz);
    Setup(g, c, seed, textures);
    g.Run(threads, [&](int t, int n) { g.o.AdvectFieldsDefault(t, n, 0); });
    std::vector<std::vector<float>> out;
    for (FieldId id : kScalars) out.push_back(g.Copy(id));
    return out;
}

bool SameBytes(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(AdvectDefaultRows, RowTracesMatchThePerCellPathBitForBit)
{
    RunBounded([] {
        for (const Case& c : kCases) {
            for (unsigned seed : {1u, 2u, 3u}) {
                const auto rows = Advect(c, seed, false, 1);
                const auto cells = Advect(c, seed, true, 1);
                for (int q = 0; q < 4; ++q)
                    EXPECT_TRUE(SameBytes(rows[q], cells[q])) << c.name << " seed " << seed << " field " << kScalars[q];
            }
        }
    });
}

TEST(AdvectDefaultRowsThread, RowTracesAreBitIdenticalForOneThreeAndEightThreads)
{
    RunBounded([] {
        for (const Case& c : kCases) {
            const auto one = Advect(c, 7, false, 1);
            for (int threads : {3, 8}) {
                const auto many = Advect(c, 7, false, threads);
                for (int q = 0; q < 4; ++q)
                    EXPECT_TRUE(SameBytes(one[q], many[q])) << c.name << ", " << threads << " threads";
            }
        }
    });
}

}  // namespace KVR_UNITY_ID
