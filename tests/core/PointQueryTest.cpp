// Point queries and voxel samples: placements and fades at the grid's faces, which
// fields each query reads and what it writes, empty cells, vorticity, the source
// share, non-finite points, and the ray clip against an independent slab test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "core/ChannelMask.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "core/VoxelSample.h"

namespace KVR_UNITY_ID {

// Exercises the point queries of SmokeDynamicsMem on fields the fixture fills itself. Each float
// cell holds its field id times 1000 plus the cell index and each colour word is distinct, so any
// value read back names the field and cell it came from. The fixture places an 8 x 10 x 12 grid at
// cell offset (3, 1, 2) in a 24 x 16 x 20 container with voxel size 0.5, and World maps grid
// coordinates to world points without the object's own code. Many tests preset outputs to
// kUntouched or 77 and then check whether a query wrote them.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Preset into outputs so a test can tell whether a query wrote them.
constexpr float kUntouched = -12345.0f;
// Distinct sizes per axis make any mix-up of axes land on a wrong cell; the grid has 8 * 10 * 12 =
// 960 cells.
constexpr int kN[3] = {8, 10, 12};

/// A value per field and cell that tells both apart.
float CellValue(FieldId id, int64_t cell) { return static_cast<float>(id) * 1000.0f + static_cast<float>(cell); }
// Red, green and blue differ by 20000: green at cell 5 is 20005, and the largest, blue at cell
// 959, is 40959, still below 65535.
uint16_t ColorValue(FieldId id, int64_t cell) { return static_cast<uint16_t>((id - FIELD_COLOR_R) * 20000 + cell); }

/// An object with an 8 x 10 x 12 grid at a cell offset inside a larger container, with
/// voxel size 0.5; fields are the test's own arrays.
class PointQuery : public ::testing::Test {
protected:
    // The object under test; the fixture sets its grid members directly and hands it field
    // pointers.
    SmokeDynamicsMem o;
    // Moving a vector keeps its buffer, so data pointers already given to the object stay valid
    // when later fields are appended.
    std::vector<std::vector<float>> floats;
    std::vector<std::vector<uint16_t>> words;

    void SetUp() override
    {
        // Grid offset and container size per axis, both in cells.
        const int n0[3] = {3, 1, 2}, nmax[3] = {24, 16, 20};
        o.voxelSize = 0.5f;
        o.invVoxelSize = 2.0f;
        for (int a = 0; a < 3; ++a) {
            o.gridCells[a] = GridAxisCells{n0[a], kN[a], nmax[a]};
            // The same extents in world units: offset, grid length and container length, each
            // times the voxel size 0.5.
            o.gridAxis[a] = GridAxis{n0[a] * 0.5f, kN[a] * 0.5f, nmax[a] * 0.5f};
            // Half the container length in world units; for x, 24 * 0.25 = 6.
            o.halfLmax[a] = nmax[a] * 0.25f;
        }
        // Cells per x layer: 10 * 12 = 120, giving 8 * 120 = 960 cells in all.
        o.strideX = int64_t{kN[1]} * kN[2];
        o.cellCount = kN[0] * o.strideX;
        // The box spans the grid's corners as World places them, so the IntersectRay tests clip
        // against the grid itself.
        const SDPoint3 lo = World(0, 0, 0), hi = World(kN[0], kN[1], kN[2]);
        o.worldBounds = SDBox(lo, hi);
    }
    void TearDown() override
    {
        for (void*& p : o.fieldData) p = nullptr;  // the arrays belong to the test
    }

    /// World point of a grid coordinate, written out independently of the object.
    SDPoint3 World(float gx, float gy, float gz) const
    {
        // x and y are shifted by half the container length and z is not; the corner (0, 0, 0) maps
        // to x = 0 - 6 + 1.5 = -4.5 and z = 0 + 1 = 1.
        return {gx * 0.5f - o.halfLmax.x + o.gridAxis[0].origin, gy * 0.5f - o.halfLmax.y + o.gridAxis[1].origin,
                gz * 0.5f + o.gridAxis[2].origin};
    }
    // z runs fastest: Cell(1, 2, 3) = 120 + 24 + 3 = 147.
    int64_t Cell(int i, int j, int k) const { return i * o.strideX + int64_t{j} * kN[2] + k; }

    float* AddFloat(FieldId id)
    {
        // Sized to the grid, filled with CellValue, then attached to the object under the given
        // id.
        floats.emplace_back(static_cast<size_t>(o.cellCount));
        for (int64_t c = 0; c < o.cellCount; ++c) floats.back()[c] = CellValue(id, c);
        o.fieldData[id] = floats.back().data();
        o.allocMethod[id] = ALLOC_ALIAS;
        return floats.back().data();
    }
    uint16_t* AddWords(FieldId id, bool color)
    {
        words.emplace_back(static_cast<size_t>(o.cellCount));
        // Flag words start at 0, so no cell is empty, marked or source until a test sets it.
        for (int64_t c = 0; c < o.cellCount; ++c) words.back()[c] = color ? ColorValue(id, c) : 0;
        o.fieldData[id] = words.back().data();
        o.allocMethod[id] = ALLOC_ALIAS;
        return words.back().data();
    }
    /// Every field the queries read, simulation and output sets.
    uint16_t* AddEverything()
    {
        // Both the simulation set and the output set, so a query that reads the wrong set returns
        // another field's numbers.
        for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_TEMPERATURE, FIELD_SMOKE,
                           FIELD_FUEL, FIELD_TEXTURE_X, FIELD_TEXTURE_Y, FIELD_TEXTURE_Z, FIELD_TEXTURE_BX,
                           FIELD_TEXTURE_BY, FIELD_TEXTURE_BZ, FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y,
                           FIELD_OUT_VELOCITY_Z, FIELD_OUT_TEMPERATURE, FIELD_OUT_SMOKE, FIELD_OUT_FIRE,
                           FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z, FIELD_OUT_TEXTURE_BX,
                           FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ, FIELD_OXYGEN, FIELD_OUT_OXYGEN})
            AddFloat(id);
        for (FieldId id : {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B}) AddWords(id, true);
        // Flags come last and are returned so tests can write them.
        return AddWords(FIELD_FLAGS, false);
    }
    // Typed views of an attached field.
    const float* F(FieldId id) const { return static_cast<const float*>(o.fieldData[id]); }
    const uint16_t* W(FieldId id) const { return static_cast<const uint16_t*>(o.fieldData[id]); }
};

