// The EIG-mode passes: the texture-deformation mark (EIG with its limited differences
// and cubic roots) and the high-frequency energy (CADE).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "StepFixture.h"
#include "simulation/EigenDeformation.h"

namespace KVR_UNITY_ID {

using solvertest::Grid;

// ---- Limited differences -------------------------------------------------------------------

TEST(EigDifferences, EndsUseTheInnerOneSidedDifferenceAndTheMiddleTheSmallest)
{
    // The object only carries eigDifferenceScale into DifferenceLimiter.
    SmokeDynamicsMem o;
    // One line of 6 values, stored 3 apart, as a y line of a grid would be.
    const float values[6] = {0.0f, 10.0f, 11.0f, 13.0f, 16.5f, 40.0f};
    // The gaps between the six values are NaN, so a read that ignores the stride of 3 would turn
    // the result into NaN.
    std::vector<float> line(18, std::numeric_limits<float>::quiet_NaN());
    for (int i = 0; i < 6; ++i) line[size_t(i) * 3] = values[i];
    const struct {
        int a;
        float expect;  // at scale 1
        const char* why;
    } table[] = {{1, 1.0f, "a = 1: forward only (backward 10, central 5.5)"},
                 {2, 1.0f, "backward 1 beats central 1.5 and forward 2"},
                 {3, 2.0f, "backward 2 beats central 2.75 and forward 3.5"},
                 {4, 3.5f, "a = N - 2: backward only (forward 23.5)"}};
    for (float scale : {1.0f, 2.0f}) {
        o.eigDifferenceScale = scale;
        // Each result must grow in proportion to eigDifferenceScale. The call passes the sample
        // index, its offset in the buffer, the count of 6 and the stride of 3.
        for (const auto& row : table)
            EXPECT_FLOAT_EQ(DifferenceLimiter(o, row.a, line.data(), int64_t(row.a) * 3, 6, 3), row.expect * scale)
                << row.why;
    }
}

// ---- Cubic roots ------------------------------------------------------------------------------

struct Roots {
    const char* name;
    // For a complex pair the three numbers are the real root, then the real and imaginary parts of
    // the pair.
    double r[3];      // real roots, or (real root, re, im) for a complex pair
    bool complexPair;
    double tolerance;  // relative
};

// Builds the monic cubic x³ + b2 x² + b1 x + b0 from chosen roots, solves it, and compares the
// root magnitudes. For example, the pair 0.3 ± 0.8i with real root 1.2 gives q = 0.73 and
// magnitudes 1.2, 0.854 and 0.854.
TEST(EigCubic, RootMagnitudesOfCubicsBuiltFromChosenRoots)
{
    const Roots table[] = {
        {"three separated", {0.7, 1.3, 2.5}, false, 1e-4},
        {"mixed signs", {-1.5, 0.4, 3.0}, false, 1e-4},
        {"complex pair", {1.2, 0.3, 0.8}, true, 1e-4},
        {"complex pair, negative real root", {-0.6, -1.1, 0.5}, true, 1e-4},
        {"exact triple root", {1.0, 1.0, 1.0}, false, 1e-4},
        {"triple root 2", {2.0, 2.0, 2.0}, false, 1e-4},
        // Double roots sit where rounding can push the trigonometric form's argument past
        // +-1: the roots must stay finite (they are ill-conditioned, so the bound is wider).
        {"double root 1, 2", {1.0, 1.0, 2.0}, false, 2e-3},
        {"double root 0.8, 1.5", {0.8, 0.8, 1.5}, false, 2e-3},
        {"double root 1.7, 0.3", {0.3, 1.7, 1.7}, false, 2e-3},
    };
    for (const Roots& c : table) {
        SCOPED_TRACE(c.name);
        double b2, b1, b0, expect[3];
        if (c.complexPair) {
            const double r = c.r[0], re = c.r[1], im = c.r[2];
            // (x - r)(x^2 - 2 re x + re^2 + im^2)
            const double q = re * re + im * im;
            // These coefficients come from expanding (x - r)(x² - 2 re x + q): the x² term is -(r
            // + 2 re), the x term is q + 2 re r, and the constant is -r q.
            b2 = -(r + 2.0 * re);
            b1 = q + 2.0 * re * r;
            b0 = -r * q;
            expect[0] = std::fabs(r);
            expect[1] = expect[2] = std::sqrt(q);
        } else {
            // Vieta's formulas for three real roots: the negated sum, the sum of pairwise
            // products, and the negated product.
            b2 = -(c.r[0] + c.r[1] + c.r[2]);
            b1 = c.r[0] * c.r[1] + c.r[0] * c.r[2] + c.r[1] * c.r[2];
            b0 = -c.r[0] * c.r[1] * c.r[2];
            for (int i = 0; i < 3; ++i) expect[i] = std::fabs(c.r[i]);
        }
        float got[3];
        SolveCubic(got, float(b2), float(b1), float(b0));
        // Both sides are sorted, so the order in which the solver returns its roots does not
        // matter.
        std::sort(got, got + 3);
        std::sort(expect, expect + 3);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(std::isfinite(got[i])) << i;
            // The tolerance scales with each magnitude, so small and large roots are held to the
            // same relative error.
            EXPECT_NEAR(got[i], expect[i], c.tolerance * expect[i]) << i;
        }
    }
}

