/*
 * Builds a three-dimensional R*-tree over the boxes of segment chords, one insertion at a time,
 * and then turns it into flat records. Insert wraps a chord in a leaf and calls InsertAtLevel.
 * InsertAtLevel has ChooseSubtree record the path from the root downward, and it hands overflowing
 * nodes to OverflowTreatment. OverflowTreatment either force-reinserts the farthest children or
 * calls Split, then pushes any sibling up the path. reinsertLow_ and reinsertHigh_ are shared by
 * these calls and reset on each Insert. Flatten detaches the root, and FlattenNode writes each
 * node's children as one contiguous block of records, deleting the nodes as it goes.
 */
#include "sources/SegmentRStarTree.h"

#include <algorithm>
#include <cassert>
#include <cfloat>

namespace {

using Node = KVR_RStarTree3D_Node;
using Internal = KVR_RStarTree3D_Node_internal;

// Box layout is minimum x, y, z then maximum x, y, z. An inverted box, such as an empty overlap in
// Split, gives a negative extent.
float Extent(const float* box, int axis) { return box[axis + 3] - box[axis]; }

// A box inverted on one or three axes gives a negative product, so Split checks every overlap
// extent before it trusts this value.
float Volume(const float* box) { return Extent(box, 0) * Extent(box, 1) * Extent(box, 2); }

void Union(const float* a, const float* b, float* out)
{
    for (int i = 0; i < 3; ++i) {
        out[i] = std::min(a[i], b[i]);
        out[i + 3] = std::max(a[i + 3], b[i + 3]);
    }
}

/// Grows `box` to include `other`; whether it changed.
bool Extend(float* box, const float* other)
{
    bool changed = false;
    // The changed flag lets ExtendPathBoxes stop at the first ancestor that already contains the
    // entry.
    for (int i = 0; i < 3; ++i) {
        if (other[i] < box[i]) {
            box[i] = other[i];
            changed = true;
        }
        if (other[i + 3] > box[i + 3]) {
            box[i + 3] = other[i + 3];
            changed = true;
        }
    }
    return changed;
}

/// Area of the box's face spanned by the two axes other than `skip`.
float FaceArea(const float* box, int skip)
{
    // skip 0 spans axes 1 and 2, skip 1 spans axes 0 and 2, and skip 2 spans axes 0 and 1.
    const int u = skip == 0 ? 1 : 0;
    const int v = skip == 2 ? 1 : 2;
    return Extent(box, u) * Extent(box, v);
}

/// Six keys compared in order, each winning only when strictly smaller than its own
/// stored best; the first key's win resets all of them.
struct SixKeys {
    float best[6] = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
    bool Offer(const float (&k)[6])
    {
        // A win on key i stores only k[i]; the stored keys after it keep earlier values. Example:
        // best {5,2,…} and offer {5,1,…}. Key 0 ties, key 1 wins, so best[1] becomes 1 and Offer
        // returns true.
        if (k[0] < best[0]) {
            std::copy(k, k + 6, best);
            return true;
        }
        for (int i = 1; i < 6; ++i) {
            if (k[i - 1] != best[i - 1]) return false;
            if (k[i] < best[i]) {
                best[i] = k[i];
                return true;
            }
        }
        return false;
    }
};

}  // namespace

// Example (4,2,1) gives largest 0 and, of y and z, smallest z, so middle is y. With (1,1,1),
// largest is x, and of the tied y and z the smallest is z.
AxisRanking RankAxes(float ex, float ey, float ez)
{
    const float e[3] = {ex, ey, ez};
    int largest = 0;
    if (ez > std::max(ex, ey))
        largest = 2;
    else if (ey > ex)
        largest = 1;
    // The other two; on equal extents z is the smaller before x, and x before y.
    int a = largest == 0 ? 1 : 0;
    // largest 0 leaves (1,2), largest 1 leaves (0,2) and largest 2 leaves (0,1).
    int b = largest == 2 ? 1 : 2;
    int smallest;
    if (e[a] < e[b])
        smallest = a;
    else if (e[b] < e[a])
        smallest = b;
    else
        smallest = (a == 2 || b == 2) ? 2 : 0;
    // Axis indices sum to 3, so the remaining axis is found by subtraction.
    const int middle = 3 - largest - smallest;
    return {largest, middle, smallest};
}

