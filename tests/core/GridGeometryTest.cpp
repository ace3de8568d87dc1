// Grid geometry: the header round trip, world bounds, world-to-cell mapping, IsOutside,
// cell counts of sizes, snap offsets, fitting a box into the container and wall faces.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/GridMapping.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "tests/core/GridFixture.h"

namespace KVR_UNITY_ID {

using gridtest::Extent;
using gridtest::LayOut;
using gridtest::LayOutCube;

// Infinity and NaN feed the non-finite cases of IsOutside, SizeToCells, GetSnapOffset and
// FitBoxToContainer below.
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// SetGeometry derives the cached values from the header. Here strideX = Ny * Nz = 13 * 17 = 221,
// cellCount = 9 * 13 * 17 = 1989, each axis origin is N0 * voxel (3 * 0.25 = 0.75 on x) and
// halfLmax is half the container length. GetGeometry must copy back exactly what it was given.
TEST(GridGeometry, HeaderRoundTripDerivesStrideCountOriginsAndHalfSizes)
{
    SmokeDynamicsMem a;
    const int32_t nmax[3] = {40, 50, 60};
    LayOut(a, nmax, Extent{{3, 7, 11}, {9, 13, 17}}, 0.25f);
    a.frame = 42;

    // The header is filled with non-geometry data before GetGeometry, so the test can see that
    // GetGeometry overwrites only the geometry fields.
    vfCacheHeader h;
    h.channelMask = 0x1234;
    h.channels.resize(2);
    a.GetGeometry(h);
    EXPECT_EQ(h.channelMask, 0x1234u) << "the channel mask is not geometry";
    EXPECT_EQ(h.channels.size(), 2u);
    EXPECT_EQ(h.frame, 42);

    SmokeDynamicsMem b;
    // This value is one SetGeometry would never compute, so it shows that SetGeometry does not
    // touch invVoxelSize; LayOut sets it separately for that reason.
    b.invVoxelSize = 123.0f;
    b.SetGeometry(h);
    EXPECT_EQ(b.invVoxelSize, 123.0f) << "SetGeometry leaves the inverse alone";
    EXPECT_EQ(b.frame, 42);
    EXPECT_EQ(b.adaptive, 1);
    EXPECT_EQ(b.voxelSize, 0.25f);
    EXPECT_EQ(b.strideX, int64_t{13} * 17);
    EXPECT_EQ(b.cellCount, int64_t{9} * 13 * 17);
    const int32_t n0[3] = {3, 7, 11};
    for (int a3 = 0; a3 < 3; ++a3) {
        EXPECT_EQ(b.gridCells[a3].Nmax, nmax[a3]);
        EXPECT_EQ(b.gridAxis[a3].origin, static_cast<float>(n0[a3]) * 0.25f);
        EXPECT_EQ(b.halfLmax[a3], b.gridAxis[a3].Lmax * 0.5f);
    }
    // A second GetGeometry from the rebuilt object must give back the first header's extents and
    // lengths, closing the round trip.
    vfCacheHeader again;
    b.GetGeometry(again);
    for (int a3 = 0; a3 < 3; ++a3) {
        EXPECT_EQ(again.N[a3], h.N[a3]);
        EXPECT_EQ(again.N0[a3], h.N0[a3]);
        EXPECT_EQ(again.L[a3], h.L[a3]);
        EXPECT_EQ(again.Lmax[a3], h.Lmax[a3]);
    }
}

// 2048 cells per axis give 2048^3 = 2^33 cells, which does not fit in 32 bits, and a stride of
// 2048 * 2048 = 2^22. Both values must be held as 64-bit, or index arithmetic on large grids would
// wrap.
TEST(GridGeometry, CellCountOfALargeGridIsSixtyFourBit)
{
    SmokeDynamicsMem o;
    vfCacheHeader h;
    h.voxelSize = 1.0f;
    for (int a = 0; a < 3; ++a) h.N[a] = h.Nmax[a] = 2048;
    o.SetGeometry(h);
    EXPECT_EQ(o.cellCount, int64_t{1} << 33);
    EXPECT_EQ(o.strideX, int64_t{1} << 22);
}

// Grid coordinates 0 and N are the grid's corners, so the bounds must equal GridToWorld at those
// points. On x, N0 = 5 at voxel 0.5 puts the grid 2.5 into a container 32 * 0.5 = 16 wide whose
// centre is at 0, so b[0] = 2.5 - 8 = -5.5. On z the container starts at 0, so b[2] = 9 * 0.5 =
// 4.5.
TEST(GridGeometry, AdaptiveWorldBoundsAreTheGridCornersInTheWorld)
{
    SmokeDynamicsMem o;
    const int32_t nmax[3] = {32, 24, 40};
    LayOut(o, nmax, Extent{{5, 3, 9}, {10, 12, 14}}, 0.5f);
    float b[6];
    EXPECT_EQ(o.GetWorldBounds(b), b);
    const SDPoint3 lo = GridToWorld(o, {0, 0, 0});
    const SDPoint3 hi = GridToWorld(o, {10, 12, 14});
    EXPECT_FLOAT_EQ(b[0], lo.x);
    EXPECT_FLOAT_EQ(b[1], lo.y);
    EXPECT_FLOAT_EQ(b[2], lo.z);
    EXPECT_FLOAT_EQ(b[3], hi.x);
    EXPECT_FLOAT_EQ(b[4], hi.y);
    EXPECT_FLOAT_EQ(b[5], hi.z);
    // The container is centred on x and y and stands on z = 0.
    EXPECT_FLOAT_EQ(b[0], 5 * 0.5f - 8.0f);
    EXPECT_FLOAT_EQ(b[2], 9 * 0.5f);
}

// adaptive is left at its default, so the bounds are the whole container: 10 units centred on x
// and y gives -5..5, and z runs from 0 to 10.
TEST(GridGeometry, FixedWorldBoundsFillTheContainer)
{
    SmokeDynamicsMem o;
    vfCacheHeader h;
    h.voxelSize = 0.5f;
    for (int a = 0; a < 3; ++a) {
        h.N[a] = h.Nmax[a] = 20;
        h.L[a] = h.Lmax[a] = 10.0f;
    }
    o.SetGeometry(h);
    float b[6];
    o.GetWorldBounds(b);
    const float expected[6] = {-5, -5, 0, 5, 5, 10};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(b[i], expected[i]) << i;
}

// The voxel 0.37 has no exact float form, so the round trip is checked within a tolerance rather
// than exactly. The fixed seed keeps the 2000 points the same on every run.
TEST(GridGeometry, WorldToCellToWorldRoundTrips)
{
    SmokeDynamicsMem o;
    const int32_t nmax[3] = {200, 150, 180};
    LayOut(o, nmax, Extent{{37, 11, 70}, {90, 120, 64}}, 0.37f);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < 2000; ++i) {
        const SDPoint3 g{u(rng) * 90.0f, u(rng) * 120.0f, u(rng) * 64.0f};
        const SDPoint3 w = GridToWorld(o, g);
        const SDPoint3 back = WorldToGrid(o, w);
        // A few ulps of the world coordinates (up to about 60), in cells.
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(back[a], g[a], 1e-4f) << "axis " << a << " at " << g[a];
        // The second tolerance is in world units, so the two checks bound both directions of the
        // mapping.
        const SDPoint3 w2 = GridToWorld(o, back);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(w2[a], w[a], 4e-5f);
    }
}

