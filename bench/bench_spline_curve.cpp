// Follow-curve toolkit against Eigen's splines and plain scans, in the same run.
//
// Read as ratios: BM_EvalToolkit / BM_EvalEigen at one degree, BM_ClosestPoint /
// BM_ClosestScan256, BM_DrawExport / BM_DrawEigenEquivalent.
#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <unsupported/Eigen/Splines>
#include <cmath>
#include <random>
#include <vector>

#include "sources/SplineClosestPoint.h"
#include "sources/SplineCurve.h"
#include "sources/SplineFollowDraw.h"

namespace {

// Plain curve description used by both the toolkit and Eigen paths. MakeCurve fills it with a
// degree, control points and a knot vector of points.size() + degree + 1 entries.
struct Curve {
    int degree;
    std::vector<float> knots;
    std::vector<KVR_Point> points;
};

// Builds a clamped curve. x steps 0.3 per point, so the curve runs along x, while y and z are
// seeded random in [-1, 1). The knots are degree + 1 zeros, evenly spaced interior knots, then
// degree + 1 ones. For degree 3 and 20 points, interior is 16, giving 0,0,0,0, 1/17 … 16/17,
// 1,1,1,1: 24 knots. The same seed gives the same curve, so toolkit and Eigen runs at one degree
// see identical input.
Curve MakeCurve(int degree, int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> coord(-1.0f, 1.0f);
    Curve c{degree, {}, {}};
    for (int i = 0; i < n; ++i) c.points.push_back({static_cast<float>(i) * 0.3f, coord(rng), coord(rng)});
    c.knots.assign(static_cast<size_t>(degree + 1), 0.0f);
    const int interior = n - degree - 1;
    for (int i = 1; i <= interior; ++i) c.knots.push_back(static_cast<float>(i) / static_cast<float>(interior + 1));
    c.knots.resize(c.knots.size() + static_cast<size_t>(degree + 1), 1.0f);
    return c;
}

using EigenSpline = Eigen::Spline<float, 3>;

// Copies the knots into a one-row vector and the points into a 3-by-n matrix, one column per
// point. Eigen's Spline takes its degree as knot count minus point count minus one. That equals
// the curve's degree because MakeCurve keeps that count.
EigenSpline ToEigen(const Curve& c)
{
    EigenSpline::KnotVectorType knots(1, static_cast<Eigen::Index>(c.knots.size()));
    for (size_t i = 0; i < c.knots.size(); ++i) knots(0, static_cast<Eigen::Index>(i)) = c.knots[i];
    EigenSpline::ControlPointVectorType points(3, static_cast<Eigen::Index>(c.points.size()));
    for (size_t i = 0; i < c.points.size(); ++i) {
        points(0, static_cast<Eigen::Index>(i)) = c.points[i].x;
        points(1, static_cast<Eigen::Index>(i)) = c.points[i].y;
        points(2, static_cast<Eigen::Index>(i)) = c.points[i].z;
    }
    return EigenSpline(knots, points);
}

// The seed is fixed, so every benchmark that calls this evaluates the same 4096 parameters in [0,
// 1).
std::vector<float> Parameters(size_t count)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> t(count);
    for (float& v : t) v = u(rng);
    return t;
}

