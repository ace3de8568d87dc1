// Segment R*-tree and block search against Boost.Geometry's R*-tree and brute force,
// in the same run. Read as ratios:
//   BM_TreeInsert / BM_BoostInsert (goal <= 1.5), BM_FlattenAndCopies / BM_TreeInsert (< 0.1),
//   BM_BlockSearch / BM_BoostNearest per voxel (goal >= 2x faster), / BM_BruteForce (>= 30x at 10^4).
// Every search run checks completeness (property P) on sample blocks first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#define BOOST_ALLOW_DEPRECATED_HEADERS
#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include "sources/CurveSegments.h"
#include "sources/SegmentRStarTree.h"
#include "sources/SplineCurve.h"

namespace {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using BPoint = bg::model::point<float, 3, bg::cs::cartesian>;
using BSegment = bg::model::segment<BPoint>;
using BValue = std::pair<BSegment, int>;

// Holds the first and last control points of one Bezier piece, which are where that piece starts
// and ends. Both trees index this straight segment, and the brute-force checks measure against it
// too.
struct Chord {
    SDPoint3 a;
    SDPoint3 b;
};

// Built once for each benchmark argument by CachedScene, then shared read-only by every benchmark
// that is given the same argument.
struct Scene {
    std::vector<Chord> chords;
    std::vector<SDPoint3> blockOrigins;  ///< 8³ blocks within r of the curve
    // Voxel edge length. It also sets the spacing of the block points and the radius passed to
    // SearchNearestSegments.
    float voxel = 0.0f;
    float tolerance = 0.0f;
    int controlPoints = 0;
};

/// A wandering cubic of n control points cut into segments the way the force does.
Scene CurveScene(int n, unsigned seed)
{
    // A fixed seed gives the same curve, and so the same chords and blocks, on every run.
    std::mt19937 rng(seed);
    std::normal_distribution<float> step(0.0f, 1.0f);
    std::vector<KVR_Point> points;
    KVR_Point p{0, 0, 0};
    KVR_Point v{1, 0, 0};
    for (int i = 0; i < n; ++i) {
        // The velocity keeps 0.8 of itself and gets a Gaussian kick with a standard deviation of
        // 0.3 on each axis. The position then adds the velocity, so the path turns smoothly
        // instead of jumping.
        v = {v.x * 0.8f + 0.3f * step(rng), v.y * 0.8f + 0.3f * step(rng), v.z * 0.8f + 0.3f * step(rng)};
        p = {p.x + v.x, p.y + v.y, p.z + v.z};
        points.push_back(p);
    }
    const int degree = 3;
    // Clamped knot vector: degree+1 zeros, then n-degree-1 evenly spaced inner knots, then
    // degree+1 ones. That is n+degree+1 knots in all. For example, n = 10 gives 4 zeros, 1/7
    // through 6/7, and 4 ones, which is 14 knots.
    std::vector<float> knots(degree + 1, 0.0f);
    for (int i = 1; i < n - degree; ++i) knots.push_back(static_cast<float>(i) / static_cast<float>(n - degree));
    knots.resize(knots.size() + degree + 1, 1.0f);
    SplineCurveSampler curveSampler(degree);
    SplineCurveSampler scratch(degree);
    SplineCurveSampler store(degree);
    SplineCurveView view = MakeCurveView(curveSampler, degree, knots.data(), points.data(), n);
    KVR_RStarTree3D tree;
    CurveSegmentContext context;
    context.segmentBudget = 3 * n;
    Scene scene;
    scene.voxel = 0.25f;
    // Stores (voxel/2)², which is 0.015625 for a voxel of 0.25.
    context.halfVoxelSquared = scene.voxel * scene.voxel * 0.25f;
    // A box of ±1e6 around the origin, far larger than any reach of this random walk.
    SDPoint3 lo(-1e6f, -1e6f, -1e6f);
    SDPoint3 hi(1e6f, 1e6f, 1e6f);
    std::vector<SplineSegment> segments;
    BuildCurveSegments(view, false, tree, scratch, store, scene.tolerance, lo, hi, 2.0f, segments, nullptr, context);
    for (size_t k = 0; k < segments.size(); ++k) {
        // Segment k is read back from store as a Bezier view of degree+1 control points.
        // Points()[degree] is the last of them.
        SplineCurveView s = MakeBezierView(store, static_cast<int>(k));
        const KVR_Point& a = s.Points()[0];
        const KVR_Point& b = s.Points()[degree];
        scene.chords.push_back({SDPoint3(a.x, a.y, a.z), SDPoint3(b.x, b.y, b.z)});
    }
    scene.controlPoints = n;
    // Blocks around sampled curve points (about r = 2 voxels... 8 voxels wide).
    for (size_t k = 0; k < scene.chords.size() && scene.blockOrigins.size() < 64; k += std::max<size_t>(1, scene.chords.size() / 64)) {
        const SDPoint3& c = scene.chords[k].a;
        // Shifting the origin back by 4 voxels on each axis centres the 8-voxel-wide block on the
        // chord's start point.
        scene.blockOrigins.emplace_back(c.x - 4 * scene.voxel, c.y - 4 * scene.voxel, c.z - 4 * scene.voxel);
    }
    return scene;
}

// A linear cache keyed by the benchmark argument, so each distinct argument builds its scene once
// per process.
Scene& CachedScene(int64_t n)
{
    static std::vector<std::pair<int64_t, Scene>> cache;
    for (auto& [key, scene] : cache)
        if (key == n) return scene;
    // The argument is divided by 3 to get the control-point count, so Arg(1000) makes a curve of
    // 333 control points.
    cache.emplace_back(n, CurveScene(static_cast<int>(n / 3), 7));
    return cache.back().second;
}

// Returns the 512 voxel centres of an 8³ block, with x varying fastest. The front() and back()
// points are the opposite corner centres that the searches pass in.
std::vector<SDPoint3> BlockPoints(const SDPoint3& o, float voxel)
{
    std::vector<SDPoint3> pts;
    for (int z = 0; z < 8; ++z)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) pts.emplace_back(o.x + voxel * (x + 0.5f), o.y + voxel * (y + 0.5f), o.z + voxel * (z + 0.5f));
    return pts;
}