// Every channel bit; the set selector, empty-cell and vorticity bits are added where a test needs
// them.
constexpr VoxelSampleMask kAllChannels = SAMPLE_FUEL | SAMPLE_SMOKE | SAMPLE_TEMPERATURE | SAMPLE_VELOCITY |
                                         SAMPLE_TEXTURE | SAMPLE_FLAGS | SAMPLE_COLOR | SAMPLE_OXYGEN;

VoxelSample Fresh()
{
    VoxelSample s;
    // Zeroing the whole record first makes the bytes InitVoxelSample leaves alone predictable,
    // which the memcmp checks on untouched records depend on.
    std::memset(static_cast<void*>(&s), 0, sizeof s);
    return *InitVoxelSample(&s);
}

/// Expects the record to hold the values of one cell of the chosen field set.
void ExpectCell(const VoxelSample& s, int64_t cell, bool simulation, const char* where)
{
    // In the output set the fuel slot of the record is read from the fire field.
    const FieldId fuel = simulation ? FIELD_FUEL : FIELD_OUT_FIRE;
    const FieldId smoke = simulation ? FIELD_SMOKE : FIELD_OUT_SMOKE;
    const FieldId temperature = simulation ? FIELD_TEMPERATURE : FIELD_OUT_TEMPERATURE;
    const FieldId oxygen = simulation ? FIELD_OXYGEN : FIELD_OUT_OXYGEN;
    const FieldId velocity = simulation ? FIELD_VELOCITY_X : FIELD_OUT_VELOCITY_X;
    const FieldId texture = simulation ? FIELD_TEXTURE_X : FIELD_OUT_TEXTURE_X;
    const FieldId textureB = simulation ? FIELD_TEXTURE_BX : FIELD_OUT_TEXTURE_BX;
    EXPECT_EQ(s.fuel, CellValue(fuel, cell)) << where;
    EXPECT_EQ(s.smoke, CellValue(smoke, cell)) << where;
    EXPECT_EQ(s.temperature, CellValue(temperature, cell)) << where;
    EXPECT_EQ(s.oxygen, CellValue(oxygen, cell)) << where;
    for (int n = 0; n < 3; ++n) {
        // Adding n to the X id relies on the X, Y and Z ids of each vector set being consecutive.
        EXPECT_EQ(s.velocity[n], CellValue(static_cast<FieldId>(velocity + n), cell)) << where;
        EXPECT_EQ(s.texture[n], CellValue(static_cast<FieldId>(texture + n), cell)) << where;
        EXPECT_EQ(s.textureB[n], CellValue(static_cast<FieldId>(textureB + n), cell)) << where;
    }
}

// ---- Values at cell centres -----------------------------------------------------------

TEST_F(PointQuery, EveryQueryHitsTheCellValuesAtCellCentres)
{
    uint16_t* flags = AddEverything();
    for (int64_t c = 0; c < o.cellCount; ++c) flags[c] = VOXEL_MARKED;  // every cell weights colour
    for (int i = 0; i < kN[0]; ++i)
        for (int j = 0; j < kN[1]; ++j)
            for (int k = 0; k < kN[2]; ++k) {
                const int64_t cell = Cell(i, j, k);
                // Cell centres sit at index + 0.5 in grid coordinates.
                const SDPoint3 g{i + 0.5f, j + 0.5f, k + 0.5f};
                const SDPoint3 p = World(g.x, g.y, g.z);
                for (bool simulation : {false, true}) {
                    // SAMPLE_SIMULATION selects the simulation set; without it the output set is
                    // read.
                    const VoxelSampleMask mask = kAllChannels | (simulation ? SAMPLE_SIMULATION : 0);
                    VoxelSample s = Fresh();
                    ASSERT_TRUE(o.SampleAt(p, mask, &s));
                    ExpectCell(s, cell, simulation, "SampleAt");
                    EXPECT_EQ(s.flags, VOXEL_MARKED);
                    // SampleAt returns colour divided by 65535; SampleAtGrid below returns the raw
                    // word value.
                    for (int n = 0; n < 3; ++n)
                        EXPECT_EQ(s.color[n], ColorValue(static_cast<FieldId>(FIELD_COLOR_R + n), cell) / 65535.0f);

                    s = Fresh();
                    ASSERT_TRUE(o.SampleAtGrid(g, mask, &s));
                    ExpectCell(s, cell, simulation, "SampleAtGrid");
                    for (int n = 0; n < 3; ++n)
                        EXPECT_EQ(s.color[n], ColorValue(static_cast<FieldId>(FIELD_COLOR_R + n), cell));

                    s = Fresh();
                    // The flat index equals the cell number from Cell.
                    ASSERT_TRUE(o.GetSampleAtIndex(static_cast<uint64_t>(cell), mask, &s));
                    ExpectCell(s, cell, simulation, "GetSampleAtIndex");

                    // The nearest-cell lookup never reads the outermost layer.
                    const bool inner = i > 0 && i < kN[0] - 1 && j > 0 && j < kN[1] - 1 && k > 0 && k < kN[2] - 1;
                    if (inner) {
                        s = Fresh();
                        ASSERT_TRUE(o.LookupSampleAt(p, mask, &s));
                        ExpectCell(s, cell, simulation, "LookupSampleAt");
                    }
                }
                // The single-channel queries read the output set; SampleArrayAt reads whatever
                // array it is given, here simulation smoke.
                float v = kUntouched;
                ASSERT_TRUE(o.SampleSmokeAt(p, &v));
                EXPECT_EQ(v, CellValue(FIELD_OUT_SMOKE, cell));
                ASSERT_TRUE(o.SampleTemperatureAt(p, &v));
                EXPECT_EQ(v, CellValue(FIELD_OUT_TEMPERATURE, cell));
                ASSERT_TRUE(o.SampleArrayAt(p, F(FIELD_SMOKE), &v, true));
                EXPECT_EQ(v, CellValue(FIELD_SMOKE, cell));
                SDPoint3 vec;
                ASSERT_TRUE(o.SampleVelocityAt(p, &vec));
                EXPECT_EQ(vec, (SDPoint3{CellValue(FIELD_OUT_VELOCITY_X, cell), CellValue(FIELD_OUT_VELOCITY_Y, cell),
                                         CellValue(FIELD_OUT_VELOCITY_Z, cell)}));
                // Three unrelated fields show that each component comes from the array passed in
                // its position.
                EXPECT_EQ(o.SampleVectorAt(p, F(FIELD_VELOCITY_Z), F(FIELD_FUEL), F(FIELD_OXYGEN)),
                          (SDPoint3{CellValue(FIELD_VELOCITY_Z, cell), CellValue(FIELD_FUEL, cell),
                                    CellValue(FIELD_OXYGEN, cell)}));
                EXPECT_EQ(o.SampleTextureAt(p), (SDPoint3{CellValue(FIELD_OUT_TEXTURE_X, cell),
                                                          CellValue(FIELD_OUT_TEXTURE_Y, cell),
                                                          CellValue(FIELD_OUT_TEXTURE_Z, cell)}));
            }
}