KVR_RStarTree3D_Node::~KVR_RStarTree3D_Node() = default;
KVR_RStarTree3D_Node_leaf::~KVR_RStarTree3D_Node_leaf() = default;
KVR_RStarTree3D_Node_internal::~KVR_RStarTree3D_Node_internal() = default;

// The points keep their given order in a and b, which Flatten copies into leaf records. Only the
// box is normalised to minimum and maximum.
KVR_RStarTree3D_Node_leaf::KVR_RStarTree3D_Node_leaf(const SDPoint3& first, const SDPoint3& second,
                                                     int32_t segment)
    : KVR_RStarTree3D_Node(true), payload(segment)
{
    a[0] = first.x;
    a[1] = first.y;
    a[2] = first.z;
    b[0] = second.x;
    b[1] = second.y;
    b[2] = second.z;
    for (int i = 0; i < 3; ++i) {
        box[i] = std::min(a[i], b[i]);
        box[i + 3] = std::max(a[i], b[i]);
    }
}

// Float comparison is exact. Callers treat false as "ancestors need no update" and stop walking
// up.
bool KVR_RStarTree3D_Node_internal::RecomputeBox()
{
    float next[6] = {};
    if (!children.empty()) {
        std::copy(children[0]->box, children[0]->box + 6, next);
        for (size_t i = 1; i < children.size(); ++i) Extend(next, children[i]->box);
    }
    const bool changed = !std::equal(next, next + 6, box);
    std::copy(next, next + 6, box);
    return changed;
}

KVR_RStarTree3D::~KVR_RStarTree3D() { DeleteSubtree(root_); }

// Post-order deletion, needed because an internal node's destructor leaves its children alive.
void KVR_RStarTree3D::DeleteSubtree(Node* node)
{
    if (node == nullptr) return;
    if (!node->isLeaf)
        for (Node* child : static_cast<Internal*>(node)->children) DeleteSubtree(child);
    delete node;
}

void KVR_RStarTree3D::Insert(const SDPoint3& first, const SDPoint3& second, int32_t segment)
{
    Leaf* leaf = new Leaf(first, second, segment);
    // The first chord becomes a leaf root. The second creates an inner root over two leaves, which
    // cannot overflow.
    if (root_ == nullptr) {
        root_ = leaf;
        return;
    }
    if (root_->isLeaf) {
        Internal* top = new Internal();
        top->children = {root_, leaf};
        top->RecomputeBox();
        root_ = top;
        return;
    }
    // Each top-level insertion starts with no level marked as reinserted. kLeafLevel means descend
    // until a node whose children are leaves.
    reinsertLow_ = -1;
    reinsertHigh_ = -1;
    InsertAtLevel(leaf, kLeafLevel);
}

void KVR_RStarTree3D::InsertAtLevel(Node* entry, int32_t level)
{
    // path[0] is the root, and each later element is the next node descended into, so a path index
    // equals the node's depth.
    Path path;
    Internal* target = ChooseSubtree(entry, path, level);
    int32_t p = static_cast<int32_t>(path.size()) - 1;
    // A reinserted subtree that would land among leaves goes one node higher, when the path has
    // one, so children stay homogeneous.
    if (!entry->isLeaf && target->ChildrenAreLeaves() && path.size() >= 2) {
        p = static_cast<int32_t>(path.size()) - 2;
        target = path[static_cast<size_t>(p)];
    }
    target->children.push_back(entry);
    p = std::min(level, p);
    // Capacity is 40, so the 41st child triggers overflow treatment. Otherwise only the boxes
    // along the path grow.
    if (static_cast<int>(target->children.size()) > kMaxEntries) {
        bool rootSplit = false;
        Internal* sibling = OverflowTreatment(target, target == root_, path, p, rootSplit);
        // Splitting the root itself produces a sibling at depth 0. A new root over both adds a
        // level.
        if (rootSplit && sibling != nullptr) {
            Internal* top = new Internal();
            top->children = {root_, sibling};
            top->RecomputeBox();
            root_ = top;
        }
    } else {
        ExtendPathBoxes(path, p, entry);
    }
}

