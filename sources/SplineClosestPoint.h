// The nearest point of a Bézier curve segment to a point.
//
// Cheap exact cases first (a control polygon that bends once towards the point, an end
// point that is the answer by the half-space test, a short straight segment), then a
// Newton iteration with a bracketing search, and a subdivision search with hull bounds as
// the last resort. Distances are measured after translating the control points by -P, so
// every step minimises |C(t)|².
//
// `halfVoxelSquared` is (voxel size / 2)²: the Newton stop (a step that moves the point
// less than half a voxel) and the shortness test. It is an argument, not a shared value,
// so threads of different computations never disturb each other.
#pragma once

#include "platform/Export.h"

#include "sources/SplineCurve.h"

/// Nearest point of the segment (a Bézier view of degree >= 2, only read) to `point`;
/// the found point is written back into `point`, its parameter within the segment into
/// `t`. Returns the squared distance. `scratch` is the calling thread's own sampler.
KVR_API float ClosestPointOnSegment(const SplineCurveView& segment, KVR_Point& point, SplineCurveSampler& scratch, float& t,
                            float halfVoxelSquared);

/// The exact cases and the Newton search on a translated copy (the origin is the query
/// point). False when the segment needs the subdivision search.
KVR_API bool ClosestPointDirect(SplineCurveView& view, KVR_Point& found, float& distanceSquared, float& t,
                        float halfVoxelSquared);
/// Newton with bracketing; starts at t and leaves the result in found, distanceSquared, t.
KVR_API void ClosestPointNewton(SplineCurveView& view, KVR_Point& found, float& distanceSquared, float& t,
                        float halfVoxelSquared);
/// Subdivision with hull bounds over at most 100 sub-curves.
KVR_API void ClosestPointBySubdivision(SplineCurveView& view, KVR_Point& found, float& distanceSquared, float& t,
                               float halfVoxelSquared);
