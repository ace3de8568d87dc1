// Small vector and quaternion helpers of the follow-curve code, on KVR_Point and on
// plain float arrays. Single precision, no fused operations (the build forbids them).
#pragma once

#include <cmath>

#include "core/SceneTypes.h"

namespace spline {

inline KVR_Point Scale(const KVR_Point& a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline KVR_Point Add(const KVR_Point& a, const KVR_Point& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline KVR_Point Sub(const KVR_Point& a, const KVR_Point& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline float Dot(const KVR_Point& a, const KVR_Point& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline KVR_Point Cross(const KVR_Point& a, const KVR_Point& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float LengthSquared(const KVR_Point& a) { return Dot(a, a); }
inline float DistanceSquared(const KVR_Point& a, const KVR_Point& b) { return LengthSquared(Sub(a, b)); }
/// The unit vector along a; a zero vector is returned unchanged.
inline KVR_Point Normalize(const KVR_Point& a)
{
    const float length = std::sqrt(LengthSquared(a));
    return length > 0.0f ? Scale(a, 1.0f / length) : a;
}

/// Quaternion (w, x, y, z).
struct Quaternion {
    float w = 1.0f;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

inline Quaternion Multiply(const Quaternion& a, const Quaternion& b)
{
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}
inline Quaternion Conjugate(const Quaternion& q) { return {q.w, -q.x, -q.y, -q.z}; }

}  // namespace spline
