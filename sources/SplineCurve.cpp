/*
 * Curves are handled as views: small handles that hold a degree, a point count, and slot numbers
 * into a sampler's pooled point and knot storage, plus a knot shift. The code creates views,
 * evaluates B-spline and Bézier points, builds derivative curves, splits curves by knot insertion,
 * cuts them into spans, halves Bézier segments, and computes curvature and Frenet frames. A Bézier
 * view whose degree matches its sampler uses the sampler's shared clamped knot vector instead of
 * its own slot. Every view that requests slots has to go through ReleaseView so the slots go back
 * to the pools, where later requests of the same size reuse them. Requesting a slot can grow a
 * pool, so point and knot pointers are fetched only after all requests in a step are done.
 */
#include "sources/SplineCurve.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <stdexcept>

#include "sources/SplineVector.h"

using namespace spline;

namespace {

/// Parameters within this distance of an existing knot are that knot.
constexpr float kKnotSnap = 1e-5f;
/// Adjacent interior knots closer than this are merged to their mean.
constexpr float kKnotMerge = 2e-5f;
/// Below this length a derivative counts as vanished.
constexpr float kDegenerate = 1e-5f;

// A NaN becomes 0 so the span search and the clamps get a usable parameter; infinities pass
// through unchanged.
float FiniteOrZero(float t) { return std::isnan(t) ? 0.0f : t; }

}  // namespace

// ---- Pools -----------------------------------------------------------------------------

template <class T>
int SplineCurveSampler::Pool<T>::Request(uint32_t n)
{
    // Slot sizes are kept as uint16_t in `size`, so a slot larger than the cap could not be
    // recorded.
    if (n > kMaxSlotEntries) throw std::length_error("curve pool slot larger than 65535 entries");
    // The highest-numbered free slot of exactly n entries.
    const auto sized = freeBySize.find(n);
    if (sized != freeBySize.end() && !sized->second.empty()) {
        // The set is ordered, so rbegin is its largest slot number, and erasing prev(end) removes
        // that same element.
        const int slot = *sized->second.rbegin();
        sized->second.erase(std::prev(sized->second.end()));
        free[static_cast<size_t>(slot)] = 0;
        return slot;
    }
    // With no free slot of this exact size, n new entries are appended, and the slot number
    // becomes the next index of offset, size and free; a free slot of any other size is never
    // split or reused here.
    const size_t start = data.size();
    // Offsets are stored as int32_t, so the whole pool must stay addressable by a signed 32-bit
    // start.
    if (start + n > static_cast<size_t>(INT32_MAX)) throw std::length_error("curve pool larger than 2^31 entries");
    data.resize(start + n);
    offset.push_back(static_cast<int32_t>(start));
    size.push_back(static_cast<uint16_t>(n));
    free.push_back(0);
    return static_cast<int>(offset.size() - 1);
}

template <class T>
void SplineCurveSampler::Pool<T>::Release(int slot)
{
    // Out-of-range slots and slots already free are ignored, so releasing twice never puts a slot
    // in the size set twice.
    if (slot < 0 || static_cast<size_t>(slot) >= free.size() || free[static_cast<size_t>(slot)] != 0) return;
    free[static_cast<size_t>(slot)] = 1;
    // The entries stay in `data`; only a later Request for exactly this size takes the slot again.
    freeBySize[size[static_cast<size_t>(slot)]].insert(slot);
}

// A negative degree is clamped to 0; the shared knots are degree+1 zeros then degree+1 ones, e.g.
// degree 3 gives 0,0,0,0,1,1,1,1.
SplineCurveSampler::SplineCurveSampler(int degree) : degree_(std::max(degree, 0))
{
    bezierKnots_.assign(static_cast<size_t>(degree_ + 1), 0.0f);
    bezierKnots_.resize(static_cast<size_t>(2 * (degree_ + 1)), 1.0f);
    basis_.resize(static_cast<size_t>(degree_ + 1));
}

int SplineCurveSampler::RequestKnotSlot(uint32_t n) { return knots_.Request(n); }
int SplineCurveSampler::RequestPointSlot(uint32_t n) { return points_.Request(n); }
void SplineCurveSampler::ReleaseKnotSlot(int slot) { knots_.Release(slot); }
void SplineCurveSampler::ReleasePointSlot(int slot) { points_.Release(slot); }

