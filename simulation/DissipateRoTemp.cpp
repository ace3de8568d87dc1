// Thin smoke fades and low temperatures cool: values whose magnitude lies below a
// threshold decay by a percentage per unit of time.
#include <atomic>
#include <cmath>

#include "simulation/StepSupport.h"
#include "sources/SceneNodes.h"

namespace {

// The effector lists of this stage, by their number.
constexpr int kSmokeThresholdList = 14;
constexpr int kSmokeRateList = 15;
constexpr int kTemperatureThresholdList = 19;
constexpr int kTemperatureRateList = 20;

/// A rate in percent as a fraction: NaN and negative rates keep the value, rates above
/// 100 % remove it (no sign flip for a step time above 1).
float RateFraction(float percent)
{
    if (!(percent > 0.0f)) return 0.0f;
    if (percent > 100.0f) percent = 100.0f;
    return percent * 0.01f;
}

struct Channel {
    float* values = nullptr;
    float threshold = 0.0f;
    float rate = 0.0f;
    const EffectorListNode* thresholdList = nullptr;
    const EffectorListNode* rateList = nullptr;
    float factor = 1.0f;  ///< without lists: the per-voxel multiplier, computed once
};

}  // namespace

void SmokeDynamicsMem::DissipateRoTemp(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount < 1 ? 1 : threadCount;
    // The step time is read once. A partial step (retiming) arrives with a negative one;
    // only thread 0 writes the positive value back (the retiming reads it afterwards).
    std::atomic_ref<float> dtRef(dt);
    float step = dtRef.load(std::memory_order_relaxed);
    float b = 1.0f;
    if (step < 0.0f) {
        step = -step;
        b = retimeFraction;
        if (t == 0) dtRef.store(step, std::memory_order_relaxed);
    }

    Channel ch[2];
    ch[0] = {step::F(*this, FIELD_SMOKE), smokeDissipation, smokeDissipationFactor,
             effectorLists[kSmokeThresholdList], effectorLists[kSmokeRateList]};
    ch[1] = {step::F(*this, FIELD_TEMPERATURE), temperatureDissipation, temperatureDissipationFactor,
             effectorLists[kTemperatureThresholdList], effectorLists[kTemperatureRateList]};
    bool anyList = false;
    for (Channel& c : ch) {
        if (!c.values) continue;
        anyList = anyList || c.thresholdList || c.rateList;
        c.factor = std::pow(1.0f - RateFraction(c.rate), step) * b + (1.0f - b);
    }
    if (!ch[0].values && !ch[1].values) return;

    const int ny = Ny(), nz = Nz();
    const int64_t plane = strideX;
    VoxelDataIN in{};
    SetIdentityTransform(&in);
    VoxelDataInOptions options;
    options.storeTime = false;

    for (int x = t; x < Nx(); x += n) {
        CheckCancel(t, 1);
        if (cancelFlag.load(std::memory_order_relaxed) != 0) break;
        PausePoint(t, n);
        const int64_t begin = int64_t{x} * plane;
        if (!anyList) {
            for (const Channel& c : ch) {
                if (!c.values) continue;
                float* v = c.values + begin;
                const float threshold = c.threshold, k = c.factor;
                for (int64_t i = 0; i < plane; ++i)
                    if (threshold > std::fabs(v[i])) v[i] *= k;
            }
            continue;
        }
        for (int y = 0; y < ny; ++y) {
            for (int z = 0; z < nz; ++z) {
                const int64_t i = begin + int64_t{y} * nz + z;
                FillVoxelDataIN(*this, static_cast<uint64_t>(i), x, y, z, options, &in);
                in.time = step;
                for (const Channel& c : ch) {
                    if (!c.values) continue;
                    float threshold = c.threshold;
                    float rate = c.rate;
                    // The walkers start at the head link and pass over links without
                    // an effector, the head's included.
                    ApplyEffectorsScalar(c.thresholdList, &in, &threshold);
                    ApplyEffectorsScalar(c.rateList, &in, &rate);
                    float& value = c.values[i];
                    if (!(threshold > std::fabs(value))) continue;
                    const float k = (c.rateList || c.rate != rate)
                                        ? std::pow(1.0f - RateFraction(rate), step) * b + (1.0f - b)
                                        : c.factor;
                    value *= k;
                }
            }
        }
    }
}

void SmokeDynamicsMem::SmoothFlaggedVoxels()
{
    float* smoke = step::F(*this, FIELD_SMOKE);
    float* fuel = step::F(*this, FIELD_FUEL);
    float* oxygen = step::F(*this, FIELD_OXYGEN);
    const uint16_t* flags = step::U16(*this, FIELD_FLAGS);
    if ((!smoke && !fuel) || !flags) return;
    float* fields[3] = {smoke, fuel, oxygen};
    const int nx = Nx(), ny = Ny(), nz = Nz();
    const int64_t sx = strideX;
    for (int x = 1; x < nx - 1; ++x)
        for (int y = 1; y < ny - 1; ++y)
            for (int z = 1; z < nz - 1; ++z) {
                const int64_t i = int64_t{x} * sx + int64_t{y} * nz + z;
                if ((flags[i] & VOXEL_SOLID) || !(flags[i] & VOXEL_SOURCE)) continue;
                float sum[3] = {0.0f, 0.0f, 0.0f};
                int count = 0;
                for (int a = -1; a <= 1; ++a)
                    for (int b = -1; b <= 1; ++b)
                        for (int c = -1; c <= 1; ++c) {
                            const int64_t j = i + a * sx + int64_t{b} * nz + c;
                            if (!(flags[j] & VOXEL_SOURCE)) continue;
                            ++count;
                            for (int q = 0; q < 3; ++q)
                                if (fields[q]) sum[q] += fields[q][j];
                        }
                for (int q = 0; q < 3; ++q)
                    if (fields[q]) fields[q][i] = sum[q] / static_cast<float>(count);
            }
}
