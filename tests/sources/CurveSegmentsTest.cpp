// Curve segments: tiling, chord tolerance, force box, arc and track tables, and the
// completeness of the block search on the segments of real curves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>

#include "SplineCurveOracle.h"
#include "sources/CurveSegments.h"
#include "sources/SegmentRStarTree.h"
#include "sources/SplineCurve.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

// Holds everything BuildCurveSegments writes into or is read later, so the samplers and tree
// outlive the call.
struct Built {
    std::unique_ptr<SplineCurveSampler> curveSampler;
    std::unique_ptr<SplineCurveSampler> scratch;
    // The tests read segment k's control points back from this sampler with MakeBezierView.
    std::unique_ptr<SplineCurveSampler> store;
    KVR_RStarTree3D tree;
    CurveSegmentContext context;
    std::vector<SplineSegment> segments;
    std::vector<float> track;
    // Starts at -1; BuildCurveSegments writes the chord tolerance through its reference.
    float tolerance = -1.0f;
    // Force box, passed in by Build and narrowed by the call when the curve touches it.
    SDPoint3 boxMin;
    SDPoint3 boxMax;
    bool ok = false;
};

// Defaults: r 0.5, arc lengths on, no motion track, voxel 0.05, no forced splits and a ±100 force
// box.
void Build(Built& b, const TestCurve& c, float r = 0.5f, bool arc = true, bool motion = false, float voxel = 0.05f,
           uint32_t shortSplit = 0, SDPoint3 boxMin = {-100, -100, -100}, SDPoint3 boxMax = {100, 100, 100})
{
    b.curveSampler = std::make_unique<SplineCurveSampler>(c.degree);
    b.scratch = std::make_unique<SplineCurveSampler>(c.degree);
    b.store = std::make_unique<SplineCurveSampler>(c.degree);
    // The view reads the curve through curveSampler, which must stay alive with it.
    SplineCurveView view = MakeCurveView(*b.curveSampler, c.degree, c.knots.data(), c.points.data(),
                                         static_cast<int>(c.points.size()));
    // Three segments per control point: 5 points allow 15.
    b.context.segmentBudget = 3 * static_cast<int>(c.points.size());
    // Half the voxel, squared: voxel 0.05 gives 0.025² = 0.000625.
    b.context.halfVoxelSquared = (voxel * 0.5f) * (voxel * 0.5f);
    b.context.testShortSplit = shortSplit;
    b.boxMin = boxMin;
    b.boxMax = boxMax;
    // The track table is asked for only when motion is set; with a null pointer b.track stays
    // empty.
    b.ok = BuildCurveSegments(view, arc, b.tree, *b.scratch, *b.store, b.tolerance, b.boxMin, b.boxMax, r, b.segments,
                              motion ? &b.track : nullptr, b.context);
}

/// Squared distance from a point to a chord, in double; `interior` tells whether the
/// foot lies strictly inside the chord.
double ChordDistance2(const DPoint& p, const KVR_Point& a, const KVR_Point& b, bool* interior = nullptr)
{
    // Projects p onto the chord and clamps the foot: a (0,0,0), b (2,0,0), p (3,1,0) gives t 1.5,
    // clamped to 1, and a squared distance of 2; a zero-length chord measures to a.
    const DPoint e{static_cast<double>(b.x) - a.x, static_cast<double>(b.y) - a.y, static_cast<double>(b.z) - a.z};
    const DPoint r{p.x - a.x, p.y - a.y, p.z - a.z};
    const double len2 = e.x * e.x + e.y * e.y + e.z * e.z;
    double t = len2 > 0 ? (r.x * e.x + r.y * e.y + r.z * e.z) / len2 : 0.0;
    // interior is judged before the clamp, so feet beyond either end count as outside.
    if (interior != nullptr) *interior = t > 0.0 && t < 1.0;
    t = std::clamp(t, 0.0, 1.0);
    const DPoint d{r.x - t * e.x, r.y - t * e.y, r.z - t * e.z};
    return d.x * d.x + d.y * d.y + d.z * d.z;
}