// A knot slot of -1 means the sampler's shared Bézier knots; knotShift starts reading later in the
// same array, which is how derivative views reuse their source's knots.
const float* SplineCurveView::Knots() const
{
    if (knotOwner == nullptr) return nullptr;
    const float* base = knotSlot >= 0 ? knotOwner->KnotSlotData(knotSlot) : knotOwner->BezierKnots();
    return base + knotShift;
}

KVR_Point* SplineCurveView::Points() const
{
    return sampler != nullptr && pointSlot >= 0 ? sampler->PointSlotData(pointSlot) : nullptr;
}

// ---- Views -----------------------------------------------------------------------------

SplineCurveView MakeCurveView(SplineCurveSampler& sampler, int degree, const float* knots, const KVR_Point* points,
                              int pointCount)
{
    // Points and knots are copied into new slots; when the view is a plain Bézier of the sampler's
    // own degree, no knot slot is made and `knots` is not read.
    SplineCurveView view;
    view.degree = degree;
    view.sampler = &sampler;
    view.knotOwner = &sampler;
    view.count = pointCount;
    view.pointSlot = sampler.RequestPointSlot(static_cast<uint32_t>(pointCount));
    std::copy(points, points + pointCount, sampler.PointSlotData(view.pointSlot));
    if (pointCount == degree + 1 && degree == sampler.Degree()) {
        view.knotSlot = -1;
    } else {
        // A B-spline with n points of degree p has n+p+1 knots, e.g. 5 cubic points take 9.
        const uint32_t knotCount = static_cast<uint32_t>(pointCount + degree + 1);
        view.knotSlot = sampler.RequestKnotSlot(knotCount);
        std::copy(knots, knots + knotCount, sampler.KnotSlotData(view.knotSlot));
    }
    return view;
}

// The view adopts an existing point slot without copying it, so ReleaseView on it frees that slot.
SplineCurveView MakeBezierView(SplineCurveSampler& sampler, int pointSlot)
{
    SplineCurveView view;
    view.degree = sampler.Degree();
    view.sampler = &sampler;
    view.knotOwner = &sampler;
    view.count = view.degree + 1;
    view.pointSlot = pointSlot;
    return view;
}

SplineCurveView MakeBezierViewWithNewPoints(SplineCurveSampler& sampler, int count)
{
    SplineCurveView view;
    view.degree = count - 1;
    view.sampler = &sampler;
    view.knotOwner = &sampler;
    view.count = count;
    view.pointSlot = sampler.RequestPointSlot(static_cast<uint32_t>(count));
    return view;
}

// The derivative's knots are the source's knots read `shift` entries later; for cubic knots
// 0,0,0,0,1,1,1,1 a shift of 1 reads 0,0,0,1,1,1, the clamped vector of the degree-2 hodograph.
SplineCurveView MakeShiftedKnotView(SplineCurveSampler& sampler, int q, const SplineCurveView& knotSource, int shift)
{
    SplineCurveView view;
    view.degree = q;
    view.sampler = &sampler;
    view.knotOwner = knotSource.knotOwner;
    view.knotSlot = knotSource.knotSlot;
    view.knotShift = knotSource.knotShift + shift;
    view.count = q + 1;
    view.pointSlot = sampler.RequestPointSlot(static_cast<uint32_t>(q + 1));
    return view;
}

void ReleaseView(SplineCurveView& view)
{
    if (view.sampler != nullptr && view.pointSlot >= 0) view.sampler->ReleasePointSlot(view.pointSlot);
    // Only a view that made its own knot slot releases it; shifted views read another's.
    if (view.knotOwner != nullptr && view.knotSlot >= 0 && view.knotShift == 0 && view.knotOwner == view.sampler)
        view.knotOwner->ReleaseKnotSlot(view.knotSlot);
    view = SplineCurveView{};
}

// ---- Evaluation ------------------------------------------------------------------------

int FindKnotSpan(const SplineCurveView& view, float t)
{
    // Binary search for the span s with u[s] <= t < u[s+1], kept within [p, n-1]; a t at or past
    // u[n] gives n-1, so t = 1 lands in the last span and not in the empty one after it. Cubic
    // Bézier, t = 0.5: mid = 3 and u[3] = 0 <= 0.5 < u[4] = 1, so it returns 3.
    t = FiniteOrZero(t);
    const int p = view.degree;
    const int n = view.count;
    const float* u = view.Knots();
    if (t < u[0]) return p;
    if (t >= u[n]) return n - 1;
    int low = p;
    int high = n;
    int mid = (low + high) / 2;
    while (t < u[mid] || t >= u[mid + 1]) {
        if (t < u[mid])
            high = mid;
        else
            low = mid;
        const int next = (low + high) / 2;
        if (next == mid) break;  // only for knots that are not non-decreasing
        mid = next;
    }
    return mid;
}