void BM_TreeInsert(benchmark::State& state)
{
    const Scene& scene = CachedScene(state.range(0));
    // Each iteration builds a new tree from empty, so the time covers every insertion and no
    // reuse.
    for (auto _ : state) {
        KVR_RStarTree3D tree;
        for (size_t i = 0; i < scene.chords.size(); ++i) tree.Insert(scene.chords[i].a, scene.chords[i].b, static_cast<int32_t>(i));
        benchmark::DoNotOptimize(tree.Root());
    }
    state.counters["segments"] = static_cast<double>(scene.chords.size());
    state.counters["control_points"] = scene.controlPoints;
}

void BM_BoostInsert(benchmark::State& state)
{
    const Scene& scene = CachedScene(state.range(0));
    for (auto _ : state) {
        // These Boost R*-tree parameters give at most 40 and at least 16 elements per node, with
        // 12 reinserted on overflow.
        bgi::rtree<BValue, bgi::rstar<40, 16, 12>> tree;
        for (size_t i = 0; i < scene.chords.size(); ++i) {
            const Chord& c = scene.chords[i];
            tree.insert({BSegment(BPoint(c.a.x, c.a.y, c.a.z), BPoint(c.b.x, c.b.y, c.b.z)), static_cast<int>(i)});
        }
        benchmark::DoNotOptimize(tree.size());
    }
}

// Boost's range constructor bulk-loads (packs) the tree. The value vector is built outside the
// timed loop, so only the packing is measured.
void BM_BoostPacked(benchmark::State& state)
{
    const Scene& scene = CachedScene(state.range(0));
    std::vector<BValue> values;
    for (size_t i = 0; i < scene.chords.size(); ++i) {
        const Chord& c = scene.chords[i];
        values.push_back({BSegment(BPoint(c.a.x, c.a.y, c.a.z), BPoint(c.b.x, c.b.y, c.b.z)), static_cast<int>(i)});
    }
    for (auto _ : state) {
        bgi::rtree<BValue, bgi::rstar<40, 16, 12>> tree(values.begin(), values.end());
        benchmark::DoNotOptimize(tree.size());
    }
}

