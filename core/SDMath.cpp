// Named constants and out-of-line operations of the math value types.
#include "core/SDMath.h"

#include <cmath>
#include <limits>

namespace {
constexpr float kFloatMax = std::numeric_limits<float>::max();
// What a singular linear part's adjugate is multiplied by in place of 1 / 0: the
// inverse stays finite (and huge) so that callers never see a failure.
constexpr float kSingularInverseScale = 10000000.0f;
}  // namespace

const SDPoint3 SDPoint3::Zero{0.0f, 0.0f, 0.0f};
const SDPoint3 SDPoint3::One{1.0f, 1.0f, 1.0f};
const SDPoint3 SDPoint3::Big{kFloatMax, kFloatMax, kFloatMax};

const SDIPoint3 SDIPoint3::Zero{0, 0, 0};
const SDIPoint3 SDIPoint3::One{1, 1, 1};
const SDIPoint3 SDIPoint3::Big{2147483647, 2147483647, 2147483647};

const SDColor SDColor::White{1.0f, 1.0f, 1.0f};
const SDColor SDColor::Gray50{0.5f, 0.5f, 0.5f};
const SDColor SDColor::Red{1.0f, 0.0f, 0.0f};
const SDColor SDColor::Green{0.0f, 1.0f, 0.0f};
const SDColor SDColor::Blue{0.0f, 0.0f, 1.0f};
const SDColor SDColor::Black{0.0f, 0.0f, 0.0f};

const SDAColor SDAColor::White{1.0f, 1.0f, 1.0f, 1.0f};
const SDAColor SDAColor::BlackOpaque{0.0f, 0.0f, 0.0f, 1.0f};
const SDAColor SDAColor::Gray50{0.5f, 0.5f, 0.5f, 1.0f};
const SDAColor SDAColor::Red{1.0f, 0.0f, 0.0f, 1.0f};
const SDAColor SDAColor::Green{0.0f, 1.0f, 0.0f, 1.0f};
const SDAColor SDAColor::Blue{0.0f, 0.0f, 1.0f, 1.0f};
const SDAColor SDAColor::BlackTransparent{0.0f, 0.0f, 0.0f, 0.0f};

// Identity leaves flags at 0, so neither kFlagNoTranslation nor kFlagOrthonormal is set.
// Inverse(Identity) therefore goes through the adjugate path (determinant 1), not the transpose.
const SDMatrix3 SDMatrix3::Identity{SDPoint3{1.0f, 0.0f, 0.0f}, SDPoint3{0.0f, 1.0f, 0.0f},
                                    SDPoint3{0.0f, 0.0f, 1.0f}, SDPoint3{0.0f, 0.0f, 0.0f}};
const SDMatrix3 SDMatrix3::Zero{};

// ---------------------------------------------------------------------------------
// SDMatrix3

SDMatrix3::SDMatrix3(const SDMatrix4& source)
{
    // Transposes the column-vector source into row-vector form. With r = 3 and c = 0, m[3][0]
    // takes source.m[0][3], so the translation column lands in the translation row. The source's
    // bottom row is never read.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c)
            m[r][c] = static_cast<float>(source.m[c][r]);
    flags = 0;
}

int SDMatrix3::Equals(const SDMatrix3& other, float tolerance) const
{
    // One sum of absolute differences over all twelve elements. A tolerance of 0.001 rejects
    // twelve elements each off by 0.0001 (sum 0.0012), and a NaN anywhere makes the comparison
    // false.
    float sum = 0.0f;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c)
            sum += std::fabs(m[r][c] - other.m[r][c]);
    return sum <= tolerance ? 1 : 0;
}

void SDMatrix3::Scale(const SDPoint3& s, bool alsoTranslation)
{
    // An exact (1, 1, 1) returns before the flags are touched, so an orthonormal matrix keeps its
    // flag.
    if (s.x == 1.0f && s.y == 1.0f && s.z == 1.0f)
        return;
    flags &= ~kFlagOrthonormal;
    const int rows = alsoTranslation ? 4 : 3;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 3; ++c)
            m[r][c] *= s[c];
}

void SDMatrix3::Translate(const SDPoint3& p)
{
    m[3][0] += p.x;
    m[3][1] += p.y;
    m[3][2] += p.z;
    flags &= ~kFlagNoTranslation;
}