// ---- Placements and fades at the faces ---------------------------------------------------

TEST_F(PointQuery, CentrePlacementFadesTowardsTheFaces)
{
    AddEverything();
    const int j = 4, k = 7;
    const float y = j + 0.5f, z = k + 0.5f;
    struct Row {
        float gx;
        bool inside;
        int cell;  // x of the cell whose value is taken
        float fade;
    };
    // Between a face and the nearest centre the fade rises linearly from 0.5 to 1 and the value is
    // that of the edge cell: gx 0.3 gives 0.5 + 0.3 = 0.8, gx 7.999 gives 0.501. The lower face
    // 0.0 is inside, the upper face 8.0 is outside.
    const Row rows[] = {
        {-0.2f, false, 0, 0},      {0.0f, true, 0, 0.5f},   {0.3f, true, 0, 0.8f},     {0.5f, true, 0, 1.0f},
        {7.5f, true, 7, 1.0f},     {7.999f, true, 7, 0.501f}, {8.0f, false, 0, 0},     {kNaN, false, 0, 0},
        {1e30f, false, 0, 0},      {-kInf, false, 0, 0},
    };
    for (const Row& r : rows) {
        VoxelSample s = Fresh();
        s.smoke = kUntouched;
        const bool hit = o.SampleAt(World(r.gx, y, z), SAMPLE_SMOKE, &s);
        ASSERT_EQ(hit, r.inside) << r.gx;
        if (!r.inside) {
            EXPECT_EQ(s.smoke, kUntouched) << "nothing written outside";
            continue;
        }
        EXPECT_NEAR(s.smoke, CellValue(FIELD_OUT_SMOKE, Cell(r.cell, j, k)) * r.fade, 0.05f) << r.gx;
        VoxelSample g = Fresh();
        ASSERT_TRUE(o.SampleAtGrid(SDPoint3{r.gx, y, z}, SAMPLE_SMOKE, &g));
        EXPECT_NEAR(g.smoke, s.smoke, 0.01f) << "SampleAtGrid places like SampleAt";
    }
    // The fade is the product of the axis fades: a corner of the box is 1/8.
    VoxelSample s = Fresh();
    ASSERT_TRUE(o.SampleAtGrid(SDPoint3{0, 0, 0}, SAMPLE_SMOKE, &s));
    // 0.5 on each of the three axes: 0.5 * 0.5 * 0.5 = 0.125.
    EXPECT_FLOAT_EQ(s.smoke, CellValue(FIELD_OUT_SMOKE, 0) * 0.125f);
}

TEST_F(PointQuery, SimplePlacementStartsAtTheFirstCentreAndFadesBeyondTheUpperFace)
{
    AddEverything();
    const int j = 4, k = 7;
    const float y = j + 0.5f, z = k + 0.5f;
    // Smoke of the last cell on x, the value the upper fade scales.
    const float last = CellValue(FIELD_OUT_SMOKE, Cell(7, j, k));
    struct Row {
        float gx;
        bool inside;
        float expected;
        bool arrayInside;  // SampleArrayAt also wants the containing cell in the grid
    };
    // The simple placement starts at the first centre 0.5 and keeps full values up to the last
    // centre 7.5, then fades by the distance past it: 7.9 gives 1 - 0.4 = 0.6, 8.25 gives 0.25,
    // and 8.5 is outside. From 8.0 on the containing cell 8 is not in the grid, so SampleArrayAt
    // reports outside.
    const Row rows[] = {
        {0.4f, false, 0, false},
        {0.5f, true, CellValue(FIELD_OUT_SMOKE, Cell(0, j, k)), true},
        {7.5f, true, last, true},
        {7.9f, true, last * 0.6f, true},
        {8.0f, true, last * 0.5f, false},
        {8.25f, true, last * 0.25f, false},
        {8.5f, false, 0, false},
        {kNaN, false, 0, false},
        {kInf, false, 0, false},
        {-1e30f, false, 0, false},
    };
    for (const Row& r : rows) {
        float v = kUntouched;
        EXPECT_EQ(o.SampleSmokeAt(World(r.gx, y, z), &v), r.inside) << r.gx;
        // Outside rows expect 0, so SampleSmokeAt writes 0 when it returns false.
        EXPECT_NEAR(v, r.expected, 0.01f) << r.gx;
        float a = kUntouched;
        EXPECT_EQ(o.SampleArrayAt(World(r.gx, y, z), F(FIELD_OUT_SMOKE), &a, false), r.arrayInside) << r.gx;
        EXPECT_NEAR(a, r.arrayInside ? r.expected : kUntouched, 0.01f) << "SampleArrayAt writes only on true";
    }
    // Where the simple placement is outside, the centre placement still gives a faded value.
    VoxelSample s = Fresh();
    ASSERT_TRUE(o.SampleAt(World(0.4f, y, z), SAMPLE_SMOKE, &s));
    // 0.4 lies 0.4 inside the lower face, so the centre placement's fade is 0.5 + 0.4 = 0.9.
    EXPECT_FLOAT_EQ(s.smoke, CellValue(FIELD_OUT_SMOKE, Cell(0, j, k)) * 0.9f);
}

