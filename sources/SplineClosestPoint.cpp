/*
 * Finds the point of a Bézier segment nearest a query point. ClosestPointOnSegment shifts a copy
 * of the control points so the query point is the origin. ClosestPointDirect then tries the cheap
 * cases: a single valley solved by Newton, an end control point, or a short straight chord. When
 * none applies, ClosestPointBySubdivision halves the curve breadth first and prunes halves by a
 * hull bound. All work buffers and views come from the SplineCurveSampler, and the nearer end's
 * squared distance that ClosestPointDirect leaves in view.scratch is read later by the Newton and
 * subdivision steps.
 */
#include "sources/SplineClosestPoint.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>

#include "sources/SplineVector.h"

using namespace spline;

namespace {

/// cos²(1°) distance from 1: the tangent turned by less than one degree.
constexpr float kTangentTurn = 3.04586e-4f;
/// Squared perpendicular distance, relative to the squared chord, of a straight segment.
constexpr float kStraightness = 4.7597e-6f;
/// Single-precision 1 + 3·2^-23: slack of the subdivision's hull-bound comparison.
constexpr float kBoundSlack = 1.0000004f;
// Limits how many subcurves are taken from the queue. Subcurves still queued at the limit are
// judged only by their midpoints.
constexpr int kMaxSubcurves = 100;
// A Newton run that takes more in-range steps than this fails.
constexpr int kMaxNewtonSteps = 10;

// The first and second hodographs of the curve. MakeHodographs builds them, and ClosestPointNewton
// releases them before it returns.
struct Derivatives {
    SplineCurveView first;
    SplineCurveView second;
};

/// -C(t)·C'(t): positive where the distance still falls.
float DistanceSlope(const SplineCurveView& view, const Derivatives& d, float t, SplineCurveSampler& s)
{
    // With the query point at the origin, the derivative of |C|² is 2·C·C′. A sign change between
    // two parameters therefore brackets a stationary distance.
    return -Dot(EvalBezierPoint(view, t, s), EvalBSplinePoint(d.first, t, s));
}

/// The three products summed smallest first, as the bracketing decides by this sign.
float OrderedDot(const KVR_Point& a, const KVR_Point& b)
{
    float terms[3] = {a.x * b.x, a.y * b.y, a.z * b.z};
    std::sort(terms, terms + 3);
    return terms[0] + terms[1] + terms[2];
}

/// C(t) by de Casteljau and the last edge of its triangle (the direction of the curve).
KVR_Point DeCasteljau(const SplineCurveView& view, float t, KVR_Point& lastEdge, SplineCurveSampler& s)
{
    // The control points are copied into the sampler's work buffer, so the view is left unchanged.
    // For a cubic (n = 4) there are three levels, and the edge is taken at level 3, from the last
    // two points before the final blend.
    std::vector<KVR_Point>& work = s.WorkPoints();
    work.assign(view.Points(), view.Points() + view.count);
    const int n = view.count;
    lastEdge = KVR_Point{};
    for (int level = 1; level < n; ++level) {
        if (level == n - 1) lastEdge = Sub(work[1], work[0]);
        for (int i = 0; i < n - level; ++i) work[i] = Add(Scale(work[i], 1.0f - t), Scale(work[i + 1], t));
    }
    return work[0];
}

/// One Newton run from t. True with point and t when it converged to the smallest
/// distance it saw.
bool NewtonRun(const SplineCurveView& view, const Derivatives& d, float t0, KVR_Point& found, float& t,
               float halfVoxelSquared)
{
    // Runs Newton on f(t) = C·C′, whose derivative is C″·C + |C′|². It stops successfully once the
    // tangent has turned by less than about a degree and the point has moved less than half a
    // voxel since the last step.
    SplineCurveSampler& s = *view.sampler;
    float best = FLT_MAX;
    KVR_Point previousTangent{};
    KVR_Point previousPoint{FLT_MAX, FLT_MAX, FLT_MAX};
    float previousStep = FLT_MAX;
    bool restarted = false;
    int steps = 0;
    t = t0;
    for (;;) {
        const KVR_Point c = EvalBezierPoint(view, t, s);
        const KVR_Point c1 = EvalBSplinePoint(d.first, t, s);
        const KVR_Point c2 = EvalBSplinePoint(d.second, t, s);
        const float distance = LengthSquared(c);
        best = std::min(best, distance);
        const float denominator = Dot(c2, c) + LengthSquared(c1);
        // A near-zero or NaN denominator ends the run as a failure.
        if (!(std::fabs(denominator) >= 1e-30f)) return false;
        const float turn = Dot(c1, previousTangent);
        // The first evaluation has a zero previous tangent, so its turn is 0 and the convergence
        // test is skipped.
        if (turn > 0.0f) {
            const float cosine2 = (turn * turn) / (LengthSquared(c1) * LengthSquared(previousTangent));
            if (std::fabs(cosine2 - 1.0f) < kTangentTurn && DistanceSquared(c, previousPoint) < halfVoxelSquared) {
                found = c;
                return distance <= best;
            }
        }
        const float step = Dot(c1, c) / denominator;
        // The step may not grow in magnitude. The first step is bounded by FLT_MAX, and a NaN step
        // fails.
        if (!(std::fabs(step) <= previousStep)) return false;
        t -= step;
        // The first time t leaves [0, 1], it restarts just inside the end it crossed with the step
        // bound reset. The second time, the run returns that end's control point with t 0 or 1 and
        // reports failure.
        if (t < 0.0f || t > 1.0f) {
            if (!restarted) {
                restarted = true;
                t = t < 0.0f ? 1e-5f : 0.99999f;
                previousStep = FLT_MAX;
                previousPoint = c;
                previousTangent = c1;
                continue;
            }
            const bool atStart = t < 0.0f;
            found = view.Points()[atStart ? 0 : view.count - 1];
            t = atStart ? 0.0f : 1.0f;
            return false;
        }
        if (++steps > kMaxNewtonSteps) return false;
        previousStep = std::fabs(step);
        previousPoint = c;
        previousTangent = c1;
    }
}

// On equal distances the last control point wins.
void TakeNearerEnd(const SplineCurveView& view, KVR_Point& found, float& distanceSquared, float& t)
{
    const KVR_Point& p0 = view.Points()[0];
    const KVR_Point& pp = view.Points()[view.count - 1];
    if (LengthSquared(p0) < LengthSquared(pp)) {
        found = p0;
        t = 0.0f;
    } else {
        found = pp;
        t = 1.0f;
    }
    distanceSquared = LengthSquared(found);
}

}  // namespace

