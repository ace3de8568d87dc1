// Drawing a follow curve: points evenly spaced by arc length with the curve's direction.
//
// Hosts build against this header alone. The argument records are the host's; only
// their first members are read and written, so a host may extend them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/SceneTypes.h"
#include "platform/Export.h"

/// What the host asks for.
struct Compute_splineFollow_draw_ARGs {
    int32_t sampleCount = 0;  ///< number of display samples M (below 3: start and end only)
};

/// One drawn sample: direction as two angles, then the point.
struct SplineFollowDrawSample {
    float heading = 0.0f;  ///< atan2(D.y, D.x) of the curve's derivative D
    float pitch = 0.0f;    ///< -asin(D.z / |D|); NaN where the derivative vanishes
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

/// Where the samples go.
struct Compute_splineFollow_draw_ARGs_out {
    std::vector<SplineFollowDrawSample> samples;  ///< appended to, never cleared
};

/// Appends max(M, 2) samples of the curve (degree, clamped knots, control points) at
/// arc lengths j/(M-1) of its length, from start to end. A curve that is not a valid
/// clamped B-spline appends nothing.
KVR_API void compute_splineFollow_draw(int degree, const std::vector<float>& knots,
                                       const std::vector<KVR_Point>& points,
                                       const Compute_splineFollow_draw_ARGs& args,
                                       Compute_splineFollow_draw_ARGs_out& out);
