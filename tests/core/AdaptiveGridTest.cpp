// The adaptive grid: its start, its placement on a box, the boundary test after a step,
// and moving its walls with every field carried over (operations 65, 66, 67 and 92).
//
// Field contents are checked by container cell through an independent index helper, so
// a field that lands shifted, in the wrong field or at the wrong size shows up; sizes
// are checked by reading every element under the address sanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/FieldPairs.h"
#include "core/GridMapping.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "platform/FieldMemory.h"
#include "tests/core/GridFixture.h"

namespace KVR_UNITY_ID {

using gridtest::Extent;
using gridtest::ExtentOf;
using gridtest::IndexOfContainerCell;
using gridtest::LayOut;
using gridtest::LayOutCube;
using gridtest::ResizeHost;

// Infinity and NaN feed the voxel-size, placement, boundary and velocity rows below, which check
// that non-finite input still ends in a bounded grid or in a reported failure.
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

/// The fields operation 67 carries (besides the flags).
const FieldId kCarried[] = {FIELD_TEMPERATURE, FIELD_FUEL,      FIELD_OXYGEN,    FIELD_SMOKE,      FIELD_VELOCITY_X,
                            FIELD_VELOCITY_Y,  FIELD_VELOCITY_Z, FIELD_TEXTURE_X, FIELD_TEXTURE_Y,  FIELD_TEXTURE_Z,
                            FIELD_TEXTURE_BX,  FIELD_TEXTURE_BY, FIELD_TEXTURE_BZ, FIELD_COLOR_R,   FIELD_COLOR_G,
                            FIELD_COLOR_B,     FIELD_PRESSURE,   FIELD_FLAGS};

// True for both texture ranges, the simulation set and the output set, because ExpectCarried
// treats their uncovered cells differently from every other field.
bool IsTextureField(FieldId id)
{
    return (id >= FIELD_TEXTURE_X && id <= FIELD_TEXTURE_BZ) ||
           (id >= FIELD_OUT_TEXTURE_X && id <= FIELD_OUT_TEXTURE_BZ);
}

int TextureAxisOf(FieldId id)
{
    // Takes the id's offset within its own texture range modulo 3, so the six ids of a range map
    // to axes 0, 1, 2, 0, 1, 2 in declaration order.
    return id <= FIELD_TEXTURE_BZ ? (id - FIELD_TEXTURE_X) % 3 : (id - FIELD_OUT_TEXTURE_X) % 3;
}

/// A value that names its field and its container cell: the bit pattern stored in a
/// 32-bit element, or the 16-bit value (never 0).
uint32_t Code32(FieldId id, int64_t X, int64_t Y, int64_t Z)
{
    // Each coordinate is offset by 64 so that cells down to -64 (grids that left the container
    // through open sides) stay non-negative; then X, Y and Z fill bits 16, 8 and 0 and the id is
    // OR-ed in from bit 24. Example: cell (0, 0, 0) gives 64*65536 + 64*256 + 64 before the id is
    // added.
    return static_cast<uint32_t>(((X + 64) * 65536 + (Y + 64) * 256 + (Z + 64)) | (int64_t{id} << 24));
}
uint16_t Code16(FieldId id, int64_t X, int64_t Y, int64_t Z)
{
    // The final OR with 1 sets the low bit, so no code is ever 0. ExpectCarried uses 0 for cells
    // the old grid did not cover, so a cell left uncopied cannot pass by accident.
    return static_cast<uint16_t>(((X + 64) * 31 + (Y + 64) * 7 + (Z + 64) * 3 + id * 1000) | 1);
}

/// Writes each cell's code, by container cell.
void FillByCell(SmokeDynamicsMem& o, FieldId id)
{
    // Reading a null field would crash before any check could report, so the missing field stops
    // this helper here.
    ASSERT_NE(o.fieldData[id], nullptr) << id;
    const Extent e = ExtentOf(o);
    for (int64_t x = 0; x < e.n[0]; ++x)
        for (int64_t y = 0; y < e.n[1]; ++y)
            for (int64_t z = 0; z < e.n[2]; ++z) {
                // Loop indices are grid-local; adding the grid's start n0 gives the container
                // cell, and the independent helper then maps that back to the storage index.
                const int64_t X = x + e.n0[0], Y = y + e.n0[1], Z = z + e.n0[2];
                const int64_t i = IndexOfContainerCell(o, X, Y, Z);
                // The 16-bit fields get their code directly; every other field is treated as
                // 4-byte storage.
                if (FieldElementSize(id) == 2) {
                    static_cast<uint16_t*>(o.fieldData[id])[i] = Code16(id, X, Y, Z);
                } else {
                    const uint32_t bits = Code32(id, X, Y, Z);
                    // The code is copied in as raw bits rather than assigned as a float, so float
                    // fields hold the exact pattern (some patterns are NaNs) and a byte-exact copy
                    // is needed to match.
                    std::memcpy(static_cast<unsigned char*>(o.fieldData[id]) + i * 4, &bits, 4);
                }
            }
}

/// Every cell of the current grid holds its code where `old` covered it; elsewhere 0,
/// or for texture fields the start coordinate of the cell along the field's axis.
void ExpectCarried(const SmokeDynamicsMem& o, FieldId id, const Extent& old)
{
    ASSERT_NE(o.fieldData[id], nullptr) << id;
    const Extent e = ExtentOf(o);
    // Counts every mismatch but reports only the first three cells, so a shifted field fails once
    // with a total instead of flooding the log with thousands of lines.
    int64_t wrong = 0;
    for (int64_t x = 0; x < e.n[0]; ++x)
        for (int64_t y = 0; y < e.n[1]; ++y)
            for (int64_t z = 0; z < e.n[2]; ++z) {
                const int64_t c[3] = {x + e.n0[0], y + e.n0[1], z + e.n0[2]};
                bool covered = true;
                // A cell counts as covered only if all three of its container coordinates lie in
                // [n0, n0 + n) of the extent before the move.
                for (int a = 0; a < 3; ++a) covered = covered && c[a] >= old.n0[a] && c[a] < old.n0[a] + old.n[a];
                const int64_t i = IndexOfContainerCell(o, c[0], c[1], c[2]);
                auto cell = [&] { return ::testing::Message() << c[0] << "," << c[1] << "," << c[2]; };
                if (FieldElementSize(id) == 2) {
                    const uint16_t v = static_cast<const uint16_t*>(o.fieldData[id])[i];
                    // Cells the move added must read 0 in 16-bit fields; Code16 is never 0, so old
                    // data left in a new cell shows up.
                    const uint16_t want = covered ? Code16(id, c[0], c[1], c[2]) : 0;
                    if (v != want && wrong++ < 3) ADD_FAILURE() << "field " << id << " cell " << cell();
                } else {
                    uint32_t v;
                    std::memcpy(&v, static_cast<const unsigned char*>(o.fieldData[id]) + i * 4, 4);
                    uint32_t want = 0;
                    if (covered) {
                        want = Code32(id, c[0], c[1], c[2]);
                    } else if (IsTextureField(id)) {
                        // A new cell of a texture field must hold its own start coordinate: the
                        // container coordinate along the field's axis times voxelSize, compared as
                        // float bits. Example: cell x = -5 with voxel 1 gives -5.0f in the texture
                        // X fields.
                        const float start = static_cast<float>(c[TextureAxisOf(id)]) * o.voxelSize;
                        std::memcpy(&want, &start, 4);
                    }
                    if (v != want && wrong++ < 3) ADD_FAILURE() << "field " << id << " cell " << cell();
                }
            }
    EXPECT_EQ(wrong, 0) << "field " << id;
}

// Stops the calling test at the first field that fails to allocate, naming it.
void AllocateAll(SmokeDynamicsMem& o, std::initializer_list<FieldId> ids)
{
    for (FieldId id : ids) ASSERT_TRUE(o.AllocateField(id)) << id;
}

// Ids are collected in ascending order, so comparing two objects' lists checks that they hold
// exactly the same set of fields.
std::vector<FieldId> AllocatedIds(const SmokeDynamicsMem& o)
{
    std::vector<FieldId> ids;
    for (int id = 0; id < kFieldCount; ++id)
        if (o.fieldData[id]) ids.push_back(static_cast<FieldId>(id));
    return ids;
}

// The failure paths below expect the object reset to no storage at all; this checks every field
// id, not just the ones a test allocated.
bool NoFields(const SmokeDynamicsMem& o) { return AllocatedIds(o).empty(); }

class AdaptiveGridTest : public ::testing::Test {
protected:
    // With the host attached, logs and resize notices land in `host` where the tests read them;
    // objects made locally without SetHost run with no host at all.
    void SetUp() override { o.SetHost(&host); }
    // Memory faults are global state; clearing them here keeps a test that stops early from
    // failing the allocations of the next test.
    void TearDown() override { SetFieldMemoryFaults({}); }

