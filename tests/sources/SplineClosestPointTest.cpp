// Closest point on a curve segment against a dense double-precision oracle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "SplineCurveOracle.h"
#include "sources/SplineClosestPoint.h"
#include "sources/SplineCurve.h"

namespace KVR_UNITY_ID {

struct OracleHit {
    // The distance starts above any real squared distance, so the first sample always replaces it.
    double distance2 = 1e300;
    double t = 0.0;
};

/// Dense scan, then golden-section refinement around the best sample.
OracleHit Nearest(const std::vector<KVR_Point>& segment, const DPoint& p)
{
    const int count = static_cast<int>(segment.size());
    OracleHit best;
    constexpr int kSamples = 1024;
    // There are 1025 samples at t = i/1024, with both ends included.
    for (int i = 0; i <= kSamples; ++i) {
        const double t = static_cast<double>(i) / kSamples;
        const double d = Dist2(BezierD(segment.data(), count, t), p);
        if (d < best.distance2) best = {d, t};
    }
    // The bracket is one sample either side of the best, clamped to [0, 1]. It assumes a single
    // minimum inside that bracket.
    double a = std::max(0.0, best.t - 1.0 / kSamples);
    double b = std::min(1.0, best.t + 1.0 / kSamples);
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    // Each step keeps the side with the smaller distance and shrinks the bracket by 0.618. Eighty
    // steps take the starting width of 2/1024 below 1e-19, past double resolution.
    for (int k = 0; k < 80; ++k) {
        const double c = b - g * (b - a);
        const double d = a + g * (b - a);
        if (Dist2(BezierD(segment.data(), count, c), p) < Dist2(BezierD(segment.data(), count, d), p))
            b = d;
        else
            a = c;
    }
    // The refined point is taken only if it beats the best sample, so refinement never makes the
    // answer worse.
    const double t = 0.5 * (a + b);
    const double d = Dist2(BezierD(segment.data(), count, t), p);
    if (d < best.distance2) best = {d, t};
    return best;
}

/// A piece of a random clamped curve whose control points lie within 1 % of its chord
/// length from the chord, as the segment builder hands them to the force.
std::vector<KVR_Point> NearlyStraightSegment(std::mt19937& rng, int degree)
{
    std::uniform_real_distribution<float> param(0.0f, 1.0f);
    // Each pass of this loop draws a new curve, and the loop returns only when a piece passes the
    // straightness test.
    for (;;) {
        const TestCurve c = RandomCurve(rng, degree, degree + 4);
        SplineCurveSampler s(degree);
        SplineCurveSampler into(degree);
        SplineCurveView v = MakeCurveView(s, degree, c.knots.data(), c.points.data(), static_cast<int>(c.points.size()));
        // Since a lies in [0, 0.9), a + 0.1 never passes 1.
        const float a = param(rng) * 0.9f;
        // Halving the length from 0.1 down to just above 1e-4 straightens the piece until its
        // control points hug the chord.
        for (float length = 0.1f; length > 1e-4f; length *= 0.5f) {
            std::vector<SplineCurveView> spans;
            SplineCurveView sub = ExtractSubcurve(v, a, a + length, into);
            // Only a piece inside one knot span comes back as degree + 1 points, which is a single
            // Bézier. Other pieces are released and the next, shorter length is tried.
            if (sub.count != degree + 1) {
                ReleaseView(sub);
                continue;
            }
            std::vector<KVR_Point> points(sub.Points(), sub.Points() + sub.count);
            ReleaseView(sub);
            const DPoint p0{points.front().x, points.front().y, points.front().z};
            const DPoint p1{points.back().x, points.back().y, points.back().z};
            const double chord = std::sqrt(Dist2(p0, p1));
            // A chord below 1e-3 gives up on this curve, since shorter pieces only shrink it
            // further, and a new curve is drawn.
            if (chord < 1e-3) break;
            bool close = true;
            for (const KVR_Point& q : points) {
                const DPoint r{q.x - p0.x, q.y - p0.y, q.z - p0.z};
                const DPoint c2{p1.x - p0.x, p1.y - p0.y, p1.z - p0.z};
                // h is the parameter of q's projection onto the chord line, so foot is the nearest
                // point of that line. For example, a chord from (0,0,0) to (10,0,0) and q = (5,
                // 0.05, 0) give h = 0.5, foot (5,0,0) and an offset of 0.05, within the 0.1
                // allowed.
                const double h = (r.x * c2.x + r.y * c2.y + r.z * c2.z) / (chord * chord);
                const DPoint foot{p0.x + h * c2.x, p0.y + h * c2.y, p0.z + h * c2.z};
                close = close && std::sqrt(Dist2({q.x, q.y, q.z}, foot)) <= 0.01 * chord;
            }
            if (close) return points;
        }
    }
}

// Wraps the control points as one Bézier view without knots, of degree one less than the point
// count. The tests read the search's results this way: the closest point overwrites point, t
// receives its parameter, and the squared distance is returned.
float Query(const std::vector<KVR_Point>& segment, KVR_Point& point, float& t, float threshold)
{
    const int degree = static_cast<int>(segment.size()) - 1;
    SplineCurveSampler store(degree);
    // store holds the view's points, and scratch is separate working space passed to the search.
    SplineCurveSampler scratch(degree);
    SplineCurveView view = MakeCurveView(store, degree, nullptr, segment.data(), degree + 1);
    return ClosestPointOnSegment(view, point, scratch, t, threshold);
}

TEST(SplineClosestPoint, NearlyStraightSegmentsMatchTheOracle)
{
    std::mt19937 rng(29);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int queries = 0;
    for (int degree = 2; degree <= 5; ++degree) {
        for (int s = 0; s < 25; ++s) {
            const std::vector<KVR_Point> segment = NearlyStraightSegment(rng, degree);
            const DPoint p0{segment.front().x, segment.front().y, segment.front().z};
            const DPoint p1{segment.back().x, segment.back().y, segment.back().z};
            const double length = std::sqrt(Dist2(p0, p1));
            for (const double fraction : {1e-3, 1e-2, 0.1, 0.25}) {
                // The threshold is a squared distance. For example, fraction 0.1 of a segment of
                // length 2 gives 0.2 squared, which is 0.04.
                const float threshold = static_cast<float>((length * fraction) * (length * fraction));
                for (int k = 0; k < 8; ++k) {
                    const double t0 = (unit(rng) + 1.0) * 0.5;
                    const DPoint on = BezierD(segment.data(), degree + 1, t0);
                    // Each target lies up to two segment lengths from a point of the curve, on
                    // each axis.
                    const DPoint target{on.x + 2.0 * length * unit(rng), on.y + 2.0 * length * unit(rng),
                                        on.z + 2.0 * length * unit(rng)};
                    KVR_Point point{static_cast<float>(target.x), static_cast<float>(target.y),
                                    static_cast<float>(target.z)};
                    // The query is the float-rounded target, so the oracle and the search measure
                    // from the same point.
                    const DPoint query{point.x, point.y, point.z};
                    float t = -1.0f;
                    const float d2 = Query(segment, point, t, threshold);
                    const OracleHit oracle = Nearest(segment, query);
                    // The result may exceed the oracle by a relative 1e-5 plus the threshold the
                    // search is allowed.
                    ASSERT_LE(d2, oracle.distance2 * (1.0 + 1e-5) + threshold)
                        << "degree " << degree << " segment " << s << " fraction " << fraction;
                    EXPECT_GE(t, 0.0f);
                    EXPECT_LE(t, 1.0f);
                    // The returned point is where the distance was measured.
                    EXPECT_NEAR(Dist2({point.x, point.y, point.z}, query), d2, 1e-4 * (d2 + length * length));
                    ++queries;
                }
            }
        }
    }
    // The loops give 4 degrees x 25 segments x 4 fractions x 8 queries = 3200 queries.
    EXPECT_GT(queries, 3000);
}

TEST(SplineClosestPoint, ArbitrarySegmentsSurvey)
{
    // Report only: arbitrary segments may bend back, where a search can settle in a
    // farther local minimum.
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int farther = 0;
    int total = 0;
    double worst = 0.0;
    for (int trial = 0; trial < 1000; ++trial) {
        // Degrees 2 to 5 take turns. Each curve is a single Bézier of degree + 1 points in [-1,
        // 1]³, queried from a point in [-2, 2]³.
        const int degree = 2 + trial % 4;
        const TestCurve c = RandomCurve(rng, degree, degree + 1);
        KVR_Point point{static_cast<float>(2 * unit(rng)), static_cast<float>(2 * unit(rng)),
                        static_cast<float>(2 * unit(rng))};
        const DPoint query{point.x, point.y, point.z};
        float t = 0.0f;
        // Only a finite result is required. An excess over the oracle's distance above 1e-4 is
        // counted, and the largest excess is recorded as a test property.
        const float d2 = Query(c.points, point, t, 1e-6f);
        const OracleHit oracle = Nearest(c.points, query);
        ASSERT_TRUE(std::isfinite(d2));
        const double excess = std::sqrt(d2) - std::sqrt(oracle.distance2);
        if (excess > 1e-4) ++farther;
        worst = std::max(worst, excess);
        ++total;
    }
    std::printf("closest point survey: %d of %d queries (%.2f %%) ended in a farther local minimum; largest excess "
                "%.4g\n",
                farther, total, 100.0 * farther / total, worst);
    RecordProperty("farther_share_percent", std::to_string(100.0 * farther / total));
    RecordProperty("largest_excess", std::to_string(worst));
}

TEST(SplineClosestPoint, SpecialCases)
{
    // A point beyond an end: that end, t = 0 or 1.
    const std::vector<KVR_Point> arc = {{0, 0, 0}, {1, 1, 0}, {2, 1, 0}, {3, 0, 0}};
    {
        // The start (0, 0, 0) is nearest, at 2² + 1² = 5.
        KVR_Point p{-2, -1, 0};
        float t = 0.5f;
        const float d2 = Query(arc, p, t, 1e-6f);
        EXPECT_EQ(t, 0.0f);
        EXPECT_FLOAT_EQ(d2, 5.0f);
        // The query point is overwritten with the start of the curve.
        EXPECT_EQ(p.x, 0.0f);
        // The end (3, 0, 0) is nearest, at 2² + 1² = 5.
        KVR_Point q{5, -1, 0};
        EXPECT_FLOAT_EQ(Query(arc, q, t, 1e-6f), 5.0f);
        EXPECT_EQ(t, 1.0f);
    }
    // A short straight segment: t = 0.5 and the foot on the chord.
    {
        // Collinear control points that double back, so the polygon is not a single valley
        // and the end points are not the answer.
        const std::vector<KVR_Point> tiny = {{0, 0, 0}, {0.015f, 0, 0}, {0.005f, 0, 0}, {0.02f, 0, 0}};
        KVR_Point p{0.01f, 1, 0};
        float t = 0.0f;
        // At t = 0.5 the curve's x is (0 + 3·0.015 + 3·0.005 + 0.02) / 8 = 0.01, so p lies one
        // unit straight above the curve. The loose threshold of 0.25 must not move the answer off
        // t = 0.5.
        const float d2 = Query(tiny, p, t, 0.25f);
        EXPECT_EQ(t, 0.5f);
        EXPECT_NEAR(d2, 1.0f, 1e-6f);
        EXPECT_NEAR(p.x, 0.01f, 1e-6f);
    }
    // A curve through the point.
    {
        std::mt19937 rng(37);
        for (int degree = 2; degree <= 5; ++degree) {
            const TestCurve c = RandomCurve(rng, degree, degree + 1);
            // The query is a curve point at t = 0.37, rounded to float, with a threshold of 1e-8.
            const DPoint on = BezierD(c.points.data(), degree + 1, 0.37);
            KVR_Point p{static_cast<float>(on.x), static_cast<float>(on.y), static_cast<float>(on.z)};
            float t = 0.0f;
            const float d2 = Query(c.points, p, t, 1e-8f);
            EXPECT_LT(d2, 1e-8f) << degree;
        }
    }
    // Far away and degenerate segments end with finite answers.
    {
        // All control points are equal, so the curve is the point (1, 1, 1), which is 2 from (3,
        // 1, 1), squared 4.
        const std::vector<KVR_Point> same = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
        KVR_Point p{3, 1, 1};
        float t = 0.0f;
        EXPECT_FLOAT_EQ(Query(same, p, t, 1e-6f), 4.0f);
        // A query about a million units away must still give a finite distance.
        KVR_Point far{1e6f, -1e6f, 3e5f};
        EXPECT_TRUE(std::isfinite(Query(arc, far, t, 1e-6f)));
    }
}

}  // namespace KVR_UNITY_ID
