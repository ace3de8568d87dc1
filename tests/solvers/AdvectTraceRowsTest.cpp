// The advanced field trace walks whole rows together on a still grid with trilinear
// sampling, and hands the cells it cannot finish to the per-cell path. On a still
// grid without the cubic kernel, a texture component 0 or 1 takes the same walk, the
// same stops and the same sample as a field of kind 0 or 1, but always on the per-cell
// path, so the two must give the same output and the same limited marks, byte for
// byte, on random grids: obstacles, walls, sources, walks that leave the grid, wild
// velocities, the spline-follow term, both directions, odd row lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "solvers/AdvectTraces.h"
#include "solvers/AdvectionFixture.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using advtest::Grid;

struct Case {
    const char* name;
    int nx, ny, nz;
    float voxel;
    float speed;  ///< velocities uniform in [-speed, speed] (cells per unit time at voxel 1)
    float dt;
    bool spline, wild, solids;
};

const Case kCases[] = {
    {"plain", 21, 13, 17, 1.0f, 1.5f, 1.0f, false, false, false},
    {"solids", 21, 13, 17, 1.0f, 1.5f, 1.0f, false, false, true},
    {"fast, leaves the grid", 14, 11, 19, 1.0f, 6.0f, 1.3f, false, false, true},
    {"slow, long step", 12, 9, 10, 1.0f, 0.4f, 3.7f, false, false, true},
    {"half voxels", 12, 9, 14, 0.5f, 1.0f, 1.0f, false, false, true},
    {"spline term", 15, 12, 13, 1.0f, 1.0f, 1.0f, true, false, true},
    {"wild velocities", 15, 12, 13, 1.0f, 1.5f, 1.0f, false, true, true},
    {"tiny step", 9, 9, 9, 1.0f, 1.5f, 1e-8f, false, false, true},
    {"thin rows", 6, 5, 3, 1.0f, 1.5f, 1.0f, false, false, false},
    {"short rows", 7, 6, 6, 1.0f, 1.5f, 2.0f, true, true, true},
};

void Setup(Grid& g, const Case& c, unsigned seed)
{
    std::mt19937 rng(seed);
    const auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    g.o.dt = c.dt;
    g.o.cubicInterpolation = 0;
    g.o.gridMotion = 0;
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z})
        g.Fill(id, [&](float, float, float) { return uniform(-c.speed, c.speed) * c.voxel; });
    g.Fill(FIELD_PRESSURE, [&](float, float, float) { return uniform(-1.0f, 3.0f); });
    if (c.wild) {
        const float wild[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 1e30f, -1e30f};
        for (int i = 0; i < 40; ++i) {
            const auto id = static_cast<FieldId>(FIELD_VELOCITY_X + rng() % 3);
            g.F(id)[rng() % g.Cells()] = wild[rng() % 5];
        }
    }
    if (c.solids) {
        const uint16_t kinds[] = {VOXEL_OBSTACLE, VOXEL_WALL, VOXEL_SOURCE, 0x01};
        g.FillU16(FIELD_FLAGS, [&](int, int, int) { return uint16_t(rng() % 10 == 0 ? kinds[rng() % 4] : 0); });
    }
    if (c.spline) {
        auto* buffer = new uint16_t[3 * g.Cells()]();
        for (int64_t i = 0; i < 3 * g.Cells(); ++i) buffer[i] = uint16_t((rng() % 0x5400) | ((rng() & 1) << 15));
        g.o.splineFollowVelocity = buffer;
        g.o.splineFollowActive = 1;
        const int32_t box[6] = {g.Nx(), g.Ny() - 2, g.Nz(), 0, 2, 0};
        std::memcpy(g.o.splineFollowBox, box, sizeof box);
    }
}

struct Result {
    std::vector<float> to;
    std::vector<uint16_t> flags;
};

/// One trace of the pressure field into the divergence field, as a field of the kind
/// or as the texture component of the same number.
Result TraceOnce(const Case& c, unsigned seed, bool asTexture, int kind, float signedStep, int threads)
{
    Grid g(c.nx, c.ny, c.nz, c.voxel);
    Setup(g, c, seed);
    const float* from = g.F(FIELD_PRESSURE);
    float* to = g.F(FIELD_DIVERGENCE);
    std::memset(to, 0, static_cast<size_t>(g.Cells()) * sizeof(float));
    g.Run(threads, [&](int t, int n) {
        if (asTexture)
            AdvectTraceTexture(&g.o, t, n, kind, signedStep, from, to);
        else
            AdvectTraceField(&g.o, t, n, kind, signedStep, from, to);
    });
    return Result{g.Copy(FIELD_DIVERGENCE), g.CopyU16(FIELD_FLAGS)};
}

bool SameBytes(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(AdvectTraceRows, FieldRowsMatchThePerCellPathBitForBit)
{
    RunBounded([] {
        for (const Case& c : kCases)
            for (unsigned seed : {1u, 2u})
                for (int kind : {0, 1})
                    for (float step : {1.0f, -1.0f}) {
                        const Result rows = TraceOnce(c, seed, false, kind, step, 1);
                        const Result cells = TraceOnce(c, seed, true, kind, step, 1);
                        EXPECT_TRUE(SameBytes(rows.to, cells.to)) << c.name << " seed " << seed << " kind " << kind
                                                                  << " step " << step;
                        EXPECT_TRUE(rows.flags == cells.flags) << c.name << " seed " << seed << " kind " << kind
                                                               << " step " << step;
                    }
    });
}

TEST(AdvectTraceRowsThread, FieldRowsAreBitIdenticalForOneThreeAndEightThreads)
{
    RunBounded([] {
        for (const Case& c : kCases) {
            const Result one = TraceOnce(c, 5, false, 1, 1.0f, 1);
            for (int threads : {3, 8}) {
                const Result many = TraceOnce(c, 5, false, 1, 1.0f, threads);
                EXPECT_TRUE(SameBytes(one.to, many.to)) << c.name << ", " << threads << " threads";
                EXPECT_TRUE(one.flags == many.flags) << c.name << ", " << threads << " threads";
            }
        }
    });
}

}  // namespace KVR_UNITY_ID