TEST(CurveSegments, SegmentsTileTheirSpansAndReproduceTheCurve)
{
    std::mt19937 rng(51);
    // Four random curves of degree 2 to 5, each with degree + 6 control points.
    for (int degree = 2; degree <= 5; ++degree) {
        const TestCurve c = RandomCurve(rng, degree, degree + 6);
        const auto oracle = ToEigen(c);
        Built b;
        Build(b, c);
        ASSERT_TRUE(b.ok);
        ASSERT_FALSE(b.segments.empty());
        // Borders of the spans (distinct interior knots).
        std::vector<double> borders = {0.0};
        // Knots past the first degree + 1 and before the last degree + 1 are the interior borders:
        // degree 3 with knots {0,0,0,0,0.5,1,1,1,1} gives borders {0, 0.5, 1}.
        for (size_t i = static_cast<size_t>(degree + 1); i + static_cast<size_t>(degree + 1) < c.knots.size(); ++i)
            borders.push_back(c.knots[i]);
        borders.push_back(1.0);
        int span = -1;
        float expectedStart = 0.0f;
        double worstExcess = 0.0;
        for (size_t k = 0; k < b.segments.size(); ++k) {
            const SplineSegment& s = b.segments[k];
            // A new span must follow the previous one, and the previous span's last segment must
            // end at exactly 1.
            if (s.span != span) {
                EXPECT_EQ(s.span, span + 1) << "spans in order";
                if (span >= 0) { EXPECT_EQ(expectedStart, 1.0f) << "the previous span ends at 1"; }
                span = s.span;
                expectedStart = 0.0f;
            }
            EXPECT_EQ(s.start, expectedStart) << "segments tile their span in order";
            EXPECT_LT(s.start, s.end);
            expectedStart = s.end;
            SplineCurveView seg = MakeBezierView(*b.store, static_cast<int>(k));
            const KVR_Point* cp = seg.Points();
            const double a = borders[static_cast<size_t>(s.span)];
            const double w = borders[static_cast<size_t>(s.span) + 1] - a;
            double size = 0.0;
            for (int i = 0; i < 1000; ++i) {
                const double t = i / 999.0;
                const DPoint on = BezierD(cp, degree + 1, t);
                // The local t maps into [s.start, s.end] of the span, then into the global
                // parameter a + w·u.
                const DPoint ref = EigenPoint(oracle, a + w * (s.start + (s.end - s.start) * t));
                // The allowed error grows with the largest control coordinate.
                EXPECT_LT(std::sqrt(Dist2(on, ref)), 1e-4 * (1.0 + MaxAbsCoordinate(c.points)));
                const double dev = std::sqrt(ChordDistance2(on, cp[0], cp[degree]));
                size = std::max(size, std::sqrt(Dist2(on, {cp[0].x, cp[0].y, cp[0].z})));
                worstExcess = std::max(worstExcess, dev - 1.02 * b.tolerance);
                // Each sample stays within 1.02 of the reported tolerance from the segment's
                // chord, with a slack relative to its distance from the first control point.
                EXPECT_LE(dev, 1.02 * b.tolerance + 1e-6 * std::max(size, 1.0)) << "segment " << k;
            }
        }
        EXPECT_EQ(expectedStart, 1.0f);
        // All spans were visited.
        EXPECT_EQ(span + 1, b.context.spanCount);
    }
}

