// The segment R*-tree: structure invariants before and after flattening, overflow
// treatment, and the block search's completeness against brute force and Boost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>
#include <random>
#include <set>

#define BOOST_ALLOW_DEPRECATED_HEADERS
#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include "sources/SegmentRStarTree.h"

namespace KVR_UNITY_ID {

using Tree = KVR_RStarTree3D;

// Tests the segment R*-tree by inserting random short segments and walking the pointer tree. Each
// non-root node must hold 16 to 40 children and the root 2 to 40. Children of a node are all
// leaves or all inner nodes, and each node's box is exactly their union. The tree is then
// flattened into a record array, in which every segment must appear once. Further tests count
// splits and reinserts, check subtree choice on two clusters, and compare the flat block search's
// nearest distances with brute force and a Boost rtree. Seg holds one segment's two endpoints.
struct Seg {
    SDPoint3 a;
    SDPoint3 b;
};

std::vector<Seg> RandomShortSegments(std::mt19937& rng, size_t n, float length = 0.02f)
{
    // The start point is uniform in the unit cube and the end is offset by up to ±length per axis,
    // so ends may lie slightly outside the cube.
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_real_distribution<float> step(-length, length);
    std::vector<Seg> segs;
    for (size_t i = 0; i < n; ++i) {
        const SDPoint3 a(unit(rng), unit(rng), unit(rng));
        segs.push_back({a, SDPoint3(a.x + step(rng), a.y + step(rng), a.z + step(rng))});
    }
    return segs;
}

/// Checks a node's subtree; returns its depth below the node. Fills the segment ids seen.
void CheckNode(const KVR_RStarTree3D_Node* node, bool isRoot, std::vector<int>& seen)
{
    // A leaf adds its payload id; leaf boxes are not checked here.
    if (node->isLeaf) {
        seen.push_back(static_cast<const KVR_RStarTree3D_Node_leaf*>(node)->payload);
        return;
    }
    const auto* inner = static_cast<const KVR_RStarTree3D_Node_internal*>(node);
    const size_t n = inner->children.size();
    // Fan-out bounds: non-root nodes 16..40 children, the root at least 2.
    if (!isRoot) {
        EXPECT_GE(n, 16u);
        EXPECT_LE(n, 40u);
    } else {
        EXPECT_GE(n, 2u);
        EXPECT_LE(n, 40u);
    }
    // The first child sets the expected kind, and every sibling must match it.
    const bool leaves = inner->children.front()->isLeaf;
    // Layout is min x, y, z then max x, y, z; starting inverted lets the first child set every
    // bound.
    float box[6] = {FLT_MAX, FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (const auto* child : inner->children) {
        EXPECT_EQ(child->isLeaf, leaves) << "all leaves or all inner nodes";
        for (int i = 0; i < 3; ++i) {
            box[i] = std::min(box[i], child->box[i]);
            box[i + 3] = std::max(box[i + 3], child->box[i + 3]);
        }
        CheckNode(child, false, seen);
    }
    // Min and max of floats are exact, so the stored box must equal the union exactly.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(inner->box[i], box[i]) << "a node's box is the union of its children";
}

// As this walk reads the flat layout, record 0 is the root. A negative link marks a segment whose
// id is ~link, so -1 is id 0 and -6 is id 5. A link of 0 or more gives the first of an inner
// node's child records, which run consecutively until one has mark -1. Inner records hold their
// box in a and b, segment records their endpoints.
void CheckFlat(const KVR_RStarTree3DFlat& flat, const std::vector<Seg>& segs)
{
    std::vector<int> count(segs.size(), 0);
    // Walk from the root record.
    std::vector<int32_t> stack = {0};
    const auto& r = flat.records;
    // A one-segment tree flattens to a single segment record at the root.
    if (r[0].link < 0) {
        const int s = ~r[0].link;
        ++count[static_cast<size_t>(s)];
    } else {
        std::vector<std::pair<int32_t, int32_t>> nodes = {{0, r[0].link}};  // (own record, first child)
        while (!nodes.empty()) {
            const auto [own, first] = nodes.back();
            nodes.pop_back();
            float box[6] = {FLT_MAX, FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
            int32_t k = first;
            for (;; ++k) {
                const auto& e = r[static_cast<size_t>(k)];
                if (e.link < 0) {
                    const int s = ~e.link;
                    ++count[static_cast<size_t>(s)];
                    EXPECT_EQ(e.a[0], segs[static_cast<size_t>(s)].a.x);
                    EXPECT_EQ(e.b[2], segs[static_cast<size_t>(s)].b.z);
                    for (int i = 0; i < 3; ++i) {
                        // Both endpoints widen the box because a segment's ends need not be
                        // ordered per axis.
                        box[i] = std::min({box[i], e.a[i], e.b[i]});
                        box[i + 3] = std::max({box[i + 3], e.a[i], e.b[i]});
                    }
                } else {
                    nodes.push_back({k, e.link});
                    for (int i = 0; i < 3; ++i) {
                        box[i] = std::min(box[i], e.a[i]);
                        box[i + 3] = std::max(box[i + 3], e.b[i]);
                    }
                }
                // Mark -1 ends the sibling run; the assertion below stops a run longer than 40
                // from walking on.
                if (e.mark == -1.0f) break;
                ASSERT_LT(k - first, 40) << "a node holds at most 40 entries";
            }
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(r[static_cast<size_t>(own)].a[i], box[i]);
                EXPECT_EQ(r[static_cast<size_t>(own)].b[i], box[i + 3]);
            }
        }
    }
    // Every segment must be reached exactly once: none lost and none duplicated.
    for (size_t s = 0; s < segs.size(); ++s) EXPECT_EQ(count[s], 1) << "segment " << s << " once";
}

TEST(SegmentRStarTree, AxisRanking)
{
    struct Row {
        float e[3];
        int largest, smallest;
    };
    // Ties show the rule: with {2,2,2} largest is axis 0 and smallest axis 2, so equal extents
    // give largest to the lower axis and smallest to the higher.
    for (const Row& row : {Row{{1, 2, 3}, 2, 0}, Row{{3, 2, 1}, 0, 2}, Row{{1, 3, 2}, 1, 0}, Row{{2, 2, 2}, 0, 2},
                           Row{{1, 2, 1}, 1, 2}, Row{{2, 1, 1}, 0, 2}, Row{{1, 1, 2}, 2, 0}, Row{{3, 1, 3}, 0, 1}}) {
        const AxisRanking r = RankAxes(row.e[0], row.e[1], row.e[2]);
        EXPECT_EQ(r.largest, row.largest) << row.e[0] << row.e[1] << row.e[2];
        EXPECT_EQ(r.smallest, row.smallest) << row.e[0] << row.e[1] << row.e[2];
        // The sum forces middle to be 3 - largest - smallest, the remaining axis whenever largest
        // and smallest differ.
        EXPECT_EQ(r.largest + r.middle + r.smallest, 3);
    }
}

TEST(SegmentRStarTree, InvariantsBeforeAndAfterFlatten)
{
    std::mt19937 rng(1);
    // 41 is one past the 40-entry limit, so it forces the first split; 20000 gives several levels.
    for (size_t n : {size_t{1}, size_t{2}, size_t{41}, size_t{500}, size_t{20000}}) {
        const std::vector<Seg> segs = RandomShortSegments(rng, n);
        Tree tree;
        for (size_t i = 0; i < n; ++i) tree.Insert(segs[i].a, segs[i].b, static_cast<int32_t>(i));
        std::vector<int> seen;
        if (n >= 2) {
            CheckNode(tree.Root(), true, seen);
        } else {
            seen.push_back(static_cast<const KVR_RStarTree3D_Node_leaf*>(tree.Root())->payload);
        }
        std::sort(seen.begin(), seen.end());
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], static_cast<int>(i));
        const int32_t entries = Tree::CountEntries(tree.Root());
        // Two entries in a fresh root keep insertion order.
        if (n == 2) {
            const auto* root = static_cast<const KVR_RStarTree3D_Node_internal*>(tree.Root());
            EXPECT_EQ(static_cast<const KVR_RStarTree3D_Node_leaf*>(root->children[0])->payload, 0);
            EXPECT_EQ(static_cast<const KVR_RStarTree3D_Node_leaf*>(root->children[1])->payload, 1);
        }
        KVR_RStarTree3DFlat flat;
        Tree::Flatten(flat, tree);
        EXPECT_EQ(tree.Root(), nullptr);
        // Flattening writes one record per entry plus one for the root, or a single record for a
        // lone segment.
        EXPECT_EQ(flat.recordCount, n == 1 ? 1 : entries + 1);
        EXPECT_EQ(static_cast<int32_t>(flat.records.size()), flat.recordCount);
        EXPECT_EQ(flat.base, flat.records.data());
        CheckFlat(flat, segs);
        // The copy must point base at its own records rather than at the source's array.
        KVR_RStarTree3DFlat copy = flat;
        EXPECT_EQ(copy.base, copy.records.data());
        EXPECT_NE(copy.base, flat.base);
    }
}

