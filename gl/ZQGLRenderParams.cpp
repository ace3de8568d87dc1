/*
 * Builds the view and projection matrices for lights' shadow maps as 16-float column-major arrays,
 * each function filling the caller's out array and returning it. Basis turns a forward vector and
 * an up hint into orthonormal side, up and forward vectors, and StoreView writes them as rotation
 * rows plus a translation. LookAt and LookDir share that path. LightDirView and CubeFaceView pick
 * their vectors from a light matrix, while the two projections are fixed.
 */
#include "gl/ZQGLRenderParams.h"

#include <cmath>
#include <cstring>

namespace {

void Normalise(float v[3])
{
    float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (length > 0.0f) {
        v[0] /= length;
        v[1] /= length;
        v[2] /= length;
    }
}

void CrossProduct(float out[3], const float a[3], const float b[3])
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

float Dot(const float a[3], const float b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Rotation rows s, u, -f and the given translation, column-major.
void StoreView(float out[16], const float s[3], const float u[3], const float f[3], const float t[3])
{
    for (int i = 0; i < 3; ++i) {
        out[i * 4 + 0] = s[i];
        out[i * 4 + 1] = u[i];
        out[i * 4 + 2] = -f[i];
        out[i * 4 + 3] = 0.0f;
    }
    out[12] = t[0];
    out[13] = t[1];
    out[14] = t[2];
    out[15] = 1.0f;
}

// s = f × up and u = s × f. u needs no normalising because s and f are unit and orthogonal, and an
// up parallel to f leaves s and u zero.
void Basis(float s[3], float u[3], float f[3], const float up[3])
{
    Normalise(f);
    CrossProduct(s, f, up);
    Normalise(s);
    CrossProduct(u, s, f);
}

}  // namespace

// Initialised at compile time (the member initialisers hold the defaults), so every
// value block copied from it, even during another file's static initialisation, sees
// the eight default lights.
constinit const ZQGLLightBlock ZQGLDefaultLightBlock{};

// Each up vector is perpendicular to its direction, so Basis never yields a zero side vector for a
// cube face.
const ZQGLCubeFace ZQGLCubeFaces[6] = {
    {{1, 0, 0}, {0, -1, 0}}, {{-1, 0, 0}, {0, -1, 0}}, {{0, 1, 0}, {0, 0, 1}},
    {{0, -1, 0}, {0, 0, -1}}, {{0, 0, 1}, {0, -1, 0}}, {{0, 0, -1}, {0, -1, 0}},
};

float* ZQGLMatMul4(float out[16], const float a[16], const float b[16])
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k)
                sum += a[4 * i + k] * b[4 * k + j];
            out[4 * i + j] = sum;
        }
    return out;
}

float* ZQGLLookAt(float out[16], const float eye[3], const float target[3], const float up[3])
{
    float f[3] = {target[0] - eye[0], target[1] - eye[1], target[2] - eye[2]};
    float s[3], u[3];
    Basis(s, u, f, up);
    // Row 2 of the rotation is -f, so its translation term is f·eye rather than the negated dot
    // used for s and u.
    float t[3] = {-Dot(s, eye), -Dot(u, eye), Dot(f, eye)};
    StoreView(out, s, u, f, t);
    return out;
}

float* ZQGLLookDir(float out[16], const float direction[3], const float up[3])
{
    float f[3] = {direction[0], direction[1], direction[2]};
    float s[3], u[3];
    Basis(s, u, f, up);
    const float t[3] = {0.0f, 0.0f, 0.0f};
    StoreView(out, s, u, f, t);
    return out;
}

float* ZQGLLightDirView(float out[16], const float m[16])
{
    // Reads m with stride 4: elements 2, 6 and 10, negated, give the direction, and 1, 5 and 9
    // give the up hint.
    float direction[3] = {-m[2], -m[6], -m[10]};
    float up[3] = {m[1], m[5], m[9]};
    Normalise(direction);
    Normalise(up);
    return ZQGLLookDir(out, direction, up);
}

float* ZQGLCubeFaceView(float out[16], unsigned face, const float m[16])
{
    // Face 7 wraps to face 1 (-x), and the eye is elements 3, 7 and 11 of m.
    const ZQGLCubeFace& f = ZQGLCubeFaces[face % 6];
    float eye[3] = {m[3], m[7], m[11]};
    float target[3] = {eye[0] + f.direction[0], eye[1] + f.direction[1], eye[2] + f.direction[2]};
    return ZQGLLookAt(out, eye, target, f.up);
}

float* ZQGLCubeProjection(float out[16])
{
    // Computed in double so the stored floats are the correctly rounded values.
    const double nearPlane = 0.2, farPlane = 10000.0;
    // Focal is 1, element 10 becomes -10000.2/9999.8 ≈ -1.00004 and element 14 becomes
    // -4000/9999.8 ≈ -0.40001.
    const double focal = 1.0 / std::tan(M_PI / 4.0);
    std::memset(out, 0, 16 * sizeof(float));
    out[0] = static_cast<float>(focal);
    out[5] = static_cast<float>(focal);
    out[10] = static_cast<float>(-(farPlane + nearPlane) / (farPlane - nearPlane));
    out[11] = -1.0f;
    out[14] = static_cast<float>(-2.0 * farPlane * nearPlane / (farPlane - nearPlane));
    return out;
}

float* ZQGL2DMapProjection(float out[16])
{
    std::memset(out, 0, 16 * sizeof(float));
    // Coordinates in -5000..5000 map to -1..1 while w is kept.
    out[0] = out[5] = out[10] = 0.0002f;
    out[15] = 1.0f;
    return out;
}
