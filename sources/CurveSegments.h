// Cutting a follow curve into segments for the per-voxel search of the spline-follow force.
//
// BuildCurveSegments splits the curve into Bézier spans, measures arc length, finds the
// box in which the force can act, splits the spans adaptively into segments whose chords
// stay close to the curve, inserts every chord into the segment R*-tree and returns the
// chord tolerance the search must allow for. What the force's workers then read (the
// curve arc table, the total length and the span derivative store) lives in a context of
// the call, so two objects can compute at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Export.h"
#include "sources/SegmentRStarTree.h"
#include "sources/SplineCurve.h"

/// One segment: a parameter interval within span `span` (0 <= start < end <= 1).
struct SplineSegment {
    float start = 0.0f;
    float end = 1.0f;
    int32_t span = 0;
};

/// What one spline-follow computation shares with its workers (read-only once built).
struct CurveSegmentContext {
    /// Curve arc table: 16·S + 1 cumulative lengths for S spans (empty when arc lengths
    /// were not needed), and the total length (0 then).
    std::vector<float> arcTable;
    float totalLength = 0.0f;
    /// First and second derivative control points of span s in point slots 2s and 2s + 1.
    std::unique_ptr<SplineCurveSampler> derivativeStore;
    int32_t spanCount = 0;
    /// Waiting segments allowed before the splitting stops (3 per control point).
    int32_t segmentBudget = 0;
    /// (voxel size / 2)²: the span boxes' precision (set by the caller).
    float halfVoxelSquared = 0.0f;
    /// Test seam: when above 0, every split is made this many positions after the
    /// part's start, so parts shorter than 32 positions occur.
    uint32_t testShortSplit = 0;

    /// The derivative views of span s in the derivative store (only read).
    SplineCurveView FirstDerivative(int32_t span) const;
    SplineCurveView SecondDerivative(int32_t span) const;
};

/// Builds the segments of `curve` (a curve that passed the force's curve check).
/// `scratch` receives the spans; `segmentStore` (fresh, of the curve's degree) receives
/// segment k in point slot k. The force box is clipped to the curve's box grown by r.
/// With `track` set, the motion track table (16·S + 1 entries) is written there.
/// False, with no segments, when the grown curve box misses the force box.
KVR_API bool BuildCurveSegments(const SplineCurveView& curve, bool arcLengthsNeeded, KVR_RStarTree3D& tree,
                                SplineCurveSampler& scratch, SplineCurveSampler& segmentStore, float& chordTolerance,
                                SDPoint3& forceBoxMin, SDPoint3& forceBoxMax, float r,
                                std::vector<SplineSegment>& segments, std::vector<float>* track,
                                CurveSegmentContext& context);

/// The track table alone (spans, fine arc table, track table) of a curve, in samplers
/// of its own: for the force's previous curve.
KVR_API void BuildTrackTable(const SplineCurveView& curve, std::vector<float>& track);
