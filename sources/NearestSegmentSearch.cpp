// The nearest-segment block search: KVR_RStarTree3DFlat::SearchNearestSegments.
//
// For the voxel centres of one block, a best-first walk of a worker's flat tree lists the
// curve segments that can hold the point of the curve nearest to each centre, each with
// the lower bound max(d - a, 0)² of its distance (d: distance to the segment's chord, a:
// the chord tolerance, the greatest distance of the curve from its chords).
//
// Completeness: every running bound f0 of a point is an upper bound of the squared
// distance to the curve, so a segment whose lower bound is below the least upper bound
// is never pruned: leaves are tested while (box distance - a)² <= f0, and a node is
// queued and kept while its key (squared gap to the block) is at most (√w + a)², w
// being the largest f0 of the block.
//
// Results do not depend on the blocks a copy searched before: node entries are ordered
// by (key, link), queue items by (key, link) and candidates by (value, segment), all
// total orders of things the search does not move.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "sources/SegmentRStarTree.h"

namespace {

using Record = KVR_RStarTree3DFlatRecord;

struct Vec {
    float x, y, z;
};

Vec ToVec(const SDPoint3& p) { return {p.x, p.y, p.z}; }

float Dist2(const Vec& a, const float* b)
{
    const float dx = a.x - b[0];
    const float dy = a.y - b[1];
    const float dz = a.z - b[2];
    return dx * dx + dy * dy + dz * dz;
}

/// Squared distance from p to a box (0 inside).
float BoxDistance2(const Vec& p, const float* lo, const float* hi)
{
    const float v[3] = {p.x, p.y, p.z};
    float sum = 0.0f;
    for (int i = 0; i < 3; ++i) {
        const float d = v[i] < lo[i] ? lo[i] - v[i] : (v[i] > hi[i] ? v[i] - hi[i] : 0.0f);
        sum += d * d;
    }
    return sum;
}

/// The key of a record against the block box: the squared gap, or minus the overlap
/// volume for touching and overlapping records, so that they come first.
float BlockKey(const Record& r, const float* blockLo, const float* blockHi)
{
    float g[3];
    for (int i = 0; i < 3; ++i) {
        if (r.a[i] >= blockHi[i])
            g[i] = r.a[i] - blockHi[i];
        else if (r.b[i] <= blockLo[i])
            g[i] = blockLo[i] - r.b[i];
        else
            g[i] = 0.0f;
    }
    const float key = g[1] * g[1] + g[0] * g[0] + g[2] * g[2];
    if (key != 0.0f) return key;
    return -((blockHi[0] - r.a[0]) * (blockHi[1] - r.a[1]) * (blockHi[2] - r.a[2]));
}

/// The smallest squared distance within which the box surely holds part of a chord.
float MinMaxDistance2(const Vec& p, const Record& r)
{
    const float v[3] = {p.x, p.y, p.z};
    float nearer[3];
    float farther[3];
    for (int i = 0; i < 3; ++i) {
        const float d0 = std::fabs(v[i] - r.a[i]);
        const float d1 = std::fabs(v[i] - r.b[i]);
        nearer[i] = std::min(d0, d1);
        farther[i] = std::max(d0, d1);
    }
    const float fx = farther[0] * farther[0];
    const float fy = farther[1] * farther[1];
    const float fz = farther[2] * farther[2];
    return std::min({nearer[0] * nearer[0] + fy + fz, nearer[1] * nearer[1] + fx + fz,
                     nearer[2] * nearer[2] + fx + fy});
}

struct SegmentTest {
    float lower;
    float upper;
    float d;
};

/// Point against one chord.
SegmentTest TestSegment(const Vec& p, const Record& r, float a)
{
    const float ex = r.b[0] - r.a[0];
    const float ey = r.b[1] - r.a[1];
    const float ez = r.b[2] - r.a[2];
    const float px = p.x - r.a[0];
    const float py = p.y - r.a[1];
    const float pz = p.z - r.a[2];
    const float t = (px * ex + py * ey + pz * ez) / (ex * ex + ey * ey + ez * ez);
    float q;
    const bool inside = t > 0.0f && t < 1.0f;
    if (inside) {
        const float cx = px - t * ex;
        const float cy = py - t * ey;
        const float cz = pz - t * ez;
        q = cx * cx + cy * cy + cz * cz;
    } else if (t > 0.0f) {
        q = Dist2(p, r.b);
    } else {
        q = px * px + py * py + pz * pz;
    }
    // The exact square root: identical on every machine and defined at q = 0.
    const float d = std::sqrt(q);
    SegmentTest s;
    s.d = d;
    s.lower = d > a ? (d - a) * (d - a) : 0.0f;
    s.upper = inside ? (d + a) * (d + a) : q;
    return s;
}

bool QueueBefore(const SegmentSearchQueueItem& x, const SegmentSearchQueueItem& y)
{
    return x.key < y.key || (x.key == y.key && x.firstChild < y.firstChild);
}

}  // namespace