TEST_F(PointQuery, NearestAndRoundedCellLookups)
{
    AddEverything();
    const int j = 4, k = 7;
    const float y = j + 0.5f, z = k + 0.5f;
    struct Row {
        float gx;
        int cell;  // -1: outside
    };
    // Nearest cell moved inwards: the outermost layer reads its inner neighbour.
    const Row nearest[] = {{0.3f, 1}, {-0.5f, 1}, {-1.0f, -1}, {2.7f, 2}, {7.2f, 6}, {7.99f, 6}, {8.0f, -1},
                           {kNaN, -1}, {kInf, -1}};
    // The lookup takes the cell the point falls in and moves the outermost layer one cell inwards:
    // 2.7 reads cell 2, while 0.3 and 7.2 read cells 1 and 6. -0.5 still reads cell 1, while -1.0
    // and 8.0 are outside.
    for (const Row& r : nearest) {
        VoxelSample s = Fresh();
        s.smoke = kUntouched;
        s.vorticity = s.sourceWeight = kUntouched;
        // Presets for outputs the lookup must leave alone although their bits are in the mask.
        s.flags = 77;
        const bool hit = o.LookupSampleAt(World(r.gx, y, z), SAMPLE_SMOKE | SAMPLE_FLAGS | SAMPLE_VORTICITY, &s);
        ASSERT_EQ(hit, r.cell >= 0) << r.gx;
        EXPECT_EQ(s.smoke, hit ? CellValue(FIELD_OUT_SMOKE, Cell(r.cell, j, k)) : kUntouched) << r.gx;
        EXPECT_EQ(s.flags, 77u) << "flags, vorticity and the source share are not written";
        EXPECT_EQ(s.vorticity, kUntouched);
        EXPECT_EQ(s.sourceWeight, kUntouched);
    }
    // Rounded cell: coordinate + 0.5 truncated, so the centres in y and z read j + 1, k + 1.
    const Row rounded[] = {{2.6f, 3}, {-0.4f, 0}, {-1.4f, 0}, {-1.6f, -1}, {7.4f, 7}, {7.5f, -1}, {kNaN, -1}};
    for (const Row& r : rounded) {
        SDPoint3 v{kUntouched, kUntouched, kUntouched};
        float smoke = kUntouched;
        ASSERT_EQ(o.LookupVelocitySmokeAt(World(r.gx, y, z), &v, &smoke), r.cell >= 0) << r.gx;
        // On a miss neither output is written.
        EXPECT_EQ(smoke, r.cell >= 0 ? CellValue(FIELD_OUT_SMOKE, Cell(r.cell, j + 1, k + 1)) : kUntouched) << r.gx;
        EXPECT_EQ(v.y, r.cell >= 0 ? CellValue(FIELD_OUT_VELOCITY_Y, Cell(r.cell, j + 1, k + 1)) : kUntouched)
            << r.gx;
    }
}

// ---- Empty cells and absent fields -------------------------------------------------------

TEST_F(PointQuery, EmptyCellsPerQuery)
{
    uint16_t* flags = AddEverything();
    const int64_t cell = Cell(3, 5, 6);
    // Empty and source together; the source bit does not exempt the cell from the empty test.
    flags[cell] = VOXEL_EMPTY | VOXEL_SOURCE;
    const SDPoint3 g{3.5f, 5.5f, 6.5f};
    const SDPoint3 p = World(g.x, g.y, g.z);

    VoxelSample s = Fresh();
    s.smoke = kUntouched;
    EXPECT_FALSE(o.SampleAt(p, SAMPLE_SMOKE | SAMPLE_FLAGS, &s));
    EXPECT_EQ(s.flags, uint32_t{VOXEL_EMPTY | VOXEL_SOURCE}) << "flags are written before the empty test";
    EXPECT_EQ(s.smoke, kUntouched);
    // The empty-voxel bit lets the sample through; the same record is reused, and its smoke now
    // holds the cell's value.
    EXPECT_TRUE(o.SampleAt(p, SAMPLE_SMOKE | SAMPLE_EMPTY_VOXELS, &s));
    EXPECT_EQ(s.smoke, CellValue(FIELD_OUT_SMOKE, cell));

    s = Fresh();
    // SampleAtGrid applies the same empty-cell rule.
    EXPECT_FALSE(o.SampleAtGrid(g, SAMPLE_SMOKE, &s));
    EXPECT_TRUE(o.SampleAtGrid(g, SAMPLE_SMOKE | SAMPLE_EMPTY_VOXELS, &s));

    // For GetSampleAtIndex an empty cell is refused under every mask tried, the empty-voxel bit
    // included, and even the flags stay unwritten.
    for (VoxelSampleMask mask : {VoxelSampleMask{0}, SAMPLE_EMPTY_VOXELS, kAllChannels | SAMPLE_EMPTY_VOXELS}) {
        s = Fresh();
        s.flags = 77;
        EXPECT_FALSE(o.GetSampleAtIndex(static_cast<uint64_t>(cell), mask, &s)) << "always false, mask " << mask;
        EXPECT_EQ(s.flags, 77u);
    }

    s = Fresh();
    EXPECT_TRUE(o.LookupSampleAt(p, SAMPLE_SMOKE, &s)) << "the lookup samples empty cells";
    EXPECT_EQ(s.smoke, CellValue(FIELD_OUT_SMOKE, cell));

    float v = kUntouched;
    // The last argument turns the empty-cell test on; with false the same cell is read.
    EXPECT_FALSE(o.SampleArrayAt(p, F(FIELD_OUT_SMOKE), &v, true));
    EXPECT_EQ(v, kUntouched);
    EXPECT_TRUE(o.SampleArrayAt(p, F(FIELD_OUT_SMOKE), &v, false));
    // SampleTextureAt returns zero at an empty cell.
    EXPECT_EQ(o.SampleTextureAt(p), SDPoint3::Zero);
    EXPECT_TRUE(o.SampleSmokeAt(p, &v)) << "the single-channel queries do not test for empty cells";
}

