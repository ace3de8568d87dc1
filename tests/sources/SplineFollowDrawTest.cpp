// The drawing export, built against its public header alone (as a host is).
#include "sources/SplineFollowDraw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "SplineCurveOracle.h"

namespace KVR_UNITY_ID {

// Parallel arrays with one entry per dense sample index: the position, the polyline length from
// the start up to that sample, and the parameter t it was taken at. arc[0] is 0 and arc.back() is
// the whole polyline length.
struct DenseCurve {
    std::vector<DPoint> points;
    std::vector<double> arc;  ///< cumulative arc length per sample
    std::vector<double> t;
};

// Evaluates the oracle spline at samples + 1 evenly spaced parameters in [0, 1] (20001 by default)
// and sums the chords between them. For example, samples = 2 takes t = 0, 0.5 and 1, and arc holds
// 0, |p1 − p0| and |p1 − p0| + |p2 − p1|.
DenseCurve Dense(const TestCurve& c, int samples = 20000)
{
    const auto oracle = ToEigen(c);
    DenseCurve d;
    double sum = 0.0;
    for (int i = 0; i <= samples; ++i) {
        const double t = static_cast<double>(i) / samples;
        const DPoint p = EigenPoint(oracle, t);
        // The first sample has no predecessor, so its arc stays 0. Each later sample adds the
        // chord from the previous point.
        if (i > 0) sum += std::sqrt(Dist2(p, d.points.back()));
        d.points.push_back(p);
        d.arc.push_back(sum);
        d.t.push_back(t);
    }
    return d;
}

/// A random curve that never comes back on itself (x rises with the control points).
TestCurve MonotoneCurve(std::mt19937& rng, int degree, int n)
{
    // Overwriting x with the index 0..n−1 makes the control points' x rise strictly; y and z keep
    // their random values.
    TestCurve c = RandomCurve(rng, degree, n);
    for (int i = 0; i < n; ++i) c.points[static_cast<size_t>(i)].x = static_cast<float>(i);
    return c;
}

// Only sampleCount is set, and every other argument keeps its default. The output starts empty, so
// the returned vector is exactly what the call appended.
std::vector<SplineFollowDrawSample> Draw(const TestCurve& c, int m)
{
    Compute_splineFollow_draw_ARGs args;
    args.sampleCount = m;
    Compute_splineFollow_draw_ARGs_out out;
    compute_splineFollow_draw(c.degree, c.knots, c.points, args, out);
    return out.samples;
}

// For degrees 1 to 5 and counts 5, 17 and 100, each record must lie on the curve at arc length
// j/(m−1) of the total. From degree 2 up, its heading and pitch must also match the unit tangent
// there.
TEST(SplineFollowDraw, SamplesAreEvenlySpacedByArcLengthAndPointAlongTheCurve)
{
    std::mt19937 rng(41);
    for (int degree = 1; degree <= 5; ++degree) {
        // degree + 6 gives 7 to 11 control points.
        const TestCurve c = MonotoneCurve(rng, degree, degree + 6);
        const DenseCurve dense = Dense(c);
        const auto oracle = ToEigen(c);
        const double total = dense.arc.back();
        double longestChord = 0.0;
        // The largest gap between neighbouring dense samples bounds how far the nearest-sample
        // lookup below can be off.
        for (size_t i = 1; i < dense.arc.size(); ++i) longestChord = std::max(longestChord, dense.arc[i] - dense.arc[i - 1]);
        for (int m : {5, 17, 100}) {
            const auto samples = Draw(c, m);
            ASSERT_EQ(samples.size(), static_cast<size_t>(m));
            for (int j = 0; j < m; ++j) {
                const SplineFollowDrawSample& s = samples[static_cast<size_t>(j)];
                // Where on the curve the record lies: the nearest dense sample.
                size_t nearest = 0;
                double best = 1e300;
                // This is a linear scan over all dense points for the smallest squared distance.
                for (size_t i = 0; i < dense.points.size(); i += 1) {
                    const double d = Dist2(dense.points[i], {s.x, s.y, s.z});
                    if (d < best) {
                        best = d;
                        nearest = i;
                    }
                }
                // A record can fall between two dense samples, so its distance to the nearest one
                // may reach one chord. The 1e-5·total term leaves room for float rounding.
                EXPECT_LE(std::sqrt(best), longestChord + 1e-5 * total) << "the record lies on the curve";
                // The targets are evenly spaced: the first record sits at 0 and the last at total.
                // For m = 5 they are 0, 0.25, 0.5, 0.75 and 1 times total.
                const double target = total * j / (m - 1);
                // The one-chord term covers the lookup's own error; total/512 is the room left for
                // the export's spacing.
                EXPECT_NEAR(dense.arc[nearest], target, total / 512.0 + longestChord) << degree << " " << j;
                // Degree 1 is skipped because a piecewise-linear curve's tangent jumps at interior
                // knots. The tangent at the nearest dense parameter may then differ from the
                // record's.
                if (degree >= 2) {
                    const auto d = oracle.derivatives(dense.t[nearest], 1);
                    const Eigen::Vector3d tangent = d.col(1).matrix().normalized();
                    // Direction from angles is (cos p·cos h, cos p·sin h, −sin p), so a positive
                    // pitch points toward −z. Pitch −π/2 gives (0, 0, 1), as the straight-up case
                    // below expects.
                    const double cp = std::cos(s.pitch);
                    EXPECT_NEAR(cp * std::cos(s.heading), tangent(0), 1e-3) << degree << " " << j;
                    EXPECT_NEAR(cp * std::sin(s.heading), tangent(1), 1e-3) << degree << " " << j;
                    EXPECT_NEAR(-std::sin(s.pitch), tangent(2), 1e-3) << degree << " " << j;
                }
            }
        }
    }
}

TEST(SplineFollowDraw, CountsEndsAndAppending)
{
    std::mt19937 rng(43);
    const TestCurve c = MonotoneCurve(rng, 3, 8);
    // Every count below 3, including negative ones and zero, must still give exactly two records.
    // These are the curve's ends, and the test expects them to match the first and last control
    // points.
    for (int m : {-4, 0, 1, 2}) {
        const auto samples = Draw(c, m);
        ASSERT_EQ(samples.size(), 2u) << m;
        EXPECT_FLOAT_EQ(samples[0].x, c.points.front().x);
        EXPECT_FLOAT_EQ(samples[1].x, c.points.back().x);
        EXPECT_FLOAT_EQ(samples[1].z, c.points.back().z);
    }
    Compute_splineFollow_draw_ARGs args;
    args.sampleCount = 4;
    Compute_splineFollow_draw_ARGs_out out;
    // The output is seeded with one all-9 record. Afterwards there must be 1 + 4 records with the
    // 9 still first, so output is appended, not cleared.
    out.samples.push_back({9, 9, 9, 9, 9});
    compute_splineFollow_draw(c.degree, c.knots, c.points, args, out);
    ASSERT_EQ(out.samples.size(), 5u);
    EXPECT_EQ(out.samples[0].heading, 9.0f) << "records are appended";
}

TEST(SplineFollowDraw, StraightCurvesAndInvalidInput)
{
    // A clamped cubic knot vector for 5 points has 5 + 3 + 1 = 9 knots, with each end value
    // repeated degree + 1 = 4 times.
    const std::vector<float> knots = {0, 0, 0, 0, 0.5f, 1, 1, 1, 1};
    TestCurve alongX{3, knots, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}};
    // Along +x the unit tangent is (1, 0, 0), so heading and pitch must both be exactly zero.
    for (const auto& s : Draw(alongX, 9)) {
        EXPECT_EQ(s.heading, 0.0f);
        EXPECT_EQ(s.pitch, 0.0f);
    }
    TestCurve alongZ{3, knots, {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 0, 4}}};
    const auto up = Draw(alongZ, 9);
    ASSERT_EQ(up.size(), 9u);
    for (size_t j = 0; j < up.size(); ++j) {
        // Along +z, −sin(pitch) = 1 needs pitch = −π/2. z runs from 0 to 4 over 8 gaps, so record
        // j sits at 4j/8 within 4/512.
        EXPECT_FLOAT_EQ(up[j].pitch, static_cast<float>(-M_PI / 2));
        EXPECT_NEAR(up[j].z, 4.0 * j / 8.0, 4.0 / 512.0);
    }

    struct Row {
        const char* name;
        TestCurve curve;
    };
    const float nan = std::nanf("");
    // Each row breaks one rule. "wrong knot count" gives 8 knots where 5 points of degree 3 need
    // 9. "unclamped" starts with single knots instead of four zeros.
    const std::vector<Row> invalid = {
        {"no knots", {3, {}, alongX.points}},
        {"no points", {3, knots, {}}},
        {"degree 0", {0, {0, 0.5f, 1}, {{0, 0, 0}, {1, 0, 0}}}},
        {"degree 5 with 2 points", {5, {0, 0, 0, 0, 1, 1, 1, 1}, {{0, 0, 0}, {1, 0, 0}}}},
        {"wrong knot count", {3, {0, 0, 0, 0, 1, 1, 1, 1}, alongX.points}},
        {"NaN knot", {3, {0, 0, 0, 0, nan, 1, 1, 1, 1}, alongX.points}},
        {"unclamped", {3, {0, 0.1f, 0.2f, 0.3f, 0.5f, 1, 1, 1, 1}, alongX.points}},
    };
    // Every refused curve must yield no records at all.
    for (const Row& row : invalid) EXPECT_TRUE(Draw(row.curve, 10).empty()) << row.name;

    // A curve of zero length: finite positions, the pitch of a vanished derivative as it comes.
    TestCurve still{3, knots, {{2, 3, 4}, {2, 3, 4}, {2, 3, 4}, {2, 3, 4}, {2, 3, 4}}};
    // All control points coincide, so the derivative vanishes. Only the positions are checked
    // here, and all six must sit at the common point.
    const auto at = Draw(still, 6);
    ASSERT_EQ(at.size(), 6u);
    for (const auto& s : at) {
        EXPECT_FLOAT_EQ(s.x, 2.0f);
        EXPECT_FLOAT_EQ(s.y, 3.0f);
        EXPECT_FLOAT_EQ(s.z, 4.0f);
    }
}

}  // namespace KVR_UNITY_ID
