// The texel workers: the volume texture built on the CPU from the host's grids.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/BaseVoxelFlow.h"
#include "platform/DebugTrace.h"
#include "platform/StepBarrier.h"
#include "preview/PWSceneData.h"
#include "preview/PWState.h"
#include "preview/PWTexelCode.h"

namespace {

// Trace class of this file's GPUPWDBG_Log calls; 20 is the build's event, with 1 logged on entry
// and 2 on exit.
constexpr uint8_t kTraceClass = 9;
// If density and fire together lie less than this from 0.5, the texel still counts as neutral, and
// SampleRecords goes on to the next record.
constexpr float kNeutralTolerance = 1.1920929e-7f;  // 2^-23

// The defaults are the neutral texel (density and fire 0.5, weight and tag 0). It is stored as is
// when there are no records or no record samples.
struct Texel {
    float v[4] = {0.5f, 0.5f, 0.0f, 0.0f};
    float colour[3] = {0.0f, 0.0f, 0.0f};
    uint32_t record = 0;
    bool sampled = false;        ///< the record tried last yielded a sample (its tag counts)
    bool colourSampled = false;  ///< some record yielded a sample: `colour` is its colour
};

/// Per-axis step between texels in grid cells: (d - 1) / (r - 1).
SDPoint3 TexelStep(const KVRPW_STATE& state, const uint32_t r[3])
{
    SDPoint3 g;
    for (int a = 0; a < 3; ++a) {
        const float d = static_cast<float>(state.gridDimensions[a]);
        // The end texels land on the end cells. For example, d = 100 and r = 50 give a step of
        // 99/49 ≈ 2.02, so texel 49 falls on cell 99. With r = 1 the step is 0 and every texel
        // samples cell 0.
        g[a] = r[a] > 1 ? (d - 1.0f) / static_cast<float>(r[a] - 1) : 0.0f;
    }
    return g;
}

// Writes one texel as four 16-bit channels and, when there is a colour buffer, as RGB plus a zero
// fourth channel.
void Store(const Texel& t, uint16_t* value, uint16_t* colour)
{
    // v[0] and v[1] already hold f(value) in 0..1, v[2] the clamped weight.
    value[kZQGLVolumeDensityChannel] = ZQGLVolumeCode(t.v[0]);
    value[kZQGLVolumeFireChannel] = ZQGLVolumeCode(t.v[1]);
    value[kZQGLVolumeWeightChannel] = ZQGLEncodeVolumeWeight(t.v[2]);
    // The tag comes from `record`, not from v[3], and only when the record tried last sampled.
    value[kZQGLVolumeTagChannel] = t.sampled ? ZQGLEncodeVolumeTag(static_cast<int>(t.record)) : 0;
    if (colour) {
        // A colour found by an earlier record survives a later miss, because colourSampled is set
        // by any record that samples.
        for (int c = 0; c < 3; ++c) colour[c] = t.colourSampled ? PWTexelColour(t.colour[c]) : 0;
        colour[3] = 0;
    }
}

Texel SampleOneRecord(const KVRPW_STATE& s, const SDPoint3& cell, bool wantColour)
{
    const PW_VolumeRecord& rec = s.records[0];
    // The sampling point is shifted by half a cell on each axis, so texel cell (0,0,0) is sampled
    // at (0.5,0.5,0.5).
    SDPoint3 p = cell + SDPoint3(0.5f, 0.5f, 0.5f);
    float w = 1.0f;
    if (rec.deformation) {
        // Deformation works in T0·T1 space: the host moves q there and may set w, and the inverse
        // brings it back to grid cells.
        SDPoint3 q = p * s.transforms[PW_T0T1];
        s.source->SampleDeformed(0, &w, &q);
        p = q * s.transforms[PW_T0T1_INV];
    } else if (rec.valueSourceCount >= 1) {
        // SampleValue receives the point and the weight by address and may change both.
        s.source->SampleValue(0, &w, &p);
    }
    Texel t;
    // The weight is clamped here, so a NaN from the host gives an empty texel.
    PWSampleTexel(s, wantColour ? t.colour : nullptr, p, rec.grid, 0, PWTexelWeight(w), t.v, &t.sampled);
    t.colourSampled = t.sampled;
    return t;
}

Texel SampleRecords(const KVRPW_STATE& s, const SDPoint3& cell, bool wantColour)
{
    // Taken into deformation space once per texel. Each record then applies its own transform to
    // this point.
    const SDPoint3 c = cell * s.transforms[PW_T0T1];
    // The values are those of the record tried last; the colour is that of the last
    // record that yielded a sample, so a later record that misses (neutral values, no
    // grid at the point) does not blacken a colour an earlier one found.
    Texel acc;
    const uint32_t count = s.RecordCount();
    for (uint32_t k = 0; k < count; ++k) {
        // Stops at the first record whose density or fire moved off 0.5. A record that sampled but
        // gave exactly neutral values lets the next record be tried too.
        if (std::fabs(acc.v[0] - 0.5f) + std::fabs(acc.v[1] - 0.5f) >= kNeutralTolerance) break;
        const PW_VolumeRecord& rec = s.records[k];
        // With no per-record transforms the point stays in deformation space unchanged.
        const SDMatrix3& tm = s.recordTransforms ? s.recordTransforms[k] : SDMatrix3::Identity;
        float w = 1.0f;
        SDPoint3 p;
        if (rec.deformation) {
            SDPoint3 q = c;
            s.source->SampleDeformed(static_cast<int32_t>(k), &w, &q);
            p = q * tm;
        } else {
            p = c * tm;
            if (rec.valueSourceCount >= 1) s.source->SampleValue(static_cast<int32_t>(k), &w, &p);
        }
        Texel t;
        PWSampleTexel(s, wantColour ? t.colour : nullptr, p, rec.grid, k, PWTexelWeight(w), t.v, &t.sampled);
        acc.v[0] = t.v[0];
        acc.v[1] = t.v[1];
        acc.v[2] = t.v[2];
        acc.v[3] = t.v[3];
        acc.sampled = t.sampled;
        acc.record = k;
        if (t.sampled) {
            std::memcpy(acc.colour, t.colour, sizeof(acc.colour));
            acc.colourSampled = true;
        }
    }
    return acc;
}

}  // namespace