TEST_F(PointQuery, AbsentFieldsPerQuery)
{
    // Only flags and the first output texture set exist; every other field pointer stays null.
    AddWords(FIELD_FLAGS, false);
    AddFloat(FIELD_OUT_TEXTURE_X);
    AddFloat(FIELD_OUT_TEXTURE_Y);
    AddFloat(FIELD_OUT_TEXTURE_Z);
    const SDPoint3 g{2.5f, 3.5f, 4.5f};
    const int64_t cell = Cell(2, 3, 4);
    const SDPoint3 p = World(g.x, g.y, g.z);

    for (bool grid : {false, true}) {
        VoxelSample s = Fresh();
        s.sourceWeight = kUntouched;
        s.fuel = s.smoke = s.oxygen = s.temperature = kUntouched;
        s.velocity = SDPoint3{kUntouched, kUntouched, kUntouched};
        // SampleAt and SampleAtGrid treat absent fields alike, checked in the two loop passes.
        const bool hit = grid ? o.SampleAtGrid(g, kAllChannels | SAMPLE_VORTICITY, &s)
                              : o.SampleAt(p, kAllChannels | SAMPLE_VORTICITY, &s);
        ASSERT_TRUE(hit);
        // Absent scalars and the velocity come back as 0, overwriting the presets, and so does the
        // vorticity.
        EXPECT_EQ(s.fuel, 0.0f);
        EXPECT_EQ(s.smoke, 0.0f);
        EXPECT_EQ(s.oxygen, 0.0f);
        EXPECT_EQ(s.temperature, 0.0f);
        EXPECT_EQ(s.velocity, SDPoint3::Zero);
        EXPECT_EQ(s.vorticity, 0.0f);
        EXPECT_EQ(s.sourceWeight, kUntouched) << "no fuel field: the source share is left";
        // An absent colour is marked by -1 in the first component, with the others 0.
        EXPECT_EQ(s.color[0], -1.0f) << "no colour";
        EXPECT_EQ(s.color[1], 0.0f);
        EXPECT_EQ(s.texture.x, CellValue(FIELD_OUT_TEXTURE_X, cell)) << "set 1 exists";
        EXPECT_EQ(s.textureB, (SDPoint3{kNoTexture, kNoTexture, kNoTexture})) << "set 2 does not";
    }

    VoxelSample s = Fresh();
    ASSERT_TRUE(o.LookupSampleAt(p, kAllChannels, &s));
    EXPECT_EQ(s.color[0], 0.0f) << "the lookup's colour without colour fields is black";
    EXPECT_EQ(s.textureB.y, kNoTexture);

    s = Fresh();
    s.smoke = s.color[0] = kUntouched;
    s.velocity.x = kUntouched;
    // GetSampleAtIndex fills only what exists and leaves the outputs of absent fields as they
    // were.
    ASSERT_TRUE(o.GetSampleAtIndex(static_cast<uint64_t>(cell), kAllChannels | SAMPLE_VORTICITY, &s));
    EXPECT_EQ(s.smoke, kUntouched) << "absent fields are left as they were";
    EXPECT_EQ(s.color[0], kUntouched);
    EXPECT_EQ(s.velocity.x, kUntouched);
    EXPECT_EQ(s.texture.z, CellValue(FIELD_OUT_TEXTURE_Z, cell));

    float v = kUntouched;
    // Absent output smoke: false, with 0 written.
    EXPECT_FALSE(o.SampleSmokeAt(p, &v));
    EXPECT_EQ(v, 0.0f);
    v = kUntouched;
    EXPECT_FALSE(o.SampleTemperatureAt(p, &v));
    EXPECT_EQ(v, 0.0f);
    SDPoint3 vec{1, 2, 3};
    EXPECT_FALSE(o.SampleVelocityAt(p, &vec));
    EXPECT_EQ(vec, SDPoint3::Zero);
    vec = SDPoint3{1, 2, 3};
    float smoke = kUntouched;
    EXPECT_TRUE(o.LookupVelocitySmokeAt(p, &vec, &smoke)) << "true even when neither field exists";
    EXPECT_EQ(vec, (SDPoint3{1, 2, 3}));
    EXPECT_EQ(smoke, kUntouched);
    // A null array is refused.
    EXPECT_FALSE(o.SampleArrayAt(p, nullptr, &v, false));

    // A vector set whose later components are missing counts as absent.
    o.fieldData[FIELD_OUT_TEXTURE_Z] = nullptr;
    EXPECT_EQ(o.SampleTextureAt(p), SDPoint3::Zero);

    // Without the flags field the multi-field queries that test cells sample nothing.
    o.fieldData[FIELD_FLAGS] = nullptr;
    s = Fresh();
    // SampleAt, SampleAtGrid and GetSampleAtIndex all need the flags field; LookupSampleAt does
    // not read it.
    EXPECT_FALSE(o.SampleAt(p, kAllChannels, &s));
    EXPECT_FALSE(o.SampleAtGrid(g, kAllChannels, &s));
    EXPECT_FALSE(o.GetSampleAtIndex(static_cast<uint64_t>(cell), kAllChannels, &s));
    EXPECT_TRUE(o.LookupSampleAt(p, kAllChannels, &s));
}

TEST_F(PointQuery, GetSampleAtIndexStopsAtTheCellCount)
{
    AddEverything();
    VoxelSample s = Fresh();
    EXPECT_TRUE(o.GetSampleAtIndex(static_cast<uint64_t>(o.cellCount - 1), kAllChannels, &s));
    // The index is checked against the cell count, so 960 and the largest 64-bit value are both
    // refused.
    EXPECT_FALSE(o.GetSampleAtIndex(static_cast<uint64_t>(o.cellCount), kAllChannels, &s));
    EXPECT_FALSE(o.GetSampleAtIndex(~uint64_t{0}, kAllChannels, &s));
}

// ---- Colour, source share, vorticity ------------------------------------------------------

