// Voxel samples of the illumination map and the gather, filled straight from the
// object's output fields (internal to preview/).
#pragma once

#include <cstdint>

#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelSample.h"

namespace illum {

/// The output fields a voxel sample is filled from; null where not allocated.
struct SampleSources {
    const float* smoke = nullptr;
    const float* fire = nullptr;
    const float* velocity[3] = {};
    const float* temperature = nullptr;
    const uint16_t* color[3] = {};

    explicit SampleSources(const SmokeDynamicsMem& o, bool withColor)
    {
        const auto f = [&](FieldId id) { return static_cast<const float*>(o.fieldData[id]); };
        smoke = f(FIELD_OUT_SMOKE);
        fire = f(FIELD_OUT_FIRE);
        temperature = f(FIELD_OUT_TEMPERATURE);
        if (f(FIELD_OUT_VELOCITY_X) && f(FIELD_OUT_VELOCITY_Y) && f(FIELD_OUT_VELOCITY_Z)) {
            velocity[0] = f(FIELD_OUT_VELOCITY_X);
            velocity[1] = f(FIELD_OUT_VELOCITY_Y);
            velocity[2] = f(FIELD_OUT_VELOCITY_Z);
        }
        const auto u = [&](FieldId id) { return static_cast<const uint16_t*>(o.fieldData[id]); };
        if (withColor && u(FIELD_COLOR_R) && u(FIELD_COLOR_G) && u(FIELD_COLOR_B)) {
            color[0] = u(FIELD_COLOR_R);
            color[1] = u(FIELD_COLOR_G);
            color[2] = u(FIELD_COLOR_B);
        }
    }

    /// A fresh sample of `kind` (colour 1, no texture) with the cell's values.
    void Fill(VoxelSample& s, int64_t cell, int32_t kind) const
    {
        InitVoxelSample(&s);
        s.shadeMode = kind;
        if (smoke) s.smoke = smoke[cell];
        if (fire) s.fuel = fire[cell];
        if (temperature) s.temperature = temperature[cell];
        if (velocity[0]) s.velocity = SDPoint3(velocity[0][cell], velocity[1][cell], velocity[2][cell]);
        if (color[0])
            for (int n = 0; n < 3; ++n) s.color[n] = static_cast<float>(color[n][cell]) * (1.0f / 65535.0f);
    }
};

}  // namespace illum