// Sets the outputs to the neutral texel first, so every early return yields a neutral, unsampled
// result. `record` must index a valid record.
void PWSampleTexel(const KVRPW_STATE& state, float colour[3], const SDPoint3& point, BaseVoxelFlow* grid,
                   uint32_t record, float weight, float out[4], bool* sampled)
{
    out[0] = 0.5f;
    out[1] = 0.5f;
    out[2] = 0.0f;
    out[3] = 0.0f;
    *sampled = false;
    if (colour) colour[0] = colour[1] = colour[2] = 0.0f;
    if (!grid || !state.records) return;
    const PW_VolumeRecord& rec = state.records[record];
    // InitVoxelSample clears the whole record but the two fields it keeps: zero those
    // and let it do the rest (a second clearing costs a fifth of a texel).
    VoxelSample sample;
    sample.shadeSwitch = 0;
    sample.reserved4 = 0;
    InitVoxelSample(&sample);
    // If the grid yields no sample, the texel stays neutral and `sampled` stays false.
    if (!grid->SampleAtGrid(point, rec.sampleSelector, &sample)) return;

    float density = 0.0f;
    float fire = 0.5f;
    const bool twoValues = rec.valueInput || rec.colorInput;
    if (twoValues) {
        if (rec.smokeChannel) density = sample.smoke;
        if (rec.fireFromTemperature) {
            if (rec.temperatureChannel) {
                // For example, a temperature of 100 with a scale of 1 gives 373 K. With a
                // threshold of 300 fire is shown; otherwise fire stays 0.5.
                const float t = sample.temperature * rec.temperatureScale + 273.0f;
                if (rec.temperatureThreshold < t) fire = ZQGLVolumeUnitValue(t * kZQGLFireKelvinScale);
            }
        } else if (rec.fuelChannel) {
            float c = sample.fuel;
            // Positive fuel is dropped unless its flag is set. Negative fuel then feeds fire only
            // when the negative flag is set; otherwise fire stays 0.5.
            if (!(rec.channelFlags & PW_CHANNEL_POSITIVE_FUEL) && c > 0.0f) c = 0.0f;
            if (rec.channelFlags & PW_CHANNEL_NEGATIVE_FUEL) fire = ZQGLVolumeUnitValue(c);
            else fire = c < 0.0f ? 0.5f : ZQGLVolumeUnitValue(c);
        }
    } else {
        // One-value mode: the first channel in the mask, in the order smoke, fuel, temperature,
        // velocity, becomes the density, and fire stays 0.5.
        const VoxelSampleMask m = rec.sampleSelector;
        if (m & SAMPLE_SMOKE) {
            density = sample.smoke;
        } else if (m & SAMPLE_FUEL) {
            // The sign of the fuel selects the flag that admits it, and negative fuel enters as
            // its magnitude.
            if (sample.fuel > 0.0f && (rec.channelFlags & PW_CHANNEL_POSITIVE_FUEL)) density = sample.fuel;
            else if (sample.fuel < 0.0f && (rec.channelFlags & PW_CHANNEL_NEGATIVE_FUEL)) density = -sample.fuel;
        } else if (m & SAMPLE_TEMPERATURE) {
            density = sample.temperature;
        } else if (m & SAMPLE_VELOCITY) {
            density = sample.velocity.Length();
        }
    }
    out[0] = ZQGLVolumeUnitValue(density);
    out[1] = fire;
    out[2] = weight;
    // For example, record 2 gives 200/65535 ≈ 0.00305.
    out[3] = static_cast<float>(record) * 100.0f / 65535.0f;
    *sampled = true;
    if (colour) {
        for (int c = 0; c < 3; ++c) colour[c] = sample.color[c];
    }
}

