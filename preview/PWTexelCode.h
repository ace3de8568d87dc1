// The 16-bit code of the volume texels that the texel workers write and the ray
// marcher decodes.
//
// A value x becomes f(x) = 0.5 (1 - x / (|x| + 2)) in 0..1 (f(0) = 0.5, large positive
// values towards 0, large negative towards 1), stored as truncate(f × 65535). The
// limits are defined too, where the formula gives inf/inf: f(+inf) = 0, f(-inf) = 1,
// and a NaN value codes as 0.5 (nothing there), a NaN weight as 0.
#pragma once

#include <cmath>
#include <cstdint>

/// f(x), in double so that |x| + 2 cannot overflow for finite x.
inline float PWTexelValue(float x)
{
    if (std::isnan(x)) return 0.5f;
    if (std::isinf(x)) return x > 0.0f ? 0.0f : 1.0f;
    const double d = x;
    return static_cast<float>(0.5 * (1.0 - d / (std::fabs(d) + 2.0)));
}

/// A 0..1 quantity as 16 bits by truncation; NaN and anything below 0 give 0.
inline uint16_t PWTexel16(float v)
{
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 65535;
    return static_cast<uint16_t>(v * 65535.0f);
}

/// The weight channel: clamped to 0..1, NaN as 0.
inline float PWTexelWeight(float w)
{
    if (!(w > 0.0f)) return 0.0f;
    return w > 1.0f ? 1.0f : w;
}

/// The record tag: index × 100 as 16 bits (the shader reads index × 100 / 65535).
inline uint16_t PWTexelTag(uint32_t record)
{
    const uint64_t tag = static_cast<uint64_t>(record) * 100u;
    return tag > 65535u ? uint16_t{65535} : static_cast<uint16_t>(tag);
}

/// The neutral texel where no record yields a sample: (0.5, 0.5, 0, 0).
constexpr uint16_t kPWNeutralCode = 32767;  // truncate(0.5 × 65535)

/// A colour channel of SampleAtGrid (already in the grid's 0..65535 scale) as 16 bits
/// by truncation; NaN and negative values give 0.
inline uint16_t PWTexelColour(float c)
{
    if (!(c > 0.0f)) return 0;
    if (c >= 65535.0f) return 65535;
    return static_cast<uint16_t>(c);
}