void BM_FlattenAndCopies(benchmark::State& state)
{
    const Scene& scene = CachedScene(state.range(0));
    for (auto _ : state) {
        // Building the tree is excluded from the time, so this row measures only Flatten plus
        // eight copies of the flat form.
        state.PauseTiming();
        KVR_RStarTree3D tree;
        for (size_t i = 0; i < scene.chords.size(); ++i) tree.Insert(scene.chords[i].a, scene.chords[i].b, static_cast<int32_t>(i));
        state.ResumeTiming();
        KVR_RStarTree3DFlat flat;
        KVR_RStarTree3D::Flatten(flat, tree);
        std::vector<KVR_RStarTree3DFlat> copies(8, flat);
        benchmark::DoNotOptimize(copies.data());
    }
}

/// Property P on a few blocks: every segment whose lower bound is below the least upper
/// bound is listed.
bool CheckComplete(KVR_RStarTree3DFlat& flat, const Scene& scene)
{
    // After each search, out[i] holds the candidates listed for point i of the block.
    std::vector<std::vector<SegmentCandidate>> out;
    const float a = scene.tolerance;
    // Only every 16th block is checked, so 64 blocks give 4 checked blocks.
    for (size_t b = 0; b < scene.blockOrigins.size(); b += 16) {
        const std::vector<SDPoint3> pts = BlockPoints(scene.blockOrigins[b], scene.voxel);
        // pointBounds is sized to the block's point count before each search, as BM_BlockSearch
        // also does.
        flat.pointBounds.resize(pts.size());
        flat.SearchNearestSegments(pts, scene.voxel, pts.front(), pts.back(), a, out);
        // Samples points 0, 37, …, 481, 14 per block, and compares each against every chord in
        // exact double arithmetic.
        for (size_t i = 0; i < pts.size(); i += 37) {
            std::vector<double> lower(scene.chords.size());
            double least = 1e300;
            for (size_t s = 0; s < scene.chords.size(); ++s) {
                const Chord& c = scene.chords[s];
                const double ex = c.b.x - c.a.x, ey = c.b.y - c.a.y, ez = c.b.z - c.a.z;
                const double rx = pts[i].x - c.a.x, ry = pts[i].y - c.a.y, rz = pts[i].z - c.a.z;
                const double l2 = ex * ex + ey * ey + ez * ez;
                // t is the chord parameter of the nearest point. A zero-length chord uses t = 0,
                // which measures the distance to its start.
                double t = l2 > 0 ? (rx * ex + ry * ey + rz * ez) / l2 : 0;
                // Tested before clamping, so the flag is true only when the projection falls
                // strictly inside the chord.
                const bool inside = t > 0 && t < 1;
                t = std::clamp(t, 0.0, 1.0);
                const double dx = rx - t * ex, dy = ry - t * ey, dz = rz - t * ez;
                const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
                // Lower bound is (d-a)², floored at 0. The least upper bound takes (d+a)² for an
                // interior projection and d² at an endpoint. For example, with d = 1 and a = 0.1,
                // the lower bound is 0.81 and the upper bound is 1.21 or 1.
                lower[s] = std::pow(std::max(d - a, 0.0), 2);
                least = std::min(least, inside ? (d + a) * (d + a) : d * d);
            }
            for (size_t s = 0; s < scene.chords.size(); ++s) {
                // The 1e-5 relative slack means near-ties caused by rounding do not have to be
                // listed.
                if (lower[s] > (1 - 1e-5) * least) continue;
                // If any qualifying chord is absent from the point's candidate list, the check
                // fails.
                if (std::none_of(out[i].begin(), out[i].end(), [&](const SegmentCandidate& c) { return c.segment == static_cast<int>(s); }))
                    return false;
            }
        }
    }
    return true;
}

