/*
 * Builds three things for the follow curve: per-span sample and cumulative chord-length tables,
 * the drawing export's table of parameters at even arc lengths, and the bounding box of a Bézier
 * span. Arc lengths are sums of straight chords between evaluated points, added in double and
 * stored as float. The box is made of the span's end points plus the points where a coordinate of
 * the first hodograph changes sign. Those points are found by Bernstein subdivision and then
 * refined by bisection. BuildSpanTables relies on MakeHodographs filling the record's hodographs
 * before any curvature sample is taken.
 */
#include "sources/SplineSpanTables.h"

#include <algorithm>
#include <cmath>

#include "sources/SplineVector.h"

using namespace spline;

namespace {

double ChordLength(const KVR_Point& a, const KVR_Point& b)
{
    // The distance is taken in float and only widened to double for the caller's running sum.
    return static_cast<double>(std::sqrt(DistanceSquared(a, b)));
}

void Include(SplineBox& box, const KVR_Point& p)
{
    box.min.x = std::min(box.min.x, p.x);
    box.min.y = std::min(box.min.y, p.y);
    box.min.z = std::min(box.min.z, p.z);
    box.max.x = std::max(box.max.x, p.x);
    box.max.y = std::max(box.max.y, p.y);
    box.max.z = std::max(box.max.z, p.z);
}

// 0 selects x, 1 selects y, and any other value selects z.
float Axis(const KVR_Point& p, int axis) { return axis == 0 ? p.x : (axis == 1 ? p.y : p.z); }

/// Value of a Bernstein polynomial (coefficients c[0..d]) at t, in double.
double BernsteinValue(const std::vector<double>& c, double t)
{
    // This is de Casteljau's scheme: each level blends neighbours at t, and after d levels work[0]
    // holds the value.
    std::vector<double> work(c);
    for (size_t level = 1; level < work.size(); ++level)
        for (size_t i = 0; i + level < work.size(); ++i) work[i] = work[i] * (1.0 - t) + work[i + 1] * t;
    return work.empty() ? 0.0 : work[0];
}

/// Splits Bernstein coefficients at 0.5 into left and right halves.
void BernsteinHalves(const std::vector<double>& c, std::vector<double>& left, std::vector<double>& right)
{
    // Expects at least one coefficient. SignChanges only calls it with both signs present, so n is
    // at least 2.
    const size_t n = c.size();
    std::vector<double> work(c);
    left.resize(n);
    right.resize(n);
    left[0] = work[0];
    right[n - 1] = work[n - 1];
    // At t = 0.5, the first entry of each level is the next left coefficient and the last is the
    // next right one. For c = {0, 2, 4}, left becomes {0, 1, 2} and right becomes {2, 3, 4}.
    for (size_t level = 1; level < n; ++level) {
        for (size_t i = 0; i + level < n; ++i) work[i] = 0.5 * (work[i] + work[i + 1]);
        left[level] = work[0];
        right[n - 1 - level] = work[n - 1 - level];
    }
}

/// Parameters in (0, 1) where the Bernstein polynomial changes sign: intervals whose
/// coefficients keep one sign hold no root (variation diminishing); the others are
/// halved down to 1e-7 and their sign changes located by bisection.
void SignChanges(const std::vector<double>& c, double a, double b, int depth, std::vector<double>& roots)
{
    bool positive = false;
    bool negative = false;
    for (double v : c) {
        positive |= v > 0.0;
        negative |= v < 0.0;
    }
    // When the coefficients all share one sign or are zero, the interval holds no sign change. A
    // root that only touches zero is never reported.
    if (!(positive && negative)) return;
    // Once the interval is narrower than 1e-7, or the depth guard trips, its midpoint is reported
    // as the root.
    if (b - a < 1e-7 || depth > 40) {
        roots.push_back(0.5 * (a + b));
        return;
    }
    std::vector<double> left;
    std::vector<double> right;
    BernsteinHalves(c, left, right);
    const double mid = 0.5 * (a + b);
    SignChanges(left, a, mid, depth + 1, roots);
    SignChanges(right, mid, b, depth + 1, roots);
}

}  // namespace

double BuildSpanTables(const SplineCurveView& span, SplineCurveSampler& sampler, std::vector<SplineSpan>& spans,
                       SpanSampleTable& samples, SpanLengthTable& lengths)
{
    SplineSpan record;
    record.span = span;
    MakeHodographs(span, record.first, record.second, sampler);
    // The table holds only the inner parameters; the end points at t = 0 and t = 1 are evaluated
    // separately below.
    for (int i = 1; i <= 255; ++i)
        samples[static_cast<size_t>(i - 1)] =
            EvalPointAndCurvature(span, record.first, record.second, static_cast<float>(i) / 256.0f, sampler);
    // lengths[i] is the chord length from t = 0 to t = i/256.
    double sum = 0.0;
    lengths[0] = 0.0f;
    KVR_Point previous = EvalBSplinePoint(span, 0.0f, sampler);
    for (int i = 1; i <= 255; ++i) {
        const SplinePointCurvature& s = samples[static_cast<size_t>(i - 1)];
        const KVR_Point point{s.x, s.y, s.z};
        sum += ChordLength(point, previous);
        lengths[static_cast<size_t>(i)] = static_cast<float>(sum);
        previous = point;
    }
    sum += ChordLength(EvalBSplinePoint(span, 1.0f, sampler), previous);
    lengths[256] = static_cast<float>(sum);
    spans.push_back(record);
    return sum;
}

