// Object, clearing-source and force-field appliers.
#include <gtest/gtest.h>

#include <cmath>

#include "SourceFixture.h"
#include "platform/FieldMemory.h"

namespace KVR_UNITY_ID {

using scenetest::ElementObject;
using scenetest::ForceFieldDouble;
using scenetest::ScriptedSource;
using sourcetest::Scene;

// Tests the scene's appliers. ApplyObject stamps element cubes into velocity and flag fields.
// ApplyClearingSource resets the cells a source answers for. ApplyForceFieldNode adds forces
// carried from world into simulation space. A failed mark allocation makes an applier return 0
// before any field changes. Each test builds a fresh Scene, often randomises it, drives one
// applier with a scripted object, source or field, then checks cell values and the call counts
// those helpers record.
TEST(ApplyObject, FirstElementToReachACellWinsAndWallsReplaceFlags)
{
    Scene s;
    s.Randomise(4);
    ElementObject obj;
    obj.footprint = 2;
    ElementObject::Element a, b, wall, gone;
    a.position = s.Centre(1, 1, 1);
    a.velocity = {1, 2, 3};
    a.flags = 0x40;
    // With footprint 2, a covers cells 1..2 and b covers 2..3 on each axis, so (2,2,2) is reached
    // by both.
    b.position = s.Centre(2, 2, 2);  // overlaps a's cube at (2, 2, 2)
    b.velocity = {-1, -1, -1};
    wall.position = s.Centre(5, 5, 5);
    wall.flags = 32;
    gone.position = s.Centre(6, 1, 1);
    gone.exists = false;
    obj.elements = {a, b, wall, gone};
    s.U(FIELD_FLAGS)[s.Index(1, 1, 2)] = 0x2;  // solid: marked but left alone
    const float solidVx = s.F(FIELD_VELOCITY_X)[s.Index(1, 1, 2)];
    // ApplyObject returns 1 on success; elements are stamped in list order, which is why a reaches
    // the shared cell first.
    ASSERT_EQ(s.o->ApplyObject(&obj, 0), 1);

    EXPECT_EQ(s.F(FIELD_VELOCITY_X)[s.Index(2, 2, 2)], 1.0f);  // a's value stays
    EXPECT_EQ(s.F(FIELD_VELOCITY_X)[s.Index(3, 3, 3)], -1.0f);
    EXPECT_EQ(s.U(FIELD_FLAGS)[s.Index(1, 2, 1)], 0x40);
    EXPECT_EQ(s.F(FIELD_VELOCITY_X)[s.Index(1, 1, 2)], solidVx);
    EXPECT_EQ(s.U(FIELD_FLAGS)[s.Index(1, 1, 2)], 0x2);
    // Visits the 8 cells of the wall's 2-cell cube by reading d's three bits as x, y and z
    // offsets; d = 5 gives (6, 5, 6). Each wall cell gets flags 32 with fuel and smoke zeroed and
    // oxygen 1.
    for (int d = 0; d < 8; ++d) {
        const int64_t i = s.Index(5 + (d & 1), 5 + (d >> 1 & 1), 5 + (d >> 2 & 1));
        EXPECT_EQ(s.U(FIELD_FLAGS)[i], 32);
        EXPECT_EQ(s.F(FIELD_FUEL)[i], 0.0f);
        EXPECT_EQ(s.F(FIELD_OXYGEN)[i], 1.0f);
        EXPECT_EQ(s.F(FIELD_SMOKE)[i], 0.0f);
    }
    // gone has exists false, so its cell is never stamped and its flags stay 0.
    EXPECT_EQ(s.U(FIELD_FLAGS)[s.Index(6, 1, 1)], 0);
    // Three existing elements with 8 cells each make 24 value calls; the cell a already holds and
    // the solid cell are not asked, leaving 22.
    EXPECT_EQ(obj.valueCalls.load(), 8u * 3u - 1u - 1u);  // b's shared cell and the solid cell
}

TEST(ApplyObject, FootprintsBelowOneStampOneCellAndHugeOnesAreClippedFirst)
{
    for (int footprint : {0, -7, 1000000000}) {
        Scene s;
        ElementObject obj;
        obj.footprint = footprint;
        ElementObject::Element e;
        e.position = s.Centre(5, 6, 7);
        e.velocity = {0, 0, 4};
        obj.elements = {e};
        s.o->ApplyObject(&obj, 0);
        // Only the billion reaches this branch; clipped to the 8-cell grid, its cube runs from the
        // element's cell to index 7, so 3*2*1 = 6 cells. Footprints 0 and -7 stamp only the
        // element's own cell, leaving (7,7,7) untouched.
        const uint64_t expected = footprint >= 1 ? 3u * 2u * 1u : 1u;
        EXPECT_EQ(obj.valueCalls.load(), expected) << footprint;
        EXPECT_EQ(s.F(FIELD_VELOCITY_Z)[s.Index(7, 7, 7)], footprint >= 1 ? 4.0f : 0.0f);
    }
    // An element far outside, or at NaN, stamps nothing; one just below the grid
    // reaches in with its cube.
    Scene s;
    ElementObject obj;
    obj.footprint = 3;
    ElementObject::Element far, nan, below;
    far.position = {-3e38f, 0, 0};
    nan.position = {NAN, 0, 0};
    below.position = {s.Centre(0, 0, 0).x - 2.5f,  // cell -2 (truncated towards zero)
                       s.Centre(0, 0, 0).y, s.Centre(0, 0, 0).z};
    below.velocity = {0, 0, 1};
    obj.elements = {far, nan, below};
    s.o->ApplyObject(&obj, 0);
    // far and nan are skipped; below's cube from cell -2 spans x -2..0, of which only x 0 is
    // inside, and y and z 0..2, so 1*3*3 = 9 calls.
    EXPECT_EQ(obj.valueCalls.load(), 1u * 3u * 3u);
    // (0,2,2) is the far corner of below's clipped cube, showing the cube extends into the grid in
    // y and z as well.
    EXPECT_EQ(s.F(FIELD_VELOCITY_Z)[s.Index(0, 2, 2)], 1.0f);
}

TEST(ApplyObject, MovingElementsDrawVelocityAheadIntoEmptyCells)
{
    Scene s(16, 8, 8, 1.0f, 0.5f);
    s.o->stepCount = 2;
    ElementObject obj;
    ElementObject::Element e;
    e.position = s.Centre(2, 4, 4);
    e.motion = {10, 0, 0};  // 5 cells per step along +x
    e.hasVelocity = 0;      // the trail gets zero velocity
    obj.elements = {e};
    for (int x = 0; x < 16; ++x) s.F(FIELD_VELOCITY_X)[s.Index(x, 4, 4)] = 3.0f;
    s.U(FIELD_FLAGS)[s.Index(5, 4, 4)] = 0x40;
    s.o->ApplyObject(&obj, 0);
    // The element at x 2 moving 5 cells sweeps x 2..7. Every swept cell loses its 3.0 except x 5,
    // whose 0x40 flag means it is not empty. Cells outside the sweep keep 3.0.
    for (int x = 0; x < 16; ++x) {
        const bool trail = x >= 2 && x <= 7 && x != 5;
        EXPECT_EQ(s.F(FIELD_VELOCITY_X)[s.Index(x, 4, 4)], trail ? 0.0f : 3.0f) << x;
    }
}

TEST(ApplyClearingSource, ClearsEveryAnsweredCellObstaclesIncluded)
{
    Scene s;
    s.Randomise(8);
    s.U(FIELD_FLAGS)[s.Index(3, 3, 3)] = 0x2;
    ScriptedSource src;
    src.sourceType = kSourceTypeClearing;
    src.answer = [&](uint64_t index, const VoxelDataIN& in, VoxelDataOUT& out) {
        EXPECT_EQ(out.flags, 0);
        out.flags = 0x40;
        // Each call starts with zeroed out.flags; only odd indices at negative x answer 1 and are
        // cleared.
        return in.position.x < 0.0f && index % 2 == 1 ? 1 : 0;
    };
    s.o->ApplyClearingSource(&src, nullptr, SDMatrix3::Identity, 0);
    // Every cell of the 8x8x8 grid is asked once, with indices matching cell order.
    EXPECT_EQ(src.seen.size(), 512u);
    EXPECT_EQ(src.indices[77], 77u);
    // The box handed to the source at the start runs from the first cell centre to the last.
    EXPECT_EQ(src.beginBox.min.x, s.Centre(0, 0, 0).x);
    EXPECT_EQ(src.beginBox.max.z, s.Centre(7, 7, 7).z);
    const int64_t cleared = s.Index(3, 3, 3);
    // The solid cell is cleared too; its 0x2 bit is kept and the answered 0x40 is added, giving
    // 0x42.
    EXPECT_EQ(s.U(FIELD_FLAGS)[cleared], 0x42);
    EXPECT_EQ(s.F(FIELD_SMOKE)[cleared], 0.0f);
    EXPECT_EQ(s.F(FIELD_OXYGEN)[cleared], 1.0f);
    EXPECT_EQ(s.F(FIELD_TEMPERATURE)[cleared], 0.0f);
    EXPECT_EQ(s.F(FIELD_VELOCITY_Y)[cleared], 0.0f);
    // These neighbours were not answered with 1, so they keep their randomised smoke.
    EXPECT_NE(s.F(FIELD_SMOKE)[s.Index(3, 3, 4)], 0.0f);
    EXPECT_NE(s.F(FIELD_SMOKE)[s.Index(5, 3, 3)], 0.0f);
}

TEST(ApplyForceField, AffineWorldForceUnderARotatingScaledTransformMatchesADoubleReference)
{
    Scene s(8, 12, 10, 0.5f, 0.2f);
    s.Randomise(12);
    const size_t n = static_cast<size_t>(s.o->cellCount);
    const std::vector<float> vx(s.F(FIELD_VELOCITY_X), s.F(FIELD_VELOCITY_X) + n);
    const std::vector<float> vz(s.F(FIELD_VELOCITY_Z), s.F(FIELD_VELOCITY_Z) + n);
    // Simulation to world: rotate 30 degrees about z, scale by 2, 0.5 and 3, move.
    const double c = std::cos(0.5235987755982988), si = std::sin(0.5235987755982988);
    // Row-vector layout: rows 0 to 2 are the linear part, row 3 the translation, so a point maps
    // as p*L + t.
    double m[4][3] = {{c * 2, si * 2, 0}, {-si * 0.5, c * 0.5, 0}, {0, 0, 3}, {1.5, -2.0, 0.25}};
    SDMatrix3 tm;
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 3; ++k) tm.m[r][k] = static_cast<float>(m[r][k]);
    // F(p) = A p + b in world space.
    const double A[3][3] = {{0.1, -0.2, 0.05}, {0.3, 0.0, -0.1}, {0.02, 0.04, 0.2}}, B[3] = {0.5, -0.25, 1.0};
    ForceFieldDouble field;
    field.force = [&](const SDPoint3& p) {
        SDPoint3 f;
        for (int r = 0; r < 3; ++r)
            f[r] = static_cast<float>(A[r][0] * p.x + A[r][1] * p.y + A[r][2] * p.z + B[r]);
        return f;
    };
    // Returns 1 when the field was applied.
    ASSERT_EQ(s.o->ApplyForceFieldNode(0, &field, tm), 1);
    // Reference: the world force back through the inverse of the linear part, in double.
    double L[3][3];
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) L[r][k] = tm.m[r][k];
    // Determinant by cofactor expansion along row 0.
    const double det = L[0][0] * (L[1][1] * L[2][2] - L[1][2] * L[2][1]) -
                       L[0][1] * (L[1][0] * L[2][2] - L[1][2] * L[2][0]) +
                       L[0][2] * (L[1][0] * L[2][1] - L[1][1] * L[2][0]);
    double inv[3][3];
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) {
            // The cyclic indices build each cofactor with its sign included; taking the cofactor
            // at (k, r) transposes it, so inv is the adjugate divided by det.
            const int r1 = (k + 1) % 3, r2 = (k + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            inv[r][k] = (L[r1][c1] * L[r2][c2] - L[r1][c2] * L[r2][c1]) / det;
        }
    for (int x = 0; x < 8; ++x)
        for (int y = 0; y < 12; ++y)
            for (int z = 0; z < 10; ++z) {
                const int64_t i = s.Index(x, y, z);
                // Cell centres use voxel size 0.5 with the grid origin at (-2, -3, 0); cell
                // (0,0,0) sits at (-1.75, -2.75, 0.25).
                const double cell[3] = {(x + 0.5) * 0.5 - 2.0, (y + 0.5) * 0.5 - 3.0, (z + 0.5) * 0.5};
                double p[3], F[3], f[3];
                for (int k = 0; k < 3; ++k)
                    p[k] = cell[0] * L[0][k] + cell[1] * L[1][k] + cell[2] * L[2][k] + tm.m[3][k];
                for (int r = 0; r < 3; ++r) F[r] = 4000.0 * (A[r][0] * p[0] + A[r][1] * p[1] + A[r][2] * p[2] + B[r]);
                // The world vector is multiplied as a row vector by the inverse linear part,
                // bringing it into simulation axes.
                for (int k = 0; k < 3; ++k) f[k] = F[0] * inv[0][k] + F[1] * inv[1][k] + F[2] * inv[2][k];
                const double dx = s.F(FIELD_VELOCITY_X)[i] - vx[i], dz = s.F(FIELD_VELOCITY_Z)[i] - vz[i];
                // The velocity change must equal 0.2 times the simulation-space force, within 1e-5
                // absolute for small values and relative otherwise.
                ASSERT_NEAR(dx, 0.2 * f[0], 1e-5 * std::max(1.0, std::fabs(0.2 * f[0]))) << x << y << z;
                ASSERT_NEAR(dz, 0.2 * f[2], 1e-5 * std::max(1.0, std::fabs(0.2 * f[2])));
            }
    // 8*12*10 = 960 cells, so the field is asked for a force exactly once per cell.
    EXPECT_EQ(field.forceCalls, 960);
}