namespace {

/// The p + 1 non-zero basis functions of span s at t (triangular Cox-de Boor); a term
/// over a zero-length knot interval is skipped.
void BSplineBasis(const float* u, int s, float t, int p, float* n, float* left, float* right)
{
    // left[j] and right[j] are the distances from t to the knots j places behind and ahead of the
    // span; each outer pass raises the degree by one, sharing each term between two neighbours,
    // and repeated knots give zero denominators, whose terms count as 0.
    n[0] = 1.0f;
    for (int j = 1; j <= p; ++j) {
        left[j] = t - u[s + 1 - j];
        right[j] = u[s + j] - t;
        float saved = 0.0f;
        for (int r = 0; r < j; ++r) {
            const float denominator = right[r + 1] + left[j - r];
            const float temp = denominator != 0.0f ? n[r] / denominator : 0.0f;
            n[r] = saved + right[r + 1] * temp;
            saved = left[j - r] * temp;
        }
        n[j] = saved;
    }
}

}  // namespace

KVR_Point EvalBSplinePoint(const SplineCurveView& view, float t, SplineCurveSampler& scratch)
{
    // The clamp to [0, 1] relies on a knot vector running from 0 to 1, as the views built by
    // splitting have.
    t = std::clamp(FiniteOrZero(t), 0.0f, 1.0f);
    return EvalBSplinePointInSpan(view, t, FindKnotSpan(view, t), scratch);
}

KVR_Point EvalBSplinePointInSpan(const SplineCurveView& view, float t, int s, SplineCurveSampler& scratch)
{
    const int p = view.degree;
    // A single scratch buffer of 3(p+1) floats holds the basis values, then `left`, then `right`.
    float* basis = scratch.Basis(static_cast<size_t>(3 * (p + 1)));
    float* left = basis + (p + 1);
    float* right = left + (p + 1);
    BSplineBasis(view.Knots(), s, t, p, basis, left, right);
    // Summed as offsets from the span's first control point: equal control points give
    // exactly that point (a curve collapsed to a point has length 0, not rounding noise),
    // and far-off curves keep the precision of their extent rather than their position.
    const KVR_Point* points = view.Points() + (s - p);
    const KVR_Point origin = points[0];
    KVR_Point sum{};
    float weight = 0.0f;
    for (int i = 0; i <= p; ++i) {
        sum = Add(sum, Scale(Sub(points[i], origin), basis[i]));
        weight += basis[i];
    }
    // The basis weights should sum to 1; dividing by their sum removes rounding drift, and if
    // every term was skipped the origin comes back unchanged.
    return Add(origin, weight != 0.0f ? Scale(sum, 1.0f / weight) : sum);
}

// Bernstein weights come from the same triangle using 1-t and t, e.g. p = 2, t = 0.5 gives 0.25,
// 0.5, 0.25; t is neither clamped nor checked, and the sum is taken from absolute positions.
KVR_Point EvalBezierPoint(const SplineCurveView& view, float t, SplineCurveSampler& scratch)
{
    const int p = view.degree;
    float* b = scratch.Basis(static_cast<size_t>(p + 1));
    b[0] = 1.0f;
    const float u1 = 1.0f - t;
    for (int j = 1; j <= p; ++j) {
        float saved = 0.0f;
        for (int k = 0; k < j; ++k) {
            const float temp = b[k];
            b[k] = saved + u1 * temp;
            saved = t * temp;
        }
        b[j] = saved;
    }
    const KVR_Point* points = view.Points();
    KVR_Point sum{};
    for (int m = 0; m <= p; ++m) sum = Add(sum, Scale(points[m], b[m]));
    return sum;
}

// ---- Derivatives -----------------------------------------------------------------------

