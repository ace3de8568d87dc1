// The Extra Detail start's first frame: the low-detail cache of the start frame is
// loaded into the base object, an adaptive fine grid is laid over the base grid
// (the same layout the source pass makes before every step), and the inner cells
// take what the base object holds at their centres, so that the first step starts
// from the low-detail state instead of an empty grid.
#include <cstdint>

#include "cache/FileNaming.h"
#include "core/CacheRecords.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelSample.h"
#include "simulation/ExtraDetail.h"
#include "simulation/StepSupport.h"
#include "sources/BaseGridLayout.h"

namespace {

/// Every channel a cache can hold (the low 28 bits).
constexpr ChannelMask kAllCacheChannels = 268435455;
/// Fuel, smoke, temperature, velocity and colour of the base at a point.
constexpr VoxelSampleMask kFillMask = SAMPLE_FUEL | SAMPLE_SMOKE | SAMPLE_TEMPERATURE | SAMPLE_VELOCITY | SAMPLE_COLOR;
static_assert(kFillMask == 0x81E);

}  // namespace

int SmokeDynamicsMem::FillFromBaseObject(int startFrame)
{
    if (baseObject == nullptr) return 0;
    SmokeDynamicsMem& base = *baseObject;

    // 1, 2. The low-detail cache of the start frame, waited for as the host asked.
    const wchar_t* outputPath = host != nullptr ? host->GetPath(0) : nullptr;
    wchar_t name[kVfNameBufferChars];
    if (outputPath == nullptr || !vfMakeOutputName(name, kVfNameBufferChars, outputPath, startFrame)) {
        base.Reset();
        return 0;
    }
    base.SetWaitForCache(waitForCache, waitTimeout);
    vfFrameIOInfo info;
    info.transform = SDMatrix3::Zero;
    if (base.LoadOutput(name, &info, 0, kAllCacheChannels, 0) != 1) {
        // The start that called this fails with the base frame's cause.
        ioFailure = base.ioFailure;
        base.Reset();
        return 0;
    }

    // 3. An adaptive grid takes the base grid's place times the factor. The layout and
    // the resize fail only when the grid's fields cannot be had.
    if (adaptive) {
        if (adaptiveFirstFrame && !LayOutInitialGrid(*this)) {
            ioFailure = IoFailure::NoMemory;
            return 0;
        }
        adaptiveFirstFrame = 0;
        int extent[6];
        if (!ScaledBaseExtent(base, detailFactor, extent)) return 0;
        const int resized = ResizeBoundaries(extent[0], extent[1], extent[2], extent[3], extent[4], extent[5]);
        adaptiveFirstFrame = 0;
        if (resized != 1) {
            ioFailure = IoFailure::NoMemory;
            return 0;
        }
    }

    // 4. The inner cells from the base at their centres.
    float* velocity[3] = {step::F(*this, FIELD_VELOCITY_X), step::F(*this, FIELD_VELOCITY_Y),
                          step::F(*this, FIELD_VELOCITY_Z)};
    float* smoke = step::F(*this, FIELD_SMOKE);
    float* fuel = step::F(*this, FIELD_FUEL);
    float* temperature = step::F(*this, FIELD_TEMPERATURE);
    uint16_t* color[3] = {step::U16(*this, FIELD_COLOR_R), step::U16(*this, FIELD_COLOR_G),
                          step::U16(*this, FIELD_COLOR_B)};
    const int nx = Nx(), ny = Ny(), nz = Nz();
    const float v = voxelSize;
    VoxelSample sample;
    // A cancel left over from an earlier run is not this fill's.
    cancelFlag.store(0, std::memory_order_relaxed);
    for (int x = 1; x < nx - 1; ++x) {
        CheckCancel(0, 1);
        PausePoint(0, 1);
        if (cancelFlag.load(std::memory_order_relaxed) != 0) return 0;
        const float wx = gridAxis[0].origin - halfLmax[0] + (static_cast<float>(x) + 0.5f) * v;
        for (int y = 1; y < ny - 1; ++y) {
            const float wy = gridAxis[1].origin - halfLmax[1] + (static_cast<float>(y) + 0.5f) * v;
            for (int z = 1; z < nz - 1; ++z) {
                const float wz = gridAxis[2].origin + (static_cast<float>(z) + 0.5f) * v;
                InitVoxelSample(&sample);
                if (!base.SampleAt(SDPoint3(wx, wy, wz), kFillMask, &sample)) continue;
                const int64_t i = int64_t{x} * strideX + int64_t{y} * nz + z;
                const float vel[3] = {sample.velocity.x, sample.velocity.y, sample.velocity.z};
                for (int a = 0; a < 3; ++a)
                    if (velocity[a]) velocity[a][i] = vel[a];
                if (smoke) smoke[i] = sample.smoke;
                if (fuel) fuel[i] = sample.fuel;
                if (temperature) temperature[i] = sample.temperature;
                for (int c = 0; c < 3; ++c)
                    if (color[c]) color[c][i] = ColorComponentToU16(sample.color[c]);
            }
        }
    }
    return 1;
}
