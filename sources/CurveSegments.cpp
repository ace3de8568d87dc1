/*
 * Cuts a curve into Bézier spans and then into chord segments for a nearest-curve search.
 * BuildSpans gives each span its sample and length tables plus the cumulative arc tables, and
 * FillTrack turns the fine arc table into an even-arc-length motion track. BuildCurveSegments
 * clips the force box to the grown curve box, takes its tolerances from that box and repeatedly
 * bisects the worst part. Analyse measures a part against its chord and picks a split point,
 * IsFinal decides whether it may split again, and two key-ordered multisets hold the parts until
 * the survivors are extracted into segmentStore and their chords filed in the tree.
 */
#include "sources/CurveSegments.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <set>

#include "sources/SplineSpanTables.h"
#include "sources/SplineVector.h"

using namespace spline;

namespace {

// Positions within a span are unsigned 32-bit fixed point: position c stands for the
// parameter (c + 1)·2^-32, so a whole span is lo = 0, hi = 2^32 - 2. They are held in 64
// bits, because hi + 2 of a whole span is 2^32.
constexpr uint64_t kWholeHi = (uint64_t{1} << 32) - 2;
// Converts a position count to a span parameter at 2^-32 per position, so Analyse samples position
// c at (c + 1)·kPositionScale and a part [lo, hi] covers lo·kPositionScale to (hi +
// 2)·kPositionScale.
constexpr double kPositionScale = 1.0 / 4294967296.0;

// One part of a span, covering positions [lo, hi], measured against the straight chord pFirst to
// pLast and then either split again or kept as a segment.
struct Pending {
    uint64_t lo = 0;
    uint64_t hi = 0;
    uint64_t first = 0;    ///< position of the first sample
    uint64_t spacing = 1;  ///< sample spacing
    bool evaluate = false; ///< samples off the span's 1/256 table
    bool forceFinal = false;
    // Index of the span the part lies in; a split copies it to both halves, so a part never
    // crosses spans.
    int32_t span = 0;
    KVR_Point pFirst{};
    KVR_Point pLast{};
    float key = 0.0f;  ///< largest squared sample deviation from the chord
    bool hasSplit = false;
    // Position of the sample with the largest split weight from Analyse; it becomes the shared
    // boundary of both halves, and splitPoint their common chord end.
    uint64_t splitPosition = 0;
    KVR_Point splitPoint{};
};

/// Larger keys first; equal keys by span, then start, so the order never depends on
/// where a container put them.
struct ByKey {
    bool operator()(const Pending& a, const Pending& b) const
    {
        // In the multisets this puts the largest key at begin(), so waiting.begin() is the worst
        // waiting part.
        if (a.key != b.key) return a.key > b.key;
        if (a.span != b.span) return a.span < b.span;
        return a.lo < b.lo;
    }
};

// One span's control points and derivative views, its sample table read at index position >> 24,
// and its cumulative length table read at entries 0 to 256.
struct SpanData {
    SplineSpan views;
    SpanSampleTable samples;
    SpanLengthTable lengths;
};

// Samples the part from first up to hi, every spacing positions, and keeps in key the largest
// squared distance of a sample from the chord segment. The split point is the sample with the
// greatest weight: a tent over the sample number n that peaks at n = 16 and falls to 1/32 at n = 1
// and 0 at n = 32, times the square roots of curvature and deviation. With no positive weight,
// hasSplit stays false.
void Analyse(Pending& s, const SpanData& span, SplineCurveSampler& scratch)
{
    const KVR_Point chord = Sub(s.pLast, s.pFirst);
    const float chord2 = LengthSquared(chord);
    s.key = 0.0f;
    s.hasSplit = false;
    float bestWeight = 0.0f;
    int n = 1;
    for (uint64_t pos = s.first; pos < s.hi; pos += s.spacing, ++n) {
        KVR_Point a;
        float curvature;
        if (!s.evaluate) {
            // For a whole span, first = 2^27 − 1 and spacing 2^27, so the 31 samples read entries
            // 7, 15, …, 247.
            const SplinePointCurvature& e = span.samples[static_cast<size_t>(pos >> 24)];
            a = {e.x, e.y, e.z};
            curvature = e.curvature;
        } else {
            const float t = static_cast<float>(static_cast<double>(pos + 1) * kPositionScale);
            const SplinePointCurvature e =
                EvalPointAndCurvature(span.views.span, span.views.first, span.views.second, t, scratch);
            a = {e.x, e.y, e.z};
            curvature = e.curvature;
        }
        const KVR_Point r = Sub(a, s.pFirst);
        float deviation;
        const float h = chord2 > 0.0f ? Dot(r, chord) / chord2 : 0.0f;
        // A degenerate chord, or a sample projecting before pFirst, measures to pFirst; one
        // projecting past pLast measures to pLast; otherwise the perpendicular distance to the
        // chord is used.
        if (chord2 <= 0.0f || h < 0.0f)
            deviation = LengthSquared(r);
        else if (h > 1.0f)
            deviation = DistanceSquared(a, s.pLast);
        else
            deviation = LengthSquared(Sub(r, Scale(chord, h)));
        s.key = std::max(s.key, deviation);
        const float weight = (0.5f - std::fabs(0.5f - static_cast<float>(n) / 32.0f)) * std::sqrt(curvature) *
                             std::sqrt(deviation);
        if (weight > bestWeight) {
            bestWeight = weight;
            s.hasSplit = true;
            s.splitPosition = pos;
            s.splitPoint = a;
        }
    }
}

// A part is final when forced, when Analyse found no split, when its width hi − lo + 2 is not a
// multiple of 32 or one more, when it spans fewer than 33 positions, or when both its deviation
// and its chord are below small2. A whole span has width 2^32, a multiple of 32, so it may be
// split.
bool IsFinal(const Pending& s, float small2)
{
    const uint64_t width = s.hi - s.lo + 2;
    if (s.forceFinal || !s.hasSplit) return true;
    if (width % 32 != 0 && width % 32 != 1) return true;
    if (s.hi - s.lo < 33) return true;
    return small2 > s.key && small2 > DistanceSquared(s.pFirst, s.pLast);
}

// Fills 16·S + 1 entries, 0 first and 1 last, where entry j is the curve parameter, in units of
// the 256·S fine steps, at which the arc length reaches j/n of the total. The scan index i only
// moves forward because the targets rise. With one uniform span, j = 8 gives f = total/2, the scan
// stops at i = 129, within is 0 and the entry is 128/256 = 0.5.
void FillTrack(const std::vector<float>& fine, size_t spanCount, double total, std::vector<float>& track)
{
    const size_t n = 16 * spanCount;
    track.assign(n + 1, 0.0f);
    track[n] = 1.0f;
    if (n == 0) return;
    const float totalF = static_cast<float>(total);
    // NaN and infinite totals also fail this test.
    if (!(totalF > 0.0f) || !std::isfinite(totalF)) {
        // No length to walk: even parameters instead of scanning past the table.
        for (size_t j = 1; j < n; ++j) track[j] = static_cast<float>(j) / static_cast<float>(n);
        return;
    }
    const double fineSteps = 256.0 * static_cast<double>(spanCount);
    size_t i = 1;
    for (size_t j = 1; j < n; ++j) {
        const float f = static_cast<float>(j) * (totalF / static_cast<float>(n));
        while (i + 1 < fine.size() && !(f < fine[i])) ++i;
        const float f0 = fine[i - 1];
        const float f1 = fine[i];
        // A flat fine step, where f1 equals f0, gives within = 0 instead of a division by zero.
        const float within = f1 > f0 ? std::clamp((f - f0) / (f1 - f0), 0.0f, 1.0f) : 0.0f;
        track[j] = std::min(static_cast<float>((static_cast<double>(i - 1) + within) / fineSteps), 1.0f);
    }
}

/// Spans with their tables, the arc tables and the total.
void BuildSpans(const SplineCurveView& curve, SplineCurveSampler& scratch, std::vector<SpanData>& spans,
                bool arcLengths, std::vector<float>* arcTable, std::vector<float>* fine, double& total)
{
    // Builds per-span tables and, when asked, the arc table of 16·S + 1 entries and the fine table
    // of 256·S + 1 entries, both cumulative from 0 over the spans in order.
    std::vector<SplineCurveView> views;
    SplitIntoSpans(curve, views, scratch);
    spans.resize(views.size());
    const size_t s = views.size();
    if (arcLengths && arcTable != nullptr) arcTable->assign(16 * s + 1, 0.0f);
    if (fine != nullptr) fine->assign(256 * s + 1, 0.0f);
    double sum = 0.0;
    std::vector<SplineSpan> records;
    for (size_t k = 0; k < s; ++k) {
        SpanData& data = spans[k];
        records.clear();
        const double length = BuildSpanTables(views[k], scratch, records, data.samples, data.lengths);
        data.views = records.front();
        // Entry 16·(k + 1) is written by span k at m = 16 and again by span k + 1 at m = 0; the
        // later write stands.
        if (arcLengths && arcTable != nullptr)
            for (size_t m = 0; m <= 16; ++m)
                (*arcTable)[16 * k + m] = static_cast<float>(sum + static_cast<double>(data.lengths[16 * m]));
        if (fine != nullptr)
            for (size_t j = 1; j <= 256; ++j)
                (*fine)[256 * k + j] = static_cast<float>(sum + static_cast<double>(data.lengths[j]));
        // sum is the length of all earlier spans, the offset every later table entry adds.
        sum += length;
    }
    total = sum;
}

}  // namespace