// Newton from 0.5 is tried when the distance slope changes sign between the ends. Otherwise a
// halving search moves toward lower t wherever C·edge is positive, and every fourth pass tries
// Newton in any bracket it crosses. The step starts at 0.25 and halves each pass, falling to 1e-6
// or below by pass 19.
void ClosestPointNewton(SplineCurveView& view, KVR_Point& found, float& distanceSquared, float& t,
                        float halfVoxelSquared)
{
    SplineCurveSampler& s = *view.sampler;
    Derivatives d;
    MakeHodographs(view, d.first, d.second, s);

    bool done = false;
    const float g0 = DistanceSlope(view, d, 0.0f, s);
    const float g1 = DistanceSlope(view, d, 1.0f, s);
    if ((g0 > 0.0f) != (g1 > 0.0f)) done = NewtonRun(view, d, 0.5f, found, t, halfVoxelSquared);

    if (!done) {
        float f = 0.5f;
        float step = 0.25f;
        for (int pass = 1;; ++pass) {
            KVR_Point edge;
            const KVR_Point c = DeCasteljau(view, f, edge, s);
            const bool grows = OrderedDot(c, edge) > 0.0f;
            const float next = grows ? f - step : f + step;
            if (pass % 4 == 0) {
                const float ga = DistanceSlope(view, d, f, s);
                const float gb = DistanceSlope(view, d, next, s);
                if ((ga > 0.0f) != (gb > 0.0f) &&
                    NewtonRun(view, d, 0.5f * (f + next), found, t, halfVoxelSquared)) {
                    done = true;
                    break;
                }
            }
            step *= 0.5f;
            if (std::fabs(f - next) <= 1e-6f) {
                found = c;
                t = next;
                break;
            }
            f = next;
        }
    }
    distanceSquared = LengthSquared(found);
    // If the curve point found lies farther away than the nearer end, that end is taken instead.
    if (distanceSquared > view.scratch) TakeNearerEnd(view, found, distanceSquared, t);
    ReleaseView(d.first);
    ReleaseView(d.second);
}