// Along each axis a point walks through every cell centre while the other two coordinates stay at
// 1.5. The smallest N is 9, so 1.5 is inside on every axis.
TEST(GridGeometry, CellCentresMapBackToTheirCellAndAreInside)
{
    SmokeDynamicsMem o;
    const int32_t nmax[3] = {64, 64, 64};
    LayOut(o, nmax, Extent{{13, 0, 40}, {17, 9, 24}}, 0.1f);
    for (int a = 0; a < 3; ++a) {
        const int32_t n = o.gridCells[a].N;
        auto at = [&](float g) {
            SDPoint3 p{1.5f, 1.5f, 1.5f};
            p[a] = g;
            return GridToWorld(o, p);
        };
        for (int32_t i = 0; i < n; ++i) {
            const SDPoint3 w = at(static_cast<float>(i) + 0.5f);
            EXPECT_EQ(CellIndexFromPosition(WorldToGrid(o, w)[a]), i);
            EXPECT_FALSE(o.IsOutside(w, false)) << "axis " << a << " cell " << i;
            // Strict: the first and last layer count as outside too.
            EXPECT_EQ(o.IsOutside(w, true), i == 0 || i == n - 1) << "axis " << a << " cell " << i;
        }
        // -1.5 is a cell and a half below the grid; N + 0.5 and N + 0.01 lie just past the top
        // face. Both modes must call these outside.
        for (float g : {-1.5f, static_cast<float>(n) + 0.5f, static_cast<float>(n) + 0.01f}) {
            EXPECT_TRUE(o.IsOutside(at(g), false)) << "axis " << a << " at " << g;
            EXPECT_TRUE(o.IsOutside(at(g), true)) << "axis " << a << " at " << g;
        }
    }
}

