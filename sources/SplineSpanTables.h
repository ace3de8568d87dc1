// Per-span tables of the follow curve, the arc-length table of the drawing export and
// the exact bounding box of a Bézier span.
#pragma once

#include "platform/Export.h"

#include <array>
#include <vector>

#include "sources/SplineCurve.h"

/// Samples of one span at t = i/256, i = 1..255.
using SpanSampleTable = std::array<SplinePointCurvature, 255>;
/// Cumulative chord lengths of one span at t = i/256, i = 0..256.
using SpanLengthTable = std::array<float, 257>;

/// Makes the span's hodographs in `sampler`, fills the sample and cumulative length
/// tables (running sum in double, entries stored as float) and appends the SplineSpan.
/// Returns the span length (the double total).
KVR_API double BuildSpanTables(const SplineCurveView& span, SplineCurveSampler& sampler, std::vector<SplineSpan>& spans,
                       SpanSampleTable& samples, SpanLengthTable& lengths);

/// Parameters at arc lengths j/512 of the total (513 entries, q_0 = 0, q_512 = 1) from
/// cumulative chord lengths over 8192 uniform steps (`lengths`, 8193 entries). Returns
/// the total length. A curve of zero length gets q_j = j/512.
KVR_API double BuildDrawArcTable(const SplineCurveView& curve, SplineCurveSampler& scratch, std::array<float, 513>& q,
                         std::vector<float>& lengths);

/// An axis-aligned box; empty while min > max.
struct SplineBox {
    KVR_Point min{3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
    KVR_Point max{-3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
};

/// Merges the exact box of a Bézier span into `box`: its end points and every point
/// where a coordinate of the first derivative changes sign inside the span.
/// `halfVoxelSquared` is (voxel size / 2)²: a span whose control points all lie within
/// it of the first one is bounded by its control points (the curve lies in their hull).
KVR_API void SpanBoundingBox(const SplineCurveView& span, const SplineCurveView& first, const SplineCurveView& second,
                     float halfVoxelSquared, SplineCurveSampler& scratch, SplineBox& box);
