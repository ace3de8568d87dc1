// Jacobi diffusion: range, unchanged cases, convergence bookkeeping, thread counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "SolverFixture.h"
#include "core/SmokeDynamicsMem.h"
#include "support/RecordingHost.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using namespace solvertest;

// Lays out a box with the smoke field, the two other fields Diffuse is given and the flags; dt and
// spatialScale of 1 leave the rate as the only scale, and a test may overwrite them afterwards.
Grid SetUpDiffusion(SmokeDynamicsMem& o, int nx, int ny, int nz, float voxel = 1.0f)
{
    const Grid g = LayOutBox(o, nx, ny, nz, voxel, {FIELD_SMOKE, FIELD_DIVERGENCE, FIELD_OUT_VELOCITY_X, FIELD_FLAGS});
    o.dt = 1.0f;
    o.spatialScale = 1.0f;
    return g;
}

// Puts a Gaussian bump on a floor of 0.2, centred at (0.5 nx, 0.4 ny, 0.6 nz): the centre holds
// 3.2, and a cell whose squared distance from the centre is 6 holds 0.2 + 3/e, about 1.30.
void Blob(SmokeDynamicsMem& o, const Grid& g)
{
    float* s = o.GetField(FIELD_SMOKE);
    for (int x = 0; x < g.nx; ++x)
        for (int y = 0; y < g.ny; ++y)
            for (int z = 0; z < g.nz; ++z) {
                const float dx = x - g.nx * 0.5f, dy = y - g.ny * 0.4f, dz = z - g.nz * 0.6f;
                s[g.Index(x, y, z)] = 0.2f + 3.0f * std::exp(-(dx * dx + dy * dy + dz * dz) / 6.0f);
            }
}

// Each worker gets its index i and the count n; the smoke field is diffused in place, since the
// tests read it back afterwards.
void RunDiffuse(SmokeDynamicsMem& o, float rate, int threads)
{
    // RunThreaded must report that it used exactly the requested count, or the thread-count tests
    // would compare the wrong runs.
    const int used = o.RunThreaded(threads, [&](int i, int n) {
        o.Diffuse(i, n, FIELD_SMOKE, FIELD_DIVERGENCE, FIELD_OUT_VELOCITY_X, rate);
    });
    ASSERT_EQ(used, threads);
}

TEST(Diffusion, KeepsTheMaximumPrincipleAndSpreads)
{
    SmokeDynamicsMem o;
    const Grid g = SetUpDiffusion(o, 16, 14, 18);
    AddBall(o, g, 5.0f, 5.0f, 5.0f, 2.0f);
    Blob(o, g);
    const std::vector<float> before = Copy(o, FIELD_SMOKE);
    // lo and hi are iterators into before, which lives to the end of the test.
    const auto [lo, hi] = std::minmax_element(before.begin(), before.end());
    RunDiffuse(o, 0.5f, 3);
    const std::vector<float> after = Copy(o, FIELD_SMOKE);
    const uint16_t* f = o.GetFieldU16(FIELD_FLAGS);
    double peakBefore = 0, peakAfter = 0;
    for (int64_t i = 0; i < g.Cells(); ++i) {
        ASSERT_TRUE(std::isfinite(after[i]));
        // Maximum principle: no cell may leave the range of the starting values, give or take
        // 1e-6.
        EXPECT_GE(after[i], *lo - 1e-6f);
        EXPECT_LE(after[i], *hi + 1e-6f);
        peakBefore = std::max<double>(peakBefore, before[i]);
        peakAfter = std::max<double>(peakAfter, after[i]);
        // Boundary cells and solid cells keep x0.
        const int x = int(i / (g.ny * g.nz)), y = int(i / g.nz % g.ny), z = int(i % g.nz);
        if (!g.Interior(x, y, z) || (f[i] & VOXEL_SOLID)) {
            EXPECT_EQ(after[i], before[i]);
        }
    }
    // The spreading must lower the highest value by more than 10%.
    EXPECT_LT(peakAfter, peakBefore * 0.9);
}