double BuildDrawArcTable(const SplineCurveView& curve, SplineCurveSampler& scratch, std::array<float, 513>& q,
                         std::vector<float>& lengths)
{
    constexpr int kSteps = 8192;
    lengths.assign(kSteps + 1, 0.0f);
    double sum = 0.0;
    KVR_Point previous = EvalBSplinePoint(curve, 0.0f, scratch);
    // t only grows: follow the knot span instead of searching for it 8192 times.
    const float* u = curve.Knots();
    int span = FindKnotSpan(curve, 0.0f);
    for (int i = 1; i <= kSteps; ++i) {
        // The last step uses exactly 1, so the end point is sampled.
        const float t = i < kSteps ? static_cast<float>(i) / static_cast<float>(kSteps) : 1.0f;
        while (span < curve.count - 1 && t >= u[span + 1]) ++span;
        const KVR_Point point = EvalBSplinePointInSpan(curve, t, span, scratch);
        sum += ChordLength(point, previous);
        lengths[static_cast<size_t>(i)] = static_cast<float>(sum);
        previous = point;
    }
    const float total = lengths[kSteps];
    q[0] = 0.0f;
    q[512] = 1.0f;
    // This catches a total that is zero, negative, infinite or NaN.
    if (!(total > 0.0f) || !std::isfinite(total)) {
        // No length to walk: spread the parameters evenly instead of scanning past the end.
        for (int j = 1; j < 512; ++j) q[static_cast<size_t>(j)] = static_cast<float>(j) / 512.0f;
        return sum;
    }
    // f grows with j, so i never moves back. It finds the first step whose length exceeds f and
    // interpolates inside it. For example, f = 10 with lengths 9.5 and 10.5 gives (i - 1 + 0.5) /
    // 8192.
    size_t i = 1;
    for (int j = 1; j < 512; ++j) {
        const float f = static_cast<float>(j) * (total / 512.0f);
        while (i < static_cast<size_t>(kSteps) && !(f < lengths[i])) ++i;
        const float l0 = lengths[i - 1];
        const float l1 = lengths[i];
        // A zero-length step takes its start parameter.
        const float within = l1 > l0 ? (f - l0) / (l1 - l0) : 0.0f;
        q[static_cast<size_t>(j)] =
            std::min((static_cast<float>(i - 1) + std::clamp(within, 0.0f, 1.0f)) / static_cast<float>(kSteps), 1.0f);
    }
    return sum;
}

void SpanBoundingBox(const SplineCurveView& span, const SplineCurveView& first, const SplineCurveView& /*second*/,
                     float halfVoxelSquared, SplineCurveSampler& scratch, SplineBox& box)
{
    const KVR_Point* points = span.Points();
    const int count = span.count;

    // A span smaller than half a voxel: its control-point hull bounds it, to within the
    // precision the force can use.
    bool tiny = true;
    // Each control point is compared with the first one.
    for (int i = 1; i < count && tiny; ++i) tiny = DistanceSquared(points[i], points[0]) < halfVoxelSquared;
    if (tiny) {
        for (int i = 0; i < count; ++i) Include(box, points[i]);
        return;
    }

    // An extreme of each coordinate lies at an end point or where that coordinate's derivative is
    // zero.
    Include(box, EvalBezierPoint(span, 0.0f, scratch));
    Include(box, EvalBezierPoint(span, 1.0f, scratch));
    const KVR_Point* d = first.Points();
    std::vector<double> coefficients(static_cast<size_t>(first.count));
    std::vector<double> roots;
    for (int axis = 0; axis < 3; ++axis) {
        // The hodograph's control points are the Bernstein coefficients of the derivative along
        // this axis.
        for (int i = 0; i < first.count; ++i) coefficients[static_cast<size_t>(i)] = Axis(d[i], axis);
        roots.clear();
        SignChanges(coefficients, 0.0, 1.0, 0, roots);
        for (double root : roots) {
            // Polish the bracketed sign change to the last representable step.
            double a = std::max(0.0, root - 1e-7);
            double b = std::min(1.0, root + 1e-7);
            const double fa = BernsteinValue(coefficients, a);
            for (int k = 0; k < 30 && b - a > 1e-12; ++k) {
                const double m = 0.5 * (a + b);
                if ((BernsteinValue(coefficients, m) > 0.0) == (fa > 0.0))
                    a = m;
                else
                    b = m;
            }
            const float t = static_cast<float>(0.5 * (a + b));
            // Only inner parameters are used, since the end points are already in the box.
            if (t > 0.0f && t < 1.0f) {
                // Both neighbours of the float parameter, so rounding of t cannot cut the extreme off.
                Include(box, EvalBezierPoint(span, t, scratch));
                Include(box, EvalBezierPoint(span, std::nextafter(t, 0.0f), scratch));
                Include(box, EvalBezierPoint(span, std::nextafter(t, 1.0f), scratch));
            }
        }
    }
}