// Descends at most `level` steps, stopping where children are leaves. Each child is ranked by six
// keys: volume growth, volume, growth of the face normal to the grown box's smallest axis, that
// face, growth along its largest axis, that extent. Offer needs a strict improvement, so exact
// ties keep the earlier child.
KVR_RStarTree3D::Internal* KVR_RStarTree3D::ChooseSubtree(const Node* entry, Path& path, int32_t level)
{
    assert(root_ != nullptr && !root_->isLeaf);
    Internal* node = static_cast<Internal*>(root_);
    path.push_back(node);
    for (int32_t descent = 0; descent < level; ++descent) {
        if (node->ChildrenAreLeaves() || node->children.empty()) return node;
        SixKeys keys;
        size_t chosen = 0;
        for (size_t i = 0; i < node->children.size(); ++i) {
            const float* box = node->children[i]->box;
            float grown[6];
            Union(box, entry->box, grown);
            const AxisRanking rank = RankAxes(Extent(grown, 0), Extent(grown, 1), Extent(grown, 2));
            const float volume = Volume(box);
            const float face = FaceArea(box, rank.smallest);
            const float k[6] = {Volume(grown) - volume,
                                volume,
                                FaceArea(grown, rank.smallest) - face,
                                face,
                                Extent(grown, rank.largest) - Extent(box, rank.largest),
                                Extent(box, rank.largest)};
            if (keys.Offer(k)) chosen = i;
        }
        node = static_cast<Internal*>(node->children[chosen]);
        path.push_back(node);
    }
    return node;
}

// Walks up the path while nodes overflow. A level inside [reinsertLow_, reinsertHigh_] is split
// directly; a level outside widens the range and tries a forced reinsert, except at the root.
// Overflows from a reinsert's own nested insertions at a covered level therefore split rather than
// reinsert again.
KVR_RStarTree3D::Internal* KVR_RStarTree3D::OverflowTreatment(Internal* node, bool isRoot, Path& path, int32_t level,
                                                              bool& rootSplit)
{
    rootSplit = false;
    for (;;) {
        bool reinsertDone = false;
        if (reinsertLow_ == -1 && reinsertHigh_ == -1) {
            reinsertLow_ = reinsertHigh_ = level;
        } else if (level >= reinsertLow_ && level <= reinsertHigh_) {
            reinsertDone = true;
        } else {
            reinsertLow_ = std::min(reinsertLow_, level);
            reinsertHigh_ = std::max(reinsertHigh_, level);
        }
        if (!reinsertDone && !isRoot) {
            ++reinserts_;
            // The reinsert left the node within capacity, so nothing propagates.
            if (Reinsert(node, level, path)) return nullptr;
        }
        Internal* sibling = Split(node);
        // Split refuses nodes with fewer than 2 × kMinEntries = 32 children.
        if (sibling == nullptr) return nullptr;
        if (level > 0) {
            // The level is the node's path index, so its parent sits one slot earlier.
            Internal* parent = path[static_cast<size_t>(level - 1)];
            parent->children.push_back(sibling);
            if (static_cast<int>(parent->children.size()) > kMaxEntries) {
                node = parent;
                level -= 1;
                isRoot = parent == root_;
                continue;
            }
            // The parent absorbed the sibling without overflow; its box and those above may have
            // changed in either direction, so they are recomputed rather than extended.
            RecomputePathBoxes(path, level - 1);
            return sibling;
        }
        rootSplit = isRoot;
        return sibling;
    }
}

