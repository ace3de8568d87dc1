// The frame the I/O benchmarks save, load and convert: a rising plume of smoke, heat and
// velocity inside a wobbling column, fuel near its base, nothing outside it.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/ChannelMask.h"
#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"

namespace bench {

/// Lays `o` out as an n³ grid of voxel 0.1 with `channels` and the flags, and fills the
/// plume; the column's radius is `radiusFraction` of the side (0.36 leaves about 60% of
/// the cells empty).
inline void FillPlume(SmokeDynamicsMem& o, int n, ChannelMask channels, float radiusFraction = 0.36f)
{
    o.AllocateChannelFields(n, n, n, n * 0.1f, n * 0.1f, n * 0.1f, 0.1f, channels | CHANNEL_FLAGS);
    float* smoke = static_cast<float*>(o.fieldData[FIELD_OUT_SMOKE]);
    float* temp = static_cast<float*>(o.fieldData[FIELD_OUT_TEMPERATURE]);
    float* fuel = static_cast<float*>(o.fieldData[FIELD_OUT_FIRE]);
    float* vx = static_cast<float*>(o.fieldData[FIELD_OUT_VELOCITY_X]);
    float* vy = static_cast<float*>(o.fieldData[FIELD_OUT_VELOCITY_Y]);
    float* vz = static_cast<float*>(o.fieldData[FIELD_OUT_VELOCITY_Z]);
    const float radius = n * radiusFraction;
    for (int x = 0; x < n; ++x)
        for (int y = 0; y < n; ++y)
            for (int z = 0; z < n; ++z) {
                const int64_t i = (int64_t{x} * n + y) * n + z;
                const float cx = n * 0.5f + 12.0f * std::sin(z * 0.05f), cy = n * 0.5f + 9.0f * std::cos(z * 0.04f);
                const float dx = x - cx, dy = y - cy;
                const float r = std::sqrt(dx * dx + dy * dy) / radius;
                if (r >= 1.0f) continue;
                const float core = 1.0f - r;
                const float h = static_cast<float>(z) / n;
                smoke[i] = core * (0.5f + 0.5f * std::sin(x * 0.3f + y * 0.2f + z * 0.1f)) * 3.0f;
                temp[i] = core * 1500.0f * (1.0f - h);
                fuel[i] = h < 0.2f ? core * (0.2f - h) * 10.0f : 0.0f;
                vx[i] = -dy * 0.05f * core;
                vy[i] = dx * 0.05f * core;
                vz[i] = core * 8.0f;
            }
}

}  // namespace bench