TEST(SegmentRStarTree, OverflowReinsertsOnceThenSplits)
{
    std::mt19937 rng(2);
    const std::vector<Seg> segs = RandomShortSegments(rng, 4000);
    Tree tree;
    // The root splits at once: 41 entries in a root give two nodes without a reinsert.
    for (int i = 0; i < 41; ++i) tree.Insert(segs[static_cast<size_t>(i)].a, segs[static_cast<size_t>(i)].b, i);
    // A root overflow splits at once, so 41 inserts give one split and no reinsert.
    EXPECT_EQ(tree.SplitCount(), 1);
    EXPECT_EQ(tree.ReinsertCount(), 0);
    // Later overflows of non-root nodes try a forced reinsert first.
    for (int i = 41; i < 4000; ++i) tree.Insert(segs[static_cast<size_t>(i)].a, segs[static_cast<size_t>(i)].b, i);
    EXPECT_GT(tree.ReinsertCount(), 0);
    EXPECT_GT(tree.SplitCount(), 1);
    // Each insertion reinserts at most once per level, so splits follow reinserts.
    std::vector<int> seen;
    // The tree must still meet every invariant after many reinserts and splits.
    CheckNode(tree.Root(), true, seen);
    EXPECT_EQ(seen.size(), 4000u);
}

