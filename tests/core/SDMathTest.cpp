// Math value types: layout, constants, transforms and boxes.
#include "core/SDMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <type_traits>

namespace KVR_UNITY_ID {

// Extent that including the first point or box into an empty box adds on every axis; the box tests
// compare against it exactly, not within a tolerance.
constexpr float kEps23 = 1.1920929e-7f;  // 2^-23
// Sentinel value behind SDPoint3::Big and the empty box bounds, which are plus and minus this on
// every axis.
constexpr float kFloatMax = std::numeric_limits<float>::max();

// Hosts read these types field by field across the library boundary.
static_assert(std::is_standard_layout_v<SDMatrix3> && std::is_trivially_copyable_v<SDMatrix3>);
// m is four rows of three floats, 4 * 3 * 4 = 48 bytes, so flags must follow with no padding at
// byte 48.
static_assert(offsetof(SDMatrix3, m) == 0 && offsetof(SDMatrix3, flags) == 48);
// Each corner is three 4-byte floats, so max starts right after min at byte 12.
static_assert(offsetof(SDBox, min) == 0 && offsetof(SDBox, max) == 12);
static_assert(offsetof(SDPoint3, x) == 0 && offsetof(SDPoint3, y) == 4 && offsetof(SDPoint3, z) == 8);
// Alpha sits in the fourth float slot, after the three colour channels.
static_assert(offsetof(SDAColor, r) == 0 && offsetof(SDAColor, a) == 12);
// Integer components are 4 bytes each, so z follows x and y at byte 8.
static_assert(offsetof(SDIPoint3, z) == 8);

// Row-vector transform in double, written independently of the library.
struct RefPoint {
    // Kept in double so the reference result carries no float rounding of its own.
    double v[3];
};
// Component j is p dotted with column j of the top three rows, plus row 3 when translating; for
// the rows 1..12 matrix and p = (1, -1, 2), j = 0 gives 1 - 4 + 14 = 11, or 21 with the
// translation 10.
RefPoint RefTransform(const SDMatrix3& m, const double p[3], bool translate)
{
    RefPoint r{};
    for (int j = 0; j < 3; ++j)
        r.v[j] = p[0] * m.m[0][j] + p[1] * m.m[1][j] + p[2] * m.m[2][j] + (translate ? m.m[3][j] : 0.0);
    return r;
}

// The cofactor of element (i, j) of the linear part, from its 2 x 2 minor.
double RefCofactor(const SDMatrix3& m, int i, int j)
{
    // Collects, in increasing order, the two indices that are not i and the two that are not j;
    // for i = 1, j = 2 that is rows {0, 2} and columns {0, 1}.
    int rows[2], cols[2], nr = 0, nc = 0;
    for (int k = 0; k < 3; ++k) {
        if (k != i)
            rows[nr++] = k;
        if (k != j)
            cols[nc++] = k;
    }
    // Products are taken in double, so for small integer entries the minor is exact.
    const double minor = double(m.m[rows[0]][cols[0]]) * m.m[rows[1]][cols[1]] -
                         double(m.m[rows[0]][cols[1]]) * m.m[rows[1]][cols[0]];
    // Applies the checkerboard sign (-1)^(i + j).
    return ((i + j) % 2 ? -1.0 : 1.0) * minor;
}

// Builds a pure rotation from three angles about x, y and z, with a zero translation row.
SDMatrix3 RandomRotation(std::mt19937& rng)
{
    // Range sits just inside plus and minus pi, so each angle covers nearly a full turn.
    std::uniform_real_distribution<float> angle(-3.14159f, 3.14159f);
    const float a = angle(rng), b = angle(rng), c = angle(rng);
    // Each factor is written in row-vector form: the rows are the images of the unit axes.
    SDMatrix3 rx(SDPoint3{1, 0, 0}, SDPoint3{0, std::cos(a), std::sin(a)}, SDPoint3{0, -std::sin(a), std::cos(a)},
                 SDPoint3::Zero);
    SDMatrix3 ry(SDPoint3{std::cos(b), 0, -std::sin(b)}, SDPoint3{0, 1, 0}, SDPoint3{std::sin(b), 0, std::cos(b)},
                 SDPoint3::Zero);
    SDMatrix3 rz(SDPoint3{std::cos(c), std::sin(c), 0}, SDPoint3{-std::sin(c), std::cos(c), 0}, SDPoint3{0, 0, 1},
                 SDPoint3::Zero);
    // Because products apply the left factor first, the x rotation acts first, then y, then z.
    return MultiplyMatrix(MultiplyMatrix(rx, ry), rz);
}

// Rotation, non-uniform scale in [0.5, 2], another rotation, translation: condition
// number at most 4, so a float inverse is good to a few ulps times that.
SDMatrix3 RandomWellConditioned(std::mt19937& rng)
{
    // The largest scale factor over the smallest is at most 2 / 0.5 = 4, which gives the
    // condition-number bound.
    std::uniform_real_distribution<float> scale(0.5f, 2.0f);
    std::uniform_real_distribution<float> shift(-100.0f, 100.0f);
    SDMatrix3 s = SDMatrix3::Identity;
    // Scaling identity leaves its zero translation row zero, so s is a pure diagonal scale.
    s.Scale(SDPoint3{scale(rng), scale(rng), scale(rng)}, false);
    // Rotation, then scale, then rotation; no translation yet.
    SDMatrix3 m = MultiplyMatrix(MultiplyMatrix(RandomRotation(rng), s), RandomRotation(rng));
    // Translate adds the shift to row 3, so the linear part keeps its bounded condition number.
    m.Translate(SDPoint3{shift(rng), shift(rng), shift(rng)});
    return m;
}

// Checks all twelve entries, translation row included; flags are ignored.
void ExpectNear(const SDMatrix3& a, const SDMatrix3& b, float tol)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(a.m[r][c], b.m[r][c], tol) << "row " << r << " column " << c;
}