    /// An adaptive grid with every field of the simulation set that operation 67
    /// carries, each filled with its cell codes.
    void SimulationGrid(int32_t nmax, const Extent& e)
    {
        // Only the carried set is filled; the output set and divergence are allocated so that the
        // move has to deal with them, but their contents are not checked.
        LayOutCube(o, nmax, e);
        for (FieldId id : kCarried) ASSERT_TRUE(o.AllocateField(id));
        AllocateAll(o, {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_DIVERGENCE,
                        FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z, FIELD_OUT_TEXTURE_BX,
                        FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ});
        for (FieldId id : kCarried) FillByCell(o, id);
    }

    ResizeHost host;
    SmokeDynamicsMem o;
};

// ---- Start and placement ------------------------------------------------------------

TEST_F(AdaptiveGridTest, StartSetsAnEightCellGridInTheContainer)
{
    // The arguments appear to be the container's three lengths and the voxel size: 32, 20.2 and 3
    // with voxel 1 give the Nmax row below.
    EXPECT_EQ(o.StartAdaptiveGrid(32.0f, 20.2f, 3.0f, 1.0f), 0);
    EXPECT_EQ(o.adaptive, 1);
    EXPECT_EQ(o.adaptiveFirstFrame, 1);
    // 20.2 rounds to 20, and 3 would round to 3 but is raised to the minimum of 8; every axis
    // starts with 8 cells at 0, so cellCount is 8 * 8 * 8 = 512.
    const int32_t nmax[3] = {32, 20, 8};  // rounded; never below 8
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(o.gridCells[a].Nmax, nmax[a]);
        EXPECT_EQ(o.gridCells[a].N, 8);
        EXPECT_EQ(o.gridCells[a].N0, 0);
        EXPECT_EQ(o.gridAxis[a].origin, 0.0f);
    }
    // The container length is kept as given, not rounded like the cell count.
    EXPECT_EQ(o.gridAxis[1].Lmax, 20.2f);
    EXPECT_EQ(o.cellCount, 512);
}

TEST_F(AdaptiveGridTest, StartWithAnUnusableVoxelSizeDoesNotTrap)
{
    // Each value is tried on a fresh object so that a failure in one case cannot change the state
    // the next case starts from.
    for (float voxel : {0.0f, -1.0f, kNaN, kInf, 1e-30f}) {
        SmokeDynamicsMem p;
        EXPECT_EQ(p.StartAdaptiveGrid(10.0f, 10.0f, 10.0f, voxel), 0);
        for (int a = 0; a < 3; ++a) EXPECT_GE(p.gridCells[a].Nmax, 8) << voxel;
    }
}

// One placement case: a world box, one wall type applied to all three axes, the expected return
// value and the expected extent as {start cells, cell counts}.
struct PlacementRow {
    const char* name;
    float box[6];  // x min, x max, y min, y max, z min, z max
    int wallType;  // every axis
    int result;
    Extent expected;
};

// With a 32-cell container of voxel 1, a result of 1 comes with an extent inside the container
// unless the sides are open; a result of -1 means the grid could not be made and every field is
// freed.
const PlacementRow kPlacements[] = {
    // x: cells 12..20; y: 6..26; z: 0..2 grows by 8 on the max side.
    {"box inside", {-4.2f, 3.7f, -10, 10, 0.2f, 2.0f}, 0, 1, {{12, 6, 0}, {8, 20, 10}}},
    // x: cell 26 to beyond the container: ends at 32, then 8 more mostly below.
    {"past the max side is cut at the container", {10, 100, -10, 10, 0.2f, 12}, 0, 1, {{18, 6, 0}, {14, 20, 12}}},
    {"outside the container", {100, 200, -10, 10, 0, 5}, 0, 1, {{12, 12, 12}, {8, 8, 8}}},
    {"infinite box fills the container", {-kInf, kInf, -kInf, kInf, -kInf, kInf}, 0, 1, {{0, 0, 0}, {32, 32, 32}}},
    {"huge box fills the container", {-1e30f, 1e30f, -1e30f, 1e30f, -1e30f, 1e30f}, 0, 1, {{0, 0, 0}, {32, 32, 32}}},
    {"NaN box", {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}, 0, 1, {{12, 12, 12}, {8, 8, 8}}},
    {"reversed box", {3, -3, 3, -3, 3, -3}, 0, 1, {{12, 12, 12}, {8, 8, 8}}},
    // Open sides let the grid leave the container, up to a size nothing can hold.
    // x: cells -3 (truncated toward zero) .. 2, grown by 8 on the max side.
    {"open sides follow the box", {-20, -14, -4, 3.7f, 0, 9.4f}, 3, 1, {{-3, 12, 0}, {13, 8, 9}}},
    {"infinite box with open sides", {-kInf, kInf, -kInf, kInf, -kInf, kInf}, 3, -1, {{0, 0, 0}, {0, 0, 0}}},
};

// Each row starts a fresh object so that placements do not build on one another.
TEST_F(AdaptiveGridTest, FirstPlacementFitsTheGridToTheBox)
{
    for (const PlacementRow& row : kPlacements) {
        SCOPED_TRACE(row.name);
        SmokeDynamicsMem p;
        p.SetHost(&host);
        p.StartAdaptiveGrid(32.0f, 32.0f, 32.0f, 1.0f);
        for (int a = 0; a < 3; ++a) p.adaptiveWallType[a] = row.wallType;
        const int result = p.ResizeToInclude(row.box[0], row.box[1], row.box[2], row.box[3], row.box[4], row.box[5]);
        EXPECT_EQ(result, row.result);
        // The first-frame flag is cleared whatever the outcome, so a failed placement is not tried
        // again as a first frame.
        EXPECT_EQ(p.adaptiveFirstFrame, 0);
        // A successful placement must also have allocated the flags field, set cellCount to the
        // product of the counts, and set each axis origin to its start cell times the voxel size.
        if (result == 1) {
            EXPECT_EQ(ExtentOf(p), row.expected);
            ASSERT_TRUE(p.IsFieldAllocated(FIELD_FLAGS));
            EXPECT_EQ(p.cellCount, int64_t{row.expected.n[0]} * row.expected.n[1] * row.expected.n[2]);
            for (int a = 0; a < 3; ++a)
                EXPECT_EQ(p.gridAxis[a].origin, static_cast<float>(row.expected.n0[a]) * p.voxelSize);
        } else {
            EXPECT_TRUE(NoFields(p));
        }
    }
}

TEST_F(AdaptiveGridTest, EveryPlacementOnABoundedContainerStaysInside)
{
    // Fixed seed, so the 200 boxes are the same on every run and a failure can be reproduced.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-40.0f, 40.0f);
    for (int i = 0; i < 200; ++i) {
        SmokeDynamicsMem p;
        p.StartAdaptiveGrid(24.0f, 24.0f, 24.0f, 1.0f);
        float b[6];
        // Each bound is drawn independently, so min above max (reversed boxes) and boxes wholly
        // outside the 24-cell container both occur.
        for (float& v : b) v = u(rng);
        ASSERT_EQ(p.ResizeToInclude(b[0], b[1], b[2], b[3], b[4], b[5]), 1);
        for (int a = 0; a < 3; ++a) {
            ASSERT_GE(p.gridCells[a].N, 8);
            ASSERT_GE(p.gridCells[a].N0, 0);
            // With walls left at their default, the grid must keep at least 8 cells and lie within
            // [0, 24) on every axis, whatever the box.
            ASSERT_LE(int64_t{p.gridCells[a].N0} + p.gridCells[a].N, 24) << "axis " << a << " box " << b[2 * a]
                                                                          << " .. " << b[2 * a + 1];
        }
    }
}