TEST(Diffusion, CasesThatLeaveTheFieldUnchanged)
{
    struct Case {
        const char* name;
        float rate, dt, scale, voxel;
    };
    // In every case the field must stay bit-identical and nothing may be logged.
    const Case cases[] = {
        {"rate 0", 0.0f, 1.0f, 1.0f, 1.0f},
        {"negative rate", -1.0f, 1.0f, 1.0f, 1.0f},
        {"dt 0", 0.5f, 0.0f, 1.0f, 1.0f},
        {"negative dt", 0.5f, -1.0f, 1.0f, 1.0f},
        {"scale 0", 0.5f, 1.0f, 0.0f, 1.0f},
        {"NaN rate", std::nanf(""), 1.0f, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SmokeDynamicsMem o;
        RecordingHost host;
        o.SetHost(&host);
        const Grid g = SetUpDiffusion(o, 9, 8, 10, c.voxel);
        o.dt = c.dt;
        o.spatialScale = c.scale;
        Blob(o, g);
        const std::vector<float> before = Copy(o, FIELD_SMOKE);
        RunDiffuse(o, c.rate, 2);
        const std::vector<float> after = Copy(o, FIELD_SMOKE);
        // memcmp compares raw float bits, so even a change in the sign of zero or to another NaN
        // would count as a change.
        EXPECT_EQ(0, std::memcmp(before.data(), after.data(), before.size() * 4)) << c.name;
        EXPECT_TRUE(host.Logs().empty()) << c.name;
    }
}

TEST(Diffusion, ZeroFieldConvergesAtTheFirstTestingSweep)
{
    SmokeDynamicsMem o;
    RecordingHost host;
    o.SetHost(&host);
    SetUpDiffusion(o, 8, 8, 8);
    RunDiffuse(o, 1.0f, 2);
    const auto logs = host.Logs();
    // Exactly two lines are logged: the summary line and the residual line.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_NE(logs[0].text.find(L"Diffuse done in "), std::wstring::npos);
    EXPECT_NE(logs[0].text.find(L" with 1 iterations ("), std::wstring::npos) << logs[0].text;
    EXPECT_EQ(logs[0].emphasis, 1);
    EXPECT_EQ(logs[1].text, L"Diffuse res e:-inf");
    for (float v : Copy(o, FIELD_SMOKE)) ASSERT_EQ(v, 0.0f);
}

TEST(Diffusion, NearObstacleCellSurroundedByObstaclesKeepsItsValue)
{
    SmokeDynamicsMem o;
    const Grid g = SetUpDiffusion(o, 9, 9, 9);
    Blob(o, g);
    const int64_t c = g.Index(4, 4, 4);
    // A Manhattan distance of 1 marks the six face neighbours of (4,4,4), walling the centre cell
    // in on every side.
    MarkSolid(o, g, [&](int x, int y, int z) { return std::abs(x - 4) + std::abs(y - 4) + std::abs(z - 4) == 1; },
              VOXEL_OBSTACLE);
    // Precondition: marking the obstacles must have flagged the centre as near an obstacle, or the
    // test would check nothing.
    ASSERT_TRUE(o.GetFieldU16(FIELD_FLAGS)[c] & VOXEL_NEAR_OBSTACLE);
    const float x0 = o.GetField(FIELD_SMOKE)[c];
    RunDiffuse(o, 2.0f, 1);
    EXPECT_FLOAT_EQ(o.GetField(FIELD_SMOKE)[c], x0);
}

TEST(DiffusionThread, ThreadCountsAgree)
{
    RunBounded([] {
        std::vector<float> first;
        // The first count, one thread, is the reference; the others only need to agree within
        // 1e-4, not bit for bit.
        for (int threads : {1, 2, 3, 8}) {
            SmokeDynamicsMem o;
            const Grid g = SetUpDiffusion(o, 14, 12, 13);
            AddBall(o, g, 7.0f, 6.0f, 6.0f, 2.5f);
            Blob(o, g);
            RunDiffuse(o, 0.8f, threads);
            const std::vector<float> now = Copy(o, FIELD_SMOKE);
            if (first.empty()) {
                first = now;
                continue;
            }
            for (size_t i = 0; i < now.size(); ++i) ASSERT_NEAR(now[i], first[i], 1e-4f) << threads;
        }
    });
}

}  // namespace KVR_UNITY_ID