TEST_F(PointQuery, SampleAtGridWeightsColourByTheMarkedFlag)
{
    uint16_t* flags = AddEverything();
    const uint16_t* red = W(FIELD_COLOR_R);
    // Halfway between cells (3, 4, 5) and (3, 4, 6) on z, on the centres in x and y.
    const SDPoint3 g{3.5f, 4.5f, 6.0f};
    // z = 6.0 lies halfway between the centres 5.5 and 6.5, so each of the two cells weighs 0.5.
    const int64_t lower = Cell(3, 4, 5), upper = Cell(3, 4, 6);
    VoxelSample s = Fresh();
    flags[lower] = VOXEL_MARKED;
    ASSERT_TRUE(o.SampleAtGrid(g, SAMPLE_COLOR, &s));
    // With one marked cell the result is its full value, not half of it, so the blend divides by
    // the weight of the marked cells alone.
    EXPECT_EQ(s.color[0], red[lower]) << "only the marked cell counts, without the colour gain";
    flags[lower] = 0;
    flags[upper] = VOXEL_MARKED | VOXEL_SOURCE;
    ASSERT_TRUE(o.SampleAtGrid(g, SAMPLE_COLOR, &s));
    EXPECT_EQ(s.color[0], red[upper]);
    flags[lower] = VOXEL_MARKED;
    ASSERT_TRUE(o.SampleAtGrid(g, SAMPLE_COLOR, &s));
    // Both marked: equal weights give the plain mean.
    EXPECT_FLOAT_EQ(s.color[0], 0.5f * red[lower] + 0.5f * red[upper]);
    // SampleAt blends colour plainly and scales it to 0..1.
    ASSERT_TRUE(o.SampleAt(World(g.x, g.y, g.z), SAMPLE_COLOR, &s));
    EXPECT_FLOAT_EQ(s.color[0], (0.5f * red[lower] + 0.5f * red[upper]) / 65535.0f);
}

TEST_F(PointQuery, SourceWeightIsTheShareOfTheWeightOnSourceCells)
{
    uint16_t* flags = AddEverything();
    std::mt19937 rng(53);
    std::bernoulli_distribution source(0.4);
    // A fixed seed makes the flag pattern, about 40 percent source cells, the same on every run.
    for (int64_t c = 0; c < o.cellCount; ++c) flags[c] = source(rng) ? VOXEL_SOURCE : 0;
    // Points lie between the outermost centres, so the base cell floor(g - 0.5) is never negative.
    std::uniform_real_distribution<float> gx(0.5f, kN[0] - 0.5f), gy(0.5f, kN[1] - 0.5f), gz(0.5f, kN[2] - 0.5f);
    for (int n = 0; n < 2000; ++n) {
        const SDPoint3 g{gx(rng), gy(rng), gz(rng)};
        // Between the outer centres the eight cells around g, weighted by distance.
        double all = 0, onSources = 0;
        // For g.x = 3.2 the base cell is floor(2.7) = 2, and the weights of cells 2 and 3 are 1 -
        // 0.7 = 0.3 and 1 - 0.3 = 0.7.
        const int bi = static_cast<int>(std::floor(g.x - 0.5f)), bj = static_cast<int>(std::floor(g.y - 0.5f)),
                  bk = static_cast<int>(std::floor(g.z - 0.5f));
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b)
                for (int c = 0; c < 2; ++c) {
                    const int i = bi + a, j = bj + b, k = bk + c;
                    const double w = std::max(0.0, 1 - std::fabs(g.x - (i + 0.5))) *
                                     std::max(0.0, 1 - std::fabs(g.y - (j + 0.5))) *
                                     std::max(0.0, 1 - std::fabs(g.z - (k + 0.5)));
                    all += w;
                    // At g = N - 0.5 the upper neighbour is index N, outside the grid; its weight
                    // is 0, and the bound check keeps the flag read in range.
                    if (i < kN[0] && j < kN[1] && k < kN[2] && (flags[Cell(i, j, k)] & VOXEL_SOURCE)) onSources += w;
                }
        VoxelSample s = Fresh();
        s.sourceWeight = kUntouched;
        ASSERT_TRUE(o.SampleAtGrid(g, SAMPLE_FUEL | SAMPLE_EMPTY_VOXELS, &s));
        // The share is the weight on source cells divided by the total weight.
        ASSERT_NEAR(s.sourceWeight, onSources / all, 1e-5) << g.x << " " << g.y << " " << g.z;
        s.sourceWeight = kUntouched;
        ASSERT_TRUE(o.SampleAtGrid(g, SAMPLE_SMOKE, &s));
        ASSERT_EQ(s.sourceWeight, kUntouched) << "only with SAMPLE_FUEL";
    }
}

TEST_F(PointQuery, VorticityIsTheCurlMagnitudeAtTheBaseCell)
{
    AddEverything();
    // v = (-w y + b z, w x, c y) in cell units: curl = (c, b, 2w).
    const float w = 0.75f, b = -0.5f, c = 1.25f;
    // The fixture owns these arrays, so dropping const writes the test's own data.
    float* vx = const_cast<float*>(F(FIELD_VELOCITY_X));
    float* vy = const_cast<float*>(F(FIELD_VELOCITY_Y));
    float* vz = const_cast<float*>(F(FIELD_VELOCITY_Z));
    for (int i = 0; i < kN[0]; ++i)
        for (int j = 0; j < kN[1]; ++j)
            for (int k = 0; k < kN[2]; ++k) {
                const int64_t cell = Cell(i, j, k);
                vx[cell] = -w * j + b * k;
                vy[cell] = w * i;
                vz[cell] = c * j;
            }
    // The field is linear, so differences between neighbouring cells give the exact curl at any
    // base cell: sqrt(1.25^2 + 0.5^2 + 1.5^2) = sqrt(4.0625).
    const float expected = std::sqrt(c * c + b * b + 4 * w * w);
    const VoxelSampleMask mask = SAMPLE_VORTICITY | SAMPLE_SIMULATION;
    VoxelSample s = Fresh();
    // Base cell (2, 5, 3), with neighbours on every axis.
    ASSERT_TRUE(o.SampleAtGrid(SDPoint3{3.2f, 5.9f, 4.4f}, mask, &s));
    EXPECT_FLOAT_EQ(s.vorticity, expected);
    ASSERT_TRUE(o.SampleAt(World(7.9f, 9.9f, 11.9f), mask, &s)) << "base cell N - 2 still has an upper neighbour";
    EXPECT_FLOAT_EQ(s.vorticity, expected);
    s.vorticity = kUntouched;
    // y = 1.4 gives base cell floor(0.9) = 0 on y, where the query gives 0.
    ASSERT_TRUE(o.SampleAtGrid(SDPoint3{3.2f, 1.4f, 4.4f}, mask, &s));
    EXPECT_EQ(s.vorticity, 0.0f) << "base cell index 0 on y";
    s.vorticity = kUntouched;
    // Without SAMPLE_VORTICITY SampleAtGrid still writes 0.
    ASSERT_TRUE(o.SampleAtGrid(SDPoint3{3.2f, 5.9f, 4.4f}, SAMPLE_SIMULATION, &s));
    EXPECT_EQ(s.vorticity, 0.0f) << "not requested";

    s.vorticity = kUntouched;
    // z = 9 has an upper neighbour; z = 11 is the last layer.
    ASSERT_TRUE(o.GetSampleAtIndex(static_cast<uint64_t>(Cell(4, 2, 9)), mask, &s));
    EXPECT_FLOAT_EQ(s.vorticity, expected);
    ASSERT_TRUE(o.GetSampleAtIndex(static_cast<uint64_t>(Cell(4, 2, 11)), mask, &s));
    EXPECT_EQ(s.vorticity, 0.0f) << "the last layer has no upper neighbour";
    s.vorticity = kUntouched;
    ASSERT_TRUE(o.GetSampleAtIndex(static_cast<uint64_t>(Cell(4, 2, 9)), SAMPLE_SIMULATION, &s));
    EXPECT_EQ(s.vorticity, kUntouched) << "left as it was without SAMPLE_VORTICITY";
}