// ---- EIG ------------------------------------------------------------------------------------------

constexpr int kN = 12;

struct EigScene {
    SmokeDynamicsMem o;
    // A 12-cube with cell size 1, holding flags and the three texture coordinate fields.
    Grid g = solvertest::LayOutBox(o, kN, kN, kN, 1.0f,
                                   {FIELD_FLAGS, FIELD_TEXTURE_X, FIELD_TEXTURE_Y, FIELD_TEXTURE_Z});
    EigScene() { o.eigMode = 1; }

    /// Texture component a = factor[a] * (cell position along axis a).
    void Linear(const float factor[3])
    {
        // Component a depends only on position along axis a, so the texture Jacobian is the
        // diagonal matrix diag(factor) in every cell.
        for (int a = 0; a < 3; ++a) {
            float* f = o.GetField(static_cast<FieldId>(FIELD_TEXTURE_X + a));
            for (int x = 0; x < kN; ++x)
                for (int y = 0; y < kN; ++y)
                    for (int z = 0; z < kN; ++z) {
                        const int p[3] = {x, y, z};
                        f[g.Index(x, y, z)] = factor[a] * float(p[a]);
                    }
        }
    }
    // Runs EIG over the given threads and returns the value from thread 0.
    int Run(int threads = 1)
    {
        int result = -1;
        o.RunThreaded(threads, [&](int t, int n) {
            const int r = o.EIG(t, n);
            if (t == 0) result = r;
        });
        return result;
    }
    uint16_t Flags(int x, int y, int z) { return o.GetFieldU16(FIELD_FLAGS)[g.Index(x, y, z)]; }
};

// With k = lambda / 12, each texture component rises by lambda / 12 per cell. The difference scale
// of 12, checked below, turns that into a Jacobian of lambda I. Only 0.45 and 2.05 lie outside the
// marked band; -1.0 has magnitude 1 and is marked.
TEST(EigMark, UniformScalingIsMarkedExactlyBetweenHalfAndDouble)
{
    // J = lambda I with lambda = factor * S, S = 12 (the largest Nmax).
    const struct {
        float lambda;
        bool marked;
    } table[] = {{0.45f, false}, {0.52f, true}, {1.0f, true}, {1.95f, true}, {2.05f, false}, {-1.0f, true}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.lambda);
        EigScene s;
        const float k = row.lambda / float(kN);
        const float factor[3] = {k, k, k};
        s.Linear(factor);
        // Other bits and the border's mark are kept; every interior mark is rewritten.
        uint16_t* f = s.o.GetFieldU16(FIELD_FLAGS);
        // Every flag starts as the opposite of the expected interior result, so each interior
        // voxel must be rewritten. Border voxels must keep this preset.
        for (int64_t i = 0; i < s.g.Cells(); ++i) f[i] = row.marked ? VOXEL_MARKED : VOXEL_MARKED | VOXEL_EIG_MARKED;
        EXPECT_EQ(s.Run(), 1);
        EXPECT_EQ(s.o.eigDifferenceScale, float(kN));
        for (int x = 0; x < kN; ++x)
            for (int y = 0; y < kN; ++y)
                for (int z = 0; z < kN; ++z) {
                    const uint16_t expect = s.g.Interior(x, y, z)
                                                ? (row.marked ? VOXEL_MARKED | VOXEL_EIG_MARKED : VOXEL_MARKED)
                                                : (row.marked ? VOXEL_MARKED : VOXEL_MARKED | VOXEL_EIG_MARKED);
                    ASSERT_EQ(s.Flags(x, y, z), expect) << x << "," << y << "," << z;
                }
    }
}

