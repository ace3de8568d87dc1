// Open-face boundaries: which cells change, from which neighbour, on any thread count.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "SolverFixture.h"
#include "core/SmokeDynamicsMem.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using namespace solvertest;

struct Layout {
    int n[3], n0[3], nmax[3];
};

/// Every cell gets a distinct value, so a value read from the wrong neighbour shows.
void FillDistinct(SmokeDynamicsMem& o, FieldId id)
{
    float* v = o.GetField(id);
    for (int64_t i = 0; i < o.cellCount; ++i) v[i] = 1.0f + float(i % 9973) * 0.25f;
}

/// The rule written out cell by cell over the whole grid: a cell changes when it lies
/// in the active box, on one of the box's outer layers, on the grid's outermost layer
/// of some axis, and carries no flag but 0x200.
std::vector<float> Reference(const SmokeDynamicsMem& o, const std::vector<float>& in, WallBoundaryMode mode, int s[3],
                             int e[3], const uint16_t* flags)
{
    const Grid g{o.Nx(), o.Ny(), o.Nz()};
    std::vector<float> out = in;
    const int n[3] = {g.nx, g.ny, g.nz};
    for (int x = s[0]; x < e[0]; ++x)
        for (int y = s[1]; y < e[1]; ++y)
            for (int z = s[2]; z < e[2]; ++z) {
                const int c[3] = {x, y, z};
                bool onLayer = false;
                int inner[3];
                bool outermost = false;
                for (int a = 0; a < 3; ++a) {
                    onLayer = onLayer || c[a] == s[a] || c[a] == e[a] - 1;
                    inner[a] = c[a] == 0 ? 1 : c[a] == n[a] - 1 ? n[a] - 2 : c[a];
                    outermost = outermost || c[a] == 0 || c[a] == n[a] - 1;
                }
                if (!onLayer || !outermost) continue;
                const int64_t i = g.Index(x, y, z);
                if (flags && (flags[i] & ~0x200) != 0) continue;
                const float nb = in[g.Index(inner[0], inner[1], inner[2])];
                out[i] = mode == BOUNDARY_ZERO ? 0.0f : mode == BOUNDARY_COPY ? nb : 0.9f * nb;
            }
    return out;
}

TEST(WallBoundary, MatchesTheCellRuleOnEveryThreadCount)
{
    RunBounded([] {
        const Layout layouts[] = {
            {{9, 8, 10}, {0, 0, 0}, {9, 8, 10}},    // fixed grid
            {{10, 9, 8}, {3, 0, 2}, {20, 9, 10}},   // adaptive: low x and low/high z inside
            {{8, 12, 9}, {0, 4, 0}, {8, 30, 9}},    // adaptive: both y faces inside
        };
        std::mt19937 rng(7);
        for (const Layout& l : layouts)
            for (WallBoundaryMode mode : {BOUNDARY_DAMPED, BOUNDARY_ZERO, BOUNDARY_COPY})
                for (int useWall : {0, 1})
                    for (int skipAdaptive : {0, 1}) {
                        SmokeDynamicsMem o;
                        const Grid g = LayOut(o, l.n, l.n0, l.nmax, 1.0f, {FIELD_PRESSURE, FIELD_FLAGS});
                        o.wallType[0] = 1;
                        o.wallType[1] = 0;
                        o.wallType[2] = 2;
                        o.adaptiveWallType[1] = 3;
                        uint16_t* flags = o.GetFieldU16(FIELD_FLAGS);
                        const uint16_t pool[] = {0, 0, 0, 0x200, 0x80, 0x20, 0x01, 0x02};
                        for (int64_t i = 0; i < g.Cells(); ++i) flags[i] = pool[rng() % 8];
                        FillDistinct(o, FIELD_PRESSURE);
                        const std::vector<float> before = Copy(o, FIELD_PRESSURE);

                        int s[3], e[3];
                        for (int a = 0; a < 3; ++a) {
                            s[a] = 0;
                            e[a] = l.n[a];
                            const int wt = useWall ? o.wallType[a] : 0;
                            const int at = skipAdaptive ? 0 : o.adaptiveWallType[a];
                            if (wt == 1 || wt == 3 || at == 1 || at == 3 || (!skipAdaptive && l.n0[a] != 0)) s[a] = 1;
                            if (wt == 2 || wt == 3 || at == 2 || at == 3 ||
                                (!skipAdaptive && l.n0[a] + l.n[a] < l.nmax[a]))
                                e[a] = l.n[a] - 1;
                        }
                        const std::vector<float> want = Reference(o, before, mode, s, e, flags);
                        for (int threads : {1, 2, 3, 7}) {
                            std::memcpy(o.GetField(FIELD_PRESSURE), before.data(), before.size() * 4);
                            const int used = o.RunThreaded(threads, [&](int i, int n) {
                                o.ApplyWallBoundary(i, n, o.GetField(FIELD_PRESSURE), mode, useWall, skipAdaptive);
                            });
                            ASSERT_EQ(used, threads);
                            ASSERT_EQ(0, std::memcmp(o.GetField(FIELD_PRESSURE), want.data(), want.size() * 4))
                                << "mode " << mode << " walls " << useWall << " skip " << skipAdaptive
                                << " threads " << threads;
                        }
                    }
    });
}