void MakeHodographs(const SplineCurveView& bezier, SplineCurveView& first, SplineCurveView& second,
                    SplineCurveSampler& sampler)
{
    // Bézier hodographs: first derivative points p(P[j+1]-P[j]) and second (p-1)(Q[j+1]-Q[j]). For
    // P = (0,0),(1,1),(2,0) this gives Q = (2,2),(2,-2) and R = (0,-4); for degrees below 1 or 2
    // the missing derivative is one zero point.
    const int p = bezier.degree;
    first = MakeShiftedKnotView(sampler, std::max(p - 1, 0), bezier, 1);
    second = MakeShiftedKnotView(sampler, std::max(p - 2, 0), bezier, 2);
    // The point pointers are taken after both slot requests, since a request can grow the pool and
    // move earlier data.
    const KVR_Point* points = bezier.Points();
    KVR_Point* q = first.Points();
    for (int j = 0; j < p; ++j) q[j] = Scale(Sub(points[j + 1], points[j]), static_cast<float>(p));
    if (p == 0) q[0] = KVR_Point{};
    KVR_Point* r = second.Points();
    for (int j = 0; j + 1 < p; ++j) r[j] = Scale(Sub(q[j + 1], q[j]), static_cast<float>(p - 1));
    if (p < 2) r[0] = KVR_Point{};
}

// B-spline derivative: q[j] = p/(u[j+p+1]-u[j+1]) times (P[j+1]-P[j]), with n-1 points, degree p-1
// and the knots shifted by one. On cubic Bézier knots every interval is 1, so this matches the
// hodograph; a zero interval from repeated knots gives a zero point.
SplineCurveView MakeDerivativeCurve(const SplineCurveView& curve)
{
    SplineCurveSampler& sampler = *curve.sampler;
    const int p = curve.degree;
    const int n = curve.count;
    SplineCurveView derivative;
    derivative.degree = p - 1;
    derivative.sampler = &sampler;
    derivative.knotOwner = curve.knotOwner;
    derivative.knotSlot = curve.knotSlot;
    derivative.knotShift = curve.knotShift + 1;
    derivative.count = n - 1;
    derivative.pointSlot = sampler.RequestPointSlot(static_cast<uint32_t>(n - 1));
    const float* u = curve.Knots();
    const KVR_Point* points = curve.Points();
    KVR_Point* q = derivative.Points();
    for (int j = 0; j + 1 < n; ++j) {
        const float interval = u[j + p + 1] - u[j + 1];
        q[j] = interval != 0.0f ? Scale(Sub(points[j + 1], points[j]), static_cast<float>(p) / interval) : KVR_Point{};
    }
    return derivative;
}

// ---- Splitting -------------------------------------------------------------------------

void MergeCloseKnots(float* knots, int count, int degree)
{
    // Interior knots are entries degree + 1 .. count - degree - 2.
    const int first = degree + 1;
    // Runs are chained by neighbour gaps, so 0.5, 0.50001, 0.500025 all merge into their mean,
    // although their total spread is above kKnotMerge; the sum is kept in double and the clamped
    // end knots are never touched.
    const int last = count - degree - 2;
    int i = first;
    while (i <= last) {
        int j = i;
        double sum = knots[i];
        while (j + 1 <= last && knots[j + 1] - knots[j] < kKnotMerge) {
            ++j;
            sum += knots[j];
        }
        if (j > i) {
            const float mean = static_cast<float>(sum / (j - i + 1));
            for (int k = i; k <= j; ++k) knots[k] = mean;
        }
        i = j + 1;
    }
}

