/*
 * Rejects any host curve the pools and evaluators could not index safely and, on success, leaves a
 * working copy of the knots with the clamped ends snapped to exactly 0 and 1. The force use adds
 * two more rules, checked on that copy after close interior knots are merged.
 */
#include "sources/SplineCurveCheck.h"

#include <cmath>

#include "sources/SplineCurve.h"

bool CheckSplineCurve(int degree, const std::vector<float>& knots, const std::vector<KVR_Point>& points,
                      SplineCurveUse use, std::vector<float>& workingKnots)
{
    // Widened to 64 bits so that n + 2p + 1 and n + p cannot overflow, even for a huge degree or
    // point count.
    const int64_t p = degree;
    const int64_t n = static_cast<int64_t>(points.size());
    if (p < (use == SplineCurveUse::Force ? 2 : 1)) return false;
    if (n < p + 1) return false;
    if (static_cast<int64_t>(knots.size()) != n + p + 1) return false;
    if (n + 2 * p + 1 > static_cast<int64_t>(SplineCurveSampler::kMaxSlotEntries)) return false;
    for (const KVR_Point& point : points)
        if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z)) return false;
    for (size_t i = 0; i < knots.size(); ++i) {
        if (!std::isfinite(knots[i])) return false;
        if (i > 0 && knots[i] < knots[i - 1]) return false;
    }
    const int64_t last = n + p;
    for (int64_t i = 0; i <= p; ++i) {
        if (!(std::fabs(knots[static_cast<size_t>(i)]) <= 1e-6f)) return false;
        if (!(std::fabs(knots[static_cast<size_t>(last - i)] - 1.0f) <= 1e-6f)) return false;
    }
    workingKnots = knots;
    // Knots within 1e-6 of an end are made exact, so later code that compares a knot with 0 or 1
    // never sees a near miss.
    for (int64_t i = 0; i <= p; ++i) {
        workingKnots[static_cast<size_t>(i)] = 0.0f;
        workingKnots[static_cast<size_t>(last - i)] = 1.0f;
    }
    if (use != SplineCurveUse::Force) return true;

    for (int64_t i = p + 1; i < n; ++i) {
        const float u = workingKnots[static_cast<size_t>(i)];
        if (u < 2e-5f || u > 1.0f - 2e-5f) return false;
    }
    MergeCloseKnots(workingKnots.data(), static_cast<int>(n + p + 1), static_cast<int>(p));
    int64_t run = 0;
    // run counts equal adjacent interior knots after the merge. For example, with p = 2 and
    // interior knots 0.3, 0.3, 0.3, run reaches 3, which is more than p, so the curve is rejected.
    for (int64_t i = p + 1; i < n; ++i) {
        run = (i > p + 1 && workingKnots[static_cast<size_t>(i)] == workingKnots[static_cast<size_t>(i - 1)]) ? run + 1
                                                                                                           : 1;
        if (run > p) return false;
    }
    return true;
}