// Children are keyed by squared distance of their box centre from the node's centre. The multimap
// keeps equal keys in insertion order, so reverse iteration takes the kReinsertCount farthest,
// later positions first.
bool KVR_RStarTree3D::Reinsert(Internal* node, int32_t level, Path& path)
{
    distanceMap_.clear();
    float centre[3];
    for (int i = 0; i < 3; ++i) centre[i] = (node->box[i] + node->box[i + 3]) * 0.5f;
    std::vector<Node*>& children = node->children;
    for (size_t i = 0; i < children.size(); ++i) {
        if (children[i] == nullptr) continue;
        const float* box = children[i]->box;
        const float dx = (box[0] + box[3]) * 0.5f - centre[0];
        const float dy = (box[1] + box[4]) * 0.5f - centre[1];
        const float dz = (box[2] + box[5]) * 0.5f - centre[2];
        distanceMap_.emplace(dy * dy + dx * dx + dz * dz, static_cast<int32_t>(i));
    }
    // Farthest first; of equal keys the later position first.
    std::vector<Node*> removed;
    for (auto it = distanceMap_.rbegin(); it != distanceMap_.rend() && removed.size() < kReinsertCount; ++it) {
        removed.push_back(children[static_cast<size_t>(it->second)]);
        children[static_cast<size_t>(it->second)] = nullptr;
    }
    const size_t count = children.size();
    // Fills holes among the first count − 12 slots from the back. With 41 children, the 29
    // survivors end up in slots 0–28 before the resize.
    for (size_t i = 0; i + kReinsertCount < count; ++i) {
        if (children[i] != nullptr) continue;
        size_t j = count;
        while (j-- > i + 1)
            if (children[j] != nullptr) break;
        children[i] = children[j];
        children[j] = nullptr;
    }
    children.resize(count - removed.size());
    // Boxes shrink before reinsertion, so the removed entries are placed against the reduced tree.
    RecomputePathBoxes(path, level);
    // Leaves re-descend to the leaf level; subtrees return to this node's depth.
    for (Node* entry : removed) InsertAtLevel(entry, entry->isLeaf ? kLeafLevel : level);
    // Reinsertion may refill the node; true only if it still fits.
    return static_cast<int>(node->children.size()) <= kMaxEntries;
}

namespace {

// The second stable sort orders by maximum and keeps the first sort's minimum order among equal
// maxima, so ties resolve identically everywhere.
void SortAlong(std::vector<Node*>& children, int axis)
{
    std::stable_sort(children.begin(), children.end(),
                     [axis](const Node* a, const Node* b) { return a->box[axis] < b->box[axis]; });
    std::stable_sort(children.begin(), children.end(),
                     [axis](const Node* a, const Node* b) { return a->box[axis + 3] < b->box[axis + 3]; });
}

// Requires from < to, since it seeds the box from children[from].
void GroupBox(const std::vector<Node*>& children, size_t from, size_t to, float* box)
{
    std::copy(children[from]->box, children[from]->box + 6, box);
    for (size_t i = from + 1; i < to; ++i) Extend(box, children[i]->box);
}

/// The face of a box perpendicular to its smallest axis, or to its middle axis when the
/// smallest is the split axis; 0 when either spanning extent is not positive.
float SplitFace(const float* box, int splitAxis)
{
    const AxisRanking r = RankAxes(Extent(box, 0), Extent(box, 1), Extent(box, 2));
    // Example: extents (4,2,1) with split axis z. The smallest axis is z, so the normal is y and
    // the face is x·z = 4.
    const int normal = r.smallest == splitAxis ? r.middle : r.smallest;
    const int u = normal == 0 ? 1 : 0;
    const int v = normal == 2 ? 1 : 2;
    const float eu = Extent(box, u);
    const float ev = Extent(box, v);
    return eu > 0.0f && ev > 0.0f ? eu * ev : 0.0f;
}

}  // namespace