// Views slot 2·span of the derivative store as a curve one degree lower than the store, with
// Degree() points; a cubic store gives a quadratic with 3 points.
SplineCurveView CurveSegmentContext::FirstDerivative(int32_t span) const
{
    SplineCurveView v;
    v.degree = derivativeStore->Degree() - 1;
    v.sampler = derivativeStore.get();
    v.knotOwner = derivativeStore.get();
    v.knotShift = 1;
    v.count = derivativeStore->Degree();
    v.pointSlot = 2 * span;
    return v;
}

SplineCurveView CurveSegmentContext::SecondDerivative(int32_t span) const
{
    SplineCurveView v;
    // The max keeps a linear store usable: degree 0 with 1 point instead of a negative degree.
    v.degree = std::max(derivativeStore->Degree() - 2, 0);
    v.sampler = derivativeStore.get();
    v.knotOwner = derivativeStore.get();
    v.knotShift = 2;
    v.count = std::max(derivativeStore->Degree() - 1, 1);
    v.pointSlot = 2 * span + 1;
    return v;
}

bool BuildCurveSegments(const SplineCurveView& curve, bool arcLengthsNeeded, KVR_RStarTree3D& tree,
                        SplineCurveSampler& scratch, SplineCurveSampler& segmentStore, float& chordTolerance,
                        SDPoint3& forceBoxMin, SDPoint3& forceBoxMax, float r, std::vector<SplineSegment>& segments,
                        std::vector<float>* track, CurveSegmentContext& context)
{
    const int p = curve.degree;
    // Zeroed first, so a failed call leaves no earlier tolerance behind.
    chordTolerance = 0.0f;
    // 1. Spans, their tables and the arc tables.
    std::vector<SpanData> spans;
    std::vector<float> fine;
    double total = 0.0;
    // The fine table is built only when a track is requested.
    BuildSpans(curve, scratch, spans, arcLengthsNeeded, &context.arcTable, track != nullptr ? &fine : nullptr, total);
    context.spanCount = static_cast<int32_t>(spans.size());
    context.totalLength = arcLengthsNeeded ? static_cast<float>(total) : 0.0f;
    if (!arcLengthsNeeded) context.arcTable.clear();
    // On every failure the arc table and total length are cleared along with the false result.
    const auto fail = [&]() {
        context.arcTable.clear();
        context.totalLength = 0.0f;
        return false;
    };
    if (spans.empty()) return fail();

    // 2. The motion track.
    if (track != nullptr) FillTrack(fine, spans.size(), total, *track);

    // 3. The curve box, grown by r, clips the force box.
    SplineBox box;
    // The box gathers all spans, each bounded to halfVoxelSquared precision.
    for (const SpanData& s : spans)
        SpanBoundingBox(s.views.span, s.views.first, s.views.second, context.halfVoxelSquared, scratch, box);
    const float curveMin[3] = {box.min.x, box.min.y, box.min.z};
    const float curveMax[3] = {box.max.x, box.max.y, box.max.z};
    float lo[3] = {forceBoxMin.x, forceBoxMin.y, forceBoxMin.z};
    float hi[3] = {forceBoxMax.x, forceBoxMax.y, forceBoxMax.z};
    for (int i = 0; i < 3; ++i) {
        // A box still at its empty extremes, or holding NaN, fails here.
        if (!(curveMin[i] < FLT_MAX) || !(curveMax[i] > -FLT_MAX)) return fail();
        const float gmin = curveMin[i] - r;
        const float gmax = curveMax[i] + r;
        // A grown curve box that misses the force box on any axis ends the call; otherwise the
        // force box is narrowed to the overlap.
        if (gmin > hi[i] || lo[i] > gmax) return fail();
        lo[i] = std::max(lo[i], gmin);
        hi[i] = std::min(hi[i], gmax);
    }
    forceBoxMin = {lo[0], lo[1], lo[2]};
    forceBoxMax = {hi[0], hi[1], hi[2]};

    // 4. Scale of the tolerances.
    double y2 = 0.0;
    // y2 is the largest squared distance from a clipped force-box corner to the farthest corner of
    // the curve box. small2 and split2 scale with it: y = 100 gives small2 = 1e-6 and split2 ≈
    // 3.3e-7, a chord deviation near 5.8e-4.
    for (int corner = 0; corner < 8; ++corner) {
        double sum = 0.0;
        for (int i = 0; i < 3; ++i) {
            const float c = (corner >> i) & 1 ? hi[i] : lo[i];
            const float d = std::max(std::fabs(c - curveMin[i]), std::fabs(c - curveMax[i]));
            sum += static_cast<double>(d) * d;
        }
        y2 = std::max(y2, sum);
    }
    const float yScale = static_cast<float>(std::sqrt(y2));
    const float small2 = (yScale * 1e-5f) * (yScale * 1e-5f);
    const float split2 = static_cast<float>(y2 / 3e10);

    // 5. The span derivative store (slots 2s and 2s + 1).
    context.derivativeStore = std::make_unique<SplineCurveSampler>(p);
    for (const SpanData& s : spans) {
        const int a = context.derivativeStore->RequestPointSlot(static_cast<uint32_t>(s.views.first.count));
        std::copy(s.views.first.Points(), s.views.first.Points() + s.views.first.count,
                  context.derivativeStore->PointSlotData(a));
        const int b = context.derivativeStore->RequestPointSlot(static_cast<uint32_t>(s.views.second.count));
        std::copy(s.views.second.Points(), s.views.second.Points() + s.views.second.count,
                  context.derivativeStore->PointSlotData(b));
    }

    // 6-8. One segment per span, analysed and filed.
    std::multiset<Pending, ByKey> waiting;
    std::multiset<Pending, ByKey> final;
    // Each analysed part goes to final or waiting; only waiting parts are split further.
    const auto file = [&](Pending&& part) {
        if (IsFinal(part, small2))
            final.insert(std::move(part));
        else
            waiting.insert(std::move(part));
    };
    // Every span starts as one whole part with 31 table samples at parameters k/32, its chord
    // running from control point 0 to control point p.
    for (size_t k = 0; k < spans.size(); ++k) {
        const KVR_Point* cp = spans[k].views.span.Points();
        Pending s;
        s.lo = 0;
        s.hi = kWholeHi;
        s.first = (uint64_t{1} << 27) - 1;
        s.spacing = uint64_t{1} << 27;
        s.span = static_cast<int32_t>(k);
        s.pFirst = cp[0];
        s.pLast = cp[p];
        Analyse(s, spans[k], scratch);
        file(std::move(s));
    }

    // 9. Split the worst waiting segment until the chords are close enough.
    const size_t budget = static_cast<size_t>(std::max(context.segmentBudget, 0));
    // Splitting stops when a final part already deviates more than the worst waiting one, so step
    // 10's tolerance could not shrink, when more parts wait than the budget, or when the worst
    // deviation is below split2.
    while (!waiting.empty()) {
        const Pending& worst = *waiting.begin();
        if (!final.empty() && final.begin()->key > worst.key) break;
        if (waiting.size() > budget) break;
        if (worst.key < split2) break;
        // Copied before the erase, which would leave worst dangling.
        Pending s = worst;
        waiting.erase(waiting.begin());
        uint64_t o = s.splitPosition;
        // The test seam moves the split to testShortSplit positions after lo when that still lies
        // before hi.
        if (context.testShortSplit > 0 && s.lo + context.testShortSplit < s.hi) o = s.lo + context.testShortSplit;
        const SpanData& span = spans[static_cast<size_t>(s.span)];
        for (int side = 0; side < 2; ++side) {
            Pending part;
            part.span = s.span;
            // Position o belongs to neither half: the left half's end (o − 1 + 2)·2^-32 and the
            // right half's start (o + 1)·2^-32 are both the split point's parameter. Splitting a
            // whole span at o = 2^31 − 1 gives [0, 2^31 − 2] and [2^31, 2^32 − 2], each of width
            // 2^31 with spacing 2^26.
            if (side == 0) {
                part.lo = s.lo;
                part.hi = o - 1;
                part.spacing = (o - s.lo + 1) / 32;
                part.pFirst = s.pFirst;
                part.pLast = s.splitPoint;
            } else {
                part.lo = o + 1;
                part.hi = s.hi;
                part.spacing = (s.hi - o + 1) / 32;
                part.pFirst = s.splitPoint;
                part.pLast = s.pLast;
            }
            if (part.hi < part.lo) continue;  // nothing left on this side
            if (part.spacing == 0) {
                // Under 32 positions: sample every one and stop splitting here.
                part.spacing = 1;
                part.forceFinal = true;
            }
            // Both halves sample at the same offset into their range: the left from lo + spacing −
            // 1, the right from o + spacing, which is (o + 1) + spacing − 1.
            part.first = side == 0 ? part.lo + part.spacing - 1 : o + part.spacing;
            const uint64_t width = part.hi - part.lo + 2;
            // The table is used only when the width is a multiple of 2^29 and both ends lie on
            // 2^24 boundaries; a half of width 2^31 stays on the table, a part of width 2^28 is
            // evaluated.
            part.evaluate = !(width % (uint64_t{1} << 29) == 0 && part.lo % (uint64_t{1} << 24) == 0 &&
                              (part.hi + 2) % (uint64_t{1} << 24) == 0);
            Analyse(part, span, scratch);
            file(std::move(part));
        }
    }

    // 10. The tolerance the search must allow for.
    float worst = 0.0f;
    // The tolerance is the square root of the largest squared deviation left among all parts,
    // waiting and final.
    if (!waiting.empty()) worst = std::max(worst, waiting.begin()->key);
    if (!final.empty()) worst = std::max(worst, final.begin()->key);
    chordTolerance = std::sqrt(worst);

    // 11. Output in span order, then by start.
    std::vector<Pending> all(waiting.begin(), waiting.end());
    all.insert(all.end(), final.begin(), final.end());
    std::sort(all.begin(), all.end(), [](const Pending& a, const Pending& b) {
        return a.span != b.span ? a.span < b.span : a.lo < b.lo;
    });
    segments.clear();
    segments.reserve(all.size());
    for (size_t k = 0; k < all.size(); ++k) {
        const Pending& s = all[k];
        const float start = static_cast<float>(static_cast<double>(s.lo) * kPositionScale);
        // A whole-span part ends at exactly 1.
        const float end = s.hi == kWholeHi ? 1.0f : static_cast<float>(static_cast<double>(s.hi + 2) * kPositionScale);
        // segmentStore must be fresh so segment k lands in point slot k, as the assert checks; its
        // chord from first to last control point goes into the tree under id k, the index of
        // segments[k].
        SplineCurveView segment = ExtractSubcurve(spans[static_cast<size_t>(s.span)].views.span, start, end, segmentStore);
        assert(segment.pointSlot == static_cast<int>(k));
        const KVR_Point& a = segment.Points()[0];
        const KVR_Point& b = segment.Points()[segment.count - 1];
        tree.Insert(SDPoint3(a.x, a.y, a.z), SDPoint3(b.x, b.y, b.z), static_cast<int32_t>(k));
        segments.push_back({start, end, s.span});
    }
    return true;
}

// Copies the curve into a sampler of its own and builds only the fine table, so the caller's
// samplers stay untouched.
void BuildTrackTable(const SplineCurveView& curve, std::vector<float>& track)
{
    SplineCurveSampler scratch(curve.degree);
    SplineCurveSampler copy(curve.degree);
    SplineCurveView own = MakeCurveView(copy, curve.degree, curve.Knots(), curve.Points(), curve.count);
    std::vector<SpanData> spans;
    std::vector<float> fine;
    double total = 0.0;
    BuildSpans(own, scratch, spans, false, nullptr, &fine, total);
    FillTrack(fine, spans.size(), total, track);
}