// Grid x = -0.4 truncates toward zero to cell 0, so the loose test still calls the point inside
// while the strict one rejects layer 0. At -1.2 the truncation gives -1, which is outside in both
// modes.
TEST(GridGeometry, IsOutsideTruncatesTowardZeroJustBelowTheFirstLayer)
{
    SmokeDynamicsMem o;
    LayOutCube(o, 32, Extent{{4, 4, 4}, {16, 16, 16}});
    const SDPoint3 justBelow = GridToWorld(o, {-0.4f, 3.0f, 3.0f});
    EXPECT_FALSE(o.IsOutside(justBelow, false));
    EXPECT_TRUE(o.IsOutside(justBelow, true));
    EXPECT_TRUE(o.IsOutside(GridToWorld(o, {-1.2f, 3.0f, 3.0f}), false));
}

// NaN, the infinities and magnitudes such as 3e9, which exceed the int32 range, must all be
// reported as outside. A wrapped or undefined cast must not turn them into a valid cell.
TEST(GridGeometry, IsOutsideCountsEveryUnusablePointAsOutside)
{
    SmokeDynamicsMem o;
    LayOutCube(o, 32, Extent{{4, 4, 4}, {16, 16, 16}});
    const SDPoint3 inside = GridToWorld(o, {8.0f, 8.0f, 8.0f});
    ASSERT_FALSE(o.IsOutside(inside, false));
    // Each bad value is tried on one axis at a time while the other two stay at a point known to
    // be inside.
    for (float bad : {kNaN, kInf, -kInf, 1e30f, -1e30f, 3e9f, -3e9f}) {
        for (int a = 0; a < 3; ++a) {
            SDPoint3 p = inside;
            p[a] = bad;
            EXPECT_TRUE(o.IsOutside(p, false)) << bad << " on axis " << a;
            EXPECT_TRUE(o.IsOutside(p, true)) << bad << " on axis " << a;
        }
    }
}

// Each row gives a size, a voxel size and the count expected on all three axes. 10 / 0.5 gives 20;
// 10.5 rounds up to 11 and 10.49 down to 10. A huge quotient, an infinite size and a zero voxel
// all clamp to 1 << 30; minus infinity and NaN give -(1 << 30).
TEST(GridGeometry, SizeToCellsRoundsToTheNearestCountAndNeverOverflows)
{
    struct Row {
        float size, voxel;
        int expected;
    };
    const Row rows[] = {
        {10.0f, 0.5f, 20},  {10.2f, 1.0f, 10},   {10.5f, 1.0f, 11},        {10.49f, 1.0f, 10},
        {0.0f, 1.0f, 0},    {-0.3f, 1.0f, 0},    {-2.0f, 1.0f, -1},        {3.0f, 0.1f, 30},
        {1e30f, 1e-3f, 1 << 30}, {kInf, 1.0f, 1 << 30}, {-kInf, 1.0f, -(1 << 30)}, {1.0f, 0.0f, 1 << 30},
        {kNaN, 1.0f, -(1 << 30)},
    };
    for (const Row& r : rows) {
        // The outputs start at -7, so a row whose result is never written cannot pass by chance.
        int nx = -7, ny = -7, nz = -7;
        SmokeDynamicsMem::SizeToCells(r.size, r.size, r.size, r.voxel, &nx, &ny, &nz);
        EXPECT_EQ(nx, r.expected) << r.size << " / " << r.voxel;
        EXPECT_EQ(ny, r.expected);
        EXPECT_EQ(nz, r.expected);
    }
}