// For each axis, every cut from kMinEntries to n − kMinEntries is scored. With 41 children that is
// 10 cuts, 16 through 25. The axis with the smallest summed edge lengths of both groups wins, and
// ties go to the lower axis. The cut is chosen by six keys: overlap volume, total volume, overlap
// face, group faces, overlap length, group lengths.
KVR_RStarTree3D::Internal* KVR_RStarTree3D::Split(Internal* node)
{
    std::vector<Node*>& children = node->children;
    const size_t n = children.size();
    if (n < 2 * static_cast<size_t>(kMinEntries)) return nullptr;
    const size_t distributions = n - 2 * kMinEntries + 1;
    float margin[3] = {0.0f, 0.0f, 0.0f};
    size_t bestK[3] = {0, 0, 0};
    for (int axis = 0; axis < 3; ++axis) {
        SortAlong(children, axis);
        SixKeys keys;
        for (size_t k = 0; k < distributions; ++k) {
            const size_t cut = kMinEntries + k;
            float g1[6];
            float g2[6];
            GroupBox(children, 0, cut, g1);
            GroupBox(children, cut, n, g2);
            margin[axis] += (Extent(g2, 0) + Extent(g2, 1) + Extent(g2, 2)) + (Extent(g1, 0) + Extent(g1, 1) + Extent(g1, 2));
            float overlap[6];
            for (int i = 0; i < 3; ++i) {
                overlap[i] = std::max(g1[i], g2[i]);
                overlap[i + 3] = std::min(g1[i + 3], g2[i + 3]);
            }
            const bool positive = Extent(overlap, 0) > 0.0f && Extent(overlap, 1) > 0.0f && Extent(overlap, 2) > 0.0f;
            const float overlapLength = std::max(Extent(overlap, axis), 0.0f);
            const float k6[6] = {positive ? Volume(overlap) : 0.0f,
                                 Volume(g1) + Volume(g2),
                                 SplitFace(overlap, axis),
                                 SplitFace(g1, axis) + SplitFace(g2, axis),
                                 overlapLength > 0.0f ? overlapLength : 0.0f,
                                 Extent(g1, axis) + Extent(g2, axis)};
            if (keys.Offer(k6)) bestK[axis] = k;
        }
    }
    int axis = 0;
    if (margin[1] < margin[axis]) axis = 1;
    if (margin[2] < margin[axis]) axis = 2;
    // The scoring loop leaves children sorted along z, so the winning axis must be re-sorted
    // before cutting.
    SortAlong(children, axis);
    const size_t cut = kMinEntries + bestK[axis];
    Internal* sibling = new Internal();
    sibling->children.assign(children.begin() + static_cast<std::ptrdiff_t>(cut), children.end());
    children.resize(cut);
    node->RecomputeBox();
    sibling->RecomputeBox();
    ++splits_;
    return sibling;
}

void KVR_RStarTree3D::ExtendPathBoxes(Path& path, int32_t level, const Node* entry)
{
    // Stops at the first unchanged ancestor, because every box above it already contains that one.
    for (int32_t i = std::min(level, static_cast<int32_t>(path.size()) - 1); i >= 0; --i)
        if (!Extend(path[static_cast<size_t>(i)]->box, entry->box)) break;
}

void KVR_RStarTree3D::RecomputePathBoxes(Path& path, int32_t level)
{
    for (int32_t i = std::min(level, static_cast<int32_t>(path.size()) - 1); i >= 0; --i) {
        Internal* node = path[static_cast<size_t>(i)];
        // An emptied node gets a zero box, and the walk continues regardless. RecomputeBox might
        // report no change here and would halt updates of its ancestors.
        if (node->children.empty()) {
            std::fill(node->box, node->box + 6, 0.0f);
            continue;
        }
        if (!node->RecomputeBox()) break;
    }
}

// Counts every entry below `node`, excluding the node itself. Example: a root of 3 inner nodes
// holding 20 leaves each gives 3 + 60 = 63, and Flatten sizes 64 records.
int32_t KVR_RStarTree3D::CountEntries(const Node* node)
{
    if (node == nullptr || node->isLeaf) return 0;
    const Internal* inner = static_cast<const Internal*>(node);
    int32_t count = static_cast<int32_t>(inner->children.size());
    if (inner->ChildrenAreLeaves()) return count;
    for (const Node* child : inner->children) count += CountEntries(child);
    return count;
}