TEST(SegmentRStarTree, ChooseSubtreeAndSplitWinnersOnSmallFixtures)
{
    // Two children far apart: a new entry goes to the one it enlarges least.
    {
        Tree tree;
        int id = 0;
        for (int i = 0; i < 41; ++i) {
            // Ids 0..19 lie near x 0 and ids 20..40 near x 100, so 41 entries overflow the root
            // and split it.
            const float x = i < 20 ? 0.0f : 100.0f;
            tree.Insert(SDPoint3(x + 0.01f * static_cast<float>(i % 20), 0, 0),
                        SDPoint3(x + 0.01f * static_cast<float>(i % 20) + 0.005f, 0.01f, 0.01f), id++);
        }
        const auto* root = static_cast<const KVR_RStarTree3D_Node_internal*>(tree.Root());
        ASSERT_EQ(root->children.size(), 2u);
        // The split separates the two clusters along x (the smallest margin).
        const float gapLeft = root->children[0]->box[3];
        const float gapRight = root->children[1]->box[0];
        EXPECT_LT(gapLeft, 1.0f);
        EXPECT_GT(gapRight, 99.0f);
        // The new entry at x 100.5 enlarges the near cluster far less than the one at x 0; no
        // split occurs, so root is still valid.
        tree.Insert(SDPoint3(100.5f, 0, 0), SDPoint3(100.6f, 0.01f, 0.01f), id++);
        EXPECT_GT(root->children[1]->box[3], 100.5f) << "the near cluster took the entry";
        EXPECT_LT(root->children[0]->box[3], 1.0f);
    }
}

TEST(SegmentRStarTree, SearchFindsTheNearestChordLikeBruteForceAndBoost)
{
    namespace bg = boost::geometry;
    namespace bgi = boost::geometry::index;
    using BPoint = bg::model::point<double, 3, bg::cs::cartesian>;
    using BSegment = bg::model::segment<BPoint>;
    std::mt19937 rng(3);
    const std::vector<Seg> segs = RandomShortSegments(rng, 10000, 0.01f);
    Tree tree;
    // Same 40 maximum and 16 minimum fan-out as the tree under test.
    bgi::rtree<std::pair<BSegment, int>, bgi::rstar<40, 16, 12>> boost;
    for (size_t i = 0; i < segs.size(); ++i) {
        tree.Insert(segs[i].a, segs[i].b, static_cast<int32_t>(i));
        boost.insert({BSegment(BPoint(segs[i].a.x, segs[i].a.y, segs[i].a.z), BPoint(segs[i].b.x, segs[i].b.y, segs[i].b.z)),
                      static_cast<int>(i)});
    }
    KVR_RStarTree3DFlat flat;
    Tree::Flatten(flat, tree);
    // Origins below 0.9 keep the 8x8x8 block, spanning 0.07 at voxel 0.01, inside the unit cube.
    std::uniform_real_distribution<float> unit(0.0f, 0.9f);
    std::vector<std::vector<SegmentCandidate>> out;
    for (int block = 0; block < 4; ++block) {
        const float voxel = 0.01f;
        const SDPoint3 origin(unit(rng), unit(rng), unit(rng));
        std::vector<SDPoint3> points;
        for (int z = 0; z < 8; ++z)
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    points.emplace_back(origin.x + voxel * x, origin.y + voxel * y, origin.z + voxel * z);
        // pointBounds is sized to one entry per query point before each search.
        flat.pointBounds.resize(points.size());
        // With x varying fastest, the first and last points are the block's min and max corners.
        flat.SearchNearestSegments(points, voxel, points.front(), points.back(), 0.0f, out);
        // Stride 23 checks 23 of the 512 points, indices 0 to 506.
        for (size_t i = 0; i < points.size(); i += 23) {
            ASSERT_FALSE(out[i].empty());
            const BPoint q(points[i].x, points[i].y, points[i].z);
            double brute = 1e300;
            for (const Seg& s : segs)
                brute = std::min(brute, bg::distance(q, BSegment(BPoint(s.a.x, s.a.y, s.a.z), BPoint(s.b.x, s.b.y, s.b.z))));
            std::vector<std::pair<BSegment, int>> hit;
            boost.query(bgi::nearest(q, 1), std::back_inserter(hit));
            ASSERT_EQ(hit.size(), 1u);
            const double viaBoost = bg::distance(q, hit[0].first);
            // out[i][0].value is a squared distance, so its root must match the brute-force and
            // Boost nearest distances within 1e-6.
            EXPECT_NEAR(std::sqrt(out[i][0].value), brute, 1e-6) << block << " " << i;
            EXPECT_NEAR(std::sqrt(out[i][0].value), viaBoost, 1e-6) << block << " " << i;
        }
    }
}

}  // namespace KVR_UNITY_ID