// ---- Non-finite points --------------------------------------------------------------------

TEST_F(PointQuery, NonFiniteAndHugePointsAreOutsideForEveryQuery)
{
    AddEverything();
    // Each bad value replaces one coordinate of a point otherwise at a cell centre, once per axis.
    const float bads[] = {kNaN, kInf, -kInf, 1e30f, -1e30f};
    for (float bad : bads)
        for (int axis = 0; axis < 3; ++axis) {
            SDPoint3 g{3.5f, 4.5f, 5.5f};
            g[axis] = bad;
            SDPoint3 p = World(3.5f, 4.5f, 5.5f);
            p[axis] = bad;
            // A copy of the fresh record; together with the zeroing in Fresh, memcmp then finds
            // any byte a query wrote.
            VoxelSample s = Fresh(), before = s;
            EXPECT_FALSE(o.SampleAt(p, kAllChannels | SAMPLE_EMPTY_VOXELS | SAMPLE_VORTICITY, &s));
            EXPECT_FALSE(o.SampleAtGrid(g, kAllChannels | SAMPLE_EMPTY_VOXELS | SAMPLE_VORTICITY, &s));
            EXPECT_FALSE(o.LookupSampleAt(p, kAllChannels, &s));
            EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0) << "nothing written for " << bad;
            float v = kUntouched;
            EXPECT_FALSE(o.SampleArrayAt(p, F(FIELD_SMOKE), &v, true));
            EXPECT_EQ(v, kUntouched);
            EXPECT_FALSE(o.SampleSmokeAt(p, &v));
            // SampleSmokeAt writes 0 even for a point it rejects, unlike SampleArrayAt.
            EXPECT_EQ(v, 0.0f);
            EXPECT_FALSE(o.SampleTemperatureAt(p, &v));
            SDPoint3 vec{1, 1, 1};
            EXPECT_FALSE(o.SampleVelocityAt(p, &vec));
            EXPECT_EQ(vec, SDPoint3::Zero);
            vec = SDPoint3{1, 1, 1};
            EXPECT_FALSE(o.LookupVelocitySmokeAt(p, &vec, &v));
            // LookupVelocitySmokeAt leaves its outputs alone on a miss.
            EXPECT_EQ(vec, (SDPoint3{1, 1, 1}));
            EXPECT_EQ(o.SampleVectorAt(p, F(FIELD_SMOKE), F(FIELD_SMOKE), F(FIELD_SMOKE)), SDPoint3::Zero);
            EXPECT_EQ(o.SampleTextureAt(p), SDPoint3::Zero);
        }
}

// ---- IntersectRay ---------------------------------------------------------------------------

/// Independent reference in double precision: the ray's entry and exit from the face
/// planes it crosses whose crossing points lie on the box.
bool ReferenceHit(const SDBox& box, const SDPoint3& o, const SDPoint3& d, double* tNear, double* tFar)
{
    // For each axis the ray is not parallel to, the crossings with both face planes are kept when
    // the point lies on the box in the other two axes, with 1e-9 slack; the smallest and largest
    // such t are entry and exit.
    const double lo[3] = {box.min.x, box.min.y, box.min.z}, hi[3] = {box.max.x, box.max.y, box.max.z};
    const double org[3] = {o.x, o.y, o.z}, dir[3] = {d.x, d.y, d.z};
    const auto onBox = [&](double t, int skip) {
        for (int a = 0; a < 3; ++a) {
            if (a == skip) continue;
            const double c = org[a] + t * dir[a];
            if (c < lo[a] - 1e-9 || c > hi[a] + 1e-9) return false;
        }
        return true;
    };
    double first = std::numeric_limits<double>::infinity(), last = -first;
    for (int a = 0; a < 3; ++a) {
        // A parallel axis gives no crossing; the other axes decide.
        if (dir[a] == 0) continue;
        for (double plane : {lo[a], hi[a]}) {
            const double t = (plane - org[a]) / dir[a];
            if (onBox(t, a)) {
                first = std::min(first, t);
                last = std::max(last, t);
            }
        }
    }
    // With no crossing, first stays infinite and last minus infinite, so first <= last fails; a
    // last crossing below 0 means the box is behind the origin.
    if (!(first <= last) || last < 0) return false;
    *tNear = std::max(first, 0.0);
    *tFar = last;
    return true;
}

