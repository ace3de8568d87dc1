// The one check a follow curve passes before any curve code touches it.
//
// Hosts hand curves in as degree, knots and control points. The evaluators index control
// points by knot spans and the pools keep 16-bit slot sizes, so a curve that is not a
// clamped, finite B-spline of a sensible size would read outside its arrays.
#pragma once

#include "platform/Export.h"

#include <vector>

#include "core/SceneTypes.h"

enum class SplineCurveUse {
    Drawing,  ///< the drawing export: degree >= 1
    Force,    ///< the spline-follow force: degree >= 2 and well separated interior knots
};

/// True when the curve may be used. On success `workingKnots` is a copy of the knots
/// with the clamped ends set to exactly 0 and 1 (and, for the force, close interior
/// knots merged).
///
/// Every use: degree p >= 1 (>= 2 for the force); n >= p + 1 control points; n + p + 1
/// knots; n + 2p + 1 <= 65535 (room for knot insertion in 16-bit pool slots); finite
/// points and knots; knots non-decreasing; the first p + 1 within 1e-6 of 0 and the last
/// p + 1 within 1e-6 of 1. The force also needs every interior knot at least 2e-5 from
/// 0 and 1, and no value held by more than p interior knots after close ones are merged.
KVR_API bool CheckSplineCurve(int degree, const std::vector<float>& knots, const std::vector<KVR_Point>& points,
                      SplineCurveUse use, std::vector<float>& workingKnots);
