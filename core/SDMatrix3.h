// Affine transforms: SDMatrix3 (row-vector convention) and SDMatrix4 (its double
// source in column-vector convention).
//
// A point is a row that multiplies the matrix from the left: p' = p * L + t, where
// rows 0 to 2 are the linear part L and row 3 is the translation t. A product
// MultiplyMatrix(a, b) therefore applies a first, then b.
#pragma once

#include <cstdint>

#include "core/SDPoint3.h"
#include "platform/Export.h"

/// A 4 x 4 double matrix in column-vector convention (m[row][column], the
/// translation in m[0..2][3]). It is only a source for an SDMatrix3.
class KVR_API SDMatrix4 {
public:
    double m[4][4] = {};
};

class KVR_API SDMatrix3 {
public:
    /// Bit 0: the transform has no translation; any translation clears it.
    static constexpr int32_t kFlagNoTranslation = 0x1;
    /// Bit 2: the linear part is orthonormal, so its inverse is its transpose.
    static constexpr int32_t kFlagOrthonormal = 0x4;

    float m[4][3] = {};  ///< rows 0 to 2: linear part; row 3: translation
    int32_t flags = 0;

    static const SDMatrix3 Identity;  ///< unit linear part, zero translation, flags 0
    static const SDMatrix3 Zero;      ///< all zero, flags 0

    /// All zero, flags 0.
    constexpr SDMatrix3() = default;
    /// Row r, column c takes source's row c, column r (r = 0 to 3, c = 0 to 2), as
    /// float; flags 0.
    explicit SDMatrix3(const SDMatrix4& source);
    /// Four rows (row 3 the translation); flags 0.
    constexpr SDMatrix3(const SDPoint3& r0, const SDPoint3& r1, const SDPoint3& r2, const SDPoint3& r3)
        : m{{r0.x, r0.y, r0.z}, {r1.x, r1.y, r1.z}, {r2.x, r2.y, r2.z}, {r3.x, r3.y, r3.z}}
    {
    }

    float* operator[](int row) { return m[row]; }
    const float* operator[](int row) const { return m[row]; }

    /// Non-zero when the sum of the absolute differences of the twelve elements is
    /// at most tolerance (flags are not compared).
    int Equals(const SDMatrix3& other, float tolerance) const;

    /// Column i of the linear part: (m[0][i], m[1][i], m[2][i]).
    SDPoint3 GetColumn3(int i) const { return {m[0][i], m[1][i], m[2][i]}; }
    /// Row i, 0 to 3 (3 is the translation).
    SDPoint3 GetRow(int i) const { return {m[i][0], m[i][1], m[i][2]}; }
    void SetRow(int i, const SDPoint3& row)
    {
        m[i][0] = row.x;
        m[i][1] = row.y;
        m[i][2] = row.z;
    }

    /// Multiplies column j of the linear part by s[j], and with alsoTranslation the
    /// translation's element j too. A scale of exactly (1, 1, 1) changes nothing;
    /// any other scale clears the orthonormal flag.
    void Scale(const SDPoint3& s, bool alsoTranslation);
    /// Adds p to the translation row and clears kFlagNoTranslation.
    void Translate(const SDPoint3& p);
};

static_assert(sizeof(SDMatrix3) == 52, "SDMatrix3 is twelve floats and a 32-bit flags word");
static_assert(sizeof(SDMatrix4) == 128, "SDMatrix4 is sixteen doubles");

/// The inverse transform. With kFlagOrthonormal the linear part is transposed;
/// otherwise it is the adjugate over the determinant, and a determinant of exactly 0
/// gives the adjugate times 10000000 instead (a huge but finite transform rather
/// than a failure). The translation is -(t * inverse linear part); the flags are
/// copied from m.
KVR_API SDMatrix3 Inverse(const SDMatrix3& m);

/// The transform that applies a, then b. Flags 0.
KVR_API SDMatrix3 MultiplyMatrix(const SDMatrix3& a, const SDMatrix3& b);

/// A direction through the linear part only (no translation).
inline SDPoint3 VectorTransform(const SDPoint3& p, const SDMatrix3& m)
{
    return {p.x * m.m[0][0] + p.y * m.m[1][0] + p.z * m.m[2][0],
            p.x * m.m[0][1] + p.y * m.m[1][1] + p.z * m.m[2][1],
            p.x * m.m[0][2] + p.y * m.m[1][2] + p.z * m.m[2][2]};
}
/// Same as VectorTransform(p, m); both argument orders are in use.
inline SDPoint3 VectorTransform(const SDMatrix3& m, const SDPoint3& p) { return VectorTransform(p, m); }

/// A point through the whole transform: linear part, then translation.
inline SDPoint3 PointTransform(const SDPoint3& p, const SDMatrix3& m)
{
    const SDPoint3 v = VectorTransform(p, m);
    return {v.x + m.m[3][0], v.y + m.m[3][1], v.z + m.m[3][2]};
}
inline SDPoint3 PointTransform(const SDMatrix3& m, const SDPoint3& p) { return PointTransform(p, m); }

/// Row-vector shorthands: p * m is PointTransform(p, m); a * b is MultiplyMatrix(a, b)
/// (a first, then b).
inline SDPoint3 operator*(const SDPoint3& p, const SDMatrix3& m) { return PointTransform(p, m); }
inline SDMatrix3 operator*(const SDMatrix3& a, const SDMatrix3& b) { return MultiplyMatrix(a, b); }
