// What the texel workers add to the volume contract (gl/ZQGLVolumeContract.h, which
// owns the 16-bit code): the weight as the float the host's weight becomes before it
// is coded, and the colour channels of SampleAtGrid, which already come in the grid's
// 0..65535 scale.
#pragma once

#include <cstdint>

#include "gl/ZQGLVolumeContract.h"

/// The host's weight clamped to 0..1; NaN becomes 0 (an empty texel).
inline float PWTexelWeight(float w)
{
    if (!(w > 0.0f)) return 0.0f;
    return w > 1.0f ? 1.0f : w;
}

/// A colour channel in the 0..65535 scale as 16 bits by truncation; NaN and negative
/// values (SampleAtGrid's "no colour" is -1) give 0.
inline uint16_t PWTexelColour(float c)
{
    if (!(c > 0.0f)) return 0;
    if (c >= 65535.0f) return 65535;
    return static_cast<uint16_t>(c);
}
