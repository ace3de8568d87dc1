/*
 * Tests the matrix helpers and the light-block layout from ZQGLRenderParams against independent
 * computations. Bits, ColumnMajorProduct and Apply are reference helpers that use the column-major
 * layout, where element col * 4 + row holds that row and column. The matrix tests compare products
 * and projections directly, and check view matrices by mapping sample points through them. The
 * layout tests pin the byte offsets of ZQGLShaderLight and ZQGLLightBlock fields, because the
 * uniform descriptors address those fields by offset.
 */
#include "gl/ZQGLRenderParams.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

namespace KVR_UNITY_ID {

// Column-major identity. Several tests compare against it byte for byte with memcmp, so any result
// must reproduce these exact bits.
const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

uint32_t Bits(float f)
{
    // Returns the raw bit pattern, so a test can demand an exact float rather than a value within
    // tolerance. memcpy reads the bits without the undefined behaviour of pointer punning.
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Column-major product A · B, computed independently.
void ColumnMajorProduct(float out[16], const float a[16], const float b[16])
{
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) {
            // Accumulates in double, so the reference does not share the float rounding order of
            // the code under test. The comparisons still need a 1e-5 tolerance.
            double sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += double(a[k * 4 + row]) * b[col * 4 + k];
            out[col * 4 + row] = float(sum);
        }
}

// Applies a column-major matrix to (x, y, z, w).
void Apply(float out[4], const float m[16], const float v[4])
{
    for (int r = 0; r < 4; ++r)
        out[r] = m[r] * v[0] + m[4 + r] * v[1] + m[8 + r] * v[2] + m[12 + r] * v[3];
}

TEST(ZQGLMatrices, MatMulWithIdentityReturnsTheOperand)
{
    float a[16], out[16];
    for (int i = 0; i < 16; ++i)
        a[i] = float(i * 3 - 7) / 5.0f;
    // The return value is passed to memcmp, so ZQGLMatMul4 must return a pointer to the product.
    // Exact comparison requires that multiplying by the identity changes no bits on either side.
    EXPECT_EQ(0, std::memcmp(ZQGLMatMul4(out, a, kIdentity), a, sizeof a));
    EXPECT_EQ(0, std::memcmp(ZQGLMatMul4(out, kIdentity, a), a, sizeof a));
}

TEST(ZQGLMatrices, MatMulOfViewAndProjectionIsProjectionTimesView)
{
    float v[16], p[16], out[16], expected[16];
    for (int i = 0; i < 16; ++i) {
        v[i] = std::sin(float(i) + 0.5f);
        p[i] = std::cos(float(i) * 1.3f);
    }
    // The operands are passed as (v, p) but the product is P·V: the second operand ends up on the
    // left.
    ZQGLMatMul4(out, v, p);
    ColumnMajorProduct(expected, p, v);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(out[i], expected[i], 1e-5f) << i;

    // With the 2D-map projection the view's first three rows are scaled by 0.0002.
    float p2d[16];
    ZQGL2DMapProjection(p2d);
    ZQGLMatMul4(out, v, p2d);
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row)
            EXPECT_FLOAT_EQ(out[col * 4 + row], row < 3 ? v[col * 4 + row] * 0.0002f : v[col * 4 + row]);
}

TEST(ZQGLMatrices, CubeProjectionBits)
{
    float p[16];
    ZQGLCubeProjection(p);
    EXPECT_EQ(p[0], 1.0f);
    EXPECT_EQ(p[5], 1.0f);
    // p[10] and p[14] are pinned by their bit pattern because their exact rounding matters. Their
    // meaning is checked by the near and far mapping below.
    EXPECT_EQ(Bits(p[10]), 0xBF800150u);
    EXPECT_EQ(p[11], -1.0f);
    EXPECT_EQ(Bits(p[14]), 0xBECCCDD9u);
    EXPECT_EQ(p[15], 0.0f);
    // A point on the near plane maps to depth -1, one on the far plane to +1.
    const float nearPoint[4] = {0, 0, -0.2f, 1}, farPoint[4] = {0, 0, -10000, 1};
    float clip[4];
    Apply(clip, p, nearPoint);
    // Clip w is m[3]·0 + m[7]·0 + m[11]·z + m[15]·1. With m[11] = -1 and m[15] = 0, the near point
    // gives w = 0.2, and z/w must come to -1.
    EXPECT_NEAR(clip[2] / clip[3], -1.0f, 1e-4f);
    Apply(clip, p, farPoint);
    EXPECT_NEAR(clip[2] / clip[3], 1.0f, 1e-4f);
}

