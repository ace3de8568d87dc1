// Numbers of the effector lists the force and vorticity stages walk, and the small
// value rules they share.
#pragma once

#include <cstdint>

namespace forces {

enum ForceList : int {
    kListGravity = 0,
    kListVorticity = 1,
    kListDamping = 2,
    kListNoiseAmount = 3,
    kListNoiseSize = 4,
    kListFuel = 5,
    kListOxygen = 6,
    kListFuelBuoyancy = 7,
    kListSmoke = 12,
    kListSmokeBuoyancy = 13,
    kListTemperature = 17,
    kListTemperatureBuoyancy = 18,
    kListColor = 22,
    kListVelocity = 23,
};

/// v clamped to 0..1, NaN to 0: a damping outside that range would make the power's
/// base negative (a NaN velocity) or grow the flow.
inline float Clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

/// A colour component 0..1 as its 16-bit value, truncated like (int)(v * 65535) inside
/// the range; values outside it (and NaN, as 0) are clamped instead of wrapping.
inline uint16_t ColorWord(float v)
{
    const float s = v * 65535.0f;
    if (!(s > 0.0f)) return 0;
    if (s >= 65535.0f) return 65535;
    return static_cast<uint16_t>(static_cast<int>(s));
}

}  // namespace forces
