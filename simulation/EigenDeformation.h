// The texture-deformation measure of an EIG-mode step: limited differences
// of the advected texture coordinates and the root magnitudes of the Jacobian's
// characteristic cubic.
#pragma once

#include <cstdint>

#include "platform/Export.h"

class SmokeDynamicsMem;

/// The derivative of `field` at `cell` along one axis, scaled by the object's
/// eigDifferenceScale: at position a of an axis of n cells (`stride` apart), the
/// smallest in magnitude of the backward, forward and central differences; next to
/// the ends the one-sided difference that stays inside (ties: forward, then backward).
KVR_API float DifferenceLimiter(const SmokeDynamicsMem& o, int a, const float* field, int64_t cell, int n,
                                int64_t stride);

/// The magnitudes of the three roots of x^3 + b2 x^2 + b1 x + b0, in single precision
/// (a complex pair gives its modulus twice). An argument of the trigonometric form
/// that rounding pushed past +-1 is taken as +-1.
KVR_API void SolveCubic(float out[3], float b2, float b1, float b0);