// ---------------------------------------------------------------------------------

TEST(SDMathConstants, HaveTheirNamedValues)
{
    EXPECT_EQ(SDPoint3::Zero, SDPoint3(0, 0, 0));
    EXPECT_EQ(SDPoint3::One, SDPoint3(1, 1, 1));
    EXPECT_EQ(SDPoint3::Big, SDPoint3(kFloatMax, kFloatMax, kFloatMax));
    // Spells out the float maximum as a literal so the constant is pinned to the IEEE
    // single-precision value, not just to numeric_limits.
    EXPECT_EQ(SDPoint3::Big.x, 3.4028235e38f);
    EXPECT_EQ(SDIPoint3::Zero, SDIPoint3(0, 0, 0));
    EXPECT_EQ(SDIPoint3::One, SDIPoint3(1, 1, 1));
    // 2147483647 is the largest 32-bit signed int, the integer counterpart of Big.
    EXPECT_EQ(SDIPoint3::Big, SDIPoint3(2147483647, 2147483647, 2147483647));

    struct ColorRow {
        SDColor value, expected;
    };
    // SDColor has three channels; SDAColor below adds alpha, which distinguishes the opaque and
    // transparent blacks.
    const ColorRow colors[] = {{SDColor::White, {1, 1, 1}}, {SDColor::Gray50, {0.5f, 0.5f, 0.5f}},
                               {SDColor::Red, {1, 0, 0}},   {SDColor::Green, {0, 1, 0}},
                               {SDColor::Blue, {0, 0, 1}},  {SDColor::Black, {0, 0, 0}}};
    for (const ColorRow& row : colors)
        EXPECT_EQ(row.value, row.expected);

    struct AColorRow {
        SDAColor value, expected;
    };
    const AColorRow acolors[] = {{SDAColor::White, {1, 1, 1, 1}},      {SDAColor::BlackOpaque, {0, 0, 0, 1}},
                                 {SDAColor::Gray50, {0.5f, 0.5f, 0.5f, 1}}, {SDAColor::Red, {1, 0, 0, 1}},
                                 {SDAColor::Green, {0, 1, 0, 1}},      {SDAColor::Blue, {0, 0, 1, 1}},
                                 {SDAColor::BlackTransparent, {0, 0, 0, 0}}};
    for (const AColorRow& row : acolors)
        EXPECT_EQ(row.value, row.expected);

    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) {
            // Identity has ones in the first three diagonal places and a zero translation row.
            EXPECT_EQ(SDMatrix3::Identity.m[r][c], (r == c) ? 1.0f : 0.0f);
            EXPECT_EQ(SDMatrix3::Zero.m[r][c], 0.0f);
        }
    // Neither constant carries any flag bits.
    EXPECT_EQ(SDMatrix3::Identity.flags, 0);
    EXPECT_EQ(SDMatrix3::Zero.flags, 0);
}