TEST_F(AdaptiveGridTest, LaterBoxesGrowTheWallsAndKeepTheData)
{
    o.StartAdaptiveGrid(32.0f, 32.0f, 32.0f, 1.0f);
    ASSERT_EQ(o.ResizeToInclude(-4.2f, 3.7f, -10, 10, 0.2f, 2.0f), 1);
    const Extent placed = ExtentOf(o);
    ASSERT_EQ(placed, (Extent{{12, 6, 0}, {8, 20, 10}}));
    // Only smoke is filled; it stands for every carried field while the walls move.
    FillByCell(o, FIELD_SMOKE);

    // x from cell 6, z up to cell 20, y inside already.
    EXPECT_EQ(o.ResizeToInclude(-10.0f, 3.7f, -10, 10, 0.2f, 20.0f), 1);
    // Example: the new box reaches x = -10, which moves the x start from 12 to 6 (count 8 + 6 =
    // 14), and z = 20, which stretches z to 20 cells; y was inside and stays 6 with 20 cells.
    EXPECT_EQ(ExtentOf(o), (Extent{{6, 6, 0}, {14, 20, 20}}));
    ExpectCarried(o, FIELD_SMOKE, placed);

    // Already inside: nothing to do.
    const void* before = o.fieldData[FIELD_SMOKE];
    EXPECT_EQ(o.ResizeToInclude(-9.0f, 3.0f, -9, 9, 1.0f, 19.0f), 1);
    // The storage pointer is unchanged, so a box already inside does not reallocate or copy.
    EXPECT_EQ(o.fieldData[FIELD_SMOKE], before);

    // Past the container the walls stop at its sides; NaN counts as the far low end.
    EXPECT_EQ(o.ResizeToInclude(-1e30f, kInf, kNaN, 10, -kInf, 1e30f), 1);
    // Worked numbers: x and z are cut to 0..32; the NaN y minimum goes to cell 0 while the y end
    // stays at 6 + 20 = 26, giving 26 cells.
    EXPECT_EQ(ExtentOf(o), (Extent{{0, 0, 0}, {32, 26, 32}}));
}

TEST_F(AdaptiveGridTest, AnEmptyStartGridIsPlacedAgain)
{
    o.StartAdaptiveGrid(32.0f, 32.0f, 32.0f, 1.0f);
    // A box wholly outside the container still returns 1 and leaves the default 8-cell grid in the
    // middle.
    ASSERT_EQ(o.ResizeToInclude(100, 200, 100, 200, 100, 200), 1);  // nothing in the container
    ASSERT_EQ(ExtentOf(o), (Extent{{12, 12, 12}, {8, 8, 8}}));
    // Still empty and 8 x 8 x 8: the next box places it afresh instead of growing it.
    ASSERT_EQ(o.ResizeToInclude(-4.2f, 3.7f, -10, 10, 0.2f, 2.0f), 1);
    EXPECT_EQ(ExtentOf(o), (Extent{{12, 6, 0}, {8, 20, 10}}));
}

// ---- Boundary test after a step ------------------------------------------------------

class BoundaryTest : public AdaptiveGridTest {
protected:
    void SetUp() override
    {
        // The base SetUp must run first so that the host is attached before anything logs.
        AdaptiveGridTest::SetUp();
        // A 24-cell grid starting at container cell 20 of a 64-cell container, so boundary tests
        // can both shrink it and reach the container's far end.
        LayOutCube(o, 64, Extent{{20, 20, 20}, {24, 24, 24}});
        AllocateAll(o, {FIELD_FLAGS, FIELD_SMOKE, FIELD_TEMPERATURE, FIELD_FUEL, FIELD_VELOCITY_X, FIELD_VELOCITY_Y,
                        FIELD_VELOCITY_Z});
        o.adaptiveThreshold = 0.5f;
        o.stepCounter = 3;
        o.adaptiveChannel = 3;  // smoke
    }
    // Grid-local index, with z varying fastest and y stepping by Nz(); this is independent of
    // IndexOfContainerCell, which takes container cells.
    int64_t Cell(int x, int y, int z) const { return int64_t{x} * o.strideX + int64_t{y} * o.Nz() + z; }
    float* F(FieldId id) { return o.GetField(id); }
};

TEST_F(BoundaryTest, FixedGridsAndDetailRunsAreLeftAlone)
{
    // Both early returns are checked: a fixed grid (adaptive 0) and an object with a base object;
    // neither may change the extent checked at the end.
    o.adaptive = 0;
    EXPECT_EQ(o.TestBoundaries(), 1);
    SmokeDynamicsMem base;
    o.adaptive = 1;
    o.baseObject = &base;
    EXPECT_EQ(o.TestBoundaries(), 1);
    // Cleared before `base` leaves scope, so the fixture's object never keeps a pointer to a
    // destroyed object.
    o.baseObject = nullptr;
    EXPECT_EQ(ExtentOf(o), (Extent{{20, 20, 20}, {24, 24, 24}}));
}

TEST_F(BoundaryTest, NothingOccupiedShrinksToEightCellsAtTheContainerEnd)
{
    EXPECT_EQ(o.TestBoundaries(), 1);
    // With nothing occupied the grid keeps its minimum 8 cells and ends at the container's end: 64
    // - 8 = 56 on each axis.
    EXPECT_EQ(ExtentOf(o), (Extent{{56, 56, 56}, {8, 8, 8}}));
}

TEST_F(BoundaryTest, TheGridClosesAroundTheOccupiedVoxelsWithAMargin)
{
    // Grid-local blob x 8..10, y 9..12, z 10..11; plus the start 20 this is container x 28..30, y
    // 29..32, z 30..31, the lo and hi arrays below.
    for (int x = 8; x <= 10; ++x)
        for (int y = 9; y <= 12; ++y)
            for (int z = 10; z <= 11; ++z) F(FIELD_SMOKE)[Cell(x, y, z)] = 1.0f;
    // Temperature holds codes so the shrink can be checked as a carry of a non-occupancy field.
    FillByCell(o, FIELD_TEMPERATURE);
    const Extent before = ExtentOf(o);
    ASSERT_EQ(o.TestBoundaries(), 1);
    const Extent after = ExtentOf(o);
    const int lo[3] = {28, 29, 30}, hi[3] = {30, 32, 31};  // the blob in container cells
    for (int a = 0; a < 3; ++a) {
        EXPECT_LT(after.n[a], before.n[a]) << a;
        // Requires at least 4 free cells between the blob and each new wall, on both sides of
        // every axis.
        EXPECT_GE(lo[a] - after.n0[a], 4) << "margin below on axis " << a;
        EXPECT_GE(after.n0[a] + after.n[a] - 1 - hi[a], 4) << "margin above on axis " << a;
    }
    ExpectCarried(o, FIELD_TEMPERATURE, before);
    // Container cells (28..30, 30, 30) are grid-local y 10, z 10 before the move, inside the blob,
    // so smoke must still read 1 after it.
    for (int x = 28; x <= 30; ++x)
        EXPECT_EQ(F(FIELD_SMOKE)[IndexOfContainerCell(o, x, 30, 30)], 1.0f);
}