namespace {

/// Stores a split result (points and a knot vector over [0, 1]) as a new view in `into`.
SplineCurveView StoreCurve(SplineCurveSampler& into, int p, const std::vector<float>& knots,
                           const KVR_Point* points, int count)
{
    // Same storage rule as MakeCurveView: the first count+p+1 entries of `knots` are copied unless
    // the curve is a Bézier of the sampler's degree.
    SplineCurveView view;
    view.degree = p;
    view.sampler = &into;
    view.knotOwner = &into;
    view.count = count;
    view.pointSlot = into.RequestPointSlot(static_cast<uint32_t>(count));
    std::copy(points, points + count, into.PointSlotData(view.pointSlot));
    if (count == p + 1 && p == into.Degree()) {
        view.knotSlot = -1;
    } else {
        view.knotSlot = into.RequestKnotSlot(static_cast<uint32_t>(count + p + 1));
        std::copy(knots.begin(), knots.begin() + (count + p + 1), into.KnotSlotData(view.knotSlot));
    }
    return view;
}

/// A curve of p + 1 copies of one point (what remains of a cut at an end).
SplineCurveView StorePointCurve(SplineCurveSampler& into, int p, const KVR_Point& point)
{
    // With p+1 equal points, evaluation returns exactly that point, since sums are taken as
    // offsets from the first point.
    std::vector<KVR_Point> points(static_cast<size_t>(p + 1), point);
    std::vector<float> knots(static_cast<size_t>(p + 1), 0.0f);
    knots.resize(static_cast<size_t>(2 * (p + 1)), 1.0f);
    return StoreCurve(into, p, knots, points.data(), p + 1);
}

SplineCurveView CopyCurve(const SplineCurveView& view, SplineCurveSampler& into)
{
    const int p = view.degree;
    const float* u = view.Knots();
    std::vector<float>& knots = into.WorkKnots();
    knots.assign(u, u + view.KnotCount());
    // Copy the points first: `into` may be the view's own sampler and grow.
    std::vector<KVR_Point>& points = into.WorkPoints2();
    points.assign(view.Points(), view.Points() + view.count);
    return StoreCurve(into, p, knots, points.data(), view.count);
}

enum class Keep { Left, Right };

// The cut point is inserted until its multiplicity reaches p, and the kept side's knots are
// rescaled to [0, 1]; the rescale divides by x or 1-x, so it relies on a knot vector running from
// 0 to 1.
SplineCurveView Split(const SplineCurveView& view, float x, Keep keep, SplineCurveSampler& into)
{
    const int p = view.degree;
    const int n = view.count;
    const int m = n + p;  // last knot index
    const float* u = view.Knots();
    x = FiniteOrZero(x);

    // A parameter within 1e-5 of an existing knot is that knot.
    for (int i = 0; i <= m; ++i) {
        if (std::fabs(x - u[i]) < kKnotSnap) {
            x = u[i];
            break;
        }
    }
    // Keeping everything right of the start, or left of the end, copies the whole curve; cutting
    // off all of it leaves a point curve at the matching end point.
    if (keep == Keep::Right && x <= u[0]) return CopyCurve(view, into);
    if (keep == Keep::Left && x >= u[m]) return CopyCurve(view, into);
    if (x >= u[m]) return StorePointCurve(into, p, view.Points()[n - 1]);
    if (x <= u[0]) return StorePointCurve(into, p, view.Points()[0]);

    // k: the last knot index with u[k] <= x; s: how many knots equal x.
    int k = p;
    while (k + 1 < m && u[k + 1] <= x) ++k;
    int s = 0;
    while (k - s >= 0 && u[k - s] == x) ++s;
    // r is the number of insertions needed to reach multiplicity p, e.g. a cubic Bézier cut at 0.5
    // has k = 3, s = 0, r = 3; a knot already p-fold needs none.
    const int r = std::max(p - s, 0);

    // Knot insertion of x, r times.
    std::vector<float>& uq = into.WorkKnots();
    std::vector<KVR_Point>& q = into.WorkPoints();
    std::vector<KVR_Point>& rw = into.WorkPoints2();
    // After insertion there are m+r+1 knots and n+r points.
    uq.assign(static_cast<size_t>(m + r + 1), 0.0f);
    q.assign(static_cast<size_t>(n + r), KVR_Point{});
    const KVR_Point* pw = view.Points();
    for (int i = 0; i <= k; ++i) uq[i] = u[i];
    for (int i = 1; i <= r; ++i) uq[k + i] = x;
    for (int i = k + 1; i <= m; ++i) uq[i + r] = u[i];
    if (r == 0) {
        for (int i = 0; i < n; ++i) q[i] = pw[i];
    } else {
        for (int i = 0; i <= k - p; ++i) q[i] = pw[i];
        for (int i = k - s; i < n; ++i) q[i + r] = pw[i];
        // Only the p-s+1 points from k-p on change; the points before and after them are copied
        // unchanged.
        rw.assign(pw + (k - p), pw + (k - p) + (p - s + 1));
        int l = k - p;
        for (int j = 1; j <= r; ++j) {
            l = k - p + j;
            for (int i = 0; i <= p - j - s; ++i) {
                // Each pass blends neighbouring points by alpha; on a cubic Bézier at 0.5 every
                // alpha is 0.5, giving the midpoint steps of the de Casteljau split.
                const float denominator = u[i + k + 1] - u[l + i];
                const float alpha = denominator != 0.0f ? (x - u[l + i]) / denominator : 0.0f;
                rw[i] = Add(rw[i], Scale(Sub(rw[i + 1], rw[i]), alpha));
            }
            // Each pass fixes one new point at each end of the changed run; the points still
            // between those ends are copied afterwards.
            q[l] = rw[0];
            q[k + r - j - s] = rw[p - j - s];
        }
        for (int i = l + 1; i < k - s; ++i) q[i] = rw[i - l];
    }

    // x now occupies indices f .. f + multiplicity - 1 of uq.
    const int multiplicity = s + r;
    // Cubic Bézier cut at 0.5: uq is 0,0,0,0,.5,.5,.5,1,1,1,1, so f = 4; the left curve takes
    // points 0..3, and the right takes points 3..6, starting at f+multiplicity-p-1 = 3.
    const int f = k - s + 1;
    std::vector<float> knots;
    knots.reserve(static_cast<size_t>(n + r + p + 1));
    if (keep == Keep::Left) {
        const int count = f;
        for (int i = 0; i <= p; ++i) knots.push_back(0.0f);
        // Left-side interior knots are divided by x so that [0, x] maps to [0, 1].
        for (int i = p + 1; i < f; ++i) knots.push_back(uq[i] / x);
        for (int i = 0; i <= p; ++i) knots.push_back(1.0f);
        MergeCloseKnots(knots.data(), count + p + 1, p);
        return StoreCurve(into, p, knots, q.data(), count);
    }
    const int start = f + multiplicity - p - 1;
    const int count = n + r - start;
    const float span = 1.0f - x;
    for (int i = 0; i <= p; ++i) knots.push_back(0.0f);
    // Right-side interior knots map [x, 1] to [0, 1].
    for (int i = f + multiplicity; i < n + r; ++i) knots.push_back((uq[i] - x) / span);
    for (int i = 0; i <= p; ++i) knots.push_back(1.0f);
    MergeCloseKnots(knots.data(), count + p + 1, p);
    return StoreCurve(into, p, knots, q.data() + start, count);
}

}  // namespace