TEST(SDPoint3Test, OperatorsWorkPerComponent)
{
    SDPoint3 p{1, -2, 3};
    // Index 0, 1, 2 reads x, y, z; the write below through index 1 shows it returns a reference.
    EXPECT_EQ(p[0], 1.0f);
    EXPECT_EQ(p[1], -2.0f);
    EXPECT_EQ(p[2], 3.0f);
    p[1] = 5;
    EXPECT_EQ(p.y, 5.0f);
    const SDPoint3 q{0.5f, 4, -1};
    // p is (1, 5, 3) after the write, so p + q = (1.5, 9, 2).
    EXPECT_EQ(p + q, SDPoint3(1.5f, 9, 2));
    EXPECT_EQ(p - q, SDPoint3(0.5f, 1, 4));
    EXPECT_EQ(p * 2.0f, SDPoint3(2, 10, 6));
    EXPECT_EQ(2.0f * p, p * 2.0f);
    // Point times point multiplies component by component; it is not a dot product.
    EXPECT_EQ(p * q, SDPoint3(0.5f, 20, -3));
    EXPECT_EQ(-p, SDPoint3(-1, -5, -3));
    // Dot sums those same products: 0.5 + 20 - 3 = 17.5.
    EXPECT_EQ(Dot(p, q), 0.5f + 20 - 3);
    EXPECT_EQ(Cross(SDPoint3(1, 0, 0), SDPoint3(0, 1, 0)), SDPoint3(0, 0, 1));
    // A 3-4-5 triangle, so the square root is exact and the comparison can be exact.
    EXPECT_EQ(SDPoint3(3, 4, 0).Length(), 5.0f);
}

// ---------------------------------------------------------------------------------
// SDMatrix3

TEST(SDMatrix3Test, FromMatrix4TransposesTheColumnVectorForm)
{
    // A column-vector transform, applied in double to (p, 1), must agree with the
    // converted row-vector transform applied to p.
    SDMatrix4 m4;
    // Column-vector form: the fourth column holds the translation and the last row is 0 0 0 1.
    const double values[4][4] = {{0.5, -1.0, 2.0, 10.0}, {1.5, 0.25, -3.0, -20.0}, {0.0, 4.0, 1.0, 30.0}, {0, 0, 0, 1}};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m4.m[r][c] = values[r][c];
    // Converting transposes the 3 x 3 part and moves the fourth column into row 3.
    const SDMatrix3 m(m4);
    EXPECT_EQ(m.flags, 0);
    const SDPoint3 p{1.25f, -2.5f, 0.75f};
    const SDPoint3 got = PointTransform(p, m);
    for (int i = 0; i < 3; ++i) {
        // Row i of the column-vector matrix dotted with (p, 1).
        const double expected = values[i][0] * p.x + values[i][1] * p.y + values[i][2] * p.z + values[i][3];
        // Values up to about 30 in float leave rounding near 1e-6, well inside this tolerance.
        EXPECT_NEAR(got[i], expected, 1e-5) << "component " << i;
    }
    // The fourth column (10, -20, 30) becomes the translation row.
    EXPECT_EQ(m.GetRow(3), SDPoint3(10, -20, 30));
}

TEST(SDMatrix3Test, RowsColumnsAndVectorTransform)
{
    const SDMatrix3 m(SDPoint3{1, 2, 3}, SDPoint3{4, 5, 6}, SDPoint3{7, 8, 9}, SDPoint3{10, 11, 12});
    EXPECT_EQ(m.GetRow(1), SDPoint3(4, 5, 6));
    // GetColumn3 reads only the first three rows, so column 2 is (3, 6, 9) and the 12 in row 3 is
    // left out.
    EXPECT_EQ(m.GetColumn3(2), SDPoint3(3, 6, 9));
    SDMatrix3 n = m;
    // SetRow changes only the row it names; the check below confirms row 0 is untouched.
    n.SetRow(3, SDPoint3{-1, -2, -3});
    EXPECT_EQ(n.GetRow(3), SDPoint3(-1, -2, -3));
    EXPECT_EQ(n.GetRow(0), m.GetRow(0));

    const SDPoint3 p{1, -1, 2};
    const double pd[3] = {1, -1, 2};
    // vec leaves out row 3; pt adds it.
    const RefPoint vec = RefTransform(m, pd, false), pt = RefTransform(m, pd, true);
    for (int i = 0; i < 3; ++i) {
        // Exact equality holds because all values are small integers, exact in float and double; x
        // is 11 as a vector, 21 as a point.
        EXPECT_EQ(VectorTransform(p, m)[i], vec.v[i]);
        EXPECT_EQ(PointTransform(p, m)[i], pt.v[i]);
    }
    // Both argument orders give the same row-vector transform.
    EXPECT_EQ(VectorTransform(m, p), VectorTransform(p, m));
    EXPECT_EQ(PointTransform(m, p), PointTransform(p, m));
    // Multiplying a point by a matrix means a full point transform, with translation.
    EXPECT_EQ(p * m, PointTransform(p, m));
}

