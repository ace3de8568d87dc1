// The follow-curve toolkit against double-precision oracles (Eigen's splines and plain
// de Casteljau), and the properties splitting must keep.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "SplineCurveOracle.h"
#include "sources/SplineCurve.h"
#include "sources/SplineCurveCheck.h"
#include "sources/SplineSpanTables.h"

namespace KVR_UNITY_ID {

// Wraps a test curve's own knots and points in a view that draws on sampler s.
SplineCurveView View(SplineCurveSampler& s, const TestCurve& c)
{
    return MakeCurveView(s, c.degree, c.knots.data(), c.points.data(), static_cast<int>(c.points.size()));
}

void ExpectNear(const KVR_Point& a, const DPoint& b, double tolerance, const char* what)
{
    EXPECT_NEAR(a.x, b.x, tolerance) << what;
    EXPECT_NEAR(a.y, b.y, tolerance) << what;
    EXPECT_NEAR(a.z, b.z, tolerance) << what;
}

// Gives the largest absolute coordinate among a view's control points, used to scale tolerances
// for derivative curves.
double MaxAbs(const SplineCurveView& v)
{
    return MaxAbsCoordinate(std::vector<KVR_Point>(v.Points(), v.Points() + v.count));
}

TEST(SplineCurve, PointsAndDerivativesMatchEigenOnRandomClampedCurves)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> param(0.0f, 1.0f);
    for (int degree = 1; degree <= 5; ++degree) {
        for (int trial = 0; trial < 20; ++trial) {
            // Each curve has from degree + 1 to degree + 9 points.
            const int n = degree + 1 + static_cast<int>(rng() % 9);
            const TestCurve c = RandomCurve(rng, degree, n);
            const auto oracle = ToEigen(c);
            SplineCurveSampler s(degree);
            SplineCurveView v = View(s, c);
            SplineCurveView d1 = MakeDerivativeCurve(v);
            // Degree 1 has no second derivative to test, so d2 stays empty.
            SplineCurveView d2 = degree >= 2 ? MakeDerivativeCurve(d1) : SplineCurveView{};
            const double scale = MaxAbsCoordinate(c.points);
            const double scale1 = MaxAbs(d1);
            // Each tolerance scales with its own curve's control points. The extra 1e-6 covers
            // derivatives near zero.
            const double scale2 = degree >= 2 ? MaxAbs(d2) : 0.0;
            for (int k = 0; k < 50; ++k) {
                // The first two samples are exactly the ends, 0 and 1.
                const float t = k == 0 ? 0.0f : (k == 1 ? 1.0f : param(rng));
                // Eigen returns a 3 x 3 matrix whose columns are the point, the first derivative
                // and the second derivative.
                const auto ders = oracle.derivatives(t, 2);
                ExpectNear(EvalBSplinePoint(v, t, s), {ders(0, 0), ders(1, 0), ders(2, 0)}, 1e-5 * scale, "point");
                ExpectNear(EvalBSplinePoint(d1, t, s), {ders(0, 1), ders(1, 1), ders(2, 1)}, 1e-5 * scale1 + 1e-6,
                           "first derivative");
                if (degree >= 2)
                    ExpectNear(EvalBSplinePoint(d2, t, s), {ders(0, 2), ders(1, 2), ders(2, 2)},
                               1e-5 * scale2 + 1e-6, "second derivative");
            }
            // Outside [0, 1] the ends.
            ExpectNear(EvalBSplinePoint(v, -0.5f, s), EigenPoint(oracle, 0.0), 1e-6 * scale, "t < 0");
            ExpectNear(EvalBSplinePoint(v, 1.5f, s), EigenPoint(oracle, 1.0), 1e-6 * scale, "t > 1");
            // NaN is expected to evaluate as the start, like t below 0.
            ExpectNear(EvalBSplinePoint(v, std::nanf(""), s), EigenPoint(oracle, 0.0), 1e-6 * scale, "NaN");
        }
    }
}

TEST(SplineCurve, BezierEvaluationAgreesWithTheBSplineOnBezierKnots)
{
    std::mt19937 rng(11);
    for (int degree = 1; degree <= 6; ++degree) {
        // Degree + 1 points give a curve with no interior knots.
        const TestCurve c = RandomCurve(rng, degree, degree + 1);
        SplineCurveSampler s(degree);
        SplineCurveView v = View(s, c);
        EXPECT_EQ(v.knotSlot, -1) << "a curve of p + 1 points uses the Bezier knot vector";
        for (float t : {0.0f, 0.1f, 0.37f, 0.5f, 0.93f, 1.0f})
            ExpectNear(EvalBezierPoint(v, t, s), BezierD(c.points.data(), degree + 1, t), 1e-6, "bezier");
    }
}