SplineCurveView SplitKeepRight(const SplineCurveView& view, float x, SplineCurveSampler& into)
{
    return Split(view, x, Keep::Right, into);
}

SplineCurveView SplitKeepLeft(const SplineCurveView& view, float x, SplineCurveSampler& into)
{
    return Split(view, x, Keep::Left, into);
}

SplineCurveView ExtractSubcurve(const SplineCurveView& view, float a, float b, SplineCurveSampler& into)
{
    // The intermediate curve lives in the view's own sampler, so the result is the only
    // slot `into` gains (the segment store numbers its segments by slot).
    SplineCurveView right = SplitKeepRight(view, a, *view.sampler);
    // After the first cut, [a, 1] has been rescaled to [0, 1], so b moves to (b-a)/(1-a), e.g. a =
    // 0.25, b = 0.5 gives 1/3.
    const float cut = a < 1.0f ? (b - a) / (1.0f - a) : 1.0f;
    SplineCurveView result = SplitKeepLeft(right, cut, into);
    // The intermediate curve is released; the result is already stored in `into`.
    ReleaseView(right);
    return result;
}

void SplitIntoSpans(const SplineCurveView& view, std::vector<SplineCurveView>& spans, SplineCurveSampler& into)
{
    // Work on a copy whose close interior knots are merged, so that a knot 1.5e-5 after
    // another neither starts a span nor survives as a sliver inside the next one.
    SplineCurveView merged = CopyCurve(view, *view.sampler);
    // With shared Bézier knots there are no interior knots to merge.
    if (merged.knotSlot >= 0) {
        float* u = merged.knotOwner->KnotSlotData(merged.knotSlot);
        MergeCloseKnots(u, merged.KnotCount(), merged.degree);
    }
    const int knotCount = merged.KnotCount();
    float c = 0.0f;
    for (int i = 0; i < knotCount; ++i) {
        // Knots() is read again on every pass because ExtractSubcurve requests slots in the same
        // sampler, which can move its knot storage.
        const float knot = merged.Knots()[i];
        if (knot == 1.0f) {
            spans.push_back(ExtractSubcurve(merged, c, 1.0f, into));
            break;
        }
        // A nonzero knot at least kKnotMerge past its predecessor ends a span, and the first knot
        // equal to 1 ends the last one. Knots 0,0,0,0,.5,1,1,1,1 give spans [0, .5] and [.5, 1].
        if (i > 0 && knot != 0.0f && knot - merged.Knots()[i - 1] >= kKnotMerge) {
            spans.push_back(ExtractSubcurve(merged, c, knot, into));
            c = knot;
        }
    }
    ReleaseView(merged);
}