TEST(ApplyForceField, GridFillersAreNotAskedForForcesAndNoVelocityChangesNothing)
{
    Scene s;
    ForceFieldDouble field;
    field.fillsGrid = true;
    field.fillValue = 2.5f;
    field.fillCells = static_cast<uint64_t>(s.o->cellCount);
    EXPECT_EQ(s.o->ApplyForceFieldNode(0, &field, SDMatrix3::Identity), 1);
    // A field that fills the grid is asked for one fill and no per-cell forces; the filled value
    // lands directly in the Y velocity.
    EXPECT_EQ(field.fills, 1);
    EXPECT_EQ(field.forceCalls, 0);
    EXPECT_EQ(s.F(FIELD_VELOCITY_Y)[100], 2.5f);

    // With the Y velocity field freed, the applier still returns 1 but asks neither for forces nor
    // for another fill.
    s.o->FreeField(FIELD_VELOCITY_Y);
    field.fillsGrid = false;
    EXPECT_EQ(s.o->ApplyForceFieldNode(0, &field, SDMatrix3::Identity), 1);
    EXPECT_EQ(field.forceCalls, 0);
    EXPECT_EQ(field.fills, 1);
}

TEST(ApplierMarks, AFailedMarkAllocationFailsTheCallBeforeAnyFieldChanges)
{
    Scene s;
    ElementObject obj;
    ElementObject::Element e;
    e.position = s.Centre(1, 1, 1);
    e.velocity = {5, 5, 5};
    obj.elements = {e};
    ScriptedSource src;
    src.sourceType = 0;
    src.smokeMode = 2;
    src.sampleSets = {{{s.Centre(1, 1, 1), {}}}};
    src.answer = [](uint64_t, const VoxelDataIN&, VoxelDataOUT& out) {
        out.smoke = 1.0f;
        return 1;
    };
    FieldMemoryFaults faults;
    // Two failures cover one mark allocation in each of the two calls below. Both calls must
    // return 0 before any callback, begin or field write.
    faults.failNextHeapAllocs = 2;
    SetFieldMemoryFaults(faults);
    EXPECT_EQ(s.o->ApplyObject(&obj, 0), 0);
    EXPECT_EQ(s.o->ApplySampledSource(&src, SDMatrix3::Identity, 0, 0), 0);
    SetFieldMemoryFaults({});
    EXPECT_EQ(s.F(FIELD_VELOCITY_X)[s.Index(1, 1, 1)], 0.0f);
    EXPECT_EQ(s.F(FIELD_SMOKE)[s.Index(1, 1, 1)], 0.0f);
    EXPECT_EQ(src.begins, 0);
    EXPECT_EQ(obj.valueCalls.load(), 0u);
    // The same calls succeed once memory is there.
    EXPECT_EQ(s.o->ApplyObject(&obj, 0), 1);
    EXPECT_EQ(s.o->ApplySampledSource(&src, SDMatrix3::Identity, 0, 0), 1);
    EXPECT_EQ(s.F(FIELD_SMOKE)[s.Index(1, 1, 1)], 1.0f);
}

}  // namespace KVR_UNITY_ID