void BM_BlockSearch(benchmark::State& state)
{
    const Scene& scene = CachedScene(state.range(0));
    KVR_RStarTree3D tree;
    for (size_t i = 0; i < scene.chords.size(); ++i) tree.Insert(scene.chords[i].a, scene.chords[i].b, static_cast<int32_t>(i));
    KVR_RStarTree3DFlat flat;
    KVR_RStarTree3D::Flatten(flat, tree);
    // The check runs before the timed loop. When it fails, SkipWithError makes the loop run no
    // iterations.
    if (!CheckComplete(flat, scene)) state.SkipWithError("property P failed");
    std::vector<std::vector<SDPoint3>> blocks;
    for (const SDPoint3& o : scene.blockOrigins) blocks.push_back(BlockPoints(o, scene.voxel));
    std::vector<std::vector<SegmentCandidate>> out;
    size_t candidates = 0;
    for (auto _ : state) {
        for (const auto& pts : blocks) {
            // The search scratch is sized per block, inside the timed loop, in the same way
            // CheckComplete sizes it.
            flat.pointBounds.resize(pts.size());
            flat.SearchNearestSegments(pts, scene.voxel, pts.front(), pts.back(), scene.tolerance, out);
            // Counts only the first point's list, which is enough for the per-block average
            // reported below.
            candidates += out[0].size();
        }
    }
    // Each block is 512 points, so items per second here is points per second, comparable with
    // BM_BoostNearest.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(blocks.size() * 512));
    // The counter is the average candidate count for the first point of a block, averaged over all
    // iterations and blocks.
    state.counters["candidates_first_point"] = static_cast<double>(candidates) / static_cast<double>(state.iterations() * blocks.size());
}

void BM_BoostNearest(benchmark::State& state)
{
    const Scene& scene = CachedScene(state.range(0));
    bgi::rtree<BValue, bgi::rstar<40, 16, 12>> tree;
    for (size_t i = 0; i < scene.chords.size(); ++i) {
        const Chord& c = scene.chords[i];
        tree.insert({BSegment(BPoint(c.a.x, c.a.y, c.a.z), BPoint(c.b.x, c.b.y, c.b.z)), static_cast<int>(i)});
    }
    std::vector<std::vector<SDPoint3>> blocks;
    for (const SDPoint3& o : scene.blockOrigins) blocks.push_back(BlockPoints(o, scene.voxel));
    std::vector<BValue> hit;
    for (auto _ : state) {
        for (const auto& pts : blocks)
            for (const SDPoint3& p : pts) {
                hit.clear();
                // One Boost nearest-neighbour query per point, asking for a single result. That is
                // 512 queries per block.
                tree.query(bgi::nearest(BPoint(p.x, p.y, p.z), 1), std::back_inserter(hit));
                benchmark::DoNotOptimize(hit.data());
            }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(blocks.size() * 512));
}

void BM_BruteForce(benchmark::State& state)
{
    const Scene& scene = CachedScene(state.range(0));
    // Only the first block is used.
    const std::vector<SDPoint3> pts = BlockPoints(scene.blockOrigins[0], scene.voxel);
    for (auto _ : state) {
        // Takes every 8th point, which is 64 of the 512, matching the 64 items reported below.
        for (size_t i = 0; i < pts.size(); i += 8) {
            // Starts just below the largest float, so the first chord always replaces it.
            float best = 3.4e38f;
            for (const Chord& c : scene.chords) {
                const float ex = c.b.x - c.a.x, ey = c.b.y - c.a.y, ez = c.b.z - c.a.z;
                const float rx = pts[i].x - c.a.x, ry = pts[i].y - c.a.y, rz = pts[i].z - c.a.z;
                const float l2 = ex * ex + ey * ey + ez * ez;
                // The same clamped projection as CheckComplete, but in float and without the
                // tolerance bounds.
                const float t = std::clamp(l2 > 0 ? (rx * ex + ry * ey + rz * ez) / l2 : 0.0f, 0.0f, 1.0f);
                const float dx = rx - t * ex, dy = ry - t * ey, dz = rz - t * ez;
                best = std::min(best, dx * dx + dy * dy + dz * dz);
            }
            benchmark::DoNotOptimize(best);
        }
    }
    state.SetItemsProcessed(state.iterations() * 64);
}

}  // namespace

// Each argument n gives a curve of n/3 control points. The segment count that results is reported
// only by this row's counters.
BENCHMARK(BM_TreeInsert)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostInsert)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostPacked)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlattenAndCopies)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockSearch)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostNearest)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
// Brute force runs only at 10000, the size its speed ratio is read at.
BENCHMARK(BM_BruteForce)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Supplies main(), which runs every benchmark registered above.
BENCHMARK_MAIN();