TEST(EigMark, FreshStartCoordinatesAreUndistorted)
{
    // The start coordinates of an EIG-mode run are positions / Lmax: lambda = dx S / Lmax = 1.
    EigScene s;
    // Fresh start coordinates must leave every interior voxel marked.
    s.o.InitTextureCoordFields();
    s.Run();
    for (int x = 1; x < kN - 1; ++x)
        for (int y = 1; y < kN - 1; ++y)
            for (int z = 1; z < kN - 1; ++z) ASSERT_TRUE(s.Flags(x, y, z) & VOXEL_EIG_MARKED) << x << y << z;
}

TEST(EigMark, SingularJacobianIsNeverMarked)
{
    const struct {
        const char* name;
        float factor[3];
    } table[] = {{"flat along z", {1.0f / kN, 1.0f / kN, 0.0f}}, {"tiny", {1e-4f, 1e-4f, 1e-4f}}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        EigScene s;
        s.Linear(row.factor);
        s.Run();
        for (int x = 1; x < kN - 1; ++x)
            for (int y = 1; y < kN - 1; ++y)
                for (int z = 1; z < kN - 1; ++z) ASSERT_FALSE(s.Flags(x, y, z) & VOXEL_EIG_MARKED) << x << y << z;
    }
}

TEST(EigMark, NonFiniteCoordinatesNeverMarkWhatTheyReach)
{
    // One bad value in undistorted coordinates. A NaN spoils the voxel and the next one
    // along each axis (the one before takes its backward difference); an infinity is
    // stepped over by the smaller central or other one-sided difference, so nothing
    // changes.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (float bad : {nan, inf, -inf}) {
        SCOPED_TRACE(bad);
        EigScene s;
        const float k = 1.0f / kN;
        const float factor[3] = {k, k, k};
        s.Linear(factor);
        s.o.GetField(FIELD_TEXTURE_Y)[s.g.Index(5, 5, 5)] = bad;
        s.Run();
        for (int x = 1; x < kN - 1; ++x)
            for (int y = 1; y < kN - 1; ++y)
                for (int z = 1; z < kN - 1; ++z) {
                    // With x, y and z all at least 5 and their sum at most 16, the spoiled set is
                    // exactly (5,5,5) and its three neighbours one step higher along each axis.
                    const bool spoiled = std::isnan(bad) && x >= 5 && y >= 5 && z >= 5 && x + y + z <= 16;
                    ASSERT_EQ(bool(s.Flags(x, y, z) & VOXEL_EIG_MARKED), !spoiled) << x << "," << y << "," << z;
                }
    }
}

// With eigMode 0, EIG returns 0 and leaves the difference scale at 0. The second part gives EIG
// only the x texture field.
TEST(EigMark, OffOrWithoutTexturesItReturnsAtOnce)
{
    EigScene off;
    off.o.eigMode = 0;
    EXPECT_EQ(off.Run(), 0);
    EXPECT_EQ(off.o.eigDifferenceScale, 0.0f);

    // Texture set 1 is made only when the host exports texture.
    SmokeDynamicsMem o;
    RecordingHost host;
    o.SetHost(&host);
    solvertest::LayOutBox(o, kN, kN, kN, 1.0f, {FIELD_FLAGS, FIELD_TEXTURE_X});
    o.eigMode = 1;
    int result = -1;
    o.RunThreaded(3, [&](int t, int n) {
        const int r = o.EIG(t, n);
        if (t == 0) result = r;
    });
    // Thread 0 returns 1 without textures, and a host log line names the texture.
    EXPECT_EQ(result, 1);
    bool named = false;
    for (const auto& line : host.Logs()) named = named || line.text.find(L"Texture") != std::wstring::npos;
    EXPECT_TRUE(named);
}

