// The R*-tree of curve-segment chords, and its flat form that the block search walks.
//
// The spline-follow force inserts the chord of every curve segment into a
// three-dimensional R*-tree of axis-aligned boxes (node capacity 40, minimum fill 16,
// 12 entries forced out on the first overflow of a level). When all chords are in, the
// tree is flattened into 32-byte records with the children of a node contiguous and
// copied once per worker; the nearest-segment block search (sources/NearestSegmentSearch.h)
// runs on a worker's own copy, because it reorders entries inside it.
//
// The tree's shape decides which extra candidates the search returns, so every tie of
// the insertion is broken the same way on every machine: stable sorts, a multimap that
// keeps equal keys in insertion order, and fixed axis rankings.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "core/SDPoint3.h"
#include "platform/Export.h"

/// Base of the tree's nodes: the bounding box (minimum x, y, z, then maximum x, y, z).
class KVR_API KVR_RStarTree3D_Node {
public:
    explicit KVR_RStarTree3D_Node(bool leaf) : isLeaf(leaf) {}
    virtual ~KVR_RStarTree3D_Node();
    KVR_RStarTree3D_Node(const KVR_RStarTree3D_Node&) = delete;
    KVR_RStarTree3D_Node& operator=(const KVR_RStarTree3D_Node&) = delete;

    float box[6] = {};
    const bool isLeaf;
};

/// One segment chord: its two points as inserted and the segment index.
class KVR_API KVR_RStarTree3D_Node_leaf : public KVR_RStarTree3D_Node {
public:
    KVR_RStarTree3D_Node_leaf(const SDPoint3& first, const SDPoint3& second, int32_t payload);
    ~KVR_RStarTree3D_Node_leaf() override;

    float a[3] = {};
    float b[3] = {};
    int32_t payload = 0;
};

/// An inner node: its children are all leaves or all inner nodes. Deleting it does not
/// delete the children.
class KVR_API KVR_RStarTree3D_Node_internal : public KVR_RStarTree3D_Node {
public:
    KVR_RStarTree3D_Node_internal() : KVR_RStarTree3D_Node(false) {}
    ~KVR_RStarTree3D_Node_internal() override;

    /// Union of the children's boxes (all zero without children); whether it changed.
    bool RecomputeBox();
    bool ChildrenAreLeaves() const { return !children.empty() && children.front()->isLeaf; }

    std::vector<KVR_RStarTree3D_Node*> children;
};

/// One record of the flat tree. An inner entry holds a box (a = minimum, b = maximum)
/// and the index of its first child record; a leaf entry the chord's two points and the
/// bitwise NOT of the segment index (always negative). mark is -1 on a node's last entry.
struct KVR_RStarTree3DFlatRecord {
    float a[3];
    float b[3];
    int32_t link;
    float mark;
};
static_assert(sizeof(KVR_RStarTree3DFlatRecord) == 32, "flat records are 32 bytes");

/// A node waiting in the block search's best-first queue.
struct SegmentSearchQueueItem {
    float key = 0.0f;
    int32_t firstChild = 0;  ///< record index of the node's first entry
    int32_t record = 0;      ///< record index of the entry that stands for the node
};

/// Running bounds of one query point of the block search.
struct SegmentSearchPointBound {
    float f0 = 0.0f;  ///< upper bound of the squared widened distance to the curve
    float f1 = 0.0f;  ///< the unsquared distance that belongs to f0
    float f2 = 0.0f;  ///< second squared bound gating improvements of f0
};

/// A candidate segment of one query point: a lower bound of its squared distance.
struct SegmentCandidate {
    float value = 0.0f;
    int32_t segment = 0;
};

/// The flattened tree and the search state of one worker.
class KVR_API KVR_RStarTree3DFlat {
public:
    KVR_RStarTree3DFlat() = default;
    KVR_RStarTree3DFlat(const KVR_RStarTree3DFlat& other);
    KVR_RStarTree3DFlat& operator=(const KVR_RStarTree3DFlat& other);

    /// Candidate lists of the voxel centres of one block (see sources/NearestSegmentSearch.h).
    void SearchNearestSegments(const std::vector<SDPoint3>& points, float voxelSize, const SDPoint3& firstPoint,
                               const SDPoint3& lastPoint, float chordTolerance,
                               std::vector<std::vector<SegmentCandidate>>& out);

    std::vector<KVR_RStarTree3DFlatRecord> records;
    KVR_RStarTree3DFlatRecord* base = nullptr;
    int32_t recordCount = 0;
    KVR_RStarTree3DFlatRecord* rootRecord = nullptr;
    std::vector<SegmentSearchQueueItem> queue;
    int32_t head = 0;
    int32_t tail = 0;
    std::vector<SegmentSearchPointBound> pointBounds;

private:
    void Repoint();
    std::vector<SegmentSearchQueueItem> pushed_;  ///< items of the node being expanded
};

/// The tree. Insert every chord, then Flatten once; the tree is empty afterwards.
class KVR_API KVR_RStarTree3D {
public:
    static constexpr int kMaxEntries = 40;
    static constexpr int kMinEntries = 16;
    static constexpr int kReinsertCount = 12;
    static constexpr int32_t kLeafLevel = 0x7FFFFFFF;

    KVR_RStarTree3D() = default;
    ~KVR_RStarTree3D();  ///< deletes whatever Flatten has not consumed
    KVR_RStarTree3D(const KVR_RStarTree3D&) = delete;
    KVR_RStarTree3D& operator=(const KVR_RStarTree3D&) = delete;

    using Node = KVR_RStarTree3D_Node;
    using Leaf = KVR_RStarTree3D_Node_leaf;
    using Internal = KVR_RStarTree3D_Node_internal;
    using Path = std::vector<Internal*>;

    void Insert(const SDPoint3& first, const SDPoint3& second, int32_t segment);
    void InsertAtLevel(Node* entry, int32_t level);
    Internal* ChooseSubtree(const Node* entry, Path& path, int32_t level);
    Internal* OverflowTreatment(Internal* node, bool isRoot, Path& path, int32_t level, bool& rootSplit);
    bool Reinsert(Internal* node, int32_t level, Path& path);
    Internal* Split(Internal* node);
    void ExtendPathBoxes(Path& path, int32_t level, const Node* entry);
    void RecomputePathBoxes(Path& path, int32_t level);
    static int32_t CountEntries(const Node* node);
    /// Flattens the tree into `flat` and releases every node.
    static KVR_RStarTree3DFlat& Flatten(KVR_RStarTree3DFlat& flat, KVR_RStarTree3D& tree);

    const Node* Root() const { return root_; }
    /// How often an overflow was treated by a forced reinsert and by a split (tests).
    int64_t ReinsertCount() const { return reinserts_; }
    int64_t SplitCount() const { return splits_; }

private:
    void FlattenNode(KVR_RStarTree3DFlat& flat, Internal* node);
    static void DeleteSubtree(Node* node);

    Node* root_ = nullptr;
    int32_t reinsertLow_ = -1;
    int32_t reinsertHigh_ = -1;
    std::multimap<float, int32_t> distanceMap_;  ///< equal keys stay in insertion order
    int64_t reinserts_ = 0;
    int64_t splits_ = 0;
};

/// The three axes of a box by extent: largest L (z when ez > max(ex, ey), else y when
/// ey > ex, else x), smallest S (the strictly smaller of the other two; on a tie z
/// before x before y) and the middle one.
struct AxisRanking {
    int largest;
    int middle;
    int smallest;
};
KVR_API AxisRanking RankAxes(float ex, float ey, float ez);