SDMatrix3 Inverse(const SDMatrix3& m)
{
    SDMatrix3 r;
    const auto& L = m.m;
    if (m.flags & SDMatrix3::kFlagOrthonormal) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                r.m[i][j] = L[j][i];
    } else {
        // Adjugate: adj[i][j] is the cofactor of L[j][i].
        float adj[3][3];
        adj[0][0] = L[1][1] * L[2][2] - L[1][2] * L[2][1];
        adj[0][1] = L[0][2] * L[2][1] - L[0][1] * L[2][2];
        adj[0][2] = L[0][1] * L[1][2] - L[0][2] * L[1][1];
        adj[1][0] = L[1][2] * L[2][0] - L[1][0] * L[2][2];
        adj[1][1] = L[0][0] * L[2][2] - L[0][2] * L[2][0];
        adj[1][2] = L[0][2] * L[1][0] - L[0][0] * L[1][2];
        adj[2][0] = L[1][0] * L[2][1] - L[1][1] * L[2][0];
        adj[2][1] = L[0][1] * L[2][0] - L[0][0] * L[2][1];
        adj[2][2] = L[0][0] * L[1][1] - L[0][1] * L[1][0];
        // Expanded along the first column: L[i][0] times its cofactor adj[0][i].
        const float det = L[0][0] * adj[0][0] + L[1][0] * adj[0][1] + L[2][0] * adj[0][2];
        // Only an exact zero determinant takes the scaled adjugate. For L = diag(2, 2, 0) the
        // adjugate is diag(0, 0, 4), so the inverse linear part becomes diag(0, 0, 40000000).
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                r.m[i][j] = det == 0.0f ? adj[i][j] * kSingularInverseScale : adj[i][j] / det;
    }
    // Reads the linear part of r filled in just above, which is why the translation comes last.
    // Solving p' = p * L + t for p gives p = (p' - t) * Linv, so the new translation is -(t *
    // Linv).
    const SDPoint3 t = VectorTransform(m.GetRow(3), r);
    r.SetRow(3, -t);
    r.flags = m.flags;
    return r;
}

SDMatrix3 MultiplyMatrix(const SDMatrix3& a, const SDMatrix3& b)
{
    SDMatrix3 r;
    for (int i = 0; i < 3; ++i)
        r.SetRow(i, VectorTransform(a.GetRow(i), b));
    r.SetRow(3, PointTransform(a.GetRow(3), b));
    // The product's flags are cleared even when both inputs are orthonormal, so inverting the
    // product takes the adjugate path unless flags are set afterwards.
    r.flags = 0;
    return r;
}

// ---------------------------------------------------------------------------------
// SDBox

void SDBox::IncludePoint(const SDPoint3& p)
{
    if (IsEmpty()) {
        min = p;
        max = p + SDPoint3{kFirstIncludeExtent, kFirstIncludeExtent, kFirstIncludeExtent};
        return;
    }
    for (int a = 0; a < 3; ++a) {
        if (p[a] < min[a])
            min[a] = p[a];
        if (p[a] > max[a])
            max[a] = p[a];
    }
}

void SDBox::IncludeBox(const SDBox& other)
{
    // Including an empty other leaves an empty box empty. Its max of -FLT_MAX plus 2^-23 rounds
    // back to -FLT_MAX. On the non-empty path neither sentinel beats the current bounds, so the
    // box is unchanged.
    if (IsEmpty()) {
        min = other.min;
        max = other.max + SDPoint3{kFirstIncludeExtent, kFirstIncludeExtent, kFirstIncludeExtent};
        return;
    }
    for (int a = 0; a < 3; ++a) {
        if (other.min[a] < min[a])
            min[a] = other.min[a];
        if (other.max[a] > max[a])
            max[a] = other.max[a];
    }
}

SDBox SDBox::Transform(const SDMatrix3& tm) const
{
    SDBox out;
    if (IsEmpty())
        return out;
    // Bits 0, 1 and 2 of corner choose max over min for x, y and z. Corner 5 (binary 101) is
    // (max.x, min.y, max.z).
    for (int corner = 0; corner < 8; ++corner) {
        const SDPoint3 p{(corner & 1) ? max.x : min.x, (corner & 2) ? max.y : min.y,
                         (corner & 4) ? max.z : min.z};
        out.IncludePoint(PointTransform(p, tm));
    }
    return out;
}
