/*
 * Checks PW_MATRIX against an independent double-precision Gauss-Jordan inverse on 200 seeded
 * random matrices. It then covers the singular case, the summed-difference equality, the
 * row-vector product and point transform, a point with zero weight, transposition and the
 * arithmetic operators, construction from an SDMatrix3, and Cross4. Exact agreement between two
 * routes (InvertMatrix4 against Inverse, Invert against Inverse, transposing twice) is checked bit
 * for bit with memcmp or EXPECT_EQ. Derived results such as m * inv are compared with ==, which
 * the equality test shows allows a small summed difference.
 */
#include "preview/PreviewMatrix.h"

#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

namespace KVR_UNITY_ID {

// Independent double-precision Gauss-Jordan with partial pivoting; returns the determinant.
double GaussJordan(double inv[16], const float in[16])
{
    // Augmented 4 x 8 matrix: the input on the left, the identity on the right; once the left half
    // is reduced to the identity, the right half holds the inverse.
    double a[4][8];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 8; ++c)
            a[r][c] = c < 4 ? in[r * 4 + c] : (c - 4 == r ? 1.0 : 0.0);
    double det = 1.0;
    // The determinant is the product of the pivots, with its sign flipped once per row swap.
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        // Partial pivoting picks the row at or below the diagonal with the largest magnitude in
        // this column, which keeps the divisions well scaled.
        for (int r = col + 1; r < 4; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col]))
                pivot = r;
        if (pivot != col) {
            for (int c = 0; c < 8; ++c)
                std::swap(a[pivot][c], a[col][c]);
            det = -det;
        }
        double p = a[col][col];
        det *= p;
        // Only an exact zero pivot stops the reduction; it returns 0 and leaves inv unwritten, so
        // callers must check the result before reading inv.
        if (p == 0.0)
            return 0.0;
        for (int c = 0; c < 8; ++c)
            a[col][c] /= p;
        // Every other row is cleared, above the pivot as well as below, so no back substitution is
        // needed.
        for (int r = 0; r < 4; ++r)
            if (r != col) {
                double f = a[r][col];
                for (int c = 0; c < 8; ++c)
                    a[r][c] -= f * a[col][c];
            }
    }
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            inv[r * 4 + c] = a[r][c + 4];
    return det;
}

PW_MATRIX RandomMatrix(std::mt19937& rng)
{
    // All 16 entries are uniform in [-2, 2); with these seeds the sequence repeats from run to run
    // on the same standard library.
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    PW_MATRIX m;
    for (float& e : m.m)
        e = d(rng);
    return m;
}

TEST(PWMatrix, InverseAndDeterminantAgreeWithGaussJordan)
{
    std::mt19937 rng(1234);
    int checked = 0;
    for (int trial = 0; trial < 200; ++trial) {
        PW_MATRIX m = RandomMatrix(rng);
        double expected[16];
        double det = GaussJordan(expected, m.m);
        // Near-singular draws are skipped, because their float inverse can differ from the double
        // one by far more than any fixed tolerance.
        if (std::fabs(det) < 0.05)
            continue;  // ill-conditioned: single precision has nothing to agree on
        ++checked;
        float stored = 0;
        // Inverse also reports the determinant through the pointer, so both the stored value and
        // Determinant() are checked against the reference.
        PW_MATRIX inv = m.Inverse(&stored);
        EXPECT_NEAR(stored, det, 1e-4 * std::max(1.0, std::fabs(det)));
        EXPECT_NEAR(m.Determinant(), det, 1e-4 * std::max(1.0, std::fabs(det)));
        float raw[16];
        InvertMatrix4(raw, m.m);
        for (int i = 0; i < 16; ++i) {
            // The tolerance grows with the entry's size and with 1/|det| once |det| < 1: an entry
            // of 3 with det 0.1 allows 1e-4 * 3 / 0.1 = 3e-3.
            double tolerance = 1e-4 * std::max(1.0, std::fabs(expected[i])) / std::min(1.0, std::fabs(det));
            EXPECT_NEAR(inv.m[i], expected[i], tolerance) << trial << " " << i;
            // The free function InvertMatrix4 must give exactly the same bits as the member
            // Inverse.
            EXPECT_EQ(raw[i], inv.m[i]);
        }
        PW_MATRIX copy = m;
        copy.Invert();
        EXPECT_EQ(0, std::memcmp(copy.m, inv.m, sizeof inv.m));
        EXPECT_TRUE(m * inv == PW_MATRIX::Identity);
    }
    // Requires at least 150 of the 200 trials to pass the determinant filter, so the skip cannot
    // quietly empty the test.
    EXPECT_GT(checked, 150);
    EXPECT_EQ(PW_MATRIX::Identity.Determinant(), 1.0f);
}

