// Single-pass retiming of every channel (operation 98), used when work object A was
// set up for the default advection.
//
// Each interior cell of A is traced back along A's velocity for the time f x dt in
// sub-steps of at most advectionStride voxels, sampling the velocity again along the
// way, and the current frame is read where the trace ends. Cells that are sources in both
// frames blend the two frames linearly. Each thread writes only the destination cells of
// its own x planes and reads nothing another thread writes.
#include <algorithm>
#include <cmath>

#include "cache/ProcessRun.h"
#include "core/CentredPlacement.h"
#include "core/GridMapping.h"
#include "core/TraceGuards.h"
#include "core/VoxelSample.h"

namespace {

// Below this, a remaining time counts as used up and a squared speed counts as still; a still cell
// takes all of its remaining time in one sub-step.
constexpr float kTinyTime = 1e-7f;
// The channels SampleAt fills for cells that are sources in both frames; texture is among them, so
// both texture sets of the current frame come back in the same sample.
constexpr VoxelSampleMask kSourceBlendMask = SAMPLE_FUEL | SAMPLE_SMOKE | SAMPLE_TEMPERATURE | SAMPLE_TEXTURE |
                                             SAMPLE_COLOR | SAMPLE_OXYGEN;  // 0x182E
// The work mark a retimed cell gets: 250 when its trace met a source, otherwise its source share
// times 250, capped at 250 (a share of 0.4 gives 100).
constexpr float kRetimeMarkScale = 250.0f;

/// The arrays one call reads and writes.
struct BlendArrays {
    // Arrays prefixed a are A's and are read at A's cell j; those prefixed cur are the current
    // frame's and are read at the matched cell k or through samplers; those prefixed d are the
    // destination's and are written at j. A null pointer leaves that channel out.
    const float* aSmoke = nullptr;
    const float* aFire = nullptr;
    const float* aTemperature = nullptr;
    const float* aOxygen = nullptr;
    const float* aHfEnergy = nullptr;
    const uint16_t* aColor[3] = {};
    const float* aTexture[3] = {};
    const float* aTextureB[3] = {};
    const float* aVelocity[3] = {};
    uint16_t* aFlags = nullptr;
    const uint16_t* curFlags = nullptr;
    const uint16_t* curColor[3] = {};
    float* dSmoke = nullptr;
    float* dFire = nullptr;
    float* dTemperature = nullptr;
    float* dOxygen = nullptr;
    float* dHfEnergy = nullptr;
    uint16_t* dColor[3] = {};
    float* dTexture[3] = {};
    float* dTextureB[3] = {};
    float* dVelocity[3] = {};
    uint16_t* dFlags = nullptr;
    uint16_t* dMarks = nullptr;
};

// A vector channel is handled only when all three components exist; one missing component turns
// the whole channel off.
bool AllThree(const void* const a, const void* const b, const void* const c) { return a && b && c; }

// NaN fails the first test and becomes 0; values are truncated, so 12.7 gives 12 and 70000 gives
// 65535.
inline uint16_t ToColorWord(float v)
{
    if (!(v > 0.0f)) return 0;
    if (v >= 65535.0f) return 65535;
    return static_cast<uint16_t>(v);
}

/// A texture sample counts only when it holds coordinates; otherwise A's value stands.
inline float TextureOr(float sampled, float fallback) { return sampled == kNoTexture ? fallback : sampled; }

/// Fuel, smoke, temperature, oxygen and the source share of the current frame at a world
/// point, exactly as SampleAt gives them for the mask 0x100E, without the record and the
/// calls it costs per cell: the centre placement with its edge fade, cells flagged
/// VOXEL_EMPTY refused. HFenergy (an Extra Detail frame's), which SampleAt does not
/// give, is sampled the same way.
class ScalarSampler {
public:
    // ok stays false when the sampler is not ready, the point cannot be placed or its cell is
    // empty; every value is then zero.
    struct Result {
        bool ok = false;
        float fuel = 0.0f, smoke = 0.0f, temperature = 0.0f, oxygen = 0.0f, hfEnergy = 0.0f, sourceWeight = 0.0f;
    };

