// The colour an effector of list 22 hands back, as the 16-bit value a colour field
// stores. Stages that run the colour list (the forces stage, the Extra Detail step)
// write it through here.
#pragma once

#include <cstdint>

/// value x 65535 truncated towards zero, clamped to 0..65535; NaN gives 0. A plain
/// conversion would wrap (or be undefined) for an effector's answer outside 0..1.
inline uint16_t ColorFromUnit(float value)
{
    const float scaled = value * 65535.0f;
    if (!(scaled > 0.0f)) return 0;
    if (scaled >= 65535.0f) return 65535;
    return static_cast<uint16_t>(scaled);
}