TEST(SplineCurve, CurveCheck)
{
    // clamped(p, inner) builds p + 1 zeros, then the interior knots, then p + 1 ones. For example,
    // clamped(3, {0.5}) is {0,0,0,0,0.5,1,1,1,1}.
    const auto clamped = [](int p, std::vector<float> inner) {
        std::vector<float> k(static_cast<size_t>(p + 1), 0.0f);
        k.insert(k.end(), inner.begin(), inner.end());
        k.resize(k.size() + static_cast<size_t>(p + 1), 1.0f);
        return k;
    };
    // pts(n) gives n distinct points along x, so only the knots and the degree decide a row.
    const auto pts = [](int n) {
        std::vector<KVR_Point> v;
        for (int i = 0; i < n; ++i) v.push_back({static_cast<float>(i), 0.0f, 0.0f});
        return v;
    };
    // Each row holds a name, a degree, knots, points, and the verdicts expected for drawing and
    // for the force.
    struct Row {
        const char* name;
        int degree;
        std::vector<float> knots;
        std::vector<KVR_Point> points;
        bool drawing;
        bool force;
    };
    const float nan = std::nanf("");
    const float inf = INFINITY;
    // Use for the force rejects more than drawing does. Degree 1, an interior knot 1e-5 from the
    // start, and p + 1 equal or nearly equal interior knots pass only for drawing. "Too few knots"
    // has 8 knots where 5 cubic points need 9.
    std::vector<Row> rows = {
        {"cubic", 3, clamped(3, {0.5f}), pts(5), true, true},
        {"degree 0", 0, clamped(0, {0.5f}), pts(2), false, false},
        {"degree 1", 1, clamped(1, {0.5f}), pts(3), true, false},
        {"degree 5 with 2 points", 5, {0, 0, 0, 0, 1, 1, 1, 1}, pts(2), false, false},
        {"too few knots", 3, clamped(3, {}), pts(5), false, false},
        {"NaN knot", 3, clamped(3, {nan}), pts(5), false, false},
        {"inf point", 3, clamped(3, {0.5f}), {{0, 0, 0}, {1, 0, 0}, {inf, 0, 0}, {3, 0, 0}, {4, 0, 0}}, false, false},
        {"decreasing knots", 3, clamped(3, {0.6f, 0.4f}), pts(6), false, false},
        {"unclamped start", 3, {0, 0, 0, 0.1f, 0.5f, 1, 1, 1, 1}, pts(5), false, false},
        {"ends off by 5e-7", 3, {0, 0, 0, 5e-7f, 0.5f, 1 - 5e-7f, 1, 1, 1}, pts(5), true, true},
        {"ends off by 2e-6", 3, {2e-6f, 2e-6f, 2e-6f, 2e-6f, 0.5f, 1, 1, 1, 1}, pts(5), false, false},
        {"interior knot at 1e-5", 3, clamped(3, {1e-5f}), pts(5), true, false},
        {"p + 1 equal interior knots", 2, clamped(2, {0.5f, 0.5f, 0.5f}), pts(6), true, false},
        {"p equal interior knots", 2, clamped(2, {0.5f, 0.5f}), pts(5), true, true},
        {"p + 1 interior knots within 2e-5", 2, clamped(2, {0.5f, 0.500008f, 0.500016f}), pts(6), true, false},
    };
    // The size limit: n + 2p + 1 <= 65535.
    {
        const int p = 2;
        // p = 2 and n = 65530 give n + 2p + 1 = 65535. The n - p - 1 = 65527 interior knots
        // i/65528 are evenly spaced inside (0, 1).
        const int n = 65535 - 2 * p - 1;
        std::vector<float> inner;
        for (int i = 1; i <= n - p - 1; ++i) inner.push_back(static_cast<float>(i) / static_cast<float>(n - p));
        rows.push_back({"at the size limit", p, clamped(p, inner), pts(n), true, false});
        // One more interior knot and one more point raise the sum to 65536.
        inner.push_back(0.9999f);
        std::sort(inner.begin(), inner.end());
        rows.push_back({"one above the size limit", p, clamped(p, inner), pts(n + 1), false, false});
    }
    for (const Row& row : rows) {
        std::vector<float> working;
        EXPECT_EQ(CheckSplineCurve(row.degree, row.knots, row.points, SplineCurveUse::Drawing, working), row.drawing)
            << row.name;
        EXPECT_EQ(CheckSplineCurve(row.degree, row.knots, row.points, SplineCurveUse::Force, working), row.force)
            << row.name;
        // After an accepted drawing check, working must start at exactly 0 and end at exactly 1.
        // So the row whose ends are 5e-7 off must come back snapped.
        if (row.drawing && CheckSplineCurve(row.degree, row.knots, row.points, SplineCurveUse::Drawing, working)) {
            EXPECT_EQ(working.front(), 0.0f) << row.name;
            EXPECT_EQ(working.back(), 1.0f) << row.name;
        }
    }
}

