// Shared pieces of the spline-follow force tests: a scene with a real object, curves,
// settings that reduce pass 2 to "velocity = force", and a decoder of the carry codes.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sources/SceneNodes.h"
#include "sources/SourceFixture.h"

namespace followtest {

/// A clamped uniform knot vector for n points of degree p.
inline std::vector<float> UniformKnots(int n, int p)
{
    std::vector<float> k(static_cast<size_t>(p + 1), 0.0f);
    const int interior = n - p - 1;
    for (int i = 1; i <= interior; ++i) k.push_back(static_cast<float>(i) / static_cast<float>(interior + 1));
    k.resize(k.size() + static_cast<size_t>(p + 1), 1.0f);
    return k;
}

struct Curve {
    int degree = 3;
    std::vector<KVR_Point> points;
    std::vector<float> knots;
    SplineFollowCurve Record() const
    {
        SplineFollowCurve c;
        c.degree = degree;
        c.points = points;
        c.knots = knots;
        return c;
    }
};

/// A straight cubic from a to b with n evenly spaced control points.
inline Curve Straight(KVR_Point a, KVR_Point b, int n = 4)
{
    Curve c;
    for (int i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(n - 1);
        c.points.push_back({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t});
    }
    c.knots = UniformKnots(n, 3);
    return c;
}

/// A cubic helix around the z axis through (cx, cy), radius rad, from z0 rising `rise`
/// per turn, with control points every eighth of a turn.
inline Curve Helix(float cx, float cy, float z0, float rad, float rise, int points)
{
    Curve c;
    for (int i = 0; i < points; ++i) {
        const double a = i * M_PI / 4.0;
        c.points.push_back({static_cast<float>(cx + rad * std::cos(a)), static_cast<float>(cy + rad * std::sin(a)),
                            static_cast<float>(z0 + rise * a / (2 * M_PI))});
    }
    c.knots = UniformKnots(points, 3);
    return c;
}

/// Settings under which pass 2 gives velocity = force on a still grid: velocity 0,
/// tolerance 1, blend rate 1, dt 1, speed 0, curvature blend 0, no profiles.
inline SplineFollowSettings PlainFollow(float strength, float radius)
{
    SplineFollowSettings s;
    s.followStrength = strength;
    s.radius = radius;
    s.velocityTolerance = 1.0f;
    s.blendRate = 1.0f;
    return s;
}

/// Zero velocity everywhere, flags 0.
inline void Still(sourcetest::Scene& s)
{
    const int64_t n = s.o->cellCount;
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z}) std::memset(s.F(id), 0, n * 4);
    std::memset(s.U(FIELD_FLAGS), 0, n * 2);
}

inline void RunForce(sourcetest::Scene& s, const Curve& c, SplineFollowSettings& st, SplineFollowCurve* prev = nullptr)
{
    s.o->ComputeSplineFollow(c.degree, c.knots, c.points, prev, &st);
}

/// The value of a carry code (sign, five exponent bits with bias 20, ten mantissa
/// bits; subnormals m 2^-29; the all-ones exponent reads 2048), written from the format.
inline double DecodeCarry(uint16_t code)
{
    const int sign = code >> 15;
    const int e = (code >> 10) & 31;
    const int m = code & 1023;
    double v;
    if (e == 31)
        v = 2048.0;
    else if (e == 0)
        v = std::ldexp(static_cast<double>(m), -29);
    else
        v = std::ldexp(1.0 + m / 1024.0, e - 20);
    return sign ? -v : v;
}

/// One code step at value x: the spacing of the codes around |x|.
inline double CarryStep(double x)
{
    const double a = std::fabs(x);
    if (a < std::ldexp(1.0, -19)) return std::ldexp(1.0, -29);
    int e = 0;
    std::frexp(a, &e);  // a in [2^(e-1), 2^e)
    return std::ldexp(1.0, e - 1 - 10);
}

/// Bytes of the three velocity fields.
inline std::vector<float> VelocityBytes(sourcetest::Scene& s)
{
    std::vector<float> out;
    const int64_t n = s.o->cellCount;
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z})
        out.insert(out.end(), s.F(id), s.F(id) + n);
    return out;
}

}  // namespace followtest
