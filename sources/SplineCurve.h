// The follow-curve toolkit: storage for curve data in pools, views on curves, B-spline
// and Bézier evaluation, derivative curves, splitting by knot insertion, Bézier spans,
// de Casteljau halving, curvature and the Frenet frame.
//
// A SplineCurveSampler is the working store of one computation (one per thread where
// threads evaluate). Curve data lives in its two pools (knots and control points), and
// a SplineCurveView names a curve by its pool slots, so the many temporary curves of
// splitting and subdivision cost no allocation once the pools have grown. A view finds
// its data through the slots on every access, so a pool that moves while it grows
// never leaves a view pointing at freed memory.
//
// Evaluation needs a basis buffer. It is always the caller's sampler (`scratch`), never
// the store that holds the curve, so stores that several threads read (the segment store
// and the span derivative store of the spline-follow force) are only ever read.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "core/SceneTypes.h"
#include "platform/Export.h"

class SplineCurveSampler;

/// A curve held in a sampler: degree, control points in a point slot, knots in a knot
/// slot of some sampler (or in that sampler's Bézier knot vector), optionally shifted
/// (the hodographs read their parent's knots one or two entries later).
struct KVR_API SplineCurveView {
    int32_t degree = 0;
    SplineCurveSampler* sampler = nullptr;    ///< holds the point slot
    SplineCurveSampler* knotOwner = nullptr;  ///< holds the knot slot or the Bézier knots
    int32_t knotSlot = -1;                    ///< -1: the owner's Bézier knot vector
    int32_t knotShift = 0;                    ///< first knot = slot start + shift
    int32_t count = 0;                        ///< control points
    int32_t pointSlot = -1;
    float scratch = 0.0f;  ///< smaller squared distance of the end control points (closest point)

    bool IsValid() const { return sampler != nullptr && pointSlot >= 0; }
    const float* Knots() const;
    KVR_Point* Points() const;
    int32_t KnotCount() const { return count + degree + 1; }
};

/// An entry of the closest-point subdivision queue.
struct SplineSubcurve {
    SplineCurveView view;
    float start = 0.0f;
    float end = 1.0f;
};

class KVR_API SplineCurveSampler {
public:
    /// Largest number of entries of one pool slot (slot sizes are 16-bit).
    static constexpr uint32_t kMaxSlotEntries = 65535;

    explicit SplineCurveSampler(int degree);
    SplineCurveSampler(const SplineCurveSampler&) = delete;
    SplineCurveSampler& operator=(const SplineCurveSampler&) = delete;

    int Degree() const { return degree_; }

    /// A free slot of exactly n entries (the highest-numbered one), else a new slot at
    /// the end. Throws std::length_error above kMaxSlotEntries.
    int RequestKnotSlot(uint32_t n);
    int RequestPointSlot(uint32_t n);
    void ReleaseKnotSlot(int slot);
    void ReleasePointSlot(int slot);
    float* KnotSlotData(int slot) { return knots_.At(slot); }
    KVR_Point* PointSlotData(int slot) { return points_.At(slot); }
    uint32_t KnotSlotSize(int slot) const { return knots_.size[static_cast<size_t>(slot)]; }
    uint32_t PointSlotSize(int slot) const { return points_.size[static_cast<size_t>(slot)]; }
    size_t KnotSlotCount() const { return knots_.offset.size(); }
    size_t PointSlotCount() const { return points_.offset.size(); }

    /// p + 1 zeros followed by p + 1 ones.
    const float* BezierKnots() const { return bezierKnots_.data(); }

    /// A buffer of at least n floats for one evaluation (overwritten by the next).
    float* Basis(size_t n)
    {
        if (basis_.size() < n) basis_.resize(n);
        return basis_.data();
    }
    /// Work arrays of the splitting code (kept to avoid allocations).
    std::vector<float>& WorkKnots() { return workKnots_; }
    std::vector<KVR_Point>& WorkPoints() { return workPoints_; }
    std::vector<KVR_Point>& WorkPoints2() { return workPoints2_; }
    /// The subdivision queue of the closest-point search.
    std::vector<SplineSubcurve>& Queue() { return queue_; }

private:
    template <class T>
    struct Pool {
        std::vector<T> data;
        std::vector<int32_t> offset;
        std::vector<uint16_t> size;
        std::vector<uint8_t> free;
        /// Free slots by size, so a request never scans the whole slot list.
        std::map<uint32_t, std::set<int>> freeBySize;
        int Request(uint32_t n);
        void Release(int slot);
        T* At(int slot) { return data.data() + offset[static_cast<size_t>(slot)]; }
    };

    int degree_;
    Pool<float> knots_;
    Pool<KVR_Point> points_;
    std::vector<float> bezierKnots_;
    std::vector<float> basis_;
    std::vector<float> workKnots_;
    std::vector<KVR_Point> workPoints_;
    std::vector<KVR_Point> workPoints2_;
    std::vector<SplineSubcurve> queue_;
};

/// Point, first and second derivative views of one Bézier span.
struct SplineSpan {
    SplineCurveView span;
    SplineCurveView first;
    SplineCurveView second;
};

