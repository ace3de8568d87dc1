// Small frames for the native cache tests: a grid whose sizes are not multiples of
// anything, filled with smooth values, stretches of zeros (so the blocks hold zero runs)
// and negative values where a channel has them.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include "core/SmokeDynamicsMem.h"

namespace kvctest {

struct Dims {
    int nx = 9, ny = 10, nz = 11;
};

/// A smooth value in about [-amplitude, amplitude] with roughly 40% exact zeros.
inline float SmoothValue(uint64_t i, int salt, float amplitude)
{
    const float t = static_cast<float>(i) * 0.013f + static_cast<float>(salt) * 1.7f;
    const float v = std::sin(t) * std::cos(t * 0.37f + 0.5f);
    if (std::fabs(v) < 0.25f) return 0.0f;
    return v * amplitude;
}

/// Makes `o` hold an output frame with the channels of `channels` (op 3 allocates them).
/// Colour, flags and the second texture set (or HFenergy with 0x100) come with their bits.
inline void FillFrame(SmokeDynamicsMem& o, ChannelMask channels, Dims d = {}, int seed = 1)
{
    const float vs = 0.25f;
    o.AllocateChannelFields(d.nx, d.ny, d.nz, d.nx * vs, d.ny * vs, d.nz * vs, vs, channels | CHANNEL_FLAGS);
    o.frame = 12 + seed;
    o.phaseTime = 0.5f;
    o.phaseA = 0.25f;
    o.phaseB = 0.75f;
    const uint64_t n = static_cast<uint64_t>(o.cellCount);
    auto fill = [&](FieldId id, int salt, float amplitude, bool positive) {
        auto* v = static_cast<float*>(o.fieldData[id]);
        if (!v) return;
        for (uint64_t i = 0; i < n; ++i) {
            const float x = SmoothValue(i, salt + seed * 13, amplitude);
            v[i] = positive ? std::fabs(x) : x;
        }
    };
    fill(FIELD_OUT_FIRE, 1, 3.0f, false);
    fill(FIELD_OUT_SMOKE, 2, 2.0f, false);  // negative smoke values are cleared by a save
    fill(FIELD_OUT_TEMPERATURE, 3, 900.0f, false);
    fill(FIELD_OUT_OXYGEN, 4, 0.8f, true);
    for (int c = 0; c < 3; ++c) {
        fill(static_cast<FieldId>(FIELD_OUT_VELOCITY_X + c), 5 + c, 40.0f, false);
        fill(static_cast<FieldId>(FIELD_OUT_TEXTURE_X + c), 8 + c, 6.0f, false);
        fill(static_cast<FieldId>(FIELD_OUT_TEXTURE_BX + c), 11 + c, 0.5f, false);
    }
    fill(FIELD_HFENERGY, 14, 0.01f, true);
    for (int c = 0; c < 3; ++c) {
        auto* col = static_cast<uint16_t*>(o.fieldData[FIELD_COLOR_R + c]);
        if (!col) continue;
        for (uint64_t i = 0; i < n; ++i)
            col[i] = static_cast<uint16_t>(std::fabs(SmoothValue(i, 20 + c, 1.0f)) * 65535.0f);
    }
    auto* flags = static_cast<uint16_t*>(o.fieldData[FIELD_FLAGS]);
    for (uint64_t i = 0; flags && i < n; ++i) flags[i] = static_cast<uint16_t>((i * 2654435761u) >> 7) & 0x3FF;
}

inline std::unique_ptr<SmokeDynamicsMem> NewObject() { return std::make_unique<SmokeDynamicsMem>(); }

}  // namespace kvctest