TEST(SDMatrix3Test, ScaleAndTranslate)
{
    const SDMatrix3 base(SDPoint3{1, 2, 3}, SDPoint3{4, 5, 6}, SDPoint3{7, 8, 9}, SDPoint3{10, 11, 12});
    struct Row {
        SDPoint3 s;
        bool alsoTranslation;
        SDMatrix3 expected;
        int32_t flags;
    };
    // Both flags are set before each operation so the expected flags show which bits it clears.
    const int32_t all = SDMatrix3::kFlagOrthonormal | SDMatrix3::kFlagNoTranslation;
    // Scale multiplies column a of rows 0 to 2 by s[a], and row 3 too only when asked: with s.y =
    // 2 the y column 2, 5, 8 becomes 4, 10, 16, and the translation 11 becomes 22. Any non-unit
    // scale clears kFlagOrthonormal and keeps kFlagNoTranslation.
    const Row rows[] = {
        {{1, 2, 1}, false, {{1, 4, 3}, {4, 10, 6}, {7, 16, 9}, {10, 11, 12}}, SDMatrix3::kFlagNoTranslation},
        {{1, 2, 1}, true, {{1, 4, 3}, {4, 10, 6}, {7, 16, 9}, {10, 22, 12}}, SDMatrix3::kFlagNoTranslation},
        {{2, 1, -1}, false, {{2, 2, -3}, {8, 5, -6}, {14, 8, -9}, {10, 11, 12}}, SDMatrix3::kFlagNoTranslation},
        {{1, 1, 1}, true, base, all},  // unit scale: nothing changes, not even the flags
    };
    for (const Row& row : rows) {
        SDMatrix3 m = base;
        m.flags = all;
        m.Scale(row.s, row.alsoTranslation);
        // Tolerance 0 demands exact equality, which holds because the scales are small integers.
        EXPECT_TRUE(m.Equals(row.expected, 0.0f)) << row.s.x << " " << row.s.y << " " << row.s.z;
        EXPECT_EQ(m.flags, row.flags);
    }

    SDMatrix3 t = base;
    t.flags = all;
    // Row 3 becomes (10, 11, 12) + (1, -1, 0.5); kFlagNoTranslation is cleared and
    // kFlagOrthonormal kept.
    t.Translate(SDPoint3{1, -1, 0.5f});
    EXPECT_EQ(t.GetRow(3), SDPoint3(11, 10, 12.5f));
    EXPECT_EQ(t.GetRow(0), base.GetRow(0));
    EXPECT_EQ(t.flags, SDMatrix3::kFlagOrthonormal);
}

TEST(SDMatrix3Test, EqualsSumsAbsoluteDifferencesAgainstTolerance)
{
    // Equals adds the absolute differences of all twelve entries and accepts when the sum is at
    // most tol, inclusive; it returns an int, nonzero for equal.
    SDMatrix3 a = SDMatrix3::Identity;
    SDMatrix3 b = a;
    b.m[0][1] = 0.25f;
    b.m[3][2] = -0.5f;  // total difference 0.75
    b.flags = 7;        // flags are not compared
    // 0.25 + 0.5 = 0.75 sits exactly on the limit, so it passes here and fails at 0.7499.
    EXPECT_NE(a.Equals(b, 0.75f), 0);
    EXPECT_EQ(a.Equals(b, 0.7499f), 0);
    EXPECT_NE(b.Equals(a, 1.0f), 0);
    EXPECT_NE(a.Equals(a, 0.0f), 0);
}

