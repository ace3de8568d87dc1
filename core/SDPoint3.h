// Three-component points: SDPoint3 (floats) and SDIPoint3 (32-bit integers).
//
// Plain value types with public members, shared with hosts across the library
// boundary, so their layout is fixed: x, y, z and nothing else.
#pragma once

#include <cmath>
#include <cstdint>

#include "platform/Export.h"

class KVR_API SDPoint3 {
public:
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    static const SDPoint3 Zero;  ///< (0, 0, 0)
    static const SDPoint3 One;   ///< (1, 1, 1)
    static const SDPoint3 Big;   ///< the largest float on each axis

    constexpr SDPoint3() = default;
    constexpr SDPoint3(float px, float py, float pz) : x(px), y(py), z(pz) {}

    /// Component by axis number: 0 x, 1 y, 2 z (any other index reads z).
    constexpr float& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
    constexpr const float& operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }

    constexpr SDPoint3& operator+=(const SDPoint3& o) { x += o.x; y += o.y; z += o.z; return *this; }
    constexpr SDPoint3& operator-=(const SDPoint3& o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
    constexpr SDPoint3& operator*=(float s) { x *= s; y *= s; z *= s; return *this; }

    float LengthSquared() const { return x * x + y * y + z * z; }
    float Length() const { return std::sqrt(LengthSquared()); }
};

constexpr SDPoint3 operator+(const SDPoint3& a, const SDPoint3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
constexpr SDPoint3 operator-(const SDPoint3& a, const SDPoint3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
constexpr SDPoint3 operator-(const SDPoint3& a) { return {-a.x, -a.y, -a.z}; }
constexpr SDPoint3 operator*(const SDPoint3& a, float s) { return {a.x * s, a.y * s, a.z * s}; }
constexpr SDPoint3 operator*(float s, const SDPoint3& a) { return {a.x * s, a.y * s, a.z * s}; }
constexpr SDPoint3 operator/(const SDPoint3& a, float s) { return {a.x / s, a.y / s, a.z / s}; }
/// Component-wise product (a scale per axis).
constexpr SDPoint3 operator*(const SDPoint3& a, const SDPoint3& b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
constexpr bool operator==(const SDPoint3& a, const SDPoint3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
constexpr bool operator!=(const SDPoint3& a, const SDPoint3& b) { return !(a == b); }

constexpr float Dot(const SDPoint3& a, const SDPoint3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
constexpr SDPoint3 Cross(const SDPoint3& a, const SDPoint3& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

class KVR_API SDIPoint3 {
public:
    int32_t x = 0;
    int32_t y = 0;
    int32_t z = 0;

    static const SDIPoint3 Zero;  ///< (0, 0, 0)
    static const SDIPoint3 One;   ///< (1, 1, 1)
    static const SDIPoint3 Big;   ///< 2147483647 on each axis

    constexpr SDIPoint3() = default;
    constexpr SDIPoint3(int32_t px, int32_t py, int32_t pz) : x(px), y(py), z(pz) {}

    /// Component by axis number: 0 x, 1 y, 2 z (any other index reads z).
    constexpr int32_t& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
    constexpr const int32_t& operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
};

constexpr bool operator==(const SDIPoint3& a, const SDIPoint3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
constexpr bool operator!=(const SDIPoint3& a, const SDIPoint3& b) { return !(a == b); }

static_assert(sizeof(SDPoint3) == 12, "SDPoint3 is three packed floats");
static_assert(sizeof(SDIPoint3) == 12, "SDIPoint3 is three packed 32-bit integers");