TEST(WallBoundary, EdgeCases)
{
    const int n8[3] = {8, 8, 8}, zero[3] = {0, 0, 0};
    // Walls on both faces of every axis: every visited cell is inside the outermost
    // layer on every axis, so nothing changes.
    {
        SmokeDynamicsMem o;
        LayOut(o, n8, zero, n8, 1.0f, {FIELD_PRESSURE, FIELD_FLAGS});
        for (int a = 0; a < 3; ++a) o.wallType[a] = 3;
        FillDistinct(o, FIELD_PRESSURE);
        const auto before = Copy(o, FIELD_PRESSURE);
        o.ApplyWallBoundary(0, 1, o.GetField(FIELD_PRESSURE), BOUNDARY_ZERO, 1, 0);
        EXPECT_EQ(Copy(o, FIELD_PRESSURE), before);
    }
    // An adaptive grid touching the container only at its low x face: only the cells of
    // that face whose y and z lie inside the outermost layers change.
    {
        SmokeDynamicsMem o;
        const int n[3] = {8, 9, 10}, n0[3] = {0, 2, 3}, nmax[3] = {20, 20, 20};
        const Grid g = LayOut(o, n, n0, nmax, 1.0f, {FIELD_PRESSURE, FIELD_FLAGS});
        FillDistinct(o, FIELD_PRESSURE);
        const auto before = Copy(o, FIELD_PRESSURE);
        o.ApplyWallBoundary(0, 1, o.GetField(FIELD_PRESSURE), BOUNDARY_COPY, 0, 0);
        const auto after = Copy(o, FIELD_PRESSURE);
        for (int x = 0; x < g.nx; ++x)
            for (int y = 0; y < g.ny; ++y)
                for (int z = 0; z < g.nz; ++z) {
                    const int64_t i = g.Index(x, y, z);
                    const bool set = x == 0 && y > 0 && y < g.ny - 1 && z > 0 && z < g.nz - 1;
                    EXPECT_EQ(after[i], set ? before[g.Index(1, y, z)] : before[i]) << x << " " << y << " " << z;
                }
    }
    // Flag 0x200 is handled like no flag, 0x80 keeps its value; the corner reads (1,1,1).
    {
        SmokeDynamicsMem o;
        const Grid g = LayOut(o, n8, zero, n8, 1.0f, {FIELD_PRESSURE, FIELD_FLAGS});
        FillDistinct(o, FIELD_PRESSURE);
        uint16_t* f = o.GetFieldU16(FIELD_FLAGS);
        f[g.Index(0, 3, 3)] = VOXEL_NSIM;
        f[g.Index(0, 4, 4)] = VOXEL_EMPTY;
        const auto before = Copy(o, FIELD_PRESSURE);
        o.ApplyWallBoundary(0, 1, o.GetField(FIELD_PRESSURE), BOUNDARY_DAMPED, 1, 0);
        const float* p = o.GetField(FIELD_PRESSURE);
        EXPECT_EQ(p[g.Index(0, 3, 3)], 0.9f * before[g.Index(1, 3, 3)]);
        EXPECT_EQ(p[g.Index(0, 4, 4)], before[g.Index(0, 4, 4)]);
        EXPECT_EQ(p[g.Index(0, 0, 0)], 0.9f * before[g.Index(1, 1, 1)]);
        EXPECT_EQ(p[g.Index(7, 7, 7)], 0.9f * before[g.Index(6, 6, 6)]);
    }
    // A null array or a pending cancel changes nothing.
    {
        SmokeDynamicsMem o;
        LayOut(o, n8, zero, n8, 1.0f, {FIELD_PRESSURE, FIELD_FLAGS});
        FillDistinct(o, FIELD_PRESSURE);
        const auto before = Copy(o, FIELD_PRESSURE);
        o.ApplyWallBoundary(0, 1, nullptr, BOUNDARY_ZERO, 0, 0);
        o.cancelFlag = 1;
        o.ApplyWallBoundary(0, 1, o.GetField(FIELD_PRESSURE), BOUNDARY_ZERO, 0, 0);
        o.ApplyWallBoundaryU16(0, 1, o.GetFieldU16(FIELD_FLAGS), BOUNDARY_ZERO, 0, 0);
        EXPECT_EQ(Copy(o, FIELD_PRESSURE), before);
    }
}