TEST(CurveSegments, StraightCurvesBoxesAndTables)
{
    // Degree 3 with five points leaves one interior knot, 0.5, hence two spans.
    const std::vector<float> knots = {0, 0, 0, 0, 0.5f, 1, 1, 1, 1};
    // Axis-aligned straight: one segment per span, tolerance 0.
    {
        Built b;
        Build(b, {3, knots, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}});
        ASSERT_TRUE(b.ok);
        EXPECT_EQ(b.segments.size(), 2u);
        EXPECT_EQ(b.tolerance, 0.0f);
    }
    // Diagonal straight: tolerance within 1e-6 of its length.
    {
        Built b;
        Build(b, {3, knots, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}}});
        ASSERT_TRUE(b.ok);
        EXPECT_EQ(b.segments.size(), 2u);
        // sqrt(48) is the length from (0,0,0) to (4,4,4).
        EXPECT_LE(b.tolerance, 1e-6f * std::sqrt(48.0f));
    }
    // All control points equal: one segment per span, tolerance 0, an even track.
    {
        Built b;
        Build(b, {3, knots, {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}}}, 0.5f, true, true);
        ASSERT_TRUE(b.ok);
        EXPECT_EQ(b.segments.size(), 2u);
        EXPECT_EQ(b.tolerance, 0.0f);
        // 16 entries per span plus one: 2·16 + 1 = 33, evenly spaced.
        ASSERT_EQ(b.track.size(), 33u);
        for (size_t j = 0; j < b.track.size(); ++j) EXPECT_FLOAT_EQ(b.track[j], static_cast<float>(j) / 32.0f);
    }
    // Outside the force box grown by r: false, no segments.
    {
        Built b;
        // The curve spans x 0..4 and so, grown by r 0.5, stays outside a box starting at 10.
        Build(b, {3, knots, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}}, 0.5f, true, false, 0.05f, 0,
              {10, 10, 10}, {20, 20, 20});
        EXPECT_FALSE(b.ok);
        EXPECT_TRUE(b.segments.empty());
        EXPECT_TRUE(b.context.arcTable.empty());
    }
    // Touching the force box: true, and the box shrinks to the touching slab.
    {
        Built b;
        // The curve's end at x 4 plus r 0.5 reaches exactly x 4.5, the box's lower face.
        Build(b, {3, knots, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}}, 0.5f, true, false, 0.05f, 0,
              {4.5f, -1, -1}, {6, 1, 1});
        EXPECT_TRUE(b.ok);
        EXPECT_EQ(b.boxMin.x, 4.5f);
        EXPECT_EQ(b.boxMax.x, 4.5f);
    }
    // Without arc lengths the total is 0 and no table is kept.
    {
        Built b;
        Build(b, {3, knots, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}}, 0.5f, false);
        ASSERT_TRUE(b.ok);
        EXPECT_EQ(b.context.totalLength, 0.0f);
        EXPECT_TRUE(b.context.arcTable.empty());
    }
}