TEST_F(BoundaryTest, TheOccupancyTestFollowsTheChosenChannel)
{
    struct Row {
        int step;
        int channel;
        FieldId field;
        float value;
        bool occupied;
    };
    // Each row puts one value into one field and says whether that alone keeps the cell. With step
    // 0 the rows show a test that ignores channel 9 (fuel 0.05 counts, 0.04 does not; velocity y
    // 0.6 counts, 0.5 does not); from step 1 the channel picks the field, and against the 0.5
    // threshold smoke 0.5 does not count but 0.6 does. The last row shows a NaN fuel value never
    // counts.
    const Row rows[] = {
        {0, 9, FIELD_TEMPERATURE, -0.5f, true},
        {0, 9, FIELD_SMOKE, 0.4f, false},
        {0, 9, FIELD_FUEL, 0.05f, true},
        {0, 9, FIELD_FUEL, 0.04f, false},
        {0, 9, FIELD_VELOCITY_Y, 0.6f, true},
        {0, 9, FIELD_VELOCITY_Y, 0.5f, false},
        {1, 0, FIELD_SMOKE, -0.5f, true},
        {1, 0, FIELD_VELOCITY_X, 9.0f, false},
        {1, 1, FIELD_FUEL, -0.6f, true},
        {1, 1, FIELD_FUEL, 0.6f, false},
        {1, 2, FIELD_FUEL, 0.6f, true},
        {1, 3, FIELD_SMOKE, 0.5f, false},
        {1, 3, FIELD_SMOKE, 0.6f, true},
        {1, 4, FIELD_TEMPERATURE, 0.6f, true},
        {1, 4, FIELD_SMOKE, 0.6f, false},
        {1, 5, FIELD_VELOCITY_Z, -0.6f, true},
        {1, 6, FIELD_SMOKE, 100.0f, false},
        {1, 1, FIELD_FUEL, kNaN, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "step " << r.step << " channel " << r.channel << " field " << r.field
                                          << " value " << r.value);
        SmokeDynamicsMem p;
        LayOutCube(p, 64, Extent{{20, 20, 20}, {24, 24, 24}});
        AllocateAll(p, {FIELD_SMOKE, FIELD_TEMPERATURE, FIELD_FUEL, FIELD_VELOCITY_X, FIELD_VELOCITY_Y,
                        FIELD_VELOCITY_Z});
        p.adaptiveThreshold = 0.5f;
        p.stepCounter = r.step;
        p.adaptiveChannel = r.channel;
        // Grid-local (2, 2, 2) with Nz 24; with no other voxel occupied, the grid either keeps
        // this cell or shrinks to 56..64 without it.
        p.GetField(r.field)[2 * p.strideX + 2 * 24 + 2] = r.value;  // container cell (22, 22, 22)
        ASSERT_EQ(p.TestBoundaries(), 1);
        // IndexOfContainerCell answers a negative value for a cell outside the grid, so the cell's
        // presence after the test stands for "occupied".
        EXPECT_EQ(IndexOfContainerCell(p, 22, 22, 22) >= 0, r.occupied) << ExtentOf(p);
    }
}

TEST_F(BoundaryTest, MarkedVoxelsCountWhenTheHostAsks)
{
    // Grid-local (3, 4, 5), container (23, 24, 25); the fixture's object leaves adaptiveUseMarked
    // as it came.
    o.GetFieldU16(FIELD_FLAGS)[Cell(3, 4, 5)] = VOXEL_MARKED;
    ASSERT_EQ(o.TestBoundaries(), 1);
    EXPECT_EQ(ExtentOf(o), (Extent{{56, 56, 56}, {8, 8, 8}})) << "marks are ignored unless asked for";

    SmokeDynamicsMem p;
    LayOutCube(p, 64, Extent{{20, 20, 20}, {24, 24, 24}});
    AllocateAll(p, {FIELD_FLAGS});
    p.adaptiveUseMarked = 1;
    p.GetFieldU16(FIELD_FLAGS)[3 * p.strideX + 4 * 24 + 5] = VOXEL_MARKED;  // container (23, 24, 25)
    ASSERT_EQ(p.TestBoundaries(), 1);
    EXPECT_GE(IndexOfContainerCell(p, 23, 24, 25), 0) << ExtentOf(p);
    // The marked voxel alone keeps the cell, and the grid still shrinks below its 24 cells around
    // it.
    EXPECT_LT(p.gridCells[0].N, 24);
}

TEST_F(BoundaryTest, VelocityWidensTheBoxOnlyWhenFinite)
{
    o.stepCounter = 0;
    // Each call builds its own object with one smoke voxel at container cell (32, 32, 32) and the
    // given x velocity, so the extents can be compared.
    auto extentWith = [](float vx) {
        SmokeDynamicsMem p;
        LayOutCube(p, 64, Extent{{20, 20, 20}, {24, 24, 24}});
        AllocateAll(p, {FIELD_SMOKE, FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z});
        p.adaptiveThreshold = 0.5f;
        const int64_t i = 12 * p.strideX + 12 * 24 + 12;
        p.GetField(FIELD_SMOKE)[i] = 1.0f;
        p.GetField(FIELD_VELOCITY_X)[i] = vx;
        EXPECT_EQ(p.TestBoundaries(), 1);
        return ExtentOf(p);
    };
    const Extent still = extentWith(0.0f);
    // Infinite and NaN velocities must leave the box as if the voxel were still.
    for (float bad : {kInf, -kInf, kNaN}) EXPECT_EQ(extentWith(bad), still) << bad;
    const Extent moving = extentWith(3.0f);  // 6 cells each way along x
    // Velocity 3 widens x by 6 cells on each side; y, which has no velocity, keeps its count.
    EXPECT_EQ(moving.n0[0], still.n0[0] - 6);
    EXPECT_GT(moving.n[0], still.n[0]);
    EXPECT_EQ(moving.n[1], still.n[1]);
    // A huge finite velocity reaches the container's sides and no further.
    const Extent flying = extentWith(1e30f);
    EXPECT_EQ(flying.n0[0], 0);
    EXPECT_EQ(flying.n[0], 64);
}

TEST_F(BoundaryTest, AnAbsurdVelocityOnOpenSidesFailsLikeAnAllocation)
{
    o.stepCounter = 0;
    // Wall type 3 opens the x sides, so nothing clamps the grid at the container and a velocity of
    // 1e30 asks for a size that cannot be made.
    o.adaptiveWallType[0] = 3;
    F(FIELD_SMOKE)[Cell(12, 12, 12)] = 1.0f;
    F(FIELD_VELOCITY_X)[Cell(12, 12, 12)] = 1e30f;
    EXPECT_EQ(o.TestBoundaries(), -1);
    // The failure resets the object: every field freed and the allocation failure logged, the same
    // as when memory runs out.
    EXPECT_TRUE(NoFields(o));
    EXPECT_TRUE(host.HasLog(L"Allocating memory failed"));
}

// ---- Operation 67 -------------------------------------------------------------------

TEST_F(AdaptiveGridTest, RequestsAgainstTouchedSidesLeaveTheGridUnchanged)
{
    // The grid touches the container's low x and y sides (start 0) and its high z side (24 + 8 =
    // 32).
    SimulationGrid(32, Extent{{0, 0, 24}, {8, 10, 8}});
    std::vector<void*> pointers(o.fieldData, o.fieldData + kFieldCount);
    // Request order is x low, x high, y low, y high, z low, z high (cells to add on each side);
    // every non-zero entry here pushes a side that already touches the container.
    EXPECT_EQ(o.ResizeBoundaries(5, 0, 3, 0, 0, 7), 1);
    EXPECT_TRUE(host.HasLog(L"Grid unchanged (8 10 8)"));
    EXPECT_EQ(std::vector<void*>(o.fieldData, o.fieldData + kFieldCount), pointers) << "no field moved";
    // No resize notice at all when nothing moves.
    EXPECT_TRUE(host.resizing.empty());

    // An open side does not stop the grid, so the same request moves it.
    o.adaptiveWallType[0] = 1;
    EXPECT_EQ(o.ResizeBoundaries(5, 0, 3, 0, 0, 7), 1);
    // x now grows 5 cells below 0 (start -5, count 8 + 5 = 13) while y and z are still held at the
    // container.
    EXPECT_EQ(ExtentOf(o), (Extent{{-5, 0, 24}, {13, 10, 8}}));
    // The host gets a false notice when the move starts and a true one when it is done.
    EXPECT_EQ(host.resizing, (std::vector<bool>{false, true}));
}

TEST_F(AdaptiveGridTest, GrowThenShrinkReturnsEveryCarriedFieldByteIdentical)
{
    LayOutCube(o, 32, Extent{{8, 9, 10}, {10, 11, 12}});
    std::mt19937 rng(11);
    std::vector<std::vector<unsigned char>> original;
    for (FieldId id : kCarried) {
        ASSERT_TRUE(o.AllocateField(id));
        auto* bytes = static_cast<unsigned char*>(o.fieldData[id]);
        const size_t size = static_cast<size_t>(o.cellCount) * FieldElementSize(id);
        // Random bytes, not codes, so any byte the round trip changes shows up, including NaN
        // patterns in float fields.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(rng());
        original.push_back(gridtest::Bytes(o, id));
    }
    // Grow by (3, 4, 2, 5, 1, 6) and then shrink by exactly the same amounts; the cells added by
    // the grow are the ones the shrink drops, so each field must return to its original bytes.
    ASSERT_EQ(o.ResizeBoundaries(3, 4, 2, 5, 1, 6), 1);
    EXPECT_EQ(ExtentOf(o), (Extent{{5, 7, 9}, {17, 18, 19}}));
    ASSERT_EQ(o.ResizeBoundaries(-3, -4, -2, -5, -1, -6), 1);
    EXPECT_EQ(ExtentOf(o), (Extent{{8, 9, 10}, {10, 11, 12}}));
    for (size_t k = 0; k < std::size(kCarried); ++k)
        EXPECT_TRUE(gridtest::Bytes(o, kCarried[k]) == original[k]) << "field " << kCarried[k];
}