TEST(SplineCurve, SubcurvesReproduceTheCurve)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> param(0.0f, 1.0f);
    for (int degree = 1; degree <= 5; ++degree) {
        for (int trial = 0; trial < 10; ++trial) {
            const TestCurve c = RandomCurve(rng, degree, degree + 1 + static_cast<int>(rng() % 7));
            const auto oracle = ToEigen(c);
            const double scale = MaxAbsCoordinate(c.points);
            SplineCurveSampler s(degree);
            SplineCurveSampler into(degree);
            SplineCurveView v = View(s, c);
            // a and b are ordered and at least 0.01 apart, unless a is above 0.99, where b stops
            // at 1.
            float a = param(rng);
            float b = param(rng);
            if (a > b) std::swap(a, b);
            if (b - a < 0.01f) b = std::min(1.0f, a + 0.01f);
            SplineCurveView sub = ExtractSubcurve(v, a, b, into);
            // The piece's points must live in into, not in the sampler of the whole curve.
            ASSERT_EQ(sub.sampler, &into);
            // Parameter t on the piece maps to a + (b - a)t on the curve. For example, a = 0.2, b
            // = 0.6 and t = 0.5 give 0.4.
            for (float t : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f})
                ExpectNear(EvalBSplinePoint(sub, t, into), EigenPoint(oracle, a + (b - a) * t), 1e-4 * scale,
                           "sub-curve");
        }
    }
}

TEST(SplineCurve, SpansTileTheCurveAndReproduceIt)
{
    std::mt19937 rng(5);
    struct Row {
        const char* name;
        int degree;
        std::vector<float> inner;
    };
    const std::vector<Row> rows = {
        {"plain cubic", 3, {0.2f, 0.45f, 0.7f}},
        {"quadratic", 2, {0.3f, 0.6f}},
        {"repeated interior knot", 3, {0.4f, 0.4f, 0.8f}},
        {"knots 1.5e-5 apart", 3, {0.3f, 0.300015f, 0.7f}},
        {"one span", 4, {}},
        {"quintic", 5, {0.1f, 0.5f, 0.9f}},
    };
    for (const Row& row : rows) {
        TestCurve c = RandomCurve(rng, row.degree, row.degree + 1 + static_cast<int>(row.inner.size()));
        // The random knots are replaced by the row's clamped knots. The point count already
        // matches them.
        c.knots.assign(static_cast<size_t>(row.degree + 1), 0.0f);
        c.knots.insert(c.knots.end(), row.inner.begin(), row.inner.end());
        c.knots.resize(c.knots.size() + static_cast<size_t>(row.degree + 1), 1.0f);
        // The oracle is the merged curve (close knots set to their mean), itself within 1e-4 of the original.
        TestCurve merged = c;
        // Merges close knots in place, setting them to their mean, within the whole knot vector.
        MergeCloseKnots(merged.knots.data(), static_cast<int>(merged.knots.size()), row.degree);
        const auto oracle = ToEigen(merged);
        const auto original = ToEigen(c);
        const double scale = MaxAbsCoordinate(c.points);
        // The merged curve must stay within 1e-4 of scale of the curve as given, at t steps of
        // 0.01.
        for (double t = 0.0; t <= 1.0; t += 0.01)
            EXPECT_LT(std::sqrt(Dist2(EigenPoint(oracle, t), EigenPoint(original, t))), 1e-4 * scale) << row.name;

        SplineCurveSampler s(row.degree);
        SplineCurveSampler into(row.degree);
        SplineCurveView v = View(s, c);
        std::vector<SplineCurveView> spans;
        // Splits the unmerged curve's view. The spans are expected to match the merged oracle.
        SplitIntoSpans(v, spans, into);
        // Distinct interior knot values after the merge give the span borders.
        std::vector<float> borders = {0.0f};
        // Interior knots are the entries after the first degree + 1 and before the last degree +
        // 1. A repeat of the last border is skipped, so 0.4, 0.4, 0.8 give borders 0, 0.4, 0.8, 1
        // and three spans, and "one span" gives just 0 and 1.
        for (size_t i = static_cast<size_t>(row.degree + 1); i + static_cast<size_t>(row.degree + 1) < merged.knots.size();
             ++i)
            if (merged.knots[i] != borders.back()) borders.push_back(merged.knots[i]);
        borders.push_back(1.0f);
        ASSERT_EQ(spans.size(), borders.size() - 1) << row.name;
        for (size_t k = 0; k < spans.size(); ++k) {
            // Every span must be a plain Bézier: degree + 1 points and no knot slot.
            EXPECT_EQ(spans[k].count, row.degree + 1) << row.name;
            EXPECT_EQ(spans[k].knotSlot, -1) << row.name;
            for (float t : {0.0f, 0.3f, 0.5f, 0.9f, 1.0f}) {
                // Parameter t on span k maps to a point between its borders. For example, borders
                // 0.4 and 0.8 with t = 0.5 give 0.6.
                const double u = borders[k] + (borders[k + 1] - borders[k]) * static_cast<double>(t);
                ExpectNear(EvalBezierPoint(spans[k], t, into), EigenPoint(oracle, u), 2e-5 * scale + 1e-6, row.name);
            }
        }
    }
}