int PWBuildTexels(const PWTexelJob& job, int threads, const ThreadStarter& startThread)
{
    GPUPWDBG_Log(kTraceClass, 20, 1, static_cast<uint32_t>(threads));
    const KVRPW_STATE& s = *job.state;
    const uint32_t rx = job.resolution[0], ry = job.resolution[1], rz = job.resolution[2];
    const SDPoint3 g = TexelStep(s, job.resolution);
    const bool several = s.RecordCount() >= 2;
    const bool any = s.RecordCount() >= 1 && s.records;
    const uint64_t row = uint64_t{4} * rx;
    const uint64_t slice = row * ry;

    const auto kernel = [&](int index, int count) {
        // Slices are dealt round-robin: with three threads, thread 1 fills z = 1, 4, 7, and so on.
        // Each texel is written by one thread only.
        for (uint64_t z = static_cast<uint64_t>(index); z < rz; z += static_cast<uint64_t>(count)) {
            for (uint32_t y = 0; y < ry; ++y) {
                uint16_t* value = job.value + z * slice + y * row;
                uint16_t* colour = job.color ? job.color + z * slice + y * row : nullptr;
                for (uint32_t x = 0; x < rx; ++x) {
                    const SDPoint3 cell(static_cast<float>(x) * g.x, static_cast<float>(y) * g.y,
                                        static_cast<float>(z) * g.z);
                    Texel t;
                    // The colour pointer doubles as wantColour, so colour is sampled only when
                    // there is a colour buffer.
                    if (any) t = several ? SampleRecords(s, cell, colour) : SampleOneRecord(s, cell, colour);
                    Store(t, value + 4 * x, colour ? colour + 4 * x : nullptr);
                }
            }
        }
    };
    StepBarrier barrier;  // of this call: concurrent builds of other pipelines never share it
    TeamHooks hooks;
    hooks.startThread = startThread;
    // The thread count is clamped to 1..kMaxThreads. RunTeam reports how many ran, and that count
    // is returned.
    const int used = RunTeam(barrier, std::max(1, std::min(threads, StepBarrier::kMaxThreads)), kernel, hooks);
    GPUPWDBG_Log(kTraceClass, 20, 2, static_cast<uint32_t>(used));
    return used;
}
