// Helpers of the illumination-map tests: a grid with output fields, fake lights and a
// fake illumination shader, and host threads that drive the passes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "core/ChannelMask.h"
#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "preview/ShadingTypes.h"

namespace illumtest {

/// An object with a fixed grid of nx x ny x nz cells of `voxel` and every output field.
inline void MakeGrid(SmokeDynamicsMem& o, int nx, int ny, int nz, float voxel = 1.0f)
{
    o.AllocateChannelFields(nx, ny, nz, static_cast<float>(nx) * voxel, static_cast<float>(ny) * voxel,
                            static_cast<float>(nz) * voxel, voxel,
                            CHANNEL_FIRE | CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_VEL | CHANNEL_COL);
    ASSERT_NE(o.fieldData[FIELD_FLAGS], nullptr);
}

inline float* Field(SmokeDynamicsMem& o, FieldId id) { return static_cast<float*>(o.fieldData[id]); }
inline uint16_t* Flags(SmokeDynamicsMem& o) { return static_cast<uint16_t*>(o.fieldData[FIELD_FLAGS]); }

/// Lights whose colour is a function of the point (and the parameter); thread-safe.
class FieldLights : public ShadeLights {
public:
    using Function = std::function<SDColor(const SDPoint3&, int light, uint32_t parameter)>;
    Function f;
    std::atomic<int64_t> calls{0};
    FieldLights(int lights, Function fn) : f(std::move(fn)) { count = lights; }
    void Illuminate(const SDPoint3& p, int light, SDColor* out, uint32_t parameter) override
    {
        calls.fetch_add(1, std::memory_order_relaxed);
        *out += f(p, light, parameter);
    }
};

/// A linear light field (exactly interpolable).
inline FieldLights::Function LinearField()
{
    return [](const SDPoint3& p, int light, uint32_t) {
        const float s = light == 0 ? 1.0f : 0.5f;
        // Positive over every test grid, so the clamp at 0 never bends it.
        return SDColor(s * (20.0f + 0.25f * p.x + 0.125f * p.y + 0.0625f * p.z),
                       s * (20.0f + 0.125f * p.x - 0.0625f * p.y + 0.25f * p.z), s * (3.0f + 0.03125f * p.x));
    };
}

/// A smooth field that grows along every axis but is not linear.
inline FieldLights::Function MonotoneField()
{
    return [](const SDPoint3& p, int light, uint32_t) {
        const float s = light == 0 ? 1.0f : 0.5f;
        const float v = std::exp(0.05f * p.x) + 0.01f * p.y * p.y + 0.02f * p.y + std::sqrt(p.z + 40.0f);
        return SDColor(s * v, s * 0.5f * v, s * (v + 0.01f * p.x * p.x + 0.2f * p.x));
    };
}

/// A shader whose classification is the cell's smoke value (as a byte) and whose
/// emission is the cell's fire: colour (fire, fire / 2, fire / 4) for fire > 0, else
/// empty. It fails the test when Emit is entered on two threads at once.
class FakeShader : public IllumShader {
public:
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int64_t> emits{0};
    std::atomic<int> spin{0};
    float emissionWeight = 1.0f;
    float scatterWeight = 0.5f;
    /// Optional: the colour of an emitting sample (default as above).
    std::function<void(const VoxelSample&, float* rgb)> color;

    uint8_t Classify(VoxelSample* s) override
    {
        EXPECT_EQ(s->shadeMode, 2);
        return static_cast<uint8_t>(s->smoke);
    }
    void Emit(VoxelSample* s, IllumEmission* e) override
    {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        emits.fetch_add(1, std::memory_order_relaxed);
        EXPECT_EQ(s->shadeMode, 1);
        if (s->fuel > 0.0f) {
            if (color) {
                color(*s, e->color);
            } else {
                e->color[0] = s->fuel;
                e->color[1] = s->fuel * 0.5f;
                e->color[2] = s->fuel * 0.25f;
            }
            e->emissionWeight = emissionWeight;
            e->scatterWeight = scatterWeight;
        } else {
            e->empty = 1;
        }
        // Linger a little so that a second caller would overlap.
        for (int k = 0; k < 20; ++k) spin.fetch_add(1, std::memory_order_relaxed);
        inside.fetch_sub(1);
    }
};

/// Runs `body(index, count)` for index 0..count-1 on `count` host threads at once.
inline void OnHostThreads(int count, const std::function<void(int, int)>& body)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(body, i, count);
    for (auto& t : threads) t.join();
}

/// The three channels of the map.
struct MapCopy {
    std::vector<float> r, g, b;
    explicit MapCopy(const SmokeDynamicsMem& o)
    {
        const size_t n = static_cast<size_t>(o.cellCount);
        if (o.illumRed) r.assign(o.illumRed, o.illumRed + n);
        if (o.illumGreen) g.assign(o.illumGreen, o.illumGreen + n);
        if (o.illumBlue) b.assign(o.illumBlue, o.illumBlue + n);
    }
    bool operator==(const MapCopy& other) const { return r == other.r && g == other.g && b == other.b; }
};

/// World centre of voxel (x, y, z) of a fixed grid made by MakeGrid.
inline SDPoint3 Centre(const SmokeDynamicsMem& o, int x, int y, int z)
{
    const float v = o.voxelSize;
    return SDPoint3((static_cast<float>(x) + 0.5f) * v - o.halfLmax.x + o.gridAxis[0].origin,
                    (static_cast<float>(y) + 0.5f) * v - o.halfLmax.y + o.gridAxis[1].origin,
                    (static_cast<float>(z) + 0.5f) * v + o.gridAxis[2].origin);
}

}  // namespace illumtest