TEST(PWMatrix, SingularInverseIsNonFiniteWithDeterminantZero)
{
    // det starts at 7 so the test can see Inverse overwrite it with 0.
    PW_MATRIX m(1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 1, 5, 5, 5, 5);  // row 1 = 2 * row 0
    float det = 7;
    PW_MATRIX inv = m.Inverse(&det);
    EXPECT_EQ(det, 0.0f);
    bool nonFinite = false;
    for (float e : inv.m)
        nonFinite |= !std::isfinite(e);
    EXPECT_TRUE(nonFinite);
}

TEST(PWMatrix, EqualityIsOnTheL1Distance)
{
    PW_MATRIX a = PW_MATRIX::Identity;
    PW_MATRIX b = a;
    // Equality sums the absolute differences: 0.0004 + 0.0004 = 0.0008 stays under 0.001, and the
    // third 0.0004 brings the sum to 0.0012, which is over it.
    b(0, 1) += 0.0004f;
    b(2, 3) += 0.0004f;
    EXPECT_TRUE(a == b);  // 0.0008
    EXPECT_FALSE(a != b);
    b(3, 0) -= 0.0004f;
    EXPECT_FALSE(a == b);  // 0.0012
    EXPECT_TRUE(a != b);
    PW_MATRIX c = a;
    for (float& e : c.m)
        e += 0.0001f;
    // 16 * 0.0001 = 0.0016 exceeds the limit, although each entry alone differs by far less.
    EXPECT_FALSE(a == c);  // sixteen small differences add up
    PW_MATRIX d = a;
    // The identity's (1, 2) entry is 0, so the whole distance is 0.001f; the test expects a
    // distance equal to the limit to still compare as equal.
    d(1, 2) = 0.001f;  // one difference of exactly the limit
    EXPECT_TRUE(a == d);
}

TEST(PWMatrix, ProductIsRowByColumnAndAppliesLeftFirst)
{
    std::mt19937 rng(99);
    PW_MATRIX a = RandomMatrix(rng), b = RandomMatrix(rng);
    PW_MATRIX ab = a * b;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            double sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += double(a(r, k)) * b(k, c);
            EXPECT_NEAR(ab(r, c), sum, 1e-5);
        }
    // A translation in row 3 moves points given as row vectors.
    PW_MATRIX t(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, -2, 3, 1);
    PW_MATRIX s = PW_MATRIX::Identity * 2.0f;
    s(3, 3) = 1;
    SDPoint3 p(1, 1, 1);
    // Row vectors are multiplied on the left, so s applies first: (1, 1, 1) scales to (2, 2, 2)
    // and then translates by (5, -2, 3) to (7, 0, 5).
    SDPoint3 q = (s * t) * p;  // scale first, then translate
    EXPECT_FLOAT_EQ(q.x, 7);
    EXPECT_FLOAT_EQ(q.y, 0);
    EXPECT_FLOAT_EQ(q.z, 5);
    SDPoint3 in[2] = {SDPoint3(0, 0, 0), SDPoint3(1, 2, 3)};
    SDPoint3 out[2];
    // TransformCoordArray returns its output pointer; (1, 2, 3) moved by (5, -2, 3) gives (6, 0,
    // 6).
    EXPECT_EQ(t.TransformCoordArray(out, in, 2), out);
    EXPECT_FLOAT_EQ(out[1].x, 6);
    EXPECT_FLOAT_EQ(out[1].y, 0);
    EXPECT_FLOAT_EQ(out[1].z, 6);
}