TEST(SplineCurve, BezierHalvesReproduceTheirSpan)
{
    std::mt19937 rng(9);
    for (int degree = 2; degree <= 5; ++degree) {
        const TestCurve c = RandomCurve(rng, degree, degree + 1);
        SplineCurveSampler s(degree);
        SplineCurveView v = View(s, c);
        SplineCurveView left;
        SplineCurveView right;
        // left must trace the curve over [0, 0.5] and right over [0.5, 1], each reparametrised to
        // [0, 1].
        SplitBezierHalf(v, left, right);
        for (float t : {0.0f, 0.2f, 0.5f, 0.8f, 1.0f}) {
            ExpectNear(EvalBezierPoint(left, t, s), BezierD(c.points.data(), degree + 1, 0.5 * t), 1e-6, "left");
            ExpectNear(EvalBezierPoint(right, t, s), BezierD(c.points.data(), degree + 1, 0.5 + 0.5 * t), 1e-6,
                       "right");
        }
    }
}

TEST(SplineCurve, CurvatureAndFrenetFrame)
{
    std::mt19937 rng(13);
    for (int degree = 2; degree <= 5; ++degree) {
        const TestCurve c = RandomCurve(rng, degree, degree + 1);
        const auto oracle = ToEigen(c);
        SplineCurveSampler s(degree);
        SplineCurveView v = View(s, c);
        SplineCurveView d1;
        SplineCurveView d2;
        // Fills d1 and d2 with the first and second derivative curves of v.
        MakeHodographs(v, d1, d2, s);
        for (float t : {0.05f, 0.3f, 0.5f, 0.77f, 0.95f}) {
            const auto d = oracle.derivatives(t, 2);
            const Eigen::Vector3d a = d.col(1);
            const Eigen::Vector3d b = d.col(2);
            // The curvature is κ = |r' × r''| / |r'|³, using Eigen's derivatives.
            const double kappa = a.cross(b).norm() / std::pow(a.norm(), 3.0);
            const SplinePointCurvature pc = EvalPointAndCurvature(v, d1, d2, t, s);
            EXPECT_NEAR(pc.curvature, kappa, 1e-4 * std::max(1.0, kappa)) << degree << " " << t;
            KVR_Point tangent = EvalBSplinePoint(d1, t, s);
            KVR_Point normal = EvalBSplinePoint(d2, t, s);
            // FrenetFrame rewrites tangent and normal in place and returns the curvature. Both
            // vectors must come out unit length and perpendicular to each other.
            const float k = FrenetFrame(tangent, normal);
            EXPECT_NEAR(k, kappa, 1e-4 * std::max(1.0, kappa));
            EXPECT_NEAR(tangent.x * tangent.x + tangent.y * tangent.y + tangent.z * tangent.z, 1.0, 1e-5);
            EXPECT_NEAR(normal.x * normal.x + normal.y * normal.y + normal.z * normal.z, 1.0, 1e-5);
            EXPECT_NEAR(tangent.x * normal.x + tangent.y * normal.y + tangent.z * normal.z, 0.0, 1e-5);
        }
    }
    // A straight span, and one whose derivative vanishes at its start.
    SplineCurveSampler s(3);
    const std::vector<KVR_Point> straight = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
    // P0 = P1 makes r'(0) = 3(P1 - P0) vanish.
    const std::vector<KVR_Point> cusp = {{0, 0, 0}, {0, 0, 0}, {1, 2, 0}, {3, 0, 1}};
    for (const auto* pts : {&straight, &cusp}) {
        SplineCurveView v = MakeCurveView(s, 3, nullptr, pts->data(), 4);
        SplineCurveView d1;
        SplineCurveView d2;
        MakeHodographs(v, d1, d2, s);
        if (pts == &straight) {
            // The points are collinear and evenly spaced, so r'' is zero everywhere and the
            // curvature is 0 at every t.
            for (float t : {0.0f, 0.4f, 1.0f}) EXPECT_EQ(EvalPointAndCurvature(v, d1, d2, t, s).curvature, 0.0f);
        } else {
            EXPECT_EQ(EvalPointAndCurvature(v, d1, d2, 0.0f, s).curvature, 0.0f);
            KVR_Point t0 = EvalBSplinePoint(d1, 0.0f, s);
            // Here r''(0) = 6(P2 - 2P1 + P0) = (6, 12, 0). Even so, the normal's x must read 0
            // after FrenetFrame, as must the zero tangent's.
            KVR_Point n0 = EvalBSplinePoint(d2, 0.0f, s);
            EXPECT_EQ(FrenetFrame(t0, n0), 0.0f);
            EXPECT_EQ(t0.x, 0.0f);
            EXPECT_EQ(n0.x, 0.0f);
        }
    }
}