TEST_F(PointQuery, IntersectRayAgreesWithAnIndependentSlabTest)
{
    const SDBox box = o.worldBounds;
    std::mt19937 rng(59);
    std::uniform_real_distribution<float> coord(-12.0f, 12.0f), dir(-1.0f, 1.0f), unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 5);
    int hits = 0, misses = 0;
    for (int n = 0; n < 20000; ++n) {
        const SDPoint3 origin{coord(rng), coord(rng), coord(rng)};
        SDPoint3 d{dir(rng), dir(rng), dir(rng)};
        if (pick(rng) < 3) {  // half of the rays aim at a point of the box
            const SDPoint3 target{box.min.x + unit(rng) * (box.max.x - box.min.x),
                                  box.min.y + unit(rng) * (box.max.y - box.min.y),
                                  box.min.z + unit(rng) * (box.max.z - box.min.z)};
            // Scaling by 0.25 to 1.25 varies the direction's length, so t is checked in units of
            // the direction, not of distance.
            d = (target - origin) * (0.25f + unit(rng));
        }
        if (pick(rng) == 0) d[pick(rng) % 3] = 0.0f;  // parallel to a face now and then
        double refNear = 0, refFar = 0;
        const bool ref = ReferenceHit(box, origin, d, &refNear, &refFar);
        float tNear = kUntouched, tFar = kUntouched;
        const bool hit = o.IntersectRay(origin, d, &tNear, &tFar);
        // Grazing an edge or a corner: float and double may disagree.
        if ((ref && refFar - refNear < 1e-3) || (hit && tFar - tNear < 1e-3f)) continue;
        ASSERT_EQ(hit, ref) << n;
        if (hit) {
            ASSERT_NEAR(tNear, refNear, 1e-3 * (1 + std::fabs(refNear)));
            ASSERT_NEAR(tFar, refFar, 1e-3 * (1 + std::fabs(refFar)));
            ++hits;
        } else {
            EXPECT_EQ(tNear, kUntouched) << "a miss writes neither output";
            EXPECT_EQ(tFar, kUntouched);
            ++misses;
        }
    }
    // Both branches must run often enough for the comparison to mean something.
    EXPECT_GT(hits, 1000);
    EXPECT_GT(misses, 1000);
}

TEST_F(PointQuery, IntersectRayRows)
{
    const SDBox box = o.worldBounds;
    const SDPoint3 centre = (box.min + box.max) * 0.5f;
    float tNear = kUntouched, tFar = kUntouched;
    // Origin inside: starts at 0, leaves through the upper x face.
    ASSERT_TRUE(o.IntersectRay(centre, SDPoint3{2, 0, 0}, &tNear, &tFar));
    EXPECT_EQ(tNear, 0.0f);
    // t is in units of the direction: with length 2 the face is reached at half the distance.
    EXPECT_FLOAT_EQ(tFar, (box.max.x - centre.x) / 2);
    // Parallel to an axis and outside that axis's slab.
    EXPECT_FALSE(o.IntersectRay(SDPoint3{centre.x, box.max.y + 1, centre.z}, SDPoint3{1, 0, 0}, &tNear, &tFar));
    // The box behind the origin.
    EXPECT_FALSE(o.IntersectRay(SDPoint3{box.max.x + 1, centre.y, centre.z}, SDPoint3{1, 0, 0}, &tNear, &tFar));
    // In front of it: enters through the upper x face.
    ASSERT_TRUE(o.IntersectRay(SDPoint3{box.max.x + 1, centre.y, centre.z}, SDPoint3{-1, 0, 0}, &tNear, &tFar));
    EXPECT_FLOAT_EQ(tNear, 1.0f);
    // The ray starts 1 beyond the upper x face, enters at t = 1 and leaves after the box's x
    // extent.
    EXPECT_FLOAT_EQ(tFar, 1.0f + (box.max.x - box.min.x));
    // Non-finite rays and an empty box meet nothing.
    tNear = tFar = kUntouched;
    for (float bad : {kNaN, kInf, -kInf}) {
        EXPECT_FALSE(o.IntersectRay(SDPoint3{bad, centre.y, centre.z}, SDPoint3{1, 0, 0}, &tNear, &tFar)) << bad;
        EXPECT_FALSE(o.IntersectRay(centre, SDPoint3{1, bad, 0}, &tNear, &tFar)) << bad;
    }
    // After SetEmpty the box holds nothing, so even a ray from its former centre misses and the
    // outputs stay unwritten.
    o.worldBounds.SetEmpty();
    EXPECT_FALSE(o.IntersectRay(centre, SDPoint3{1, 0, 0}, &tNear, &tFar));
    EXPECT_EQ(tNear, kUntouched);
    EXPECT_EQ(tFar, kUntouched);
}

// ---- Concurrency ----------------------------------------------------------------------------

class PointQueryThread : public PointQuery {};

TEST_F(PointQueryThread, ConcurrentQueriesAgreeWithSerialOnes)
{
    AddEverything();
    // All channels and cubic interpolation, so both queries run concurrently with those settings.
    o.activeChannels = CHANNEL_ALL;
    o.cubicInterpolation = 1;
    std::mt19937 rng(61);
    // Grid coordinates from -1 to 13 include points outside the grid on every axis.
    std::uniform_real_distribution<float> g(-1.0f, 13.0f);
    std::vector<SDPoint3> points(4000);
    for (SDPoint3& p : points) p = SDPoint3{g(rng), g(rng), g(rng)};
    const VoxelSampleMask mask = kAllChannels | SAMPLE_VORTICITY | SAMPLE_EMPTY_VOXELS;
    struct Result {
        VoxelSample sample;
        float fuel, smoke;
    };
    // Each call handles the points first, first + step and so on, writing only those elements of
    // out, so no two threads write the same result.
    const auto run = [&](size_t first, size_t step, std::vector<Result>& out) {
        for (size_t n = first; n < points.size(); n += step) {
            Result& r = out[n];
            r.sample = Fresh();
            o.SampleAtGrid(points[n], mask, &r.sample);
            r.fuel = r.smoke = 0.0f;
            // Fuel and smoke are reset first so a call that writes nothing still leaves a defined
            // value; null outputs are not requested.
            o.InterpolateFields(&r.fuel, nullptr, nullptr, &r.smoke, nullptr, points[n].x, points[n].y, points[n].z);
        }
    };
    std::vector<Result> serial(points.size()), parallel(points.size());
    run(0, 1, serial);
    std::vector<std::thread> team;
    // Four threads take interleaved points: 0, 4, 8 and so on for the first.
    for (size_t t = 0; t < 4; ++t) team.emplace_back([&, t] { run(t, 4, parallel); });
    for (std::thread& t : team) t.join();
    // Byte equality with the serial run, so every result must match exactly, including those for
    // points outside the grid.
    EXPECT_EQ(std::memcmp(serial.data(), parallel.data(), serial.size() * sizeof(Result)), 0);
}

}  // namespace KVR_UNITY_ID
