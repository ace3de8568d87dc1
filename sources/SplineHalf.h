// The 16-bit float of the spline-follow velocity buffer.
//
// The spline-follow force stores three velocity components per cell, and at large
// grids a full float per component costs more memory than the force is worth, so it
// keeps them in a 16-bit float of its own: sign in bit 15, five exponent bits with
// bias 20, ten mantissa bits. The bias is larger than the usual 15 because velocities
// in cells per step are small: normal values run from 2^-19 to 2047, subnormal ones
// are m * 2^-29 (m = 1..1023).
//
// Encoding rounds the magnitude half up (the first dropped bit set rounds up). A carry
// out of the largest exponent keeps the largest finite value; magnitudes of 2048 and
// more become the all-ones exponent with mantissa 0; NaN becomes 0x7FFF with its sign;
// magnitudes below 2^-29 become a signed zero.
//
// The format has no infinity or NaN: the all-ones exponent reads back as 2048 with its
// sign, whatever the mantissa, so a saturated or broken force stays a large finite
// velocity and never turns the traces that add it into NaN.
#pragma once

#include <cstdint>

#include "platform/Export.h"

/// Exponent bias of the spline-follow half format.
inline constexpr int kSplineHalfBias = 20;
/// Largest finite value (0x7BFF).
inline constexpr float kSplineHalfMax = 2047.0f;
/// Bits written for magnitudes of 2048 and more (and for infinity), and for NaN;
/// either may carry bit 15, and both read back as 2048 with that sign.
inline constexpr uint16_t kSplineHalfInfinity = 0x7C00;
inline constexpr uint16_t kSplineHalfNaN = 0x7FFF;
/// The value of the all-ones exponent.
inline constexpr float kSplineHalfSaturated = 2048.0f;

/// The half bits of value, rounded as described above.
KVR_API uint16_t FloatToHalf(float value);

/// The value of half bits (exact: every half value is a float).
KVR_API float HalfToFloat(uint16_t half);