TEST_F(AdaptiveGridTest, MovingTheWallsKeepsEachCellAtItsContainerPlace)
{
    struct Row {
        const char* name;
        int request[6];
        int wallType;
        Extent expected;
    };
    // Start extent {8, 9, 10} with counts {10, 11, 12} in a 32-cell container. Example "shrink to
    // the smallest grid", x: start 8 + 2 = 10 and count 10 - 3 = 7, raised to the minimum of 8.
    // "Grow against the container", x: 8 - 20 is cut at 0 and the end at 32; with open sides it
    // becomes start -12 and count 10 + 50 = 60.
    const Row rows[] = {
        {"grow", {3, 4, 2, 5, 1, 6}, 0, {{5, 7, 9}, {17, 18, 19}}},
        {"shrink to the smallest grid", {-2, -1, -3, -2, -1, -4}, 0, {{10, 12, 11}, {8, 8, 8}}},
        {"shrink", {-1, -1, -1, 0, 0, -2}, 0, {{9, 10, 10}, {8, 10, 10}}},
        {"move", {3, -3, -4, 4, 2, -2}, 0, {{5, 13, 8}, {10, 11, 12}}},
        {"grow against the container", {20, 30, 0, 0, 0, 0}, 0, {{0, 9, 10}, {32, 11, 12}}},
        {"grow out of open sides", {20, 30, 0, 0, 0, 0}, 3, {{-12, 9, 10}, {60, 11, 12}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SmokeDynamicsMem p;
        p.SetHost(&host);
        LayOutCube(p, 32, Extent{{8, 9, 10}, {10, 11, 12}});
        for (int a = 0; a < 3; ++a) p.adaptiveWallType[a] = row.wallType;
        for (FieldId id : kCarried) {
            ASSERT_TRUE(p.AllocateField(id));
            FillByCell(p, id);
        }
        const Extent old = ExtentOf(p);
        const int* r = row.request;
        ASSERT_EQ(p.ResizeBoundaries(r[0], r[1], r[2], r[3], r[4], r[5]), 1);
        const Extent want = row.expected;
        EXPECT_EQ(ExtentOf(p), want);
        EXPECT_EQ(p.cellCount, int64_t{want.n[0]} * want.n[1] * want.n[2]);
        // Every carried field keeps its values at their container cells, and cells outside the old
        // grid read 0 or their texture start coordinate.
        for (FieldId id : kCarried) ExpectCarried(p, id, old);
        // The output set and the projection scratch are made afresh in the new layout.
        for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_DIVERGENCE,
                           FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_BZ})
            EXPECT_TRUE(p.IsFieldAllocated(id)) << id;
        // Both work fields are freed after the move, and fieldsAllocated reads 1.
        EXPECT_FALSE(p.IsFieldAllocated(FIELD_WORK0));
        EXPECT_FALSE(p.IsFieldAllocated(FIELD_WORK_U16));
        EXPECT_EQ(p.fieldsAllocated, 1);
    }
}

TEST_F(AdaptiveGridTest, AShrinkBelowEightCellsKeepsEightShiftedBackFromTheEnd)
{
    LayOutCube(o, 16, Extent{{4, 4, 4}, {12, 12, 12}});
    AllocateAll(o, {FIELD_FLAGS, FIELD_SMOKE});
    // Worked numbers in the 16-cell container: x start 4 + 10 = 14, count 2, raised to 8 cells,
    // which would end at 22, so it is shifted back to 8..16; y keeps start 4 and 8 cells; z gets a
    // negative count and ends as the last 8 cells, start 8.
    ASSERT_EQ(o.ResizeBoundaries(-10, 0, 0, -10, -20, -20), 1);
    EXPECT_EQ(ExtentOf(o), (Extent{{8, 4, 8}, {8, 8, 8}}));
}

TEST_F(AdaptiveGridTest, AboveTheMemoryCapTheGridKeepsItsExtentAndItsData)
{
    SimulationGrid(32, Extent{{8, 9, 10}, {10, 11, 12}});
    const Extent old = ExtentOf(o);
    // Here the cap is compared against cell counts: 1420 is above the current 1320 cells but below
    // the 17 * 18 * 19 = 5814 the request asks for.
    o.memoryCap = 10 * 11 * 12 + 100;
    ASSERT_EQ(o.ResizeBoundaries(3, 4, 2, 5, 1, 6), 1);
    EXPECT_EQ(ExtentOf(o), old);
    for (FieldId id : kCarried) ExpectCarried(o, id, old);
    // The refused move is still logged and notified as a resize to the same size.
    EXPECT_TRUE(host.HasLog(L"Resizing: from (10,11,12) to (10,11,12)"));
    EXPECT_EQ(host.resizing, (std::vector<bool>{false, true}));

    // At or below the cap it moves.
    o.memoryCap = 11 * 12 * 13;
    ASSERT_EQ(o.ResizeBoundaries(1, 0, 1, 0, 1, 0), 1);
    EXPECT_EQ(ExtentOf(o), (Extent{{7, 8, 9}, {11, 12, 13}}));
    // Checked against the extent before both calls, so the refused move must have carried nothing
    // off.
    for (FieldId id : kCarried) ExpectCarried(o, id, old);
}

TEST_F(AdaptiveGridTest, ASuccessfulResizeReportsToTheHost)
{
    SimulationGrid(32, Extent{{8, 9, 10}, {10, 11, 12}});
    ASSERT_EQ(o.ResizeBoundaries(1, 1, 1, 1, 1, 1), 1);
    EXPECT_TRUE(host.HasLog(L"Resizing: from (10,11,12) to (12,13,14)"));
    bool memoryLine = false;
    // Any log line starting with "Memory used: " counts; only its presence is checked, not the
    // figure.
    for (const auto& line : host.Logs()) memoryLine = memoryLine || line.text.rfind(L"Memory used: ", 0) == 0;
    EXPECT_TRUE(memoryLine);
    EXPECT_EQ(host.resizing, (std::vector<bool>{false, true}));
}

TEST_F(AdaptiveGridTest, WithoutAHostTheResizeStillWorks)
{
    // Made without SetHost, so every log and notice in the resize runs with no host.
    SmokeDynamicsMem p;
    LayOutCube(p, 32, Extent{{8, 9, 10}, {10, 11, 12}});
    for (FieldId id : kCarried) {
        ASSERT_TRUE(p.AllocateField(id));
        FillByCell(p, id);
    }
    const Extent old = ExtentOf(p);
    ASSERT_EQ(p.ResizeBoundaries(2, 2, 2, 2, 2, 2), 1);
    for (FieldId id : kCarried) ExpectCarried(p, id, old);
    ASSERT_EQ(p.GrowBoundaries(1, 1, 1, 1, 1, 1), 1);
    EXPECT_EQ(p.ResizeBoundaries(0, 0, 0, 0, 0, 0), 1);  // "Grid unchanged", logged nowhere
}

TEST_F(AdaptiveGridTest, AFailedWorkBufferResetsTheObject)
{
    SimulationGrid(32, Extent{{8, 9, 10}, {10, 11, 12}});
    // The first two values fail the next 1000 heap and the next 1000 page allocations.
    SetFieldMemoryFaults({1000, 1000, 0});
    EXPECT_EQ(o.ResizeBoundaries(1, 1, 1, 1, 1, 1), -1);
    SetFieldMemoryFaults({});
    EXPECT_TRUE(NoFields(o));
    EXPECT_EQ(o.fieldsAllocated, 0);
    EXPECT_TRUE(host.HasLog(L"Allocating memory failed"));
    // The failure came before any field moved, so the host got no start notice either.
    EXPECT_TRUE(host.resizing.empty()) << "the fields never started to move";
}