    explicit ScalarSampler(const SmokeDynamicsMem& cur)
        : cur_(cur), flags_(FieldOf<const uint16_t>(cur, FIELD_FLAGS)),
          fuel_(FieldOf<const float>(cur, FIELD_OUT_FIRE)), smoke_(FieldOf<const float>(cur, FIELD_OUT_SMOKE)),
          temperature_(FieldOf<const float>(cur, FIELD_OUT_TEMPERATURE)),
          oxygen_(FieldOf<const float>(cur, FIELD_OUT_OXYGEN)), hfEnergy_(FieldOf<const float>(cur, FIELD_HFENERGY))
    {
        // Without flags or a grid, every call to At returns a Result whose ok is false.
        ready_ = flags_ && ProcessGridOf(cur, d_);
    }

    Result At(const SDPoint3& world) const
    {
        Result r;
        if (!ready_) return r;
        const SDPoint3 g = WorldToGrid(cur_, world);
        GridPlacement p;
        float fade;
        if (!PlaceCentred3(d_, g, p, fade)) return r;
        // The flags come from the cell that holds the point, found by truncating its coordinates,
        // and not from the interpolation corners.
        const uint16_t cellFlags =
            flags_[d_.Index(static_cast<int32_t>(g.x), static_cast<int32_t>(g.y), static_cast<int32_t>(g.z))];
        if (cellFlags & VOXEL_EMPTY) return r;
        r.ok = true;
        // Each value is scaled by the fade that the centred placement gives, so the values fall
        // off toward the edge of the grid.
        if (fuel_) r.fuel = TrilinearAt(fuel_, d_, p) * fade;
        if (smoke_) r.smoke = TrilinearAt(smoke_, d_, p) * fade;
        if (temperature_) r.temperature = TrilinearAt(temperature_, d_, p) * fade;
        if (oxygen_) r.oxygen = TrilinearAt(oxygen_, d_, p) * fade;
        if (hfEnergy_) r.hfEnergy = TrilinearAt(hfEnergy_, d_, p) * fade;
        // The source share is computed only when the fuel field exists; otherwise it stays zero
        // and cannot lead to a retime mark.
        if (fuel_) r.sourceWeight = SourceShare(flags_, d_, p);
        return r;
    }

private:
    const SmokeDynamicsMem& cur_;
    const uint16_t* flags_;
    const float* fuel_;
    const float* smoke_;
    const float* temperature_;
    const float* oxygen_;
    const float* hfEnergy_;
    GridDims d_;
    bool ready_ = false;
};

}  // namespace