TEST(WallBoundary, SixteenBitVariantOnThreads)
{
    RunBounded([] {
        SmokeDynamicsMem o;
        const int n[3] = {9, 8, 10}, n0[3] = {0, 0, 4}, nmax[3] = {9, 8, 20};
        const Grid g = LayOut(o, n, n0, nmax, 1.0f, {FIELD_COLOR_R, FIELD_FLAGS});
        uint16_t* c = o.GetFieldU16(FIELD_COLOR_R);
        // Damped: 1000 gives 900, 1 gives 0 (truncated toward zero).
        for (int64_t i = 0; i < g.Cells(); ++i) c[i] = 7;
        c[g.Index(1, 1, 1)] = 1000;
        c[g.Index(1, 4, 5)] = 1;
        o.ApplyWallBoundaryU16(0, 1, c, BOUNDARY_DAMPED, 0, 1);
        EXPECT_EQ(c[g.Index(0, 0, 0)], 900);
        EXPECT_EQ(c[g.Index(0, 4, 5)], 0);
        EXPECT_EQ(c[g.Index(0, 3, 3)], 6);

        // Copy on threads against the float variant's cell rule; the z faces lie inside
        // the container (N0 4) and the adaptive wall types are not consulted.
        o.adaptiveWallType[0] = 3;
        std::vector<float> asFloat(g.Cells());
        for (int64_t i = 0; i < g.Cells(); ++i) {
            c[i] = uint16_t(i * 37 % 65536);
            asFloat[i] = c[i];
        }
        const std::vector<uint16_t> before(c, c + g.Cells());
        int s[3] = {0, 0, 1}, e[3] = {9, 8, 9};
        const auto want = Reference(o, asFloat, BOUNDARY_COPY, s, e, o.GetFieldU16(FIELD_FLAGS));
        for (int threads : {1, 3, 8}) {
            std::memcpy(c, before.data(), before.size() * 2);
            o.RunThreaded(threads, [&](int i, int t) { o.ApplyWallBoundaryU16(i, t, c, BOUNDARY_COPY, 0, 0); });
            for (int64_t i = 0; i < g.Cells(); ++i) ASSERT_EQ(float(c[i]), want[i]) << i;
        }
    });
}

}  // namespace KVR_UNITY_ID