// Returns true with an answer when one of the cheap cases applies, and false so that the caller
// subdivides. In every case it first stores the nearer end's squared distance in view.scratch.
bool ClosestPointDirect(SplineCurveView& view, KVR_Point& found, float& distanceSquared, float& t,
                        float halfVoxelSquared)
{
    const KVR_Point* p = view.Points();
    const int degree = view.degree;
    view.scratch = std::min(LengthSquared(p[0]), LengthSquared(p[degree]));

    // 1. The shape of the control polygon seen from the origin.
    int turns = 0;
    bool fallingToRising = false;
    int countedFeet = 0;
    int footEdge = -1;
    bool previousRising = false;
    bool previousFoot = false;
    bool previousCounted = false;
    bool allRising = true;
    bool allFalling = true;
    for (int i = 1; i <= degree; ++i) {
        // An edge is rising when it leads away from the origin. Its foot flag is set when the
        // distance along the edge has an interior minimum, that is, when the origin's
        // perpendicular foot falls inside the edge.
        const bool rising = LengthSquared(p[i]) > LengthSquared(p[i - 1]);
        const KVR_Point edge = Sub(p[i - 1], p[i]);
        const bool foot = rising ? Dot(edge, p[i - 1]) > 0.0f : Dot(edge, p[i]) < 0.0f;
        allRising = allRising && rising;
        allFalling = allFalling && !rising;
        bool counted = false;
        if (i > 1 && rising != previousRising) {
            ++turns;
            fallingToRising = !previousRising && rising;
            // Edges meeting at a turn count only as a pair.
            if (previousFoot && foot) {
                if (!previousCounted) ++countedFeet;
                ++countedFeet;
                counted = true;
            }
        } else if (foot) {
            // An edge followed by a turn is judged with that turn (below).
            const bool turnFollows = i < degree && (LengthSquared(p[i + 1]) > LengthSquared(p[i])) != rising;
            if (!turnFollows) {
                ++countedFeet;
                counted = true;
                footEdge = i;
            }
        }
        previousRising = rising;
        previousFoot = foot;
        previousCounted = counted;
        // Stops as soon as the polygon can no longer pass the simple test below.
        if (turns >= 2 || (turns >= 1 && countedFeet >= 1) || countedFeet >= 2) break;
    }
    // The simple cases are a single fall-then-rise with no counted foot, or a polygon that only
    // rises with its single foot on the first edge, or only falls with it on the last edge.
    const bool simple = (turns == 1 && fallingToRising && countedFeet == 0) ||
                        (turns == 0 && countedFeet == 1 &&
                         ((allRising && footEdge == 1) || (allFalling && footEdge == degree)));

    // 2. One valley: Newton finds it.
    if (simple) {
        t = 0.5f;
        ClosestPointNewton(view, found, distanceSquared, t, halfVoxelSquared);
        return true;
    }

    // 3. The nearer end control point, when every other one lies beyond its half-space.
    const bool startNearer = LengthSquared(p[0]) < LengthSquared(p[degree]);
    const KVR_Point& e = startNearer ? p[0] : p[degree];
    bool endIsAnswer = true;
    for (int i = 0; i <= degree && endIsAnswer; ++i) {
        if (&p[i] == &e) continue;
        // Every point p with (p − e)·e ≥ 0 satisfies |p| ≥ |e|. If all control points pass this
        // test, the whole hull, and so the curve, is no nearer than e.
        endIsAnswer = Dot(Sub(p[i], e), e) >= 0.0f;
    }
    if (endIsAnswer) {
        found = e;
        t = startNearer ? 0.0f : 1.0f;
        distanceSquared = LengthSquared(e);
        return true;
    }

    // 4. A short straight segment: the foot on its chord.
    const KVR_Point chord = Sub(p[degree], p[0]);
    const float chord2 = LengthSquared(chord);
    // Compares squared lengths: the chord must be shorter than half a voxel.
    if (chord2 < halfVoxelSquared) {
        bool straight = true;
        for (int i = 1; i < degree && straight; ++i) {
            const KVR_Point r = Sub(p[i], p[0]);
            const float along = chord2 > 0.0f ? Dot(r, chord) / chord2 : 0.0f;
            // Each inner control point must lie within kStraightness times the squared chord
            // length of the chord's line.
            straight = DistanceSquared(r, Scale(chord, along)) <= kStraightness * chord2;
        }
        if (straight) {
            t = 0.5f;
            // Projects the origin onto the chord. A projection at or before 0, or at or after 1,
            // takes the matching end point; otherwise the curve is evaluated at that parameter.
            const float b = chord2 > 0.0f ? -Dot(p[0], chord) / chord2 : 0.0f;
            found = b <= 0.0f ? p[0] : (b >= 1.0f ? p[degree] : EvalBezierPoint(view, b, *view.sampler));
            distanceSquared = LengthSquared(found);
            return true;
        }
    }
    return false;
}