// A's flags and velocity decide how each destination cell at A's index j is filled. Cells that are
// sources in both frames blend A with the current frame, weighted fraction to 1 - fraction. Every
// other cell takes its values from the current frame at the end of its trace, scaled by the clip
// weight.
void SmokeDynamicsMem::BlendFramesThread(int threadIndex, int threadCount, SmokeDynamicsMem* current,
                                         SmokeDynamicsMem* destination, float fraction)
{
    GridDims dims, curDims;
    // Nothing is written when a grid is missing; a voxel size that is zero, negative or not finite
    // would make invH meaningless.
    if (!current || !destination || !ProcessGridOf(*this, dims) || !ProcessGridOf(*current, curDims)) return;
    if (!(voxelSize > 0.0f) || !std::isfinite(voxelSize)) return;

    BlendArrays a;
    a.aFlags = FieldOf<uint16_t>(*this, FIELD_FLAGS);
    a.curFlags = FieldOf<const uint16_t>(*current, FIELD_FLAGS);
    a.dFlags = FieldOf<uint16_t>(*destination, FIELD_FLAGS);
    // All three flag arrays are required, because every cell reads A's flags, reads the current
    // flags at k and rewrites the destination flags.
    if (!a.aFlags || !a.curFlags || !a.dFlags) return;
    // A channel is produced when A and the destination both hold its output field.
    auto both = [&](FieldId id, const float*& from, float*& to) {
        from = FieldOf<const float>(*this, id);
        to = FieldOf<float>(*destination, id);
        // Both pointers are cleared, so a channel present on only one side is neither read nor
        // written.
        if (!from || !to) from = nullptr, to = nullptr;
    };
    both(FIELD_OUT_SMOKE, a.aSmoke, a.dSmoke);
    both(FIELD_OUT_FIRE, a.aFire, a.dFire);
    both(FIELD_OUT_TEMPERATURE, a.aTemperature, a.dTemperature);
    both(FIELD_OUT_OXYGEN, a.aOxygen, a.dOxygen);
    both(FIELD_HFENERGY, a.aHfEnergy, a.dHfEnergy);
    for (int c = 0; c < 3; ++c) {
        a.aColor[c] = FieldOf<const uint16_t>(*this, static_cast<FieldId>(FIELD_COLOR_R + c));
        a.dColor[c] = FieldOf<uint16_t>(*destination, static_cast<FieldId>(FIELD_COLOR_R + c));
        a.curColor[c] = FieldOf<const uint16_t>(*current, static_cast<FieldId>(FIELD_COLOR_R + c));
        a.aTexture[c] = FieldOf<const float>(*this, static_cast<FieldId>(FIELD_OUT_TEXTURE_X + c));
        a.dTexture[c] = FieldOf<float>(*destination, static_cast<FieldId>(FIELD_OUT_TEXTURE_X + c));
        a.aTextureB[c] = FieldOf<const float>(*this, static_cast<FieldId>(FIELD_OUT_TEXTURE_BX + c));
        a.dTextureB[c] = FieldOf<float>(*destination, static_cast<FieldId>(FIELD_OUT_TEXTURE_BX + c));
        a.aVelocity[c] = FieldOf<const float>(*this, static_cast<FieldId>(FIELD_VELOCITY_X + c));
        a.dVelocity[c] = FieldOf<float>(*destination, static_cast<FieldId>(FIELD_VELOCITY_X + c));
    }
    // The work marks are optional and are written only when the destination has them.
    a.dMarks = FieldOf<uint16_t>(*destination, FIELD_WORK_U16);
    const bool color = AllThree(a.aColor[0], a.aColor[1], a.aColor[2]) &&
                       AllThree(a.dColor[0], a.dColor[1], a.dColor[2]) &&
                       AllThree(a.curColor[0], a.curColor[1], a.curColor[2]);
    const bool texture = AllThree(a.aTexture[0], a.aTexture[1], a.aTexture[2]) &&
                         AllThree(a.dTexture[0], a.dTexture[1], a.dTexture[2]);
    const bool textureB = AllThree(a.aTextureB[0], a.aTextureB[1], a.aTextureB[2]) &&
                          AllThree(a.dTextureB[0], a.dTextureB[1], a.dTextureB[2]);
    const bool velocityIn = AllThree(a.aVelocity[0], a.aVelocity[1], a.aVelocity[2]);
    const bool velocityOut = AllThree(a.dVelocity[0], a.dVelocity[1], a.dVelocity[2]);

    // maxLength is a world length, so the time of one sub-step is maxLength / speed. With h = 0.1,
    // a stride length of 0.1 and a speed of 2, the step is 0.05, which becomes k = 0.5 in grid
    // units and moves the point one voxel.
    const float h = voxelSize, invH = 1.0f / voxelSize;
    const float maxLength = TraceStride(advectionStride) * h;
    const int64_t limit = TraceSubStepLimit(dims, advectionStride);
    // With fraction 0.25, traces run back over 0.25 dt and source cells take 0.25 of A and 0.75 of
    // the current frame.
    const float totalTime = fraction * dt;
    const float keep = 1.0f - fraction;
    const bool motion = gridMotion != 0;
    const CellMatch match(*this, *current);
    const ScalarSampler sampler(*current);

    // One sub-step of a trace; false when the trace must end (time used up or a guard).
    struct Walk {
        float x, y, z;
        float v[3];
        float remaining;
        bool resample;
    };
    // A's velocity at a grid position, trilinear, as SampleVelocity gives it.
    auto sampleVelocity = [&](Walk& w) {
        if (!velocityIn) {
            w.v[0] = w.v[1] = w.v[2] = 0.0f;
            return;
        }
        const GridPlacement p = PlaceInGrid(dims, w.x, w.y, w.z);
        for (int c = 0; c < 3; ++c) w.v[c] = TrilinearAt(a.aVelocity[c], dims, p);
    };
    auto subStep = [&](Walk& w, TraceSubSteps& steps) -> bool {
        // The first sub-step uses the velocity the caller placed in w. It resamples only under
        // grid motion, where the shifted start no longer sits at the cell whose velocity was
        // copied; later sub-steps always resample at the new position.
        if (w.resample) sampleVelocity(w);
        w.resample = true;
        const float speed2 = w.v[0] * w.v[0] + w.v[1] * w.v[1] + w.v[2] * w.v[2];
        float step = speed2 > kTinyTime ? maxLength / std::sqrt(speed2) : w.remaining;
        if (step > w.remaining) step = w.remaining;
        const float before = w.remaining;
        w.remaining -= step;
        const float k = step * invH;
        w.x -= k * w.v[0];
        w.y -= k * w.v[1];
        w.z -= k * w.v[2];
        // The point has already moved by this step when false comes back because the time ran out
        // or the sub-step guard stopped the walk.
        return w.remaining > kTinyTime && steps.Advance(before, w.remaining);
    };

    ForInteriorPlanes(*this, threadIndex, threadCount, dims.nx, [&](int32_t x) {
        for (int32_t y = 1; y <= dims.ny - 2; ++y)
            for (int32_t z = 1; z <= dims.nz - 2; ++z) {
                const int64_t j = dims.Index(x, y, z);
                // k is the current frame's cell matching A's cell; only the source test reads it.
                const int64_t k = match.At(x, y, z).index;
                const float cx = static_cast<float>(x) + 0.5f, cy = static_cast<float>(y) + 0.5f,
                            cz = static_cast<float>(z) + 0.5f;
                const uint16_t aFlagsJ = a.aFlags[j];
                VoxelSample s;

                if ((aFlagsJ & VOXEL_SOURCE) && (a.curFlags[k] & VOXEL_SOURCE)) {
                    // Source cells of both frames: a linear blend of the two frames.
                    InitVoxelSample(&s);
                    s.sourceWeight = 0.0f;
                    // The sample is taken at the world position of A's cell centre.
                    const bool ok = current->SampleAt(GridToWorld(*this, SDPoint3{cx, cy, cz}), kSourceBlendMask, &s);
                    if (a.dFire) a.dFire[j] = fraction * a.aFire[j] + keep * (ok ? s.fuel : 0.0f);
                    if (a.dSmoke) a.dSmoke[j] = fraction * a.aSmoke[j] + keep * (ok ? s.smoke : 0.0f);
                    if (a.dTemperature)
                        a.dTemperature[j] = fraction * a.aTemperature[j] + keep * (ok ? s.temperature : 0.0f);
                    if (a.dOxygen) a.dOxygen[j] = fraction * a.aOxygen[j] + keep * (ok ? s.oxygen : 0.0f);
                    if (a.dHfEnergy) {
                        const ScalarSampler::Result r = sampler.At(GridToWorld(*this, SDPoint3{cx, cy, cz}));
                        a.dHfEnergy[j] = fraction * a.aHfEnergy[j] + keep * (r.ok ? r.hfEnergy : 0.0f);
                    }
                    if (color) {
                        // A first colour component of -1 marks a sample with no colour, which then
                        // blends in as zero.
                        const bool has = ok && s.color[0] != -1.0f;
                        for (int c = 0; c < 3; ++c)
                            a.dColor[c][j] = ToColorWord(fraction * static_cast<float>(a.aColor[c][j]) +
                                                         keep * 65535.0f * (has ? s.color[c] : 0.0f));
                    }
                    const float* st = &s.texture.x;
                    const float* stb = &s.textureB.x;
                    for (int c = 0; c < 3; ++c) {
                        if (texture) {
                            const float av = a.aTexture[c][j];
                            // When the sample fails or holds no coordinates, A's value fills both
                            // shares, so the texture stays as it was.
                            a.dTexture[c][j] = fraction * av + keep * (ok ? TextureOr(st[c], av) : av);
                        }
                        if (textureB) {
                            const float av = a.aTextureB[c][j];
                            a.dTextureB[c][j] = fraction * av + keep * (ok ? TextureOr(stb[c], av) : av);
                        }
                    }
                    a.dFlags[j] = RetimedFlags(aFlagsJ, a.dFlags[j]);
                    continue;
                }

                // Under grid motion resample starts true, so the first sub-step samples the
                // velocity at the shifted start.
                Walk w{cx, cy, cz, {0.0f, 0.0f, 0.0f}, totalTime, motion};
                if (velocityIn)
                    for (int c = 0; c < 3; ++c) w.v[c] = a.aVelocity[c][j];
                if (motion) {
                    w.x -= fraction * gridMotionOffset[0];
                    w.y -= fraction * gridMotionOffset[1];
                    w.z -= fraction * gridMotionOffset[2];
                }
                bool hitSource = false;
                const bool solid = (aFlagsJ & VOXEL_SOLID) != 0;
                TraceSubSteps steps(limit);
                bool more = !solid && w.remaining > kTinyTime;
                bool inside = TraceInsideGrid(dims, w.x, w.y, w.z);
                // go is taken before the checks, so the position reached by the last sub-step is
                // still tested for leaving the grid, for an obstacle and for a source.
                while (more) {
                    const bool go = subStep(w, steps);
                    inside = TraceInsideGrid(dims, w.x, w.y, w.z);
                    if (!inside) break;
                    const uint16_t cell = a.aFlags[TraceCellIndexInside(dims, w.x, w.y, w.z)];
                    if (cell & VOXEL_SOLID) break;
                    if (cell & VOXEL_SOURCE) {
                        hitSource = true;
                        break;
                    }
                    more = go;
                }

                // Texture coordinates travel on to the end of the time, leaving only the grid.
                float tex[3] = {}, texB[3] = {};
                if (texture || textureB) {
                    // The texture walk goes on from where the main trace stopped, without the
                    // obstacle and source checks, until the time is used up or it leaves the grid.
                    // A solid cell restarts it from its centre with its own velocity.
                    Walk t = w;
                    if (solid) t = Walk{cx, cy, cz, {w.v[0], w.v[1], w.v[2]}, totalTime, motion};
                    TraceSubSteps texSteps(limit);
                    bool tInside = TraceInsideGrid(dims, t.x, t.y, t.z);
                    bool tMore = tInside && t.remaining > kTinyTime;
                    while (tMore) {
                        tMore = subStep(t, texSteps);
                        tInside = TraceInsideGrid(dims, t.x, t.y, t.z);
                        if (!tInside) break;
                    }
                    // A non-finite end falls back to the centre and counts as inside; an end
                    // outside the grid is clipped back along the segment from the centre, and the
                    // clip weight is dropped.
                    if (!TraceFinite(t.x, t.y, t.z)) {
                        t.x = cx, t.y = cy, t.z = cz, t.remaining = 0.0f;
                        tInside = true;
                    } else if (!tInside) {
                        float unused = 1.0f;
                        ClipSegmentToGrid(cx, cy, cz, &t.x, &t.y, &t.z, &unused);
                    }
                    InitVoxelSample(&s);
                    const bool ok = current->SampleAt(GridToWorld(*this, SDPoint3{t.x, t.y, t.z}), SAMPLE_TEXTURE, &s);
                    // Outside, the coordinates go on along the last velocity for the time left.
                    const float pull = t.remaining * invH;
                    auto carried = [&](float sampled, int c) { return tInside ? sampled : sampled - pull * t.v[c]; };
                    const float* st = &s.texture.x;
                    const float* stb = &s.textureB.x;
                    for (int c = 0; c < 3; ++c) {
                        if (texture) {
                            const float av = a.aTexture[c][j];
                            // A failed sample, or one that holds no coordinates, keeps A's value.
                            tex[c] = ok && st[c] != kNoTexture ? carried(st[c], c) : av;
                        }
                        if (textureB) {
                            const float av = a.aTextureB[c][j];
                            texB[c] = ok && stb[c] != kNoTexture ? carried(stb[c], c) : av;
                        }
                    }
                }

                float weight = 1.0f;
                bool clipped = false;
                if (!solid) {
                    // The clip weight is only ever set here, when a finite end lies outside the
                    // grid.
                    if (!TraceFinite(w.x, w.y, w.z)) {
                        // A velocity that is not finite moves nothing.
                        w.x = cx, w.y = cy, w.z = cz;
                    } else if (!TraceInsideGrid(dims, w.x, w.y, w.z)) {
                        ClipSegmentToGrid(cx, cy, cz, &w.x, &w.y, &w.z, &weight);
                        clipped = true;
                    }
                    uint16_t endFlags = 0;
                    // The end is stepped back toward the centre while it lands in an obstacle
                    // cell; endFlags keeps the flags of the cell tested last.
                    TracePullBack(
                        cx, cy, cz, &w.x, &w.y, &w.z,
                        [&](float px, float py, float pz) {
                            endFlags = a.aFlags[TraceCellIndex(dims, px, py, pz, j)];
                            return (endFlags & VOXEL_SOLID) != 0;
                        },
                        [&](float sx, float sy, float sz, float* px, float* py, float* pz) {
                            ClipStepToCell(sx, sy, sz, px, py, pz);
                        });
                    // After 64 pull-backs the end sits at the start: read its flags again.
                    if (endFlags & VOXEL_SOLID) endFlags = a.aFlags[TraceCellIndex(dims, w.x, w.y, w.z, j)];
                    // An end that lands in a source cell counts the same as a source met during
                    // the walk.
                    if (endFlags & VOXEL_SOURCE) hitSource = true;
                }

                const ScalarSampler::Result r = sampler.At(GridToWorld(*this, SDPoint3{w.x, w.y, w.z}));
                // A failed sample gives zero for every value, which clears the cell; the source
                // share is not scaled by the clip weight.
                const float scale = clipped ? weight : 1.0f;
                const float fuel = r.ok ? r.fuel * scale : 0.0f;
                const float smoke = r.ok ? r.smoke * scale : 0.0f;
                const float temperature = r.ok ? r.temperature * scale : 0.0f;
                const float oxygen = r.ok ? r.oxygen * scale : 0.0f;
                const float hfEnergy = r.ok ? r.hfEnergy * scale : 0.0f;
                const float sourceWeight = r.ok ? r.sourceWeight : 0.0f;

                uint16_t flags = aFlagsJ;
                // A source met by the trace gives the full mark; otherwise any source share at the
                // end gives a partial one. Either case sets VOXEL_RETIMED.
                if (hitSource) {
                    if (a.dMarks) a.dMarks[j] = static_cast<uint16_t>(kRetimeMarkScale);
                    flags = static_cast<uint16_t>(flags | VOXEL_RETIMED);
                } else if (sourceWeight > 0.0f) {
                    if (a.dMarks)
                        a.dMarks[j] = static_cast<uint16_t>(std::min(sourceWeight, 1.0f) * kRetimeMarkScale);
                    flags = static_cast<uint16_t>(flags | VOXEL_RETIMED);
                }
                a.dFlags[j] = RetimedFlags(flags, a.dFlags[j]);
                if (a.dFire) a.dFire[j] = fuel;
                if (a.dSmoke) a.dSmoke[j] = smoke;
                if (a.dTemperature) a.dTemperature[j] = temperature;
                if (a.dOxygen) a.dOxygen[j] = oxygen;
                if (a.dHfEnergy) a.dHfEnergy[j] = hfEnergy;
                // The colour comes from the current frame's arrays at the trace end, so the end is
                // first moved into the current grid; A's own colour is not used here.
                if (color) {
                    SDPoint3 c{0.0f, 0.0f, 0.0f};
                    float gx = w.x, gy = w.y, gz = w.z;
                    match.ToCurrent(gx, gy, gz);
                    current->InterpolateColor(&c, a.curColor[0], a.curColor[1], a.curColor[2], gx, gy, gz);
                    a.dColor[0][j] = ToColorWord(c.x);
                    a.dColor[1][j] = ToColorWord(c.y);
                    a.dColor[2][j] = ToColorWord(c.z);
                }
                // The velocity written is the one the walk held last, which is the cell's own
                // velocity when no sub-step ran and no motion resample took place.
                if (velocityOut)
                    for (int c = 0; c < 3; ++c) a.dVelocity[c][j] = w.v[c];
                for (int c = 0; c < 3; ++c) {
                    if (texture) a.dTexture[c][j] = tex[c];
                    if (textureB) a.dTextureB[c][j] = texB[c];
                }
            }
    });
}
