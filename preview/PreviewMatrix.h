// PW_MATRIX: the 4 x 4 single-precision matrix of the GPU preview.
//
// Row-major, points as row vectors multiplied from the left: the translation sits in
// row 3 (elements 12 to 14), the homogeneous weight in column 3. The type is plain
// data and is copied bit for bit.
#pragma once

#include <cstdint>

#include "core/SDMatrix3.h"
#include "core/SDPoint3.h"
#include "platform/Export.h"

/// The 4-vector orthogonal to a, b and c (each four floats): the cofactor expansion
/// of the 4 x 4 determinant with a, b, c as its first three rows.
KVR_API void Cross4(float out[4], const float a[4], const float b[4], const float c[4]);

/// Inverse of a raw row-major 4 x 4 array by cofactors; a singular matrix gives
/// non-finite elements.
KVR_API void InvertMatrix4(float out[16], const float in[16]);

class KVR_API PW_MATRIX {
public:
    float m[16];

    PW_MATRIX() = default;  ///< elements left uninitialised
    /// Rows 0 to 2 of `a` with 0 in column 3; row 3 (translation) with 1.
    explicit PW_MATRIX(const SDMatrix3& a);
    PW_MATRIX(float m00, float m01, float m02, float m03, float m10, float m11, float m12, float m13, float m20,
              float m21, float m22, float m23, float m30, float m31, float m32, float m33);
    explicit PW_MATRIX(const float* elements);

    operator float*() { return m; }
    operator const float*() const { return m; }
    float& operator()(unsigned row, unsigned column) { return m[row * 4 + column]; }
    float operator()(unsigned row, unsigned column) const { return m[row * 4 + column]; }

    /// Equal when the sum of the absolute element differences is at most 0.001.
    bool operator==(const PW_MATRIX& other) const;
    bool operator!=(const PW_MATRIX& other) const { return !(*this == other); }

    PW_MATRIX operator*(const PW_MATRIX& other) const;  ///< this · other
    PW_MATRIX operator*(float factor) const;
    /// The point as the row vector (x, y, z, 1), divided by the resulting w.
    SDPoint3 operator*(const SDPoint3& p) const;
    PW_MATRIX operator+(const PW_MATRIX& other) const;
    PW_MATRIX operator-(const PW_MATRIX& other) const;
    PW_MATRIX operator+() const { return *this; }
    PW_MATRIX operator-() const;
    PW_MATRIX operator/(float divisor) const;  ///< times 1 / divisor

    PW_MATRIX& operator*=(const PW_MATRIX& other);
    PW_MATRIX& operator*=(float factor);
    PW_MATRIX& operator+=(const PW_MATRIX& other);
    PW_MATRIX& operator-=(const PW_MATRIX& other);
    PW_MATRIX& operator/=(float divisor);

    float Determinant() const;
    /// The inverse (no test for a zero determinant); stores the determinant through
    /// `determinant` when given.
    PW_MATRIX Inverse(float* determinant) const;
    void Invert() { *this = Inverse(nullptr); }
    PW_MATRIX Transposition() const;
    void Transpose() { *this = Transposition(); }
    /// out[i] = *this * in[i] for i below count; returns out.
    SDPoint3* TransformCoordArray(SDPoint3* out, const SDPoint3* in, unsigned count) const;

    static const PW_MATRIX Identity;
    static const PW_MATRIX Zero;
};

static_assert(sizeof(PW_MATRIX) == 64, "PW_MATRIX is 16 floats and nothing else");