// ---- CADE -----------------------------------------------------------------------------------------

struct CadeScene {
    SmokeDynamicsMem o;
    RecordingHost host;
    Grid g;
    explicit CadeScene(int nx, int ny, int nz)
    {
        g = solvertest::LayOutBox(o, nx, ny, nz, 1.0f,
                                  {FIELD_FLAGS, FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_DIVERGENCE,
                                   FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z});
        o.SetHost(&host);
    }
    // Records every thread's CADE result and requires them all to match, then returns thread 0's
    // result.
    bool Run(int threads = 1)
    {
        std::vector<int> results(size_t(threads), -1);
        o.RunThreaded(threads, [&](int t, int n) { results[size_t(t)] = o.CADE(t, n) ? 1 : 0; });
        for (int r : results) EXPECT_EQ(r, results[0]);
        return results[0] == 1;
    }
    float* F(FieldId id) { return o.GetField(id); }
    // The largest axis length, which the speed below is scaled by.
    float Lmax() const { return std::max({o.gridAxis[0].Lmax, o.gridAxis[1].Lmax, o.gridAxis[2].Lmax}); }
};

TEST(Cade, ConstantEnergyLeavesOnlyTheCoefficientSumsShortfall)
{
    CadeScene s(48, 48, 48);
    // 0.5 |v|^2 / L^2 = c with c = 1.
    const float speed = std::sqrt(2.0f) * s.Lmax();
    for (int64_t i = 0; i < s.g.Cells(); ++i) s.F(FIELD_VELOCITY_X)[i] = speed;
    ASSERT_TRUE(s.Run());
    const float c = s.F(FIELD_OUT_TEXTURE_Y)[s.g.Index(24, 24, 24)];
    ASSERT_NEAR(c, 1.0f, 1e-6f);
    // Far from the borders (the filters reach 16 cells) the remainder is c (1 - 0.999999^3).
    for (int x = 20; x < 28; ++x)
        for (int y = 20; y < 28; ++y)
            for (int z = 20; z < 28; ++z) {
                const float h = s.F(FIELD_OUT_TEXTURE_X)[s.g.Index(x, y, z)];
                // 1 − 0.999999³ ≈ 3.0e-6, and the test allows 2.9e-6 ± 0.25e-6 of c.
                ASSERT_NEAR(h / c, 2.9e-6, 0.25e-6) << x << "," << y << "," << z;
            }
    // The border holds no remainder.
    for (int y = 0; y < 48; ++y)
        for (int z = 0; z < 48; ++z) {
            ASSERT_EQ(s.F(FIELD_OUT_TEXTURE_X)[s.g.Index(0, y, z)], 0.0f);
            ASSERT_EQ(s.F(FIELD_OUT_TEXTURE_X)[s.g.Index(47, y, z)], 0.0f);
        }
}

// Fluid fills x < 12 with energy 1 and an obstacle fills x ≥ 12. Depth counts from the first
// obstacle layer at x = 12. Depths 1 to 4 must take the fluid's energy with mask byte 4, and
// deeper layers keep energy 0 with mask byte 1.
TEST(Cade, FourObstacleLayersTakeTheFluidsEnergyAndDeeperOnesKeepTheirOwn)
{
    CadeScene s(24, 10, 10);
    uint16_t* flags = s.o.GetFieldU16(FIELD_FLAGS);
    const float speed = std::sqrt(2.0f) * s.Lmax();  // energy 1 in the fluid
    for (int x = 0; x < 24; ++x)
        for (int y = 0; y < 10; ++y)
            for (int z = 0; z < 10; ++z) {
                const int64_t i = s.g.Index(x, y, z);
                if (x >= 12) {
                    flags[i] = VOXEL_OBSTACLE;
                    s.F(FIELD_VELOCITY_Y)[i] = 0.0f;
                } else {
                    s.F(FIELD_VELOCITY_Y)[i] = speed;
                }
            }
    ASSERT_TRUE(s.Run());
    const float* e = s.F(FIELD_OUT_TEXTURE_Y);
    // The z output is read one byte per cell index, as the mask written by CADE.
    const auto* mask = reinterpret_cast<const uint8_t*>(s.F(FIELD_OUT_TEXTURE_Z));
    for (int x = 12; x < 23; ++x)
        for (int y = 1; y < 9; ++y)
            for (int z = 1; z < 9; ++z) {
                const int64_t i = s.g.Index(x, y, z);
                const int depth = x - 11;
                if (depth <= 4) {
                    EXPECT_FLOAT_EQ(e[i], 1.0f) << "depth " << depth;
                    EXPECT_EQ(mask[i], 4) << "depth " << depth;
                } else {
                    EXPECT_EQ(e[i], 0.0f) << "depth " << depth;
                    EXPECT_EQ(mask[i], 1) << "depth " << depth;
                }
            }
}