// The argument is the degree, so the ratio against BM_EvalEigen is read per argument.
void BM_EvalToolkit(benchmark::State& state)
{
    const Curve c = MakeCurve(static_cast<int>(state.range(0)), 20, 1);
    SplineCurveSampler s(c.degree);
    SplineCurveView v = MakeCurveView(s, c.degree, c.knots.data(), c.points.data(), 20);
    const std::vector<float> t = Parameters(4096);
    // Checked against Eigen before timing.
    const EigenSpline e = ToEigen(c);
    for (float u : t) {
        // Only y is compared, within 1e-4. A mismatch marks this run as an error instead of
        // stopping the other benchmarks.
        const KVR_Point p = EvalBSplinePoint(v, u, s);
        if (std::fabs(p.y - e(u)(1)) > 1e-4f) state.SkipWithError("toolkit and Eigen disagree");
    }
    for (auto _ : state) {
        float sum = 0.0f;
        // The y values are summed and passed to DoNotOptimize so the evaluations cannot be
        // dropped. The Eigen benchmark sums the same coordinate, so the two do equal work.
        for (float u : t) sum += EvalBSplinePoint(v, u, s).y;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_EvalToolkit)->Arg(2)->Arg(3)->Arg(5);

// Uses the same curve, seed and parameters as the toolkit benchmark, so the two times at one
// degree compare like for like. e(u)(1) is the y coordinate.
void BM_EvalEigen(benchmark::State& state)
{
    const Curve c = MakeCurve(static_cast<int>(state.range(0)), 20, 1);
    const EigenSpline e = ToEigen(c);
    const std::vector<float> t = Parameters(4096);
    for (auto _ : state) {
        float sum = 0.0f;
        for (float u : t) sum += e(u)(1);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_EvalEigen)->Arg(2)->Arg(3)->Arg(5);

// Parallel arrays: points[i] is the query for segments[i].
struct Queries {
    std::vector<std::vector<KVR_Point>> segments;
    std::vector<KVR_Point> points;
};

// Builds 1024 four-point Bezier segments, each with one query point, from a fixed seed.
Queries MakeQueries()
{
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> coord(-1.0f, 1.0f);
    Queries q;
    for (int i = 0; i < 1024; ++i) {
        // Gently bent cubic segments about one unit long, points within a unit of them.
        const KVR_Point a{coord(rng), coord(rng), coord(rng)};
        const KVR_Point d{coord(rng), coord(rng), coord(rng)};
        // The 1e-3 keeps a near-zero d from dividing by zero. Stepping k/3/len along d puts the
        // last control point about one unit from a.
        const float len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z) + 1e-3f;
        std::vector<KVR_Point> seg;
        for (int k = 0; k <= 3; ++k) {
            const float f = static_cast<float>(k) / 3.0f / len;
            // Only the two inner control points are bent, by up to 0.05 in x and the same amount
            // the other way in y. The end points stay on the straight chord.
            const float bend = (k == 1 || k == 2) ? 0.05f * coord(rng) : 0.0f;
            seg.push_back({a.x + d.x * f + bend, a.y + d.y * f - bend, a.z + d.z * f});
        }
        q.segments.push_back(seg);
        // Each coordinate of the query is offset from the segment's start by up to one unit.
        q.points.push_back({a.x + coord(rng), a.y + coord(rng), a.z + coord(rng)});
    }
    return q;
}

// Views made with null knots and four points are single Bezier segments, all kept in one sampler.
void BM_ClosestPoint(benchmark::State& state)
{
    const Queries q = MakeQueries();
    SplineCurveSampler store(3);
    SplineCurveSampler scratch(3);
    std::vector<SplineCurveView> views;
    for (const auto& seg : q.segments) views.push_back(MakeCurveView(store, 3, nullptr, seg.data(), 4));
    // Share of queries the exact cases and Newton do not settle (they go to the subdivision).
    int subdivided = 0;
    // The tolerance is a squared distance: 0.005 units, squared.
    const float threshold = 0.005f * 0.005f;
    for (size_t i = 0; i < views.size(); ++i) {
        // ClosestPointDirect gets a copy of the segment moved so the query point sits at the
        // origin. The copy lives in scratch and is released each time, so scratch does not grow
        // with the query count.
        SplineCurveView copy = MakeBezierViewWithNewPoints(scratch, 4);
        for (int k = 0; k < 4; ++k) {
            const KVR_Point& p = views[i].Points()[k];
            copy.Points()[k] = {p.x - q.points[i].x, p.y - q.points[i].y, p.z - q.points[i].z};
        }
        KVR_Point found;
        float d2 = 0.0f;
        float t = 0.0f;
        // Counted before timing. The counter reports what fraction of the 1024 queries the direct
        // path does not settle.
        if (!ClosestPointDirect(copy, found, d2, t, threshold)) ++subdivided;
        ReleaseView(copy);
    }
    state.counters["subdivided_share"] = static_cast<double>(subdivided) / static_cast<double>(views.size());
    for (auto _ : state) {
        float sum = 0.0f;
        for (size_t i = 0; i < views.size(); ++i) {
            KVR_Point p = q.points[i];
            float t = 0.0f;
            // The timed call takes the untranslated segment and query point. Its results are
            // summed only to keep the work alive.
            sum += ClosestPointOnSegment(views[i], p, scratch, t, threshold);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(views.size()));
}
BENCHMARK(BM_ClosestPoint);

// Brute-force baseline: evaluates 256 evenly spaced parameters from 0 to 1 inclusive on each
// segment and keeps the smallest squared distance to the query.
void BM_ClosestScan256(benchmark::State& state)
{
    const Queries q = MakeQueries();
    SplineCurveSampler store(3);
    std::vector<SplineCurveView> views;
    for (const auto& seg : q.segments) views.push_back(MakeCurveView(store, 3, nullptr, seg.data(), 4));
    for (auto _ : state) {
        float sum = 0.0f;
        for (size_t i = 0; i < views.size(); ++i) {
            // This starting value is near the largest float, so the first sample always replaces
            // it.
            float best = 3.4e38f;
            for (int k = 0; k <= 255; ++k) {
                const KVR_Point c = EvalBezierPoint(views[i], static_cast<float>(k) / 255.0f, store);
                const float dx = c.x - q.points[i].x;
                const float dy = c.y - q.points[i].y;
                const float dz = c.z - q.points[i].z;
                best = std::min(best, dx * dx + dy * dy + dz * dz);
            }
            sum += best;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(views.size()));
}
BENCHMARK(BM_ClosestScan256);

// Times the draw export of one 20-point cubic curve at 100 samples. Each iteration checks that the
// result holds exactly 100 records.
void BM_DrawExport(benchmark::State& state)
{
    const Curve c = MakeCurve(3, 20, 3);
    Compute_splineFollow_draw_ARGs args;
    args.sampleCount = 100;
    for (auto _ : state) {
        Compute_splineFollow_draw_ARGs_out out;
        compute_splineFollow_draw(c.degree, c.knots, c.points, args, out);
        benchmark::DoNotOptimize(out.samples.data());
        if (out.samples.size() != 100) state.SkipWithError("wrong record count");
    }
}
BENCHMARK(BM_DrawExport);

// Eigen counterpart of the draw export. It sums x over 8193 point evaluations at i/8192, plus 100
// first-derivative evaluations at j/99. Column 1 of derivatives() is the first derivative, so (0,
// 1) is its x component.
void BM_DrawEigenEquivalent(benchmark::State& state)
{
    const Curve c = MakeCurve(3, 20, 3);
    const EigenSpline e = ToEigen(c);
    for (auto _ : state) {
        float sum = 0.0f;
        for (int i = 0; i <= 8192; ++i) sum += e(static_cast<float>(i) / 8192.0f)(0);
        for (int j = 0; j < 100; ++j) sum += e.derivatives(static_cast<float>(j) / 99.0f, 1)(0, 1);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_DrawEigenEquivalent);

}  // namespace

BENCHMARK_MAIN();