TEST_F(AdaptiveGridTest, AFailureWhileCarryingResetsWithoutTheDoneCall)
{
    SimulationGrid(32, Extent{{8, 9, 10}, {10, 11, 12}});
    // The 16-bit work field comes from the heap; the float one is made to need pages,
    // and pages fail.
    o.retryHeap[FIELD_WORK0] = 0;
    o.allocMethod[FIELD_WORK0] = ALLOC_VIRTUAL;
    SetFieldMemoryFaults({0, 1, 0});
    EXPECT_EQ(o.ResizeBoundaries(1, 1, 1, 1, 1, 1), -1);
    SetFieldMemoryFaults({});
    EXPECT_TRUE(NoFields(o));
    // Only the start notice: the failure comes while the fields are being carried, so the done
    // notice is never sent.
    EXPECT_EQ(host.resizing, (std::vector<bool>{false}));
}

TEST_F(AdaptiveGridTest, WithABaseObjectTheArgumentsAreTheNewExtent)
{
    SmokeDynamicsMem base;
    o.baseObject = &base;
    // Only smoke is marked as simulated on the host, which decides which output fields the detail
    // grid gets from its base.
    host.simulated = CHANNEL_SMOKE;
    LayOutCube(o, 32, Extent{{8, 9, 10}, {10, 11, 12}});
    AllocateAll(o, {FIELD_FLAGS, FIELD_TEMPERATURE, FIELD_SMOKE, FIELD_VELOCITY_X, FIELD_OUT_FIRE});
    FillByCell(o, FIELD_TEMPERATURE);
    FillByCell(o, FIELD_VELOCITY_X);
    const Extent old = ExtentOf(o);
    // The same extent is not "unchanged" here: the detail grid always follows its base.
    ASSERT_EQ(o.ResizeBoundaries(4, 10, 5, 12, 6, 14), 1);
    EXPECT_EQ(ExtentOf(o), (Extent{{4, 5, 6}, {10, 12, 14}}));
    ExpectCarried(o, FIELD_TEMPERATURE, old);
    // Velocity and the output set come afresh from the base grid.
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_OUT_TEMPERATURE, FIELD_OUT_SMOKE})
        ASSERT_TRUE(o.IsFieldAllocated(id)) << id;
    // Every velocity cell is 0, so no carried codes remain in the velocity fields.
    for (int64_t i = 0; i < o.cellCount; ++i) ASSERT_EQ(o.GetField(FIELD_VELOCITY_X)[i], 0.0f);
    EXPECT_FALSE(o.IsFieldAllocated(FIELD_OUT_FIRE)) << "fire is not simulated";
    // Cleared before `base` leaves scope, so `o` never holds a pointer to a destroyed object.
    o.baseObject = nullptr;
}

// ---- Operation 92 -------------------------------------------------------------------

TEST_F(AdaptiveGridTest, GrowingTheOutputGridCarriesEveryField)
{
    LayOutCube(o, 40, Extent{{10, 10, 10}, {12, 12, 12}});
    std::vector<FieldId> ids;
    for (int id = 0; id < kFieldCount; ++id)
        if (id != FIELD_WORK0 && id != FIELD_WORK_U16) ids.push_back(static_cast<FieldId>(id));
    for (FieldId id : ids) {
        ASSERT_TRUE(o.AllocateField(id));
        if (id != FIELD_BYTE_MASK) FillByCell(o, id);
    }
    const Extent old = ExtentOf(o);
    // x grows by 2 below and 3 above (start 8, count 17); y by 0 and 4 (start 10, count 16); z by
    // 1 and -5, the -5 taken as 0 (start 9, count 13).
    ASSERT_EQ(o.GrowBoundaries(2, 3, 0, 4, 1, -5), 1);
    EXPECT_EQ(ExtentOf(o), (Extent{{8, 10, 9}, {17, 16, 13}})) << "negative requests do not shrink";
    EXPECT_EQ(o.cellCount, int64_t{17} * 16 * 13);
    for (FieldId id : ids)
        if (id != FIELD_BYTE_MASK) ExpectCarried(o, id, old);
    EXPECT_FALSE(o.IsFieldAllocated(FIELD_BYTE_MASK)) << "per-pass marks are dropped, not left at the old size";
    EXPECT_FALSE(o.IsFieldAllocated(FIELD_WORK0));
    EXPECT_FALSE(o.IsFieldAllocated(FIELD_WORK_U16));
    // Same pair of notices as operation 67: a start and a done.
    EXPECT_EQ(host.resizing, (std::vector<bool>{false, true}));
    float b[6];
    o.GetWorldBounds(b);
    EXPECT_EQ(b[0], 8.0f - 20.0f);
    EXPECT_EQ(b[5], 9.0f + 13.0f);
}

TEST_F(AdaptiveGridTest, GrowingAFixedGridFillsItsContainer)
{
    LayOutCube(o, 20, Extent{{2, 3, 4}, {10, 11, 12}});
    // With adaptive off, a request of only one cell still fills the whole 20-cell container, and
    // the old data stays at its container cells.
    o.adaptive = 0;
    AllocateAll(o, {FIELD_FLAGS, FIELD_OUT_SMOKE});
    FillByCell(o, FIELD_OUT_SMOKE);
    const Extent old = ExtentOf(o);
    ASSERT_EQ(o.GrowBoundaries(1, 0, 0, 0, 0, 0), 1);
    EXPECT_EQ(ExtentOf(o), (Extent{{0, 0, 0}, {20, 20, 20}}));
    ExpectCarried(o, FIELD_OUT_SMOKE, old);
}

TEST_F(AdaptiveGridTest, ResizingLinkedFieldsKeepsThemLinkedAndMovesWhatTheyPutAside)
{
    // Runs once with each operation against the same linked layout, since the two treat the output
    // set differently.
    for (bool grow : {true, false}) {
        SCOPED_TRACE(grow ? "operation 92" : "operation 67");
        SmokeDynamicsMem p;
        LayOutCube(p, 32, Extent{{8, 8, 8}, {10, 10, 10}});
        for (const SimOutputPair& pair : kSimOutputPairs) {
            ASSERT_TRUE(p.AllocateField(pair.simulation));
            ASSERT_TRUE(p.AllocateField(pair.output));
            FillByCell(p, pair.simulation);
            FillByCell(p, pair.output);
        }
        // After linking, each simulation field and its output field share storage; the move must
        // keep that sharing and carry the data once.
        p.LinkSimToOutputFields();
        const Extent old = ExtentOf(p);
        ASSERT_EQ(grow ? p.GrowBoundaries(1, 2, 3, 0, 1, 1) : p.ResizeBoundaries(1, 2, 3, 0, 1, 1), 1);
        for (const SimOutputPair& pair : kSimOutputPairs) {
            // Operation 67 makes the output set afresh; 92 carries it.
            if (grow || pair.output == FIELD_OUT_TEMPERATURE || pair.output == FIELD_OUT_SMOKE ||
                pair.output == FIELD_OUT_FIRE || pair.output == FIELD_OUT_OXYGEN) {
                EXPECT_EQ(p.fieldData[pair.simulation], p.fieldData[pair.output]) << pair.simulation;
                ExpectCarried(p, pair.output, old);
            }
        }
        // After unlinking, the simulation fields must still hold the carried codes, so the data
        // lives with them and not only with the output side.
        p.UnlinkSimFields();
        for (const SimOutputPair& pair : kSimOutputPairs) ExpectCarried(p, pair.simulation, old);
    }
}

TEST_F(AdaptiveGridTest, AFailedGrowResetsTheObject)
{
    LayOutCube(o, 32, Extent{{8, 8, 8}, {10, 10, 10}});
    AllocateAll(o, {FIELD_FLAGS, FIELD_OUT_SMOKE});
    SetFieldMemoryFaults({1000, 1000, 0});
    EXPECT_EQ(o.GrowBoundaries(1, 1, 1, 1, 1, 1), -1);
    SetFieldMemoryFaults({});
    EXPECT_TRUE(NoFields(o));
    EXPECT_TRUE(host.HasLog(L"Allocating memory failed"));
    // Only the start notice: the grow fails while the fields are being moved.
    EXPECT_EQ(host.resizing, (std::vector<bool>{false}));
}

// ---- The copy itself ----------------------------------------------------------------