// Keeps a breadth-first queue of subcurves in the sampler. Each subcurve taken is halved, and each
// half is solved directly, queued, or dropped by its hull bound.
void ClosestPointBySubdivision(SplineCurveView& view, KVR_Point& found, float& distanceSquared, float& t,
                               float halfVoxelSquared)
{
    SplineCurveSampler& s = *view.sampler;
    std::vector<SplineSubcurve>& queue = s.Queue();
    queue.clear();
    queue.push_back({view, 0.0f, 1.0f});
    float best = FLT_MAX;
    float h = view.scratch;
    size_t head = 0;
    int taken = 0;
    const auto release = [&](SplineCurveView& v) {
        if (v.pointSlot != view.pointSlot) ReleaseView(v);
    };
    while (head < queue.size() && taken < kMaxSubcurves) {
        SplineSubcurve entry = queue[head++];
        ++taken;
        const KVR_Point* q = entry.view.Points();
        // A subcurve whose points all lie within 1e-9 of |q0|² (squared) of the first point has
        // collapsed and is dropped.
        const float tiny = 1e-9f * LengthSquared(q[0]);
        bool collapsed = true;
        for (int i = 1; i < entry.view.count && collapsed; ++i) collapsed = DistanceSquared(q[i], q[0]) <= tiny;
        if (collapsed) {
            release(entry.view);
            continue;
        }
        SplineSubcurve halves[2];
        SplitBezierHalf(entry.view, halves[0].view, halves[1].view);
        const float mid = 0.5f * (entry.start + entry.end);
        halves[0].start = entry.start;
        halves[0].end = mid;
        halves[1].start = mid;
        halves[1].end = entry.end;
        release(entry.view);
        for (SplineSubcurve& half : halves) {
            const KVR_Point* hp = half.view.Points();
            const int n = half.view.count;
            KVR_Point c{};
            for (int i = 0; i < n; ++i) c = Add(c, hp[i]);
            c = Scale(c, 1.0f / static_cast<float>(n));
            const float e = LengthSquared(c);
            float bound = 0.0f;
            float smallest = FLT_MAX;
            bool straddles = false;
            for (int i = 0; i < n; ++i) {
                const float along = Dot(Sub(hp[i], c), c);
                straddles = straddles || along <= -e;
                smallest = std::min(smallest, along);
            }
            // With centroid c and s the smallest of (p − c)·c, every hull point projects onto c's
            // direction at no less than |c| + s/|c|, so the bound is a lower bound on the squared
            // distance. It is set to -1 when that projection can reach zero or below.
            bound = straddles ? -1.0f : (smallest * smallest) / e + e + 2.0f * smallest;

            KVR_Point point{};
            float d2 = 0.0f;
            float th = 0.0f;
            const bool solved = ClosestPointDirect(half.view, point, d2, th, halfVoxelSquared);
            const float ends = half.view.scratch;
            // When h already equals this half's own end distance, it is ignored as a limit and
            // only the best answer counts.
            const float reference = std::fabs(h - ends) < 1e-5f ? FLT_MAX : h;
            bool queued = false;
            if (bound < std::min(reference, best) * kBoundSlack) {
                if (solved) {
                    if (d2 < best) {
                        best = d2;
                        found = point;
                        // Maps the half's local parameter back to the segment: for a half over
                        // [0.5, 0.75] with th 0.4, t becomes 0.6.
                        t = half.start + (half.end - half.start) * th;
                    }
                } else {
                    queue.push_back(half);
                    queued = true;
                }
            }
            // Views that are neither queued nor the caller's root view go back to the sampler.
            if (!queued) release(half.view);
            // Uses the end distance that ClosestPointDirect just stored for this half.
            h = std::min(h, ends);
        }
    }
    // Out of budget: the middles of what is left.
    for (size_t i = head; i < queue.size(); ++i) {
        const KVR_Point middle = EvalBezierPoint(queue[i].view, 0.5f, s);
        const float d2 = LengthSquared(middle);
        if (d2 < best) {
            best = d2;
            found = middle;
            t = 0.5f * (queue[i].start + queue[i].end);
        }
        release(queue[i].view);
    }
    queue.clear();
    // When every subcurve was collapsed or pruned, the midpoint of the end control points is used.
    if (best == FLT_MAX) {
        const KVR_Point* p = view.Points();
        found = Scale(Add(p[0], p[view.count - 1]), 0.5f);
        t = 0.5f;
        best = LengthSquared(found);
    }
    distanceSquared = best;
}

// Takes the query point in `point` and returns the nearest curve point in it, with the squared
// distance as the result. The sampler's degree must match the segment's, and the shifted copy is
// released before returning.
float ClosestPointOnSegment(const SplineCurveView& segment, KVR_Point& point, SplineCurveSampler& scratch, float& t,
                            float halfVoxelSquared)
{
    assert(scratch.Degree() == segment.degree);
    SplineCurveView copy = MakeBezierViewWithNewPoints(scratch, segment.count);
    const KVR_Point* source = segment.Points();
    KVR_Point* target = copy.Points();
    for (int i = 0; i < segment.count; ++i) target[i] = Sub(source[i], point);
    KVR_Point found{};
    float distanceSquared = 0.0f;
    t = 0.0f;
    if (!ClosestPointDirect(copy, found, distanceSquared, t, halfVoxelSquared))
        ClosestPointBySubdivision(copy, found, distanceSquared, t, halfVoxelSquared);
    point = Add(found, point);
    ReleaseView(copy);
    return distanceSquared;
}