KVR_RStarTree3DFlat& KVR_RStarTree3D::Flatten(KVR_RStarTree3DFlat& flat, KVR_RStarTree3D& tree)
{
    flat.records.clear();
    flat.queue.clear();
    flat.pointBounds.clear();
    flat.head = flat.tail = 0;
    flat.recordCount = 0;
    Node* root = tree.root_;
    // Detaching the root keeps the destructor from deleting nodes that Flatten frees here.
    tree.root_ = nullptr;
    if (root == nullptr) {
        flat.base = flat.rootRecord = nullptr;
        return flat;
    }
    if (root->isLeaf) {
        const Leaf* leaf = static_cast<const Leaf*>(root);
        KVR_RStarTree3DFlatRecord r{};
        std::copy(leaf->a, leaf->a + 3, r.a);
        std::copy(leaf->b, leaf->b + 3, r.b);
        // Leaf links are the bitwise NOT of the segment index, so segment 5 becomes −6 and is told
        // apart from child indices.
        r.link = ~leaf->payload;
        r.mark = -1.0f;
        flat.records.push_back(r);
        flat.recordCount = 1;
        delete root;
    } else {
        Internal* inner = static_cast<Internal*>(root);
        flat.records.assign(static_cast<size_t>(CountEntries(inner)) + 1, KVR_RStarTree3DFlatRecord{});
        KVR_RStarTree3DFlatRecord& r = flat.records[0];
        std::copy(inner->box, inner->box + 3, r.a);
        std::copy(inner->box + 3, inner->box + 6, r.b);
        // Record 0 stands for the root, and its children's block begins at record 1.
        r.link = 1;
        r.mark = -1.0f;
        flat.recordCount = 1;
        tree.FlattenNode(flat, inner);
        delete inner;
    }
    flat.base = flat.rootRecord = flat.records.data();
    return flat;
}

void KVR_RStarTree3D::FlattenNode(KVR_RStarTree3DFlat& flat, Internal* node)
{
    // Reserves a contiguous block of n records before recursing, so each child block is appended
    // after its parents' blocks. Example: a root with children A (3 leaves) and B (2 leaves) takes
    // records 1–2. A's leaves go to 3–5 with A.link 3, and B's to 6–7 with B.link 6.
    const int32_t first = flat.recordCount;
    const int32_t n = static_cast<int32_t>(node->children.size());
    flat.recordCount += n;
    const bool leaves = node->ChildrenAreLeaves();
    for (int32_t k = 0; k < n; ++k) {
        Node* child = node->children[static_cast<size_t>(k)];
        KVR_RStarTree3DFlatRecord& r = flat.records[static_cast<size_t>(first + k)];
        if (leaves) {
            const Leaf* leaf = static_cast<const Leaf*>(child);
            std::copy(leaf->a, leaf->a + 3, r.a);
            std::copy(leaf->b, leaf->b + 3, r.b);
            r.link = ~leaf->payload;
            delete child;
        } else {
            Internal* inner = static_cast<Internal*>(child);
            std::copy(inner->box, inner->box + 3, r.a);
            std::copy(inner->box + 3, inner->box + 6, r.b);
            // recordCount at this moment is where the child's block will start.
            r.link = flat.recordCount;
            FlattenNode(flat, inner);
            delete inner;
        }
        // FlattenNode may not move records: they were sized up front.
        flat.records[static_cast<size_t>(first + k)].mark = 0.0f;
    }
    // Ends the block, as in the example records 2, 5 and 7.
    if (n > 0) flat.records[static_cast<size_t>(first + n - 1)].mark = -1.0f;
}

// ---- Flat tree -----------------------------------------------------------------------

KVR_RStarTree3DFlat::KVR_RStarTree3DFlat(const KVR_RStarTree3DFlat& other)
    : records(other.records),
      recordCount(other.recordCount),
      queue(other.queue),
      head(other.head),
      tail(other.tail),
      pointBounds(other.pointBounds)
{
    // Points base and rootRecord into this object's own records rather than into the source's.
    Repoint();
}

KVR_RStarTree3DFlat& KVR_RStarTree3DFlat::operator=(const KVR_RStarTree3DFlat& other)
{
    if (this != &other) {
        records = other.records;
        recordCount = other.recordCount;
        queue = other.queue;
        head = other.head;
        tail = other.tail;
        pointBounds = other.pointBounds;
        Repoint();
    }
    return *this;
}

// Empty records leave both pointers null.
void KVR_RStarTree3DFlat::Repoint() { base = rootRecord = records.empty() ? nullptr : records.data(); }