TEST(SplineCurve, ViewsStayValidAcrossPoolGrowthAndSlotsAreReused)
{
    std::mt19937 rng(17);
    const TestCurve c = RandomCurve(rng, 3, 12);
    const auto oracle = ToEigen(c);
    SplineCurveSampler s(3);
    SplineCurveView v = View(s, c);
    const KVR_Point before = EvalBSplinePoint(v, 0.4f, s);
    std::vector<SplineCurveView> many;
    // Two hundred Bézier views of 4 to 8 new points each make the sampler's pools grow many times.
    for (int i = 0; i < 200; ++i) many.push_back(MakeBezierViewWithNewPoints(s, 4 + i % 5));
    // The pools moved many times; the view still reads its own data (ASan would see a stale pointer).
    const KVR_Point after = EvalBSplinePoint(v, 0.4f, s);
    // The values must be exactly equal, not just near, because the same data is evaluated the same
    // way.
    EXPECT_EQ(before.x, after.x);
    EXPECT_EQ(before.y, after.y);
    EXPECT_EQ(before.z, after.z);
    const size_t slots = s.PointSlotCount();
    for (auto& m : many) ReleaseView(m);
    for (int i = 0; i < 200; ++i) many[static_cast<size_t>(i)] = MakeBezierViewWithNewPoints(s, 4 + i % 5);
    // The second batch asks for the same sizes in the same order, so every request can take a
    // released slot.
    EXPECT_EQ(s.PointSlotCount(), slots) << "released slots of the same size are reused";
    // A slot of 65536 points is refused with std::length_error.
    EXPECT_THROW(s.RequestPointSlot(65536), std::length_error);
}