TEST_F(AdaptiveGridTest, ARegionReachingOutsideEitherGridIsClipped)
{
    LayOutCube(o, 32, Extent{{4, 4, 4}, {8, 8, 8}});
    AllocateAll(o, {FIELD_SMOKE, FIELD_WORK0, FIELD_FLAGS, FIELD_WORK_U16});
    FillByCell(o, FIELD_SMOKE);
    FillByCell(o, FIELD_FLAGS);
    FieldCopyRegion r;
    // The region reaches far past both grids on every side; the copy must cut it down to the
    // 8-cell grid instead of writing outside it.
    r.xBegin = r.yBegin = r.zBegin = -100;
    r.xEnd = r.yEnd = r.zEnd = 100;
    // New and old start and counts are the same, so after cutting, the copy maps each cell to
    // itself and the destination must equal the source byte for byte.
    r.newN0x = r.newN0y = r.newN0z = 4;
    r.oldN0x = r.oldN0y = r.oldN0z = 4;
    r.oldNx = r.oldNy = r.oldNz = 8;
    ASSERT_TRUE(o.CopyFieldRegion(FIELD_SMOKE, FIELD_WORK0, r));
    EXPECT_EQ(gridtest::Bytes(o, FIELD_WORK0), gridtest::Bytes(o, FIELD_SMOKE));
    ASSERT_TRUE(o.CopyFieldRegion(FIELD_FLAGS, FIELD_WORK_U16, r));  // 16-bit: handed over
    EXPECT_EQ(gridtest::Bytes(o, FIELD_WORK_U16), gridtest::Bytes(o, FIELD_FLAGS));
    // Fuel is never allocated in this object, so there is no storage to copy from.
    EXPECT_FALSE(o.CopyFieldRegion(FIELD_FUEL, FIELD_WORK0, r)) << "no source storage";
    // Smoke has 4-byte elements and the 16-bit work field 2-byte ones, so the copy is refused.
    EXPECT_FALSE(o.CopyFieldRegion(FIELD_SMOKE, FIELD_WORK_U16, r)) << "element sizes differ";
    EXPECT_FALSE(o.CopyFieldRegionU16(FIELD_FLAGS, FIELD_BYTE_MASK, r));
}

// ---- Threaded copies ----------------------------------------------------------------

/// A 128^3 grid (8 MiB per float field: large enough for the copy to use a team) moved
/// by operation 67 with the given thread count; returns the moved fields' bytes.
std::vector<std::vector<unsigned char>> MoveWithThreads(int threads, bool fromInsideATeam)
{
    SmokeDynamicsMem p;
    p.threadCount = threads;
    // 128 cells per axis, starting at (10, 12, 14) in a 160-cell container, leave room for the
    // grid to grow in every direction without meeting a side.
    LayOutCube(p, 160, Extent{{10, 12, 14}, {128, 128, 128}});
    // One 16-bit field, one plain float field and one texture field, whose new cells get
    // coordinates instead of zeros.
    for (FieldId id : {FIELD_FLAGS, FIELD_SMOKE, FIELD_TEXTURE_X}) {
        EXPECT_TRUE(p.AllocateField(id));
        FillByCell(p, id);
    }
    auto move = [&] { EXPECT_EQ(p.ResizeBoundaries(5, 9, -3, 7, 2, -6), 1); };
    // Running the resize inside a one-part RunThreaded call puts it in a thread team that is
    // already running.
    if (fromInsideATeam)
        p.RunThreaded(1, [&](int, int) { move(); });
    else
        move();
    // x: start 10 - 5 = 5, count 128 + 14 = 142; y: 12 + 3 = 15, count 128 - 3 + 7 = 132; z: 14 -
    // 2 = 12, count 128 + 2 - 6 = 124.
    EXPECT_EQ(ExtentOf(p), (Extent{{5, 15, 12}, {142, 132, 124}}));
    return {gridtest::Bytes(p, FIELD_FLAGS), gridtest::Bytes(p, FIELD_SMOKE), gridtest::Bytes(p, FIELD_TEXTURE_X)};
}

TEST(GridMoveThreadTest, TheResultDoesNotDependOnTheThreadCount)
{
    const auto single = MoveWithThreads(1, false);
    // Byte-exact equality with the single-thread run, so any split between threads that drops,
    // doubles or shifts a row fails.
    for (int threads : {2, 3, 8}) EXPECT_TRUE(MoveWithThreads(threads, false) == single) << threads << " threads";
}

TEST(GridMoveThreadTest, AResizeInsideAThreadedOperationCopiesOnItsOwnThread)
{
    // The resize made from inside a team must still give the single-thread bytes.
    EXPECT_TRUE(MoveWithThreads(4, true) == MoveWithThreads(1, false));
}

// ---- Storage kept from move to move --------------------------------------------------

/// The fields a simulation object holds while it moves: the carried set and the output
/// set operation 67 makes afresh.
std::vector<FieldId> MovedObjectFields()
{
    // The carried set first, then the output set and divergence, matching what SimulationGrid
    // allocates.
    std::vector<FieldId> ids(std::begin(kCarried), std::end(kCarried));
    for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_DIVERGENCE,
                       FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z, FIELD_OUT_TEXTURE_BX,
                       FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ})
        ids.push_back(id);
    return ids;
}

/// Random bytes in every field, so that storage kept for a later move holds something
/// other than zeros and codes.
void Scramble(SmokeDynamicsMem& o, std::mt19937& rng)
{
    for (FieldId id : MovedObjectFields()) {
        // Fills the whole storage of the current grid, cellCount times the element size, so no
        // part of a field can still hold zeros or codes from an earlier move.
        auto* bytes = static_cast<unsigned char*>(o.fieldData[id]);
        const size_t size = static_cast<size_t>(o.cellCount) * FieldElementSize(id);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(rng());
    }
}

/// Moves one object through `requests` (operation 67), checking after each move that
/// every field equals the same move made by a fresh object holding the same bytes,
/// and that from move `freeFrom` on no storage is taken (every allocation would fail).
void MoveRepeatedlyAgainstFreshObjects(int threads, int32_t nmax, const Extent& start,
                                       const std::vector<std::array<int, 6>>& requests, size_t freeFrom)
{
    // Fixed seed: every run scrambles the same bytes.
    std::mt19937 rng(5);
    SmokeDynamicsMem kept;
    kept.threadCount = threads;
    LayOutCube(kept, nmax, start);
    // Both objects allocate the same fields, so after every move their allocated lists must match.
    for (FieldId id : MovedObjectFields()) ASSERT_TRUE(kept.AllocateField(id)) << id;
    for (size_t step = 0; step < requests.size(); ++step) {
        SCOPED_TRACE(::testing::Message() << "move " << step);
        Scramble(kept, rng);
        SmokeDynamicsMem fresh;
        fresh.threadCount = threads;
        // The fresh object is laid out at the kept object's current extent and copies its bytes,
        // so both start each move with identical contents.
        LayOutCube(fresh, nmax, ExtentOf(kept));
        for (FieldId id : MovedObjectFields()) {
            ASSERT_TRUE(fresh.AllocateField(id)) << id;
            std::memcpy(fresh.fieldData[id], kept.fieldData[id], static_cast<size_t>(kept.cellCount) * FieldElementSize(id));
        }

        const std::array<int, 6>& r = requests[step];
        // From move freeFrom on, every heap and page allocation is set to fail; a move that still
        // returns 1 took no new storage.
        if (step >= freeFrom) SetFieldMemoryFaults({1000, 1000, 0});
        ASSERT_EQ(kept.ResizeBoundaries(r[0], r[1], r[2], r[3], r[4], r[5]), 1);
        // The remaining fault counters must be read before the faults are cleared on the next
        // line, which would reset them.
        const FieldMemoryFaults left = PendingFieldMemoryFaults();
        SetFieldMemoryFaults({});
        if (step >= freeFrom) {
            // A counter below 1000 means some allocation was attempted during the move.
            EXPECT_EQ(left.failNextHeapAllocs, 1000) << "the move took new heap storage";
            EXPECT_EQ(left.failNextMapAllocs, 1000) << "the move took new pages";
        }
        ASSERT_EQ(fresh.ResizeBoundaries(r[0], r[1], r[2], r[3], r[4], r[5]), 1);

        ASSERT_EQ(ExtentOf(kept), ExtentOf(fresh));
        EXPECT_EQ(AllocatedIds(kept), AllocatedIds(fresh));
        for (FieldId id : MovedObjectFields())
            EXPECT_TRUE(gridtest::Bytes(kept, id) == gridtest::Bytes(fresh, id)) << "field " << id;
        // The spares kept for later moves are not counted, so the kept and the fresh object report
        // the same memory.
        EXPECT_EQ(kept.GetMemoryUsed(), fresh.GetMemoryUsed()) << "only the grid's sizes count";
    }
    // A reset lets go of what was kept for the next move.
    kept.Reset();
    // Reset must also let go of the kept spares.
    EXPECT_TRUE(kept.moveSpares.empty());
}