TEST(GridGeometry, SnapOffsetMovesToTheNearestCellBoundary)
{
    SmokeDynamicsMem o;
    o.voxelSize = 0.5f;
    struct Row {
        float cells;     // b - a in voxels
        float expected;  // in voxels
    };
    const Row rows[] = {{2.5f, 0.5f}, {2.7f, -0.3f}, {2.2f, 0.2f}, {3.0f, 0.0f}, {3.0004f, 0.0f},
                        {2.9996f, 0.0f}, {-2.5f, 0.5f}, {-2.3f, -0.3f}, {0.0f, 0.0f}};
    for (const Row& r : rows) {
        SDPoint3 out{9, 9, 9};
        const SDPoint3 a{1.0f, -2.0f, 0.25f};
        const SDPoint3 b = a + SDPoint3{r.cells, r.cells, r.cells} * o.voxelSize;
        // GetSnapOffset returns the pointer it was given, so calls can be chained.
        EXPECT_EQ(o.GetSnapOffset(&out, a, b), &out);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], r.expected * o.voxelSize, 1e-5f) << r.cells;
    }
    SDPoint3 out;
    // Non-finite input must complete without a floating-point trap; the value it returns is not
    // checked.
    o.GetSnapOffset(&out, {0, 0, 0}, {kInf, kNaN, 1e30f});  // no trap, whatever it says
}

// Every FitBoxToContainer case shares one 16-cell container of unit voxels with the identity
// transform unless a test moves it.
class FitBoxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A 16-cell container of unit voxels: x and y from -8 to 8, z from 0 to 16.
        vfCacheHeader h;
        h.voxelSize = 1.0f;
        for (int a = 0; a < 3; ++a) {
            h.N[a] = h.Nmax[a] = 16;
            h.L[a] = h.Lmax[a] = 16.0f;
        }
        o.SetGeometry(h);
    }
    SmokeDynamicsMem o;
};

// Only cells whose centres lie in the box are kept, and the result is those cells' outer faces.
// When the box fits well inside the container on every axis, axis stays -1 and flag stays 0.
TEST_F(FitBoxTest, SnapsToTheCellsWhoseCentresLieInTheBox)
{
    const SDBox box({-2.2f, -3.7f, 1.2f}, {3.1f, 2.6f, 5.9f});
    SDBox out;
    int axis = -1, flag = 0;
    ASSERT_TRUE(o.FitBoxToContainer(box, SDMatrix3::Identity, out, &axis, &flag));
    // x: centres -1.5 .. 2.5 -> cells 6..10 -> -2 .. 3; y: centres -3.5 .. 2.5; z: 1.5 .. 5.5.
    EXPECT_EQ(out.min, (SDPoint3{-2.0f, -4.0f, 1.0f}));
    EXPECT_EQ(out.max, (SDPoint3{3.0f, 3.0f, 6.0f}));
    EXPECT_EQ(axis, -1) << "close to the box on every axis";
    EXPECT_EQ(flag, 0);
}

// The box reaches past the container's lower x face, so out.min.x is clamped to the face at -8.
// axis reports 0, and flag 1 says the container extends beyond the box's maximum on that axis.
TEST_F(FitBoxTest, NamesTheAxisAlongWhichTheContainerCanMove)
{
    // Wider than the container on x below, ending inside it above.
    const SDBox box({-20.0f, -3.7f, 1.2f}, {3.1f, 2.6f, 5.9f});
    SDBox out;
    int axis = -1, flag = 0;
    ASSERT_TRUE(o.FitBoxToContainer(box, SDMatrix3::Identity, out, &axis, &flag));
    EXPECT_EQ(out.min.x, -8.0f);
    EXPECT_EQ(out.max.x, 3.0f);
    EXPECT_EQ(axis, 0);
    EXPECT_EQ(flag, 1) << "the container reaches past the box's maximum";
}