TEST(SplineSpanTables, LengthsFollowTheChordSumsAndStayBelowTheArcLength)
{
    std::mt19937 rng(19);
    struct Row {
        float scale;
        float offset;
        double tolerance;
    };
    // The first case is a unit-scale curve at the origin. The second is a half-scale curve moved
    // out to 1000, where floats keep fewer digits, so its tolerance is looser at 1e-5.
    for (const Row row : {Row{1.0f, 0.0f, 1e-6}, Row{0.5f, 1000.0f, 1e-5}}) {
        for (int degree = 2; degree <= 5; ++degree) {
            const TestCurve c = RandomCurve(rng, degree, degree + 1, row.scale, row.offset);
            SplineCurveSampler s(degree);
            SplineCurveView v = View(s, c);
            std::vector<SplineSpan> spans;
            SpanSampleTable samples;
            SpanLengthTable lengths;
            const double total = BuildSpanTables(v, s, spans, samples, lengths);
            // A single Bézier of degree + 1 points gives one span.
            ASSERT_EQ(spans.size(), 1u);
            const double biggest = MaxAbsCoordinate(c.points);
            double sum = 0.0;
            DPoint previous = BezierD(c.points.data(), degree + 1, 0.0);
            // lengths[i] must equal the sum of chords over the first i of 256 equal parameter
            // steps. The tolerance grows with both that sum and the size of the coordinates.
            for (int i = 1; i <= 256; ++i) {
                const DPoint p = BezierD(c.points.data(), degree + 1, i / 256.0);
                sum += std::sqrt(Dist2(p, previous));
                previous = p;
                EXPECT_NEAR(lengths[static_cast<size_t>(i)], sum, row.tolerance * (sum + biggest)) << i;
            }
            double dense = 0.0;
            previous = BezierD(c.points.data(), degree + 1, 0.0);
            // Each of the 256 coarse steps contains exactly 256 fine steps, and by the triangle
            // inequality refining chords never shortens them. So the total may not exceed this
            // 65536-step sum beyond rounding.
            for (int i = 1; i <= 65536; ++i) {
                const DPoint p = BezierD(c.points.data(), degree + 1, i / 65536.0);
                dense += std::sqrt(Dist2(p, previous));
                previous = p;
            }
            EXPECT_LE(total, dense + row.tolerance * biggest);
            // samples[127] is expected to lie at parameter 0.5, checked on x.
            EXPECT_NEAR(samples[127].x, BezierD(c.points.data(), degree + 1, 0.5).x, row.tolerance * biggest);
        }
    }
}

TEST(SplineSpanTables, SpanBoxHoldsTheSpanAndIsTight)
{
    std::mt19937 rng(23);
    struct Row {
        const char* name;
        std::vector<KVR_Point> points;
        float threshold;
    };
    std::vector<Row> rows = {
        {"diagonal straight", {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, 1e-6f},
        {"axis-aligned straight", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, 1e-6f},
        {"point", {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}}, 1e-6f},
    };
    for (int trial = 0; trial < 30; ++trial) {
        // Degrees 2 to 5 take turns with degree + 1 points, and the thresholds 1e-8, 1e-4 and 1e-2
        // take turns as well.
        const TestCurve c = RandomCurve(rng, 2 + trial % 4, 3 + trial % 4);
        const float thresholds[] = {1e-8f, 1e-4f, 1e-2f};
        rows.push_back({"random", c.points, thresholds[trial % 3]});
    }
    for (const Row& row : rows) {
        // The degree follows from the point count, so each row's points form one Bézier.
        const int degree = static_cast<int>(row.points.size()) - 1;
        SplineCurveSampler s(degree);
        SplineCurveView v = MakeCurveView(s, degree, nullptr, row.points.data(), degree + 1);
        SplineCurveView d1;
        SplineCurveView d2;
        MakeHodographs(v, d1, d2, s);
        SplineBox box;
        // Fills box for the span from its derivative curves, with the threshold controlling how
        // closely the box may fit.
        SpanBoundingBox(v, d1, d2, row.threshold, s, box);
        DPoint lo{1e300, 1e300, 1e300};
        DPoint hi{-1e300, -1e300, -1e300};
        // There are 4097 de Casteljau samples at t = i/4096.
        for (int i = 0; i <= 4096; ++i) {
            const DPoint p = BezierD(row.points.data(), degree + 1, i / 4096.0);
            lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
            hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        }
        // Adding the largest coordinate keeps the slack above zero for the "point" row. Its extent
        // is 0 and its largest coordinate is 3, so its slack is 3e-6.
        const double size = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z, MaxAbsCoordinate(row.points)});
        const double slack = 1e-6 * size;
        EXPECT_LE(box.min.x, lo.x + slack) << row.name;
        EXPECT_LE(box.min.y, lo.y + slack) << row.name;
        EXPECT_LE(box.min.z, lo.z + slack) << row.name;
        EXPECT_GE(box.max.x, hi.x - slack) << row.name;
        EXPECT_GE(box.max.y, hi.y - slack) << row.name;
        EXPECT_GE(box.max.z, hi.z - slack) << row.name;
        // Below a threshold of 1e-3 the box must also be tight, checked on min x and max z.
        if (row.threshold < 1e-3f) {
            EXPECT_NEAR(box.min.x, lo.x, 1e-4 * size) << row.name;
            EXPECT_NEAR(box.max.z, hi.z, 1e-4 * size) << row.name;
        }
    }
}

}  // namespace KVR_UNITY_ID