TEST(SDMatrix3Test, MultiplyByIdentityGivesTheOperandWithFlagsCleared)
{
    // Fixed seeds make every random test repeatable.
    std::mt19937 rng(1);
    for (int i = 0; i < 20; ++i) {
        SDMatrix3 a = RandomWellConditioned(rng);
        // Flags set on the operand so the test shows the product drops them.
        a.flags = SDMatrix3::kFlagOrthonormal | SDMatrix3::kFlagNoTranslation;
        const SDMatrix3 left = MultiplyMatrix(SDMatrix3::Identity, a);
        const SDMatrix3 right = MultiplyMatrix(a, SDMatrix3::Identity);
        // With identity each entry is one product by 1 plus zeros, so even a zero tolerance holds.
        EXPECT_NE(left.Equals(a, 0.0f), 0);
        EXPECT_NE(right.Equals(a, 0.0f), 0);
        // The product's flags are zero whatever the operands carry.
        EXPECT_EQ(left.flags, 0);
        EXPECT_EQ(right.flags, 0);
    }
}

// a * b transforms by a first and then by b, the row-vector convention.
TEST(SDMatrix3Test, ProductAppliesTheLeftFactorFirst)
{
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> coord(-10.0f, 10.0f);
    for (int i = 0; i < 50; ++i) {
        const SDMatrix3 a = RandomWellConditioned(rng), b = RandomWellConditioned(rng);
        const SDPoint3 p{coord(rng), coord(rng), coord(rng)};
        const SDPoint3 twoSteps = PointTransform(PointTransform(p, a), b);
        const SDPoint3 oneStep = PointTransform(p, a * b);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(oneStep[k], twoSteps[k], 1e-3f * (1.0f + std::fabs(twoSteps[k])));
    }
}

TEST(SDMatrix3Test, InverseComposesToIdentity)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> coord(-10.0f, 10.0f);
    for (int i = 0; i < 200; ++i) {
        SDMatrix3 m = RandomWellConditioned(rng);
        m.flags = SDMatrix3::kFlagNoTranslation;  // any flags but bit 2: the general path
        const SDMatrix3 inv = Inverse(m);
        // Inverse carries the input's flags over unchanged.
        EXPECT_EQ(inv.flags, m.flags);
        // Translations up to 100 times the inverse's linear part (up to 2): allow for
        // the rounding of values up to a few hundred.
        ExpectNear(MultiplyMatrix(m, inv), SDMatrix3::Identity, 1e-4f);
        ExpectNear(MultiplyMatrix(inv, m), SDMatrix3::Identity, 1e-4f);
        const SDPoint3 p{coord(rng), coord(rng), coord(rng)};
        // The round trip m then inv must return the original point.
        const SDPoint3 back = PointTransform(PointTransform(p, m), inv);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(back[k], p[k], 1e-4f);
    }
}

// With kFlagOrthonormal set, the linear part of the inverse is an exact transpose.
TEST(SDMatrix3Test, OrthonormalFlagInvertsByTranspose)
{
    std::mt19937 rng(4);
    for (int i = 0; i < 20; ++i) {
        SDMatrix3 m = RandomRotation(rng);
        // The flag is set after Translate so it is exactly kFlagOrthonormal.
        m.Translate(SDPoint3{3, -4, 5});
        m.flags = SDMatrix3::kFlagOrthonormal;
        const SDMatrix3 inv = Inverse(m);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(inv.m[r][c], m.m[c][r]);  // exactly the transpose, no division
        // The inverse translation is minus the original translation row pushed through the
        // inverse's linear part.
        const SDPoint3 t = -VectorTransform(m.GetRow(3), inv);
        EXPECT_EQ(inv.GetRow(3), t);
        EXPECT_EQ(inv.flags, SDMatrix3::kFlagOrthonormal);
        // Without a division the products stay near identity to 1e-5.
        ExpectNear(MultiplyMatrix(m, inv), SDMatrix3::Identity, 1e-5f);
    }
    // The flag alone decides: a scaled matrix flagged orthonormal still gets its transpose.
    SDMatrix3 s = SDMatrix3::Identity;
    // Not orthonormal: column 0 has length sqrt(13).
    s.m[0][0] = 2.0f;
    s.m[1][0] = 3.0f;
    s.flags = SDMatrix3::kFlagOrthonormal;
    const SDMatrix3 inv = Inverse(s);
    EXPECT_EQ(inv.m[0][0], 2.0f);
    // The transpose puts s[1][0] = 3 at [0][1].
    EXPECT_EQ(inv.m[0][1], 3.0f);
    EXPECT_EQ(inv.m[1][0], 0.0f);
}