// Row 3 of the matrix moves the container by (100, 0, -4). The box is the first test's box shifted
// by the same amount, so the result shifts too: x snaps to 98..103 and z to -3..2.
TEST_F(FitBoxTest, FollowsTheContainerTransform)
{
    SDMatrix3 moved = SDMatrix3::Identity;
    moved.m[3][0] = 100.0f;
    moved.m[3][2] = -4.0f;
    const SDBox box({97.8f, -3.7f, -2.8f}, {103.1f, 2.6f, 1.9f});
    SDBox out;
    int axis = -1, flag = 0;
    ASSERT_TRUE(o.FitBoxToContainer(box, moved, out, &axis, &flag));
    EXPECT_EQ(out.min, (SDPoint3{98.0f, -4.0f, -3.0f}));
    EXPECT_EQ(out.max, (SDPoint3{103.0f, 3.0f, 2.0f}));
}

// In each box no cell centre lies inside: one is beyond the container, one spans 0.6..1.4 between
// the centres at 0.5 and 1.5, one has NaN on x, and one is default-built. In all four the call
// returns false and leaves out and axis as they were.
TEST_F(FitBoxTest, ABoxMissingEveryCellCentreLeavesTheResultAlone)
{
    const SDBox sentinel({1, 2, 3}, {4, 5, 6});
    for (const SDBox& box : {SDBox({20, 20, 20}, {30, 30, 30}), SDBox({0.6f, 0.6f, 0.6f}, {1.4f, 1.4f, 1.4f}),
                             SDBox({kNaN, -5, 0}, {kNaN, 5, 5}), SDBox()}) {
        SDBox out = sentinel;
        int axis = -1, flag = 0;
        EXPECT_FALSE(o.FitBoxToContainer(box, SDMatrix3::Identity, out, &axis, &flag));
        EXPECT_EQ(out.min, sentinel.min);
        EXPECT_EQ(out.max, sentinel.max);
        EXPECT_EQ(axis, -1);
    }
}

// ---- Wall faces -------------------------------------------------------------------

struct WallRow {
    // The name is passed to SCOPED_TRACE so a failing row can be told apart.
    const char* name;
    int wall[3];        // SetWallFlags arguments
    int wallType[3];    // adaptiveWallType
    int32_t n0[3];      // grid offset; the grid has 8 cells of a 16-cell container
    bool faces[3][2];   // expected marked faces: [axis][min, max]
};

// One-letter names keep the face table below to one line per row.
constexpr bool F = false, T = true;

