/*
 * Row-major 4 x 4 float arithmetic: element-wise operations, the matrix product, point transforms
 * with a perspective divide, transposition, a determinant built on Cross4 and an inverse built on
 * Adjugate. Adjugate serves both InvertMatrix4 and Inverse, and neither tests for a zero
 * determinant. Equality compares with a summed tolerance, not bit for bit.
 */
#include "preview/PreviewMatrix.h"

#include <cmath>
#include <cstring>

namespace {

// The 3 x 3 determinant of rows a, b and c by expansion along the first row; the rows (1,0,0),
// (0,1,0), (0,0,1) give 1.
float Det3(float a0, float a1, float a2, float b0, float b1, float b2, float c0, float c1, float c2)
{
    return a0 * (b1 * c2 - b2 * c1) - a1 * (b0 * c2 - b2 * c0) + a2 * (b0 * c1 - b1 * c0);
}

// Adjugate by 2 x 2 sub-determinants of the lower and upper row pairs; returns the
// determinant (first row times the adjugate's first column).
float Adjugate(float out[16], const float* a)
{
    // s0 to s5 are the 2 x 2 minors of rows 0 and 1, and c0 to c5 those of rows 2 and 3. Each
    // adjugate element pairs one row with the other row pair's minors.
    float s0 = a[0] * a[5] - a[4] * a[1];
    float s1 = a[0] * a[6] - a[4] * a[2];
    float s2 = a[0] * a[7] - a[4] * a[3];
    float s3 = a[1] * a[6] - a[5] * a[2];
    float s4 = a[1] * a[7] - a[5] * a[3];
    float s5 = a[2] * a[7] - a[6] * a[3];
    float c5 = a[10] * a[15] - a[14] * a[11];
    float c4 = a[9] * a[15] - a[13] * a[11];
    float c3 = a[9] * a[14] - a[13] * a[10];
    float c2 = a[8] * a[15] - a[12] * a[11];
    float c1 = a[8] * a[14] - a[12] * a[10];
    float c0 = a[8] * a[13] - a[12] * a[9];

    out[0] = a[5] * c5 - a[6] * c4 + a[7] * c3;
    out[1] = -a[1] * c5 + a[2] * c4 - a[3] * c3;
    out[2] = a[13] * s5 - a[14] * s4 + a[15] * s3;
    out[3] = -a[9] * s5 + a[10] * s4 - a[11] * s3;
    out[4] = -a[4] * c5 + a[6] * c2 - a[7] * c1;
    out[5] = a[0] * c5 - a[2] * c2 + a[3] * c1;
    out[6] = -a[12] * s5 + a[14] * s2 - a[15] * s1;
    out[7] = a[8] * s5 - a[10] * s2 + a[11] * s1;
    out[8] = a[4] * c4 - a[5] * c2 + a[7] * c0;
    out[9] = -a[0] * c4 + a[1] * c2 - a[3] * c0;
    out[10] = a[12] * s4 - a[13] * s2 + a[15] * s0;
    out[11] = -a[8] * s4 + a[9] * s2 - a[11] * s0;
    out[12] = -a[4] * c3 + a[5] * c1 - a[6] * c0;
    out[13] = a[0] * c3 - a[1] * c1 + a[2] * c0;
    out[14] = -a[12] * s3 + a[13] * s1 - a[14] * s0;
    out[15] = a[8] * s3 - a[9] * s1 + a[10] * s0;
    // Example: diag(2, 2, 2, 2) gives c5 = 4 and out[0] = 2 * 4 = 8, so the determinant is 2 * 8 =
    // 16.
    return a[0] * out[0] + a[1] * out[4] + a[2] * out[8] + a[3] * out[12];
}

}  // namespace

const PW_MATRIX PW_MATRIX::Identity(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
const PW_MATRIX PW_MATRIX::Zero(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);

// The signs alternate across the four cofactors. Example: a = (1,0,0,0), b = (0,1,0,0), c =
// (0,0,1,0) gives x = y = z = 0 and w = -1.
void Cross4(float out[4], const float a[4], const float b[4], const float c[4])
{
    float x = Det3(a[1], a[2], a[3], b[1], b[2], b[3], c[1], c[2], c[3]);
    float y = -Det3(a[0], a[2], a[3], b[0], b[2], b[3], c[0], c[2], c[3]);
    float z = Det3(a[0], a[1], a[3], b[0], b[1], b[3], c[0], c[1], c[3]);
    float w = -Det3(a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]);
    out[0] = x;
    out[1] = y;
    out[2] = z;
    out[3] = w;
}

// A zero determinant makes inv infinite, so the elements become infinite or NaN.
void InvertMatrix4(float out[16], const float in[16])
{
    float adj[16];
    float det = Adjugate(adj, in);
    float inv = 1.0f / det;
    for (int i = 0; i < 16; ++i)
        out[i] = adj[i] * inv;
}

// GetRow(3) supplies the translation, and column 3 becomes (0, 0, 0, 1), so the matrix is affine.
PW_MATRIX::PW_MATRIX(const SDMatrix3& a)
{
    for (int r = 0; r < 4; ++r) {
        SDPoint3 row = a.GetRow(r);
        m[r * 4 + 0] = row.x;
        m[r * 4 + 1] = row.y;
        m[r * 4 + 2] = row.z;
        m[r * 4 + 3] = r == 3 ? 1.0f : 0.0f;
    }
}