// With a zero determinant the result is the adjugate scaled by 1e7, so no entry becomes infinite
// or NaN.
TEST(SDMatrix3Test, SingularInverseIsAdjugateTimesTenMillion)
{
    // Row 1 is twice row 0; the second matrix has a zero row 2; the third is all zero.
    const SDMatrix3 singular[] = {
        {{1, 2, 3}, {2, 4, 6}, {0, 1, 1}, {1, 2, 3}},      // two parallel rows
        {{1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {0.5f, 0, 0}},   // a flattening projection
        {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}},      // all zero: zero adjugate
    };
    for (const SDMatrix3& m : singular) {
        const SDMatrix3 inv = Inverse(m);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                EXPECT_TRUE(std::isfinite(inv.m[i][j]));
                // Entry (i, j) is the cofactor of (j, i) times 1e7, rounded once to float.
                EXPECT_EQ(inv.m[i][j], float(RefCofactor(m, j, i) * 10000000.0)) << i << ", " << j;
            }
        // The translation row follows the same rule as a regular inverse, even when the linear
        // part is zero.
        const SDPoint3 t = -VectorTransform(m.GetRow(3), inv);
        EXPECT_EQ(inv.GetRow(3), t);
    }
}

TEST(SDMatrix3Test, GeneralInverseMatchesAdjugateOverDeterminant)
{
    // Small integers: every step is exact in float, so the library must agree with the
    // cofactor formula in double to rounding of the final division.
    const SDMatrix3 m({2, -1, 0}, {1, 3, 2}, {0, 1, 4}, {5, 6, 7});
    // Determinant by cofactor expansion down column 0.
    double det = 0;
    for (int i = 0; i < 3; ++i)
        det += m.m[i][0] * RefCofactor(m, i, 0);
    // Cofactor (0, 0) is 3*4 - 2*1 = 10 and the minor of (1, 0) is -1*4 - 0*1 = -4, so 2*10 + 4 =
    // 24.
    ASSERT_EQ(det, 2 * 10 - 1 * (-4) + 0);  // 24
    const SDMatrix3 inv = Inverse(m);
    // Each entry is the transposed cofactor over 24, for example inv[0][0] = 10 / 24.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(inv.m[i][j], float(RefCofactor(m, j, i) / det));
}

// ---------------------------------------------------------------------------------
// SDBox

TEST(SDBoxTest, DefaultIsTheCanonicalEmptyBox)
{
    // A default box has min at +Big and max at -Big on every axis.
    SDBox box;
    EXPECT_TRUE(box.IsEmpty());
    EXPECT_EQ(box.min, SDPoint3::Big);
    EXPECT_EQ(box.max, -SDPoint3::Big);
    // IsEmpty holds when min exceeds max on any single axis.
    EXPECT_TRUE(SDBox({0, 0, 1}, {1, 1, 0}).IsEmpty());  // one axis inverted is enough
    // A box with min equal to max is a point, not empty.
    EXPECT_FALSE(SDBox({1, 1, 1}, {1, 1, 1}).IsEmpty());
    box = SDBox({0, 0, 0}, {1, 1, 1});
    // SetEmpty returns a used box to the empty state.
    box.SetEmpty();
    EXPECT_TRUE(box.IsEmpty());
}

TEST(SDBoxTest, IncludePointOnEmptyBoxHasExtentTwoToMinus23)
{
    SDBox box;
    const SDPoint3 p{0.0f, 0.5f, -0.25f};
    // The first point into an empty box sets min to the point and max a further kEps23 above it on
    // every axis.
    box.IncludePoint(p);
    EXPECT_FALSE(box.IsEmpty());
    EXPECT_EQ(box.min, p);
    for (int a = 0; a < 3; ++a)
        EXPECT_EQ(box.max[a] - box.min[a], kEps23) << "axis " << a;

    // Further points widen without the extra extent.
    box.IncludePoint({-1, 2, 0});
    // x grows down to -1 while its max stays at kEps23, y grows up to 2, and z max 0 replaces
    // -0.25 + kEps23.
    EXPECT_EQ(box.min, SDPoint3(-1, 0.5f, -0.25f));
    EXPECT_EQ(box.max, SDPoint3(kEps23, 2, 0));
    // A point inside the box changes neither corner.
    box.IncludePoint({-0.5f, 1, -0.1f});  // inside: nothing changes
    EXPECT_EQ(box.min, SDPoint3(-1, 0.5f, -0.25f));
    EXPECT_EQ(box.max, SDPoint3(kEps23, 2, 0));
}

