/*
 * Draws a checked curve as samples evenly spaced by arc length. Every view lives in one local
 * sampler. A 513-entry table maps 512 equal arc steps to curve parameters, the samples interpolate
 * in that table, and each sample takes its angles from the derivative curve.
 */
#include "sources/SplineFollowDraw.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "sources/SplineCurve.h"
#include "sources/SplineCurveCheck.h"
#include "sources/SplineSpanTables.h"

namespace {

// The point is held in a local before the derivative is evaluated, because both evaluations use
// the same scratch basis buffer.
SplineFollowDrawSample Sample(const SplineCurveView& curve, const SplineCurveView& derivative, float t,
                              SplineCurveSampler& scratch)
{
    const KVR_Point point = EvalBSplinePoint(curve, t, scratch);
    const KVR_Point d = EvalBSplinePoint(derivative, t, scratch);
    const float length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    SplineFollowDrawSample sample;
    sample.heading = std::atan2(d.y, d.x);
    sample.pitch = -std::asin(d.z / length);  // NaN where the derivative vanishes, as documented
    sample.x = point.x;
    sample.y = point.y;
    sample.z = point.z;
    return sample;
}

}  // namespace

void compute_splineFollow_draw(int degree, const std::vector<float>& knots, const std::vector<KVR_Point>& points,
                               const Compute_splineFollow_draw_ARGs& args, Compute_splineFollow_draw_ARGs_out& out)
{
    if (knots.empty() || points.empty()) return;
    std::vector<float> working;
    if (!CheckSplineCurve(degree, knots, points, SplineCurveUse::Drawing, working)) return;

    SplineCurveSampler sampler(degree);
    SplineCurveView curve =
        MakeCurveView(sampler, degree, working.data(), points.data(), static_cast<int>(points.size()));
    std::array<float, 513> q{};
    std::vector<float> lengths;
    BuildDrawArcTable(curve, sampler, q, lengths);
    // The derivative reads the curve's knots shifted by one, so the curve must outlive it.
    SplineCurveView derivative = MakeDerivativeCurve(curve);

    const int m = args.sampleCount;
    // Even when M is 2 or less, the start and end samples are both appended.
    out.samples.reserve(out.samples.size() + static_cast<size_t>(std::max(m, 2)));
    out.samples.push_back(Sample(curve, derivative, q[0], sampler));
    if (m >= 3) {
        // Worked examples: M = 5 gives a step of 128, so x takes the values 128, 256 and 384, all
        // exact table entries. M = 4 gives a step of about 170.67, so j = 1 reads index 170 with a
        // weight of about 0.67.
        const float step = static_cast<float>(512.0 / static_cast<double>(m - 1));
        for (int j = 1; j <= m - 2; ++j) {
            const float x = static_cast<float>(j) * step;
            // For M in the millions j·step can round up to 512: stay on the last interval.
            const int index = std::min(static_cast<int>(x), 511);
            const float weight = x - static_cast<float>(index);
            const float t = q[static_cast<size_t>(index)] +
                            weight * (q[static_cast<size_t>(index + 1)] - q[static_cast<size_t>(index)]);
            out.samples.push_back(Sample(curve, derivative, t, sampler));
        }
    }
    out.samples.push_back(Sample(curve, derivative, q[512], sampler));
    // The derivative is released first, because it reads the knots of the curve.
    ReleaseView(derivative);
    ReleaseView(curve);
}