// de Casteljau at t = 0.5: each level averages neighbours, the left half takes the first value of
// each level and the right half the last. In 1D, 0,2,4 gives 0,1,2 and 2,3,4.
void SplitBezierHalf(const SplineCurveView& view, SplineCurveView& left, SplineCurveView& right)
{
    SplineCurveSampler& sampler = *view.sampler;
    const int count = view.count;
    left = MakeBezierViewWithNewPoints(sampler, count);
    right = MakeBezierViewWithNewPoints(sampler, count);
    std::vector<KVR_Point>& work = sampler.WorkPoints();
    // The working copy and the output pointers are fetched after both slot requests, since those
    // requests can move the pool data.
    work.assign(view.Points(), view.Points() + count);
    KVR_Point* l = left.Points();
    KVR_Point* r = right.Points();
    l[0] = work[0];
    r[count - 1] = work[static_cast<size_t>(count - 1)];
    for (int level = 1; level < count; ++level) {
        for (int i = 0; i < count - level; ++i) work[i] = Scale(Add(work[i], work[i + 1]), 0.5f);
        l[level] = work[0];
        r[count - 1 - level] = work[static_cast<size_t>(count - 1 - level)];
    }
}

// ---- Curvature -------------------------------------------------------------------------

SplinePointCurvature EvalPointAndCurvature(const SplineCurveView& span, const SplineCurveView& first,
                                           const SplineCurveView& second, float t, SplineCurveSampler& scratch)
{
    // Curvature is |d1 × d2| / |d1|³, and it stays 0 when either derivative is shorter than
    // kDegenerate or when d2, normalised, has less than kDegenerate of length across the tangent.
    // For d1 = (2,0,0), d2 = (0,4,0): 8/8 = 1.
    const KVR_Point c = EvalBSplinePoint(span, t, scratch);
    const KVR_Point d1 = EvalBSplinePoint(first, t, scratch);
    const KVR_Point d2 = EvalBSplinePoint(second, t, scratch);
    SplinePointCurvature out{c.x, c.y, c.z, 0.0f};
    const float l1 = std::sqrt(LengthSquared(d1));
    const float l2 = std::sqrt(LengthSquared(d2));
    if (l1 < kDegenerate || l2 < kDegenerate) return out;
    const KVR_Point tangent = Scale(d1, 1.0f / l1);
    const KVR_Point normal = Scale(d2, 1.0f / l2);
    const KVR_Point perpendicular = Sub(normal, Scale(tangent, Dot(normal, tangent)));
    if (std::sqrt(LengthSquared(perpendicular)) < kDegenerate) return out;
    out.curvature = std::sqrt(LengthSquared(Cross(d1, d2))) / (l1 * l1 * l1);
    return out;
}

// The arguments go in as first and second derivatives and come out as the unit tangent and the
// unit principal normal, with d2's tangent part removed before normalising. d1 = (3,0,0), d2 =
// (1,2,0) gives tangent (1,0,0), normal (0,1,0) and curvature 6/27 = 2/9; a vanished d1 zeroes
// both vectors, while a vanished or parallel d2 zeroes only the normal.
float FrenetFrame(KVR_Point& tangent, KVR_Point& normal)
{
    const KVR_Point d1 = tangent;
    const KVR_Point d2 = normal;
    const float l1 = std::sqrt(LengthSquared(d1));
    if (l1 < kDegenerate) {
        tangent = KVR_Point{};
        normal = KVR_Point{};
        return 0.0f;
    }
    tangent = Scale(d1, 1.0f / l1);
    const float l2 = std::sqrt(LengthSquared(d2));
    if (l2 < kDegenerate) {
        normal = KVR_Point{};
        return 0.0f;
    }
    KVR_Point a = Scale(d2, 1.0f / l2);
    a = Sub(a, Scale(tangent, Dot(a, tangent)));
    const float rest = std::sqrt(LengthSquared(a));
    if (rest < kDegenerate) {
        normal = KVR_Point{};
        return 0.0f;
    }
    normal = Scale(a, 1.0f / rest);
    return std::sqrt(LengthSquared(Cross(d1, d2))) / (l1 * l1 * l1);
}