TEST(CurveSegments, ArcAndTrackTablesFollowTheChordSums)
{
    std::mt19937 rng(53);
    for (int degree = 2; degree <= 4; ++degree) {
        const TestCurve c = RandomCurve(rng, degree, degree + 4);
        Built b;
        Build(b, c, 0.5f, true, true);
        ASSERT_TRUE(b.ok);
        const size_t spans = static_cast<size_t>(b.context.spanCount);
        // 16 entries per span plus the leading one.
        ASSERT_EQ(b.context.arcTable.size(), 16 * spans + 1);
        ASSERT_EQ(b.track.size(), 16 * spans + 1);
        EXPECT_EQ(b.track.front(), 0.0f);
        EXPECT_EQ(b.track.back(), 1.0f);
        for (size_t j = 1; j < b.track.size(); ++j) EXPECT_GE(b.track[j], b.track[j - 1]);
        // The same chord sums in double over each span's 256 steps.
        std::vector<double> borders = {0.0};
        for (size_t i = static_cast<size_t>(degree + 1); i + static_cast<size_t>(degree + 1) < c.knots.size(); ++i)
            borders.push_back(c.knots[i]);
        borders.push_back(1.0);
        const auto oracle = ToEigen(c);
        double sum = 0.0;
        const double big = MaxAbsCoordinate(c.points);
        // Reference: chord lengths over 256 equal parameter steps per span, checked at every 16th
        // step, so step i of span s is table entry 16s + i/16 (span 1, step 32 is entry 18).
        for (size_t s = 0; s < spans; ++s) {
            DPoint prev = EigenPoint(oracle, borders[s]);
            for (int i = 1; i <= 256; ++i) {
                const DPoint p = EigenPoint(oracle, borders[s] + (borders[s + 1] - borders[s]) * i / 256.0);
                sum += std::sqrt(Dist2(p, prev));
                prev = p;
                if (i % 16 == 0) {
                    EXPECT_NEAR(b.context.arcTable[16 * s + static_cast<size_t>(i / 16)], sum, 1e-6 * sum + 1e-6 * big);
                }
            }
        }
        // The total is the last running sum across all spans.
        EXPECT_NEAR(b.context.totalLength, sum, 1e-6 * sum + 1e-6 * big);
        // BuildTrackTable alone gives the same table.
        SplineCurveSampler s(degree);
        SplineCurveView v = MakeCurveView(s, degree, c.knots.data(), c.points.data(), static_cast<int>(c.points.size()));
        std::vector<float> track;
        BuildTrackTable(v, track);
        // Compared with exact equality, so both paths must compute the same floats.
        EXPECT_EQ(track, b.track);
    }
}

TEST(CurveSegments, DegenerateSplitsFinish)
{
    std::mt19937 rng(57);
    // Both builds must return for the test to pass; the work runs inside RunBounded.
    RunBounded([&] {
        // Splits forced 20 positions after a part's start leave parts under 32 positions.
        const TestCurve c = RandomCurve(rng, 3, 10);
        Built b;
        // The last argument forces splits 20 positions after each part's start.
        Build(b, c, 0.5f, true, false, 0.05f, 20);
        EXPECT_TRUE(b.ok);
        // A degree-40 curve with a near-cusp.
        TestCurve high = RandomCurve(rng, 40, 41);
        high.points[20] = high.points[19];
        high.points[21] = high.points[19];
        Built h;
        Build(h, high, 0.5f, true, true);
        EXPECT_TRUE(h.ok);
        EXPECT_FALSE(h.segments.empty());
    });
}