// Each required field is freed in turn and the others are filled with 7. CADE on three threads
// must fail on every thread, leave every 7 in place, and log a line naming CADE.
TEST(Cade, MissingFieldsFailOnEveryThreadWithoutTouchingAnything)
{
    for (FieldId missing : {FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z, FIELD_DIVERGENCE}) {
        SCOPED_TRACE(missing);
        CadeScene s(10, 10, 10);
        s.o.FreeField(missing);
        for (FieldId id : {FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z, FIELD_DIVERGENCE})
            if (float* f = s.F(id))
                for (int64_t i = 0; i < s.g.Cells(); ++i) f[i] = 7.0f;
        EXPECT_FALSE(s.Run(3));
        for (FieldId id : {FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z, FIELD_DIVERGENCE})
            if (const float* f = s.F(id)) {
                for (int64_t i = 0; i < s.g.Cells(); ++i) ASSERT_EQ(f[i], 7.0f) << id;
            }
        bool logged = false;
        for (const auto& line : s.host.Logs()) logged = logged || line.text.find(L"CADE") != std::wstring::npos;
        EXPECT_TRUE(logged);
    }
}

// A non-finite velocity next to an obstacle must still let CADE succeed. The x = 0 border must
// keep no remainder.
TEST(Cade, NonFiniteVelocitiesStayInsideTheGrid)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (float bad : {nan, inf, -inf}) {
        CadeScene s(12, 9, 10);
        s.F(FIELD_VELOCITY_Z)[s.g.Index(5, 4, 5)] = bad;
        s.o.GetFieldU16(FIELD_FLAGS)[s.g.Index(6, 4, 5)] = VOXEL_OBSTACLE;
        EXPECT_TRUE(s.Run(2));
        for (int y = 0; y < 9; ++y)
            for (int z = 0; z < 10; ++z) ASSERT_EQ(s.F(FIELD_OUT_TEXTURE_X)[s.g.Index(0, y, z)], 0.0f);
    }
}

// Turning on eigMode in a scene without texture fields must cancel the step (RunStep returns 0),
// log both the texture and the CADE failure, and set cancelFlag.
TEST(EigStep, WithoutTexturesTheStepLogsBothPassesAndIsCancelled)
{
    steptest::Scene s(10, 10, 10);
    s.o.eigMode = 1;
    s.Blob(5, 5, 5, 2);
    void* spare = s.o.fieldData[FIELD_PROJECTION_SPARE];
    EXPECT_EQ(s.o.RunStep(2, 1), 0);
    steptest::ExpectFieldRule(s.o, spare, "cancelled by CADE");
    bool eig = false, cade = false;
    for (const auto& line : s.host.Logs()) {
        eig = eig || line.text.find(L"Texture") != std::wstring::npos;
        cade = cade || line.text.find(L"CADE failed") != std::wstring::npos;
    }
    EXPECT_TRUE(eig);
    EXPECT_TRUE(cade);
    EXPECT_NE(s.o.cancelFlag.load(), 0);
    // The next step without the mode runs as usual.
    s.o.eigMode = 0;
    // With the mode off again, the next step finishes and returns 1.
    EXPECT_EQ(s.o.RunStep(2, 2), 1);
}

}  // namespace KVR_UNITY_ID