TEST_F(AdaptiveGridTest, RepeatedMovesIntoKeptStorageEqualFreshObjectsAndTakeNoNewStorage)
{
    // Grow, shrink (to more than half), then grow back, move, shrink and grow again
    // within the largest grid: only the first grow and shrink take storage.
    const std::vector<std::array<int, 6>> requests = {
        {3, 4, 2, 5, 1, 6},     {-1, -2, -1, -1, 0, -2}, {1, 2, 1, 1, 0, 2},
        {-1, 1, 1, -1, -2, 2},  {-2, 0, 0, -3, -1, -1},  {2, 0, 0, 3, 1, 1},
    };
    MoveRepeatedlyAgainstFreshObjects(1, 32, Extent{{8, 9, 10}, {10, 11, 12}}, requests, 2);
}

TEST_F(AdaptiveGridTest, AFarSmallerGridLetsGoOfTheStorageKeptForMoves)
{
    // A 40-cell grid per axis in a 64-cell container, with the full simulation set filled.
    SimulationGrid(64, Extent{{8, 8, 8}, {40, 40, 40}});
    // A one-cell shrink on every side leaves storage from the old layout as spares for a later
    // move.
    ASSERT_EQ(o.ResizeBoundaries(-1, -1, -1, -1, -1, -1), 1);
    ASSERT_FALSE(o.moveSpares.empty());
    // Shrinking by 14 on each side leaves 38 - 28 = 10 cells per axis, 1000 cells, far smaller
    // than the 38-cell grid the spares were sized for.
    ASSERT_EQ(o.ResizeBoundaries(-14, -14, -14, -14, -14, -14), 1);
    const uint64_t floatBytes = static_cast<uint64_t>(o.cellCount) * sizeof(float);
    // Each spare left must hold no more than two float fields of the new grid: 2 * 1000 * 4 = 8000
    // bytes here.
    for (const auto& spare : o.moveSpares) EXPECT_LE(spare.capacity, 2 * floatBytes);
    o.FreeOutputFields();
    EXPECT_TRUE(o.moveSpares.empty()) << "released with the output fields";
}

TEST(GridMoveThreadTest, RepeatedMovesIntoKeptStorageEqualFreshObjectsOnATeam)
{
    // 64^3 and more: large enough for the copies and the clearing to use the team.
    const std::vector<std::array<int, 6>> requests = {
        {8, 8, 8, 8, 8, 8}, {-4, -6, -2, -8, -5, -3}, {4, 6, 2, 8, 5, 3}, {-3, 3, 5, -5, 0, 0}};
    // Start 40 with 64 cells per axis in a 160-cell container, on three threads; the first grow of
    // 8 per side gives 80 cells per axis, and storage must stop being taken from move 2 on.
    MoveRepeatedlyAgainstFreshObjects(3, 160, Extent{{40, 40, 40}, {64, 64, 64}}, requests, 2);
}

/// Random bytes in a field, fast enough for fields of many megabytes.
void ScrambleField(SmokeDynamicsMem& o, FieldId id, uint64_t& state)
{
    auto* bytes = static_cast<unsigned char*>(o.fieldData[id]);
    const size_t size = static_cast<size_t>(o.cellCount) * FieldElementSize(id);
    // Steps the 64-bit state with shifts of 13, 7 and 17 and writes it 8 bytes at a time; the last
    // write is cut to the bytes left, so a size that is not a multiple of 8 never writes past the
    // field.
    for (size_t i = 0; i < size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(bytes + i, &state, std::min<size_t>(8, size - i));
    }
}

/// Alternates shrinks (operation 67) and grows of the output grid (operation 73) of one
/// object whose fields `ids` hold random bytes, so that each grow finds the spares the
/// shrink left and whatever a step would have left in them. After each grow every field
/// must equal the grow of a fresh object holding the same bytes.
void GrowIntoSparesAgainstFreshObjects(int threads, int32_t nmax, const Extent& start,
                                       const std::vector<FieldId>& ids, int by, int cycles)
{
    // A fixed start state, so every run writes the same bytes.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    SmokeDynamicsMem kept;
    kept.threadCount = threads;
    LayOutCube(kept, nmax, start);
    for (FieldId id : ids) ASSERT_TRUE(kept.AllocateField(id)) << id;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(::testing::Message() << "cycle " << cycle);
        // Cycle 0 grows without a shrink first, so it grows into nothing kept; only later cycles
        // test growing into spares.
        if (cycle > 0) {
            ASSERT_EQ(kept.ResizeBoundaries(-by, -by, -by, -by, -by, -by), 1);
            // The fields the shrink made afresh are written (as a step would) and left
            // to the next move, as a simulation leaves them.
            for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_DIVERGENCE}) {
                if (!kept.fieldData[id]) continue;
                // Scrambled before being kept, so the spares hold bytes a later grow must
                // overwrite or clear, not zeros.
                ScrambleField(kept, id, state);
                kept.KeepAsMoveSpare(id);
            }
        }
        // The list is taken after the shrink, so the fresh object allocates exactly what the kept
        // object holds now.
        const std::vector<FieldId> held = AllocatedIds(kept);
        for (FieldId id : held)
            if (id != FIELD_BYTE_MASK) ScrambleField(kept, id, state);
        SmokeDynamicsMem fresh;
        fresh.threadCount = threads;
        LayOutCube(fresh, nmax, ExtentOf(kept));
        for (FieldId id : held) {
            ASSERT_TRUE(fresh.AllocateField(id)) << id;
            std::memcpy(fresh.fieldData[id], kept.fieldData[id],
                        static_cast<size_t>(kept.cellCount) * FieldElementSize(id));
        }
        if (cycle > 0) {
            // Makes sure every later cycle really tests growing into spares and not into new
            // storage.
            ASSERT_FALSE(kept.moveSpares.empty()) << "the grow must find spares";
        }
        ASSERT_EQ(kept.GrowBoundaries(by, by, by, by, by, by), 1);
        ASSERT_EQ(fresh.GrowBoundaries(by, by, by, by, by, by), 1);
        ASSERT_EQ(ExtentOf(kept), ExtentOf(fresh));
        EXPECT_EQ(AllocatedIds(kept), AllocatedIds(fresh));
        // Compared over the fresh object's fields, after checking that both objects hold the same
        // list.
        for (FieldId id : AllocatedIds(fresh))
            EXPECT_TRUE(gridtest::Bytes(kept, id) == gridtest::Bytes(fresh, id)) << "field " << id;
    }
}

TEST_F(AdaptiveGridTest, GrowsOfEveryFieldIntoKeptSparesEqualFreshGrows)
{
    std::vector<FieldId> ids;
    for (int id = 0; id < kFieldCount; ++id)
        if (id != FIELD_WORK0 && id != FIELD_WORK_U16 && id != FIELD_BYTE_MASK) ids.push_back(static_cast<FieldId>(id));
    GrowIntoSparesAgainstFreshObjects(1, 48, Extent{{12, 13, 14}, {14, 12, 13}}, ids, 3, 3);
}

TEST(GridMoveThreadTest, LargeGrowsIntoKeptSparesEqualFreshGrowsOnEveryThreadCount)
{
    // 128^3 after the grow: float fields large enough to be written past the caches and
    // cut over the helpers; the 16-bit fields are written through the caches.
    const std::vector<FieldId> ids = {FIELD_TEMPERATURE, FIELD_SMOKE, FIELD_VELOCITY_X, FIELD_VELOCITY_Y,
                                      FIELD_FLAGS,       FIELD_COLOR_R};
    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        // 112 cells per axis grown by 8 on each side give 128, in a 160-cell container.
        GrowIntoSparesAgainstFreshObjects(threads, 160, Extent{{24, 24, 24}, {112, 112, 112}}, ids, 8, 3);
    }
}

}  // namespace KVR_UNITY_ID