TEST(CurveSegments, BlockSearchIsCompleteAndHistoryFree)
{
    std::mt19937 rng(59);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    // Six trials cycle through degrees 2, 3 and 4 and alternate voxel 0.05 and 0.2.
    for (int trial = 0; trial < 6; ++trial) {
        const int degree = 2 + trial % 3;
        const TestCurve c = RandomCurve(rng, degree, degree + 5);
        const float voxel = trial % 2 == 0 ? 0.05f : 0.2f;
        Built b;
        Build(b, c, 0.5f, true, false, voxel);
        ASSERT_TRUE(b.ok);
        KVR_RStarTree3DFlat flat;
        // flat stays untouched for the fresh copy later; copy serves the first pass and is then
        // reused.
        KVR_RStarTree3D::Flatten(flat, b.tree);
        KVR_RStarTree3DFlat copy = flat;
        std::vector<std::vector<SegmentCandidate>> out;
        // The search and the brute-force bounds below both use the chord tolerance as the gap
        // between a segment and its chord.
        const float a = b.tolerance;

        // Random 8³ blocks and one-voxel blocks near the curve.
        struct Block {
            std::vector<SDPoint3> points;
        };
        std::vector<Block> blocks;
        for (int k = 0; k < 8; ++k) {
            const SDPoint3 o(unit(rng), unit(rng), unit(rng));
            Block blk;
            // Blocks 3 and 7 are single points; the others are 8³ = 512 points spaced one voxel
            // apart from a random origin in [-1, 1]³.
            const int side = k % 4 == 3 ? 1 : 8;
            for (int z = 0; z < side; ++z)
                for (int y = 0; y < side; ++y)
                    for (int x = 0; x < side; ++x) blk.points.emplace_back(o.x + voxel * x, o.y + voxel * y, o.z + voxel * z);
            blocks.push_back(blk);
        }
        std::vector<std::vector<std::vector<SegmentCandidate>>> first(blocks.size());
        for (size_t k = 0; k < blocks.size(); ++k) {
            const auto& pts = blocks[k].points;
            // pointBounds is sized to the block before each search.
            copy.pointBounds.resize(pts.size());
            // The first and last points are the block's lowest and highest corners, since x runs
            // fastest upward from the origin.
            copy.SearchNearestSegments(pts, voxel, pts.front(), pts.back(), a, out);
            // The copy keeps just the lists for this block's points.
            first[k] = std::vector<std::vector<SegmentCandidate>>(out.begin(), out.begin() + static_cast<long>(pts.size()));
            // Property P against brute force in double.
            for (size_t i = 0; i < pts.size(); i += 3) {
                const DPoint p{pts[i].x, pts[i].y, pts[i].z};
                std::vector<double> lower(b.segments.size());
                double leastUpper = 1e300;
                for (size_t s = 0; s < b.segments.size(); ++s) {
                    SplineCurveView seg = MakeBezierView(*b.store, static_cast<int>(s));
                    const KVR_Point& sa = seg.Points()[0];
                    const KVR_Point& sb = seg.Points()[degree];
                    bool interior = false;
                    const double d = std::sqrt(ChordDistance2(p, sa, sb, &interior));
                    // With the curve within a of the chord, its distance is at least d - a and at
                    // most d + a.
                    lower[s] = std::pow(std::max(d - a, 0.0), 2);
                    // The curve passes through the chord's ends, so there d itself bounds it.
                    leastUpper = std::min(leastUpper, interior ? std::pow(d + a, 2) : d * d);
                }
                for (size_t s = 0; s < b.segments.size(); ++s) {
                    // Segments whose lower bound reaches the least upper bound, less 1e-5 slack,
                    // could be nearest and must be listed.
                    if (lower[s] > (1 - 1e-5) * leastUpper) continue;
                    const bool listed = std::any_of(out[i].begin(), out[i].end(),
                                                    [&](const SegmentCandidate& cand) { return cand.segment == static_cast<int>(s); });
                    EXPECT_TRUE(listed) << "trial " << trial << " block " << k << " point " << i << " segment " << s;
                }
                // Lists are ordered by value, ties by segment index.
                for (size_t j = 1; j < out[i].size(); ++j) {
                    EXPECT_TRUE(out[i][j - 1].value < out[i][j].value ||
                                (out[i][j - 1].value == out[i][j].value && out[i][j - 1].segment < out[i][j].segment));
                }
            }
        }
        // The same blocks in another order, on the used copy and on a fresh one.
        std::vector<size_t> order(blocks.size());
        // Reverse order, run on both the used copy and an unused one; exact equality shows earlier
        // searches leave no trace in the results.
        for (size_t k = 0; k < order.size(); ++k) order[k] = order.size() - 1 - k;
        KVR_RStarTree3DFlat fresh = flat;
        for (size_t k : order) {
            const auto& pts = blocks[k].points;
            for (KVR_RStarTree3DFlat* f : {&copy, &fresh}) {
                f->pointBounds.resize(pts.size());
                f->SearchNearestSegments(pts, voxel, pts.front(), pts.back(), a, out);
                for (size_t i = 0; i < pts.size(); ++i) {
                    ASSERT_EQ(out[i].size(), first[k][i].size()) << "block " << k << " point " << i;
                    for (size_t j = 0; j < out[i].size(); ++j) {
                        EXPECT_EQ(out[i][j].segment, first[k][i][j].segment);
                        EXPECT_EQ(out[i][j].value, first[k][i][j].value);
                    }
                }
            }
        }
    }
}

}  // namespace KVR_UNITY_ID