TEST(ZQGLMatrices, CubeFaceViewsLookAlongTheirAxisFromTheLightPosition)
{
    // Light matrix: identity rotation, position (3, -2, 5) in elements 3, 7, 11.
    float m[16] = {1, 0, 0, 3, 0, 1, 0, -2, 0, 0, 1, 5, 0, 0, 0, 1};
    for (unsigned face = 0; face < 6; ++face) {
        SCOPED_TRACE(face);
        const ZQGLCubeFace& f = ZQGLCubeFaces[face];
        float view[16];
        ZQGLCubeFaceView(view, face, m);
        // The eye goes to the origin, a point ahead of it onto the -z axis, and the
        // face's up vector onto +y.
        const float eye[4] = {3, -2, 5, 1};
        // The point sits two units along the face direction, so a correct view puts it at (0, 0,
        // -2), straight ahead down -z.
        const float ahead[4] = {3 + 2 * f.direction[0], -2 + 2 * f.direction[1], 5 + 2 * f.direction[2], 1};
        // w is 0 so translation is ignored, and only the rotation carries the up vector.
        const float up[4] = {f.up[0], f.up[1], f.up[2], 0};
        float e[4], a[4], u[4];
        Apply(e, view, eye);
        Apply(a, view, ahead);
        Apply(u, view, up);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(e[i], 0.0f, 1e-5f);
        EXPECT_NEAR(a[0], 0.0f, 1e-5f);
        EXPECT_NEAR(a[1], 0.0f, 1e-5f);
        EXPECT_NEAR(a[2], -2.0f, 1e-5f);
        EXPECT_NEAR(u[0], 0.0f, 1e-6f);
        EXPECT_NEAR(u[1], 1.0f, 1e-6f);
        EXPECT_NEAR(u[2], 0.0f, 1e-6f);
    }
    // The ±y faces use ±z as up, since their up vector cannot be parallel to their viewing
    // direction.
    EXPECT_EQ(ZQGLCubeFaces[2].direction[1], 1.0f);
    EXPECT_EQ(ZQGLCubeFaces[2].up[2], 1.0f);
    EXPECT_EQ(ZQGLCubeFaces[3].direction[1], -1.0f);
    EXPECT_EQ(ZQGLCubeFaces[3].up[2], -1.0f);
}

TEST(ZQGLMatrices, LightDirViewOfIdentityIsIdentity)
{
    float out[16];
    ZQGLLightDirView(out, kIdentity);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(out[i], kIdentity[i], 1e-7f) << i;
}

TEST(ZQGLMatrices, LookDirHasNoTranslationAndLookAtMovesTheEye)
{
    const float dir[3] = {0, 0, -3}, up[3] = {0, 2, 0};
    float view[16];
    // dir has length 3 and up has length 2, yet the result is exactly the identity. Both inputs
    // are therefore normalised, and LookDir adds no translation.
    ZQGLLookDir(view, dir, up);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(view[i], kIdentity[i], 1e-7f);
    const float eye[3] = {1, 2, 3}, target[3] = {1, 2, 0};
    ZQGLLookAt(view, eye, target, up);
    // Looking straight down -z keeps the rotation as the identity, so the translation in elements
    // 12 to 14 is just the negated eye (1, 2, 3).
    EXPECT_NEAR(view[12], -1.0f, 1e-6f);
    EXPECT_NEAR(view[13], -2.0f, 1e-6f);
    EXPECT_NEAR(view[14], -3.0f, 1e-6f);
}

TEST(ZQGLLightBlockLayout, DefaultBlockHoldsEightDefaultLights)
{
    const ZQGLLightBlock& b = ZQGLDefaultLightBlock;
    // The default block starts with no active lights and all 64 gSuppLgt entries zero. All eight
    // light records still carry usable defaults.
    EXPECT_EQ(b.nlights, 0);
    EXPECT_EQ(b.tex2DMaps, 0u);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(b.gSuppLgt[i], 0);
    for (const ZQGLShaderLight& l : b.lights) {
        EXPECT_EQ(l.aspect, 1.0f);
        EXPECT_EQ(l.fhSize[0], 100.0f);
        EXPECT_EQ(l.fhSize[1], 96.0f);
        EXPECT_EQ(l.color[3], 1.0f);
        EXPECT_EQ(l.dirW[0], 1.0f);
        EXPECT_EQ(l.dsNW[1], 0.1f);
        EXPECT_EQ(0, std::memcmp(l.w2lInverse, kIdentity, sizeof kIdentity));
    }
}

TEST(ZQGLLightBlockLayout, FieldsSitAtTheirByteOffsets)
{
    struct Field {
        size_t offset;
        size_t expected;
    };
    // The offsets are pinned because TestRenderer's descriptors upload fields by byte offset, and
    // reordering a field would shift every upload. tex2DMaps at 3264 equals 8 × 408, the size of
    // eight light records.
    const Field fields[] = {
        {offsetof(ZQGLShaderLight, type), 12},         {offsetof(ZQGLShaderLight, doShadows), 16},
        {offsetof(ZQGLShaderLight, aspect), 24},       {offsetof(ZQGLShaderLight, fhSize), 28},
        {offsetof(ZQGLShaderLight, spotDropoff), 40},  {offsetof(ZQGLShaderLight, overshoot), 44},
        {offsetof(ZQGLShaderLight, decayRadius), 52},  {offsetof(ZQGLShaderLight, color), 76},
        {offsetof(ZQGLShaderLight, posW), 92},         {offsetof(ZQGLShaderLight, dsNW), 140},
        {offsetof(ZQGLShaderLight, w2l), 280},         {offsetof(ZQGLShaderLight, w2lInverse), 344},
        {offsetof(ZQGLLightBlock, tex2DMaps), 3264},   {offsetof(ZQGLLightBlock, nlights), 3272},
        {offsetof(ZQGLLightBlock, gSuppLgt), 3280},
    };
    for (const Field& f : fields)
        EXPECT_EQ(f.offset, f.expected);
}

}  // namespace KVR_UNITY_ID
