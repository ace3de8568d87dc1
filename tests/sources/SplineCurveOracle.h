// Double-precision oracles and random curves for the follow-curve tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <unsupported/Eigen/Splines>

#include "core/SceneTypes.h"

// A degree, clamped knots and control points, in the layout that MakeCurveView takes.
struct TestCurve {
    int degree = 0;
    std::vector<float> knots;
    std::vector<KVR_Point> points;
};

/// A random clamped curve: n control points in [-scale, scale]³ (plus offset), interior
/// knots sorted and at least `gap` apart.
inline TestCurve RandomCurve(std::mt19937& rng, int degree, int n, float scale = 1.0f, float offset = 0.0f,
                             float gap = 1e-3f)
{
    TestCurve c;
    c.degree = degree;
    std::uniform_real_distribution<float> coord(-scale, scale);
    for (int i = 0; i < n; ++i) c.points.push_back({coord(rng) + offset, coord(rng) + offset, coord(rng) + offset});
    // A clamped curve of n points has n + degree + 1 knots: degree + 1 zeros and degree + 1 ones,
    // leaving n - degree - 1 interior knots. With n = degree + 1 there are none, which is the
    // Bézier knot vector.
    const int interior = n - degree - 1;
    std::vector<float> inner;
    std::uniform_real_distribution<float> u(0.02f, 0.98f);
    // Draws are rejected until each new knot is at least gap from every knot already kept.
    while (static_cast<int>(inner.size()) < interior) {
        const float v = u(rng);
        bool far = true;
        for (float w : inner) far = far && std::fabs(v - w) >= gap;
        if (far) inner.push_back(v);
    }
    std::sort(inner.begin(), inner.end());
    c.knots.assign(static_cast<size_t>(degree + 1), 0.0f);
    c.knots.insert(c.knots.end(), inner.begin(), inner.end());
    c.knots.resize(c.knots.size() + static_cast<size_t>(degree + 1), 1.0f);
    return c;
}

/// The curve as an Eigen spline in double precision.
inline Eigen::Spline<double, 3> ToEigen(const TestCurve& c)
{
    // Eigen's spline takes its degree as the knot count minus the point count minus one. For
    // example, 8 knots and 4 points give degree 3.
    Eigen::Spline<double, 3>::KnotVectorType knots(1, static_cast<Eigen::Index>(c.knots.size()));
    for (size_t i = 0; i < c.knots.size(); ++i) knots(0, static_cast<Eigen::Index>(i)) = c.knots[i];
    Eigen::Spline<double, 3>::ControlPointVectorType points(3, static_cast<Eigen::Index>(c.points.size()));
    for (size_t i = 0; i < c.points.size(); ++i) {
        points(0, static_cast<Eigen::Index>(i)) = c.points[i].x;
        points(1, static_cast<Eigen::Index>(i)) = c.points[i].y;
        points(2, static_cast<Eigen::Index>(i)) = c.points[i].z;
    }
    return Eigen::Spline<double, 3>(knots, points);
}

inline double MaxAbsCoordinate(const std::vector<KVR_Point>& points)
{
    // Returns 0 for no points. The tests scale their tolerances by this value.
    double m = 0.0;
    for (const KVR_Point& p : points)
        m = std::max({m, std::fabs(static_cast<double>(p.x)), std::fabs(static_cast<double>(p.y)),
                      std::fabs(static_cast<double>(p.z))});
    return m;
}

struct DPoint {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

inline double Dist2(const DPoint& a, const DPoint& b)
{
    return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z);
}

/// A Bézier point in double by de Casteljau.
inline DPoint BezierD(const KVR_Point* p, int count, double t)
{
    // Needs count of at least 1. Each level overwrites w[i] from w[i] and w[i + 1] in rising i, so
    // w[i + 1] still holds the previous level. After count - 1 levels, w[0] is the point.
    std::vector<DPoint> w(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) w[static_cast<size_t>(i)] = {p[i].x, p[i].y, p[i].z};
    for (int level = 1; level < count; ++level)
        for (int i = 0; i + level < count; ++i) {
            w[i].x = w[i].x * (1 - t) + w[i + 1].x * t;
            w[i].y = w[i].y * (1 - t) + w[i + 1].y * t;
            w[i].z = w[i].z * (1 - t) + w[i + 1].z * t;
        }
    return w[0];
}

inline DPoint EigenPoint(const Eigen::Spline<double, 3>& s, double t)
{
    // Eigen evaluates the spline at t and returns a 3-vector.
    const auto v = s(t);
    return {v(0), v(1), v(2)};
}