void KVR_RStarTree3DFlat::SearchNearestSegments(const std::vector<SDPoint3>& points, float voxelSize,
                                                const SDPoint3& firstPoint, const SDPoint3& lastPoint,
                                                float chordTolerance, std::vector<std::vector<SegmentCandidate>>& out)
{
    (void)voxelSize;
    const float a = chordTolerance;
    const size_t count = points.size();
    if (out.size() < count) out.resize(count);
    for (auto& list : out) list.clear();
    queue.clear();
    head = tail = 0;
    if (records.empty() || count == 0) return;

    const Vec c{(firstPoint.x + lastPoint.x) * 0.5f, (firstPoint.y + lastPoint.y) * 0.5f,
                (firstPoint.z + lastPoint.z) * 0.5f};
    const float blockLo[3] = {std::min(firstPoint.x, lastPoint.x), std::min(firstPoint.y, lastPoint.y),
                              std::min(firstPoint.z, lastPoint.z)};
    const float blockHi[3] = {std::max(firstPoint.x, lastPoint.x), std::max(firstPoint.y, lastPoint.y),
                              std::max(firstPoint.z, lastPoint.z)};

    // A single segment: every point gets it.
    if (records[0].link < 0) {
        for (size_t i = 0; i < count; ++i)
            out[i].push_back({TestSegment(ToVec(points[i]), records[0], a).lower, ~records[0].link});
        return;
    }

    pointBounds.assign(count, {FLT_MAX, FLT_MAX, FLT_MAX});
    float w = FLT_MAX;
    const auto keepBound = [&]() {
        const double root = std::sqrt(static_cast<double>(w)) + static_cast<double>(a);
        const double bound = root * root;
        return bound > static_cast<double>(FLT_MAX) ? FLT_MAX : static_cast<float>(bound);
    };
    const auto largestBound = [&]() {
        float largest = -FLT_MAX;
        for (const SegmentSearchPointBound& b : pointBounds) largest = std::max(largest, b.f0);
        return largest;
    };
    queue.push_back({BlockKey(records[0], blockLo, blockHi), records[0].link, 0});
    tail = 1;

    std::vector<std::pair<float, int32_t>> order;
    std::vector<Record> sorted;
    while (head != tail) {
        const SegmentSearchQueueItem item = queue[static_cast<size_t>(head)];
        ++head;

        // The node's entries, nearest the block centre first.
        const int32_t first = item.firstChild;
        int32_t n = 0;
        while (n < KVR_RStarTree3D::kMaxEntries) {
            const Record& r = records[static_cast<size_t>(first + n)];
            ++n;
            if (r.mark == -1.0f) break;
        }
        order.clear();
        for (int32_t k = 0; k < n; ++k) {
            Record& r = records[static_cast<size_t>(first + k)];
            if (r.link < 0) {
                const Vec mid{(r.a[0] + r.b[0]) * 0.5f, (r.a[1] + r.b[1]) * 0.5f, (r.a[2] + r.b[2]) * 0.5f};
                const float dx = mid.x - c.x;
                const float dy = mid.y - c.y;
                const float dz = mid.z - c.z;
                r.mark = dx * dx + dy * dy + dz * dz;
            } else {
                r.mark = BoxDistance2(c, r.a, r.b);
            }
            order.emplace_back(r.mark, k);
        }
        std::sort(order.begin(), order.end(), [&](const auto& x, const auto& y) {
            if (x.first != y.first) return x.first < y.first;
            return records[static_cast<size_t>(first + x.second)].link <
                   records[static_cast<size_t>(first + y.second)].link;
        });
        sorted.clear();
        for (const auto& o : order) sorted.push_back(records[static_cast<size_t>(first + o.second)]);
        std::copy(sorted.begin(), sorted.end(), records.begin() + first);
        records[static_cast<size_t>(first + n - 1)].mark = -1.0f;

        const Record& own = records[static_cast<size_t>(item.record)];
        if (records[static_cast<size_t>(first)].link < 0) {
            // Leaf entries: test every point that the node's box does not rule out. The
            // chords' own boxes, laid out by axis, give a cheap lower bound first: a chord
            // whose box is farther than √limit + a cannot pass the full test.
            float lo[3][KVR_RStarTree3D::kMaxEntries];
            float hi[3][KVR_RStarTree3D::kMaxEntries];
            for (int32_t k = 0; k < n; ++k) {
                const Record& r = records[static_cast<size_t>(first + k)];
                for (int axis = 0; axis < 3; ++axis) {
                    lo[axis][k] = std::min(r.a[axis], r.b[axis]);
                    hi[axis][k] = std::max(r.a[axis], r.b[axis]);
                }
            }
            float gap2[KVR_RStarTree3D::kMaxEntries];
            for (size_t i = 0; i < count; ++i) {
                SegmentSearchPointBound& bound = pointBounds[i];
                const Vec p = ToVec(points[i]);
                const float g = std::sqrt(BoxDistance2(p, own.a, own.b)) - a;
                if ((g > 0.0f ? g * g : 0.0f) > bound.f0) continue;
                for (int32_t k = 0; k < n; ++k) {
                    const float dx = std::max(std::max(lo[0][k] - p.x, p.x - hi[0][k]), 0.0f);
                    const float dy = std::max(std::max(lo[1][k] - p.y, p.y - hi[1][k]), 0.0f);
                    const float dz = std::max(std::max(lo[2][k] - p.z, p.z - hi[2][k]), 0.0f);
                    gap2[k] = dx * dx + dy * dy + dz * dz;
                }
                float limit = bound.f0 * 1.00002f;
                // Slack of 1e-4 for rounding between the box bound and the full test.
                const float reach = std::sqrt(limit * 1.0001f) + a;
                const float reach2 = reach * reach * 1.0001f;
                for (int32_t k = 0; k < n; ++k) {
                    if (gap2[k] > reach2) continue;
                    const Record& r = records[static_cast<size_t>(first + k)];
                    const SegmentTest s = TestSegment(p, r, a);
                    if (s.lower <= limit) {
                        out[i].push_back({s.lower, ~r.link});
                        if (s.upper < bound.f2) {
                            const float dm = (s.d - a) * (s.d - a);
                            if (s.upper < bound.f0) {
                                bound.f0 = s.upper;
                                bound.f1 = s.d;
                                limit = bound.f0 * 1.00002f;
                            }
                            bound.f2 = dm;
                        }
                    }
                }
            }
            w = largestBound();
        } else {
            // Inner entries: queue the ones that may hold a candidate, tighten the bounds.
            pushed_.clear();
            for (int32_t k = 0; k < n; ++k) {
                const int32_t index = first + k;
                const Record& r = records[static_cast<size_t>(index)];
                const float key = BlockKey(r, blockLo, blockHi);
                if (!(key < 0.0f || key <= keepBound())) continue;
                pushed_.push_back({key, r.link, index});
                float largest = -FLT_MAX;  // w afterwards, found in the same pass
                for (size_t i = 0; i < count; ++i) {
                    SegmentSearchPointBound& bound = pointBounds[i];
                    const float e = MinMaxDistance2(ToVec(points[i]), r);
                    if (e < bound.f2) {
                        bound.f2 = e;
                        const float reach = std::sqrt(e) + a;
                        if (bound.f0 > reach * reach) {
                            bound.f0 = reach * reach;
                            bound.f1 = reach;
                        }
                    }
                    largest = std::max(largest, bound.f0);
                }
                w = largest;
            }
            if (!pushed_.empty()) {
                const float keep = keepBound();
                if (head == tail) {
                    queue.clear();
                    head = 0;
                    std::sort(pushed_.begin(), pushed_.end(), QueueBefore);
                    queue.insert(queue.end(), pushed_.begin(), pushed_.end());
                } else {
                    queue.erase(queue.begin(), queue.begin() + head);
                    head = 0;
                    queue.insert(queue.end(), pushed_.begin(), pushed_.end());
                    queue.erase(std::remove_if(queue.begin(), queue.end(),
                                               [keep](const SegmentSearchQueueItem& q) {
                                                   return !(q.key < 0.0f || q.key <= keep);
                                               }),
                                queue.end());
                    std::sort(queue.begin(), queue.end(), QueueBefore);
                }
                tail = static_cast<int32_t>(queue.size());
            }
        }
    }
    for (auto& list : out) {
        std::sort(list.begin(), list.end(), [](const SegmentCandidate& x, const SegmentCandidate& y) {
            return x.value < y.value || (x.value == y.value && x.segment < y.segment);
        });
    }
}