PW_MATRIX::PW_MATRIX(float m00, float m01, float m02, float m03, float m10, float m11, float m12, float m13,
                     float m20, float m21, float m22, float m23, float m30, float m31, float m32, float m33)
    : m{m00, m01, m02, m03, m10, m11, m12, m13, m20, m21, m22, m23, m30, m31, m32, m33}
{
}

// Copies 16 floats, so elements must point to at least 16.
PW_MATRIX::PW_MATRIX(const float* elements)
{
    std::memcpy(m, elements, sizeof m);
}

// The differences are summed, not maximised: sixteen elements each off by 0.0001 total 0.0016 and
// compare unequal.
bool PW_MATRIX::operator==(const PW_MATRIX& other) const
{
    float sum = 0.0f;
    for (int i = 0; i < 16; ++i)
        sum += std::fabs(m[i] - other.m[i]);
    return sum <= 0.001f;
}

// With row vectors, p * (A * B) equals (p * A) * B: this matrix's transform applies first, then
// other's.
PW_MATRIX PW_MATRIX::operator*(const PW_MATRIX& other) const
{
    PW_MATRIX out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k)
                sum += m[r * 4 + k] * other.m[k * 4 + c];
            out.m[r * 4 + c] = sum;
        }
    return out;
}

PW_MATRIX PW_MATRIX::operator*(float factor) const
{
    PW_MATRIX out;
    for (int i = 0; i < 16; ++i)
        out.m[i] = m[i] * factor;
    return out;
}

// w is taken from column 3. Example: a translation row of (1, 2, 3) maps the origin to (1, 2, 3)
// with w = 1. A w of zero gives non-finite coordinates.
SDPoint3 PW_MATRIX::operator*(const SDPoint3& p) const
{
    float w = p.x * m[3] + p.y * m[7] + p.z * m[11] + m[15];
    float inv = 1.0f / w;
    SDPoint3 out;
    for (int c = 0; c < 3; ++c)
        out[c] = (p.x * m[c] + p.y * m[4 + c] + p.z * m[8 + c] + m[12 + c]) * inv;
    return out;
}

PW_MATRIX PW_MATRIX::operator+(const PW_MATRIX& other) const
{
    PW_MATRIX out;
    for (int i = 0; i < 16; ++i)
        out.m[i] = m[i] + other.m[i];
    return out;
}

PW_MATRIX PW_MATRIX::operator-(const PW_MATRIX& other) const
{
    PW_MATRIX out;
    for (int i = 0; i < 16; ++i)
        out.m[i] = m[i] - other.m[i];
    return out;
}

PW_MATRIX PW_MATRIX::operator-() const
{
    PW_MATRIX out;
    for (int i = 0; i < 16; ++i)
        out.m[i] = -m[i];
    return out;
}

// A zero divisor gives infinite elements, or NaN for zero elements.
PW_MATRIX PW_MATRIX::operator/(float divisor) const
{
    return *this * (1.0f / divisor);
}

PW_MATRIX& PW_MATRIX::operator*=(const PW_MATRIX& other)
{
    PW_MATRIX t = *this * other;
    return *this = t;
}

PW_MATRIX& PW_MATRIX::operator*=(float factor)
{
    PW_MATRIX t = *this * factor;
    return *this = t;
}

PW_MATRIX& PW_MATRIX::operator+=(const PW_MATRIX& other)
{
    PW_MATRIX t = *this + other;
    return *this = t;
}

PW_MATRIX& PW_MATRIX::operator-=(const PW_MATRIX& other)
{
    PW_MATRIX t = *this - other;
    return *this = t;
}

PW_MATRIX& PW_MATRIX::operator/=(float divisor)
{
    PW_MATRIX t = *this / divisor;
    return *this = t;
}

// c holds the columns. Cross4 of the first three columns, dotted with the fourth and negated,
// gives the determinant. Identity: d = (0,0,0,-1), the dot product is -1, and the result is 1.
float PW_MATRIX::Determinant() const
{
    float c[4][4];
    for (int col = 0; col < 4; ++col)
        for (int r = 0; r < 4; ++r)
            c[col][r] = m[r * 4 + col];
    float d[4];
    Cross4(d, c[0], c[1], c[2]);
    return -(d[0] * c[3][0] + d[1] * c[3][1] + d[2] * c[3][2] + d[3] * c[3][3]);
}

PW_MATRIX PW_MATRIX::Inverse(float* determinant) const
{
    PW_MATRIX out;
    // The determinant is written out before the division, so a caller can test it for zero after
    // the fact.
    float det = Adjugate(out.m, m);
    if (determinant)
        *determinant = det;
    float inv = 1.0f / det;
    for (int i = 0; i < 16; ++i)
        out.m[i] *= inv;
    return out;
}

PW_MATRIX PW_MATRIX::Transposition() const
{
    PW_MATRIX out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out.m[c * 4 + r] = m[r * 4 + c];
    return out;
}

// out may be the same array as in: each point is computed in full before its slot is written.
SDPoint3* PW_MATRIX::TransformCoordArray(SDPoint3* out, const SDPoint3* in, unsigned count) const
{
    for (unsigned i = 0; i < count; ++i)
        out[i] = *this * in[i];
    return out;
}