TEST(SDBoxTest, IncludeBox)
{
    const SDBox a({0, 0, 0}, {1, 1, 1});
    SDBox empty;
    empty.IncludeBox(a);
    EXPECT_EQ(empty.min, a.min);
    // Including a box into an empty box adds the same kEps23 to max.
    EXPECT_EQ(empty.max, a.max + SDPoint3(kEps23, kEps23, kEps23));

    SDBox u = a;
    // Union takes the per-axis minimum of mins and maximum of maxes, with no extra extent because
    // u was not empty.
    u.IncludeBox(SDBox({-1, 0.5f, 0.5f}, {0.5f, 3, 0.75f}));
    EXPECT_EQ(u.min, SDPoint3(-1, 0, 0));
    EXPECT_EQ(u.max, SDPoint3(1, 3, 1));

    SDBox same = a;
    // An empty argument leaves a non-empty box exactly as it was.
    same.IncludeBox(SDBox());  // an empty box adds nothing
    EXPECT_EQ(same.min, a.min);
    EXPECT_EQ(same.max, a.max);

    SDBox stillEmpty;
    // Including an empty box into an empty box leaves it empty.
    stillEmpty.IncludeBox(SDBox());
    EXPECT_TRUE(stillEmpty.IsEmpty());
}

TEST(SDBoxTest, TransformBoundsAllTransformedCornersTightly)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> coord(-50.0f, 50.0f);
    for (int i = 0; i < 100; ++i) {
        const SDMatrix3 tm = RandomWellConditioned(rng);
        SDPoint3 lo{coord(rng), coord(rng), coord(rng)};
        // hi is at least lo on every axis, so the box is never empty.
        SDPoint3 hi = lo + SDPoint3{std::fabs(coord(rng)), std::fabs(coord(rng)), std::fabs(coord(rng))};
        const SDBox box(lo, hi);
        const SDBox out = box.Transform(tm);
        ASSERT_FALSE(out.IsEmpty());

        // The empty sentinels are replaced by the first corner on each axis.
        SDPoint3 cornerMin = SDPoint3::Big, cornerMax = -SDPoint3::Big;
        for (int c = 0; c < 8; ++c) {
            // Bits 0, 1, 2 of c pick hi or lo for x, y, z; c = 5 gives (hi.x, lo.y, hi.z).
            const SDPoint3 corner{(c & 1) ? hi.x : lo.x, (c & 2) ? hi.y : lo.y, (c & 4) ? hi.z : lo.z};
            const SDPoint3 q = PointTransform(corner, tm);
            EXPECT_TRUE(out.Contains(q));
            for (int a = 0; a < 3; ++a) {
                cornerMin[a] = std::fmin(cornerMin[a], q[a]);
                cornerMax[a] = std::fmax(cornerMax[a], q[a]);
            }
        }
        // Tight: the minimum is a corner's; the maximum is one too, raised at most by
        // the first-include extent.
        EXPECT_EQ(out.min, cornerMin);
        for (int a = 0; a < 3; ++a) {
            // max may sit above the corners' maximum by no more than the first-include extent.
            EXPECT_GE(out.max[a], cornerMax[a]);
            EXPECT_LE(out.max[a], cornerMax[a] + kEps23);
        }
    }
}

TEST(SDBoxTest, TransformOfEmptyBoxIsEmpty)
{
    // Its corners are the +-FLT_MAX sentinels; taken as points they would give a box
    // spanning everything.
    EXPECT_TRUE(SDBox().Transform(SDMatrix3::Identity).IsEmpty());
    SDMatrix3 flip = SDMatrix3::Identity;
    // Negating every axis swaps the two sentinels, so this checks emptiness survives a reversed
    // corner order too.
    flip.Scale({-1, -1, -1}, false);
    EXPECT_TRUE(SDBox().Transform(flip).IsEmpty());
}

TEST(SDBoxTest, TransformByIdentityKeepsTheBox)
{
    const SDBox box({-1, 2, -3}, {4, 5, 6});
    const SDBox out = box.Transform(SDMatrix3::Identity);
    // With identity the corners map to themselves, so min is exact.
    EXPECT_EQ(out.min, box.min);
    // The first corner included is the minimum corner, so max is the box's own.
    EXPECT_EQ(out.max, box.max);
}

}  // namespace KVR_UNITY_ID