// ---- Making and releasing views --------------------------------------------------------

/// A view on a copy of a curve (knots: n + degree + 1 entries; a curve of degree + 1
/// points uses the Bézier knot vector and copies no knots).
KVR_API SplineCurveView MakeCurveView(SplineCurveSampler& sampler, int degree, const float* knots, const KVR_Point* points,
                              int pointCount);
/// A Bézier view of the sampler's degree over an existing point slot (no allocation).
KVR_API SplineCurveView MakeBezierView(SplineCurveSampler& sampler, int pointSlot);
/// A view with a new point slot of `count` points on the sampler's Bézier knot vector.
KVR_API SplineCurveView MakeBezierViewWithNewPoints(SplineCurveSampler& sampler, int count);
/// A view of degree q with a new slot of q + 1 points in `sampler`, reading its knots
/// from `knotSource` shifted by `shift` entries (the hodographs).
KVR_API SplineCurveView MakeShiftedKnotView(SplineCurveSampler& sampler, int q, const SplineCurveView& knotSource, int shift);
/// Frees the view's slots (its knot slot unless it reads another view's or the Bézier
/// knots) and clears it.
KVR_API void ReleaseView(SplineCurveView& view);

// ---- Evaluation ------------------------------------------------------------------------

/// The span index s with knot s <= t < knot s+1, searched in [p, n]; p below the first
/// knot, n - 1 from knot n on. A NaN parameter counts as 0.
KVR_API int FindKnotSpan(const SplineCurveView& view, float t);
/// The curve point at t (clamped to [0, 1]; NaN counts as 0): the p + 1 non-zero basis
/// functions of the span, normalised by their sum.
KVR_API KVR_Point EvalBSplinePoint(const SplineCurveView& view, float t, SplineCurveSampler& scratch);
/// EvalBSplinePoint with the knot span already known (t in [0, 1], s = FindKnotSpan(t)):
/// loops that walk t upwards keep s themselves instead of searching for it.
KVR_API KVR_Point EvalBSplinePointInSpan(const SplineCurveView& view, float t, int s, SplineCurveSampler& scratch);
/// The Bézier point at t with the Bernstein basis of the view's degree, no clamping.
KVR_API KVR_Point EvalBezierPoint(const SplineCurveView& view, float t, SplineCurveSampler& scratch);

// ---- Derivatives -----------------------------------------------------------------------

/// First and second derivative (hodograph) views of a Bézier view, made in `sampler`.
KVR_API void MakeHodographs(const SplineCurveView& bezier, SplineCurveView& first, SplineCurveView& second,
                    SplineCurveSampler& sampler);
/// The derivative B-spline of a curve, in the curve's own sampler, reading the curve's
/// knots shifted by one. A zero knot interval gives a zero difference point.
KVR_API SplineCurveView MakeDerivativeCurve(const SplineCurveView& curve);

// ---- Splitting -------------------------------------------------------------------------

/// Knot insertion at x until its multiplicity is p, keeping the part right (or left) of x,
/// reparameterised to [0, 1] with close interior knots merged. A parameter within 1e-5
/// of an existing knot counts as that knot. The result goes to `into`.
KVR_API SplineCurveView SplitKeepRight(const SplineCurveView& view, float x, SplineCurveSampler& into);
KVR_API SplineCurveView SplitKeepLeft(const SplineCurveView& view, float x, SplineCurveSampler& into);
/// Replaces every run of adjacent interior knots closer than 2e-5 to their neighbour by
/// the run's mean (knots: `count` entries, degree p).
KVR_API void MergeCloseKnots(float* knots, int count, int degree);
/// The part of the curve over [a, b], reparameterised to [0, 1], into `into`.
KVR_API SplineCurveView ExtractSubcurve(const SplineCurveView& view, float a, float b, SplineCurveSampler& into);
/// The Bézier spans of the curve in order, into `into`. Interior knot runs closer than
/// 2e-5 to their neighbour are first set to their mean in a working copy.
KVR_API void SplitIntoSpans(const SplineCurveView& view, std::vector<SplineCurveView>& spans, SplineCurveSampler& into);
/// de Casteljau at 0.5: two new Bézier views in the view's sampler.
KVR_API void SplitBezierHalf(const SplineCurveView& view, SplineCurveView& left, SplineCurveView& right);

// ---- Curvature -------------------------------------------------------------------------

struct SplinePointCurvature {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float curvature = 0.0f;
};

/// The point and curvature of a span at t (0 where a derivative vanishes or the second
/// derivative is parallel to the first).
KVR_API SplinePointCurvature EvalPointAndCurvature(const SplineCurveView& span, const SplineCurveView& first,
                                           const SplineCurveView& second, float t, SplineCurveSampler& scratch);
/// With T = C' and A = C'': T becomes the unit tangent, A the unit principal normal;
/// returns the curvature. Degenerate input gives 0 and zero vectors as documented in
/// the source.
KVR_API float FrenetFrame(KVR_Point& tangent, KVR_Point& normal);