// Wall value 1 asks for the min face, 2 for the max face and 3 for both. A face asked for is
// marked where the grid touches the container there. Where adaptiveWallType is 1, 2 or 3, the side
// it names is marked wherever the grid sits, but only if the wall value asks for that side.
const WallRow kWallRows[] = {
    {"none asked", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {{F, F}, {F, F}, {F, F}}},
    {"min faces at the container", {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {{T, F}, {T, F}, {T, F}}},
    {"max faces at the container", {2, 2, 2}, {0, 0, 0}, {8, 8, 8}, {{F, T}, {F, T}, {F, T}}},
    {"both asked, grid in the middle", {3, 3, 3}, {0, 0, 0}, {4, 4, 4}, {{F, F}, {F, F}, {F, F}}},
    {"both asked, grid in a corner", {3, 3, 3}, {0, 0, 0}, {0, 8, 0}, {{T, F}, {F, T}, {T, F}}},
    {"open min side marks its face anywhere", {1, 3, 0}, {1, 3, 0}, {4, 4, 4}, {{T, F}, {T, T}, {F, F}}},
    {"open max side marks its face anywhere", {2, 2, 2}, {2, 0, 3}, {4, 4, 4}, {{F, T}, {F, F}, {F, T}}},
    {"open side not asked", {0, 0, 0}, {3, 3, 3}, {4, 4, 4}, {{F, F}, {F, F}, {F, F}}},
    {"other values ask for nothing", {4, -1, 7}, {0, 0, 0}, {0, 0, 0}, {{F, F}, {F, F}, {F, F}}},
};

// Every cell starts as VOXEL_SOURCE with the value 1 in each field. Face cells must gain
// VOXEL_OBSTACLE while keeping VOXEL_SOURCE and have the seven simulation fields zeroed.
// FIELD_OUT_SMOKE must stay 1 everywhere.
TEST(GridWallFlags, MarksExactlyTheChosenFacesSolidAndEmpty)
{
    const FieldId cleared[] = {FIELD_SMOKE, FIELD_TEMPERATURE, FIELD_FUEL, FIELD_OXYGEN,
                               FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z};
    for (const WallRow& row : kWallRows) {
        SCOPED_TRACE(row.name);
        SmokeDynamicsMem o;
        // Each row builds a new object, so no marks carry over from the previous row.
        LayOutCube(o, 16, Extent{{row.n0[0], row.n0[1], row.n0[2]}, {8, 8, 8}});
        for (int a = 0; a < 3; ++a) o.adaptiveWallType[a] = row.wallType[a];
        ASSERT_TRUE(o.AllocateField(FIELD_FLAGS));
        for (FieldId id : cleared) ASSERT_TRUE(o.AllocateField(id));
        ASSERT_TRUE(o.AllocateField(FIELD_OUT_SMOKE));
        auto* flags = o.GetFieldU16(FIELD_FLAGS);
        for (int64_t i = 0; i < o.cellCount; ++i) {
            flags[i] = VOXEL_SOURCE;
            for (FieldId id : cleared) o.GetField(id)[i] = 1.0f;
            o.GetField(FIELD_OUT_SMOKE)[i] = 1.0f;
        }

        o.SetWallFlags(row.wall[0], row.wall[1], row.wall[2]);

        for (int x = 0; x < 8; ++x)
            for (int y = 0; y < 8; ++y)
                for (int z = 0; z < 8; ++z) {
                    const int c[3] = {x, y, z};
                    bool onFace = false;
                    for (int a = 0; a < 3; ++a)
                        onFace = onFace || (row.faces[a][0] && c[a] == 0) || (row.faces[a][1] && c[a] == 7);
                    // With 8 cells in y and z, strideX is 64 and cell (x, y, z) sits at x * 64 + y
                    // * 8 + z.
                    const int64_t i = int64_t{x} * 64 + y * 8 + z;
                    ASSERT_EQ(flags[i], onFace ? (VOXEL_SOURCE | VOXEL_OBSTACLE) : VOXEL_SOURCE)
                        << x << "," << y << "," << z;
                    for (FieldId id : cleared) ASSERT_EQ(o.GetField(id)[i], onFace ? 0.0f : 1.0f) << id;
                    ASSERT_EQ(o.GetField(FIELD_OUT_SMOKE)[i], 1.0f) << "output fields are not the wall's";
                }
    }
}

// With no fields allocated, SetWallFlags must simply return. With only smoke allocated, smoke is
// still cleared on the faces.
TEST(GridWallFlags, WithoutFieldsNothingIsTouched)
{
    SmokeDynamicsMem o;
    LayOutCube(o, 16, Extent{{0, 0, 0}, {8, 8, 8}});
    o.SetWallFlags(3, 3, 3);  // no storage anywhere: nothing to mark, no crash
    ASSERT_TRUE(o.AllocateField(FIELD_SMOKE));
    o.GetField(FIELD_SMOKE)[0] = 5.0f;
    // Index strideX + 8 + 1 is cell (1, 1, 1), which is on no face, so it keeps its 5.
    o.GetField(FIELD_SMOKE)[o.strideX + 8 + 1] = 5.0f;
    o.SetWallFlags(1, 0, 0);  // velocity and flags absent: smoke still emptied on the face
    EXPECT_EQ(o.GetField(FIELD_SMOKE)[0], 0.0f);
    EXPECT_EQ(o.GetField(FIELD_SMOKE)[o.strideX + 8 + 1], 5.0f);
}

}  // namespace KVR_UNITY_ID