TEST(PWMatrix, PointWithZeroWeightIsNonFinite)
{
    PW_MATRIX m = PW_MATRIX::Identity;
    m(3, 3) = 0;  // w = x*m03 + y*m13 + z*m23 + m33 = 0
    SDPoint3 q = m * SDPoint3(1, 2, 3);
    // The point is divided by its zero weight, which gives a non-finite coordinate.
    EXPECT_FALSE(std::isfinite(q.x));
}

TEST(PWMatrix, TransposeTwiceIsExactAndOperatorsCompose)
{
    std::mt19937 rng(7);
    PW_MATRIX a = RandomMatrix(rng), b = RandomMatrix(rng);
    PW_MATRIX t = a.Transposition();
    EXPECT_EQ(t(1, 2), a(2, 1));
    // Transposing only moves floats, so doing it twice gives back the original bits.
    EXPECT_EQ(0, std::memcmp(t.Transposition().m, a.m, sizeof a.m));
    PW_MATRIX c = a;
    c.Transpose();
    EXPECT_EQ(0, std::memcmp(c.m, t.m, sizeof c.m));

    PW_MATRIX sum = a + b, diff = sum - b;
    EXPECT_TRUE(diff == a);
    EXPECT_TRUE(-(-a) == +a);
    PW_MATRIX x = a;
    x *= b;
    EXPECT_EQ(0, std::memcmp(x.m, (a * b).m, sizeof x.m));
    x = a;
    x += b;
    x -= b;
    EXPECT_TRUE(x == a);
    x = a;
    x /= 4.0f;
    // Dividing by 4 and multiplying by 0.25 are both exact scalings by a power of two, so the
    // results match bit for bit.
    EXPECT_EQ(0, std::memcmp(x.m, (a * 0.25f).m, sizeof x.m));
    x *= 4.0f;
    EXPECT_TRUE(x == a);
    // PW_MATRIX converts implicitly to a pointer to its m array.
    const float* raw = a;
    EXPECT_EQ(raw, a.m);
    PW_MATRIX fromRaw(raw);
    EXPECT_EQ(0, std::memcmp(fromRaw.m, a.m, sizeof a.m));
}

TEST(PWMatrix, FromAffineTransformAndCross4)
{
    SDMatrix3 affine(SDPoint3(1, 2, 3), SDPoint3(4, 5, 6), SDPoint3(7, 8, 9), SDPoint3(10, 11, 12));
    PW_MATRIX m(affine);
    // The four SDMatrix3 points become rows 0 to 3, with the last column (0, 0, 0, 1), so the
    // translation lands in row 3 as the row-vector convention expects.
    const float expected[16] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 1};
    EXPECT_EQ(0, std::memcmp(m.m, expected, sizeof expected));

    const float a[4] = {1, 2, 0, -1}, b[4] = {0, 3, 1, 2}, c[4] = {4, -1, 2, 0};
    float d[4];
    // Cross4 gives a 4-vector orthogonal to all three inputs; the nonzero length check rules out
    // the trivial zero answer for these independent vectors.
    Cross4(d, a, b, c);
    for (const float* v : {a, b, c})
        EXPECT_NEAR(d[0] * v[0] + d[1] * v[1] + d[2] * v[2] + d[3] * v[3], 0.0f, 1e-5f);
    EXPECT_NE(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + d[3] * d[3], 0.0f);
}

}  // namespace KVR_UNITY_ID
