// One output frame of the cache processing on work object A's team (operations 96 and
// 97): without retiming a copy of A's interior cells into the destination; with
// retiming the destination at the fraction f between the current frame (f = 0) and A
// (f = 1), by the single-pass blend or channel by channel, then burnt and dissipated for
// that fraction of a frame.
//
// Every thread passes the same barriers. Branches follow what thread 0 noted in a serial
// section (ProcessRun) and the cancel state latched at the last barrier, so the team
// never splits. The run's buffers are released on every exit.
#include <cmath>
#include <cstring>

#include "cache/ProcessRun.h"
#include "core/SceneTypes.h"

namespace {

/// Copies the cells of one interior plane from A to the destination where both hold
/// the field.
void CopyPlane(const GridDims& d, int32_t x, const float* from, float* to)
{
    if (!from || !to) return;
    for (int32_t y = 1; y <= d.ny - 2; ++y) {
        const int64_t first = d.Index(x, y, 1);
        std::memcpy(to + first, from + first, static_cast<size_t>(d.nz - 2) * sizeof(float));
    }
}

void CopyPlaneU16(const GridDims& d, int32_t x, const uint16_t* from, uint16_t* to)
{
    if (!from || !to) return;
    for (int32_t y = 1; y <= d.ny - 2; ++y) {
        const int64_t first = d.Index(x, y, 1);
        std::memcpy(to + first, from + first, static_cast<size_t>(d.nz - 2) * sizeof(uint16_t));
    }
}

/// Fills the colour weight mask of the current frame on the calling thread's planes:
/// 1 where red, green and blue are all at least 2.
void FillColorMask(const SmokeDynamicsMem& cur, const GridDims& d, int index, int count, uint16_t* mask)
{
    const uint16_t* r = FieldOf<const uint16_t>(cur, FIELD_COLOR_R);
    const uint16_t* g = FieldOf<const uint16_t>(cur, FIELD_COLOR_G);
    const uint16_t* b = FieldOf<const uint16_t>(cur, FIELD_COLOR_B);
    if (!mask || !r || !g || !b) return;
    for (int32_t x = index; x < d.nx; x += count) {
        const int64_t first = x * d.strideX, last = first + d.strideX;
        for (int64_t i = first; i < last; ++i) mask[i] = r[i] >= 2 && g[i] >= 2 && b[i] >= 2 ? 1 : 0;
    }
}

bool HasColor(const SmokeDynamicsMem& o)
{
    return o.fieldData[FIELD_COLOR_R] && o.fieldData[FIELD_COLOR_G] && o.fieldData[FIELD_COLOR_B];
}

}  // namespace

int SmokeDynamicsMem::ProcessFrameThread(ProcessThreadArgs* args)
{
    if (!args) return 0;
    const int i = args->index, n = args->count;
    SmokeDynamicsMem* cur = args->current;
    SmokeDynamicsMem* dst = args->destination;
    const float f = args->fraction;
    const int retime = args->retime;
    if (!cur || !dst) return 0;

    // Called on its own (one thread), the run is this call's.
    ProcessRun ownRun;
    ProcessRun* run = processRun;
    if (!run) {
        if (n != 1) return 0;
        run = &ownRun;
    }

    GridDims dims, curDims;
    bool ready = false;
    Sync(i, n, [&] {
        retimeEnabled = retime;
        run->destSmoke = dst->fieldData[FIELD_OUT_SMOKE] != nullptr;
        run->destFire = dst->fieldData[FIELD_OUT_FIRE] != nullptr;
        run->destOxygen = dst->fieldData[FIELD_OUT_OXYGEN] != nullptr;
        run->destTemperature = dst->fieldData[FIELD_OUT_TEMPERATURE] != nullptr;
        run->destColor = HasColor(*dst);
        run->destTexture = dst->fieldData[FIELD_OUT_TEXTURE_X] != nullptr;
        run->destTextureB = dst->fieldData[FIELD_OUT_TEXTURE_BX] != nullptr;
        run->destHfEnergy = dst->fieldData[FIELD_HFENERGY] != nullptr;
        run->destVelocity = dst->fieldData[FIELD_VELOCITY_X] != nullptr;
        run->blend = advectionType == ADVECTION_DEFAULT;
        if (retime) {
            GridDims own;
            const bool flags = fieldData[FIELD_FLAGS] != nullptr && ProcessGridOf(*this, own);
            run->scratchFailed =
                !flags || !run->savedFlags.Allocate(static_cast<uint64_t>(own.CellCount()) * sizeof(uint16_t));
            if (!run->scratchFailed)
                std::memcpy(run->savedFlags.Data(), fieldData[FIELD_FLAGS], run->savedFlags.Bytes());
        }
        LinkSimToOutputFields();
    });
    if (run->scratchFailed) {
        Sync(i, n, [&] { UnlinkSimFields(); });
        return 0;
    }
    // The destination was given A's grid; anything else is not walked at all.
    GridDims dstDims;
    ready = ProcessGridOf(*this, dims) && ProcessGridOf(*cur, curDims) && ProcessGridOf(*dst, dstDims) &&
            dstDims.nx == dims.nx && dstDims.ny == dims.ny && dstDims.nz == dims.nz;

    // First pass: the retiming's kernels see the current frame's obstacles and sources;
    // the destination starts from them with A's own obstacle and wall bits. Without
    // retiming the interior cells are copied.
    if (ready) {
        uint16_t* aFlags = FieldOf<uint16_t>(*this, FIELD_FLAGS);
        uint16_t* dFlags = FieldOf<uint16_t>(*dst, FIELD_FLAGS);
        const uint16_t* cFlags = FieldOf<const uint16_t>(*cur, FIELD_FLAGS);
        if (retime) {
            const CellMatch match(*this, *cur);
            ForInteriorPlanes(*this, i, n, dims.nx, [&](int32_t x) {
                if (!aFlags || !cFlags) return;
                for (int32_t y = 1; y <= dims.ny - 2; ++y)
                    for (int32_t z = 1; z <= dims.nz - 2; ++z) {
                        const int64_t j = dims.Index(x, y, z);
                        const uint16_t c = cFlags[match.At(x, y, z).index];
                        if (dFlags) dFlags[j] = RetimedFlags(c, aFlags[j]);
                        aFlags[j] = c;
                    }
            });
        } else {
            auto f32 = [](const SmokeDynamicsMem& o, FieldId id) { return FieldOf<float>(o, id); };
            auto u16 = [](const SmokeDynamicsMem& o, FieldId id) { return FieldOf<uint16_t>(o, id); };
            const bool color = HasColor(*this) && run->destColor;
            ForInteriorPlanes(*this, i, n, dims.nx, [&](int32_t x) {
                CopyPlaneU16(dims, x, u16(*this, FIELD_FLAGS), u16(*dst, FIELD_FLAGS));
                CopyPlane(dims, x, f32(*this, FIELD_OUT_FIRE), f32(*dst, FIELD_OUT_FIRE));
                CopyPlane(dims, x, f32(*this, FIELD_OUT_OXYGEN), f32(*dst, FIELD_OUT_OXYGEN));
                CopyPlane(dims, x, f32(*this, FIELD_OUT_TEMPERATURE), f32(*dst, FIELD_OUT_TEMPERATURE));
                CopyPlane(dims, x, f32(*this, FIELD_OUT_SMOKE), f32(*dst, FIELD_OUT_SMOKE));
                if (color)
                    for (int c = 0; c < 3; ++c) {
                        const auto id = static_cast<FieldId>(FIELD_COLOR_R + c);
                        CopyPlaneU16(dims, x, u16(*this, id), u16(*dst, id));
                    }
                if (run->destVelocity)
                    for (int c = 0; c < 3; ++c) {
                        const auto id = static_cast<FieldId>(FIELD_VELOCITY_X + c);
                        CopyPlane(dims, x, f32(*this, id), f32(*dst, id));
                    }
                for (int c = 0; c < 3; ++c) {
                    const auto t = static_cast<FieldId>(FIELD_OUT_TEXTURE_X + c);
                    const auto tb = static_cast<FieldId>(FIELD_OUT_TEXTURE_BX + c);
                    CopyPlane(dims, x, f32(*this, t), f32(*dst, t));
                    CopyPlane(dims, x, f32(*this, tb), f32(*dst, tb));
                }
                // An Extra Detail frame holds HFenergy in place of the second set.
                CopyPlane(dims, x, f32(*this, FIELD_HFENERGY), f32(*dst, FIELD_HFENERGY));
            });
        }
    }

    // Puts A's own flags back on the calling thread's planes.
    auto restoreFlags = [&] {
        auto* aFlags = FieldOf<uint16_t>(*this, FIELD_FLAGS);
        const auto* saved = static_cast<const uint16_t*>(run->savedFlags.Data());
        if (!ready || !aFlags || !saved) return;
        for (int32_t x = i; x < dims.nx; x += n)
            std::memcpy(aFlags + x * dims.strideX, saved + x * dims.strideX,
                        static_cast<size_t>(dims.strideX) * sizeof(uint16_t));
    };

    if (!retime) {
        Sync(i, n, [&] {
            dst->phaseTime = phaseTime;
            dst->phaseA = phaseA;
            dst->phaseB = phaseB;
            UnlinkSimFields();
        });
        return 1;
    }
    Sync(i, n);

    if (run->blend) {
        // The colour weight mask of the current frame, filled by every thread.
        const bool mask = ready && HasColor(*cur);
        Sync(i, n, [&] {
            if (mask && run->colorMask.Allocate(static_cast<uint64_t>(curDims.CellCount()) * sizeof(uint16_t)))
                run->InstallMask(cur, static_cast<uint16_t*>(run->colorMask.Data()));
        });
        if (mask) FillColorMask(*cur, curDims, i, n, static_cast<uint16_t*>(run->colorMask.Data()));
        Sync(i, n);
        if (ready && !TeamCancelled()) BlendFramesThread(i, n, cur, dst, f);
        Sync(i, n);
        Sync(i, n, [&] {
            run->RemoveMask();
            run->colorMask.Release();
        });
    } else {
        Sync(i, n, [&] {
            const uint64_t bytes = static_cast<uint64_t>(ready ? curDims.CellCount() : 0) * sizeof(float);
            run->scratchFailed = !ready || !run->forward.Allocate(bytes) || !run->back.Allocate(bytes);
            // Room for the trace ends is a saving, not a need.
            if (!run->scratchFailed)
                for (ProcessBuffer& ends : run->traceEnds)
                    ends.Allocate(static_cast<uint64_t>(dims.CellCount()) * 4 * sizeof(float));
        });
        Sync(i, n);
        if (run->scratchFailed) {
            restoreFlags();
            Sync(i, n, [&] { UnlinkSimFields(); });
            return 0;
        }
        auto* forward = static_cast<float*>(run->forward.Data());
        auto* back = static_cast<float*>(run->back.Data());

        if (run->destFire) RetimeChannelThread(i, n, cur, dst, 1, f, FIELD_FUEL, back, forward);
        if (run->destSmoke) RetimeChannelThread(i, n, cur, dst, 1, f, FIELD_SMOKE, back, forward);
        if (run->destOxygen) RetimeChannelThread(i, n, cur, dst, 1, f, FIELD_OXYGEN, back, forward);
        if (run->destTemperature) RetimeChannelThread(i, n, cur, dst, 1, f, FIELD_TEMPERATURE, back, forward);

        if (run->destColor && HasColor(*cur)) {
            // Scratch 1 holds advected red and green, scratch 2 advected blue and the mask.
            const int64_t cells = curDims.CellCount();
            auto* redGreen = reinterpret_cast<uint16_t*>(forward);
            auto* blueMask = reinterpret_cast<uint16_t*>(back);
            uint16_t* mask = blueMask + cells;
            Sync(i, n, [&] { run->InstallMask(cur, mask); });
            for (int32_t x = i; x < curDims.nx; x += n) {
                const size_t bytes = static_cast<size_t>(curDims.strideX) * sizeof(uint16_t);
                std::memset(redGreen + x * curDims.strideX, 0, bytes);
                std::memset(redGreen + cells + x * curDims.strideX, 0, bytes);
                std::memset(blueMask + x * curDims.strideX, 0, bytes);
            }
            FillColorMask(*cur, curDims, i, n, mask);
            Sync(i, n);
            // The same time as every other channel.
            const float d = f * dt;
            AdvectChannelU16Thread(i, n, cur, d, FieldOf<const uint16_t>(*cur, FIELD_COLOR_R), redGreen);
            Sync(i, n);
            AdvectChannelU16Thread(i, n, cur, d, FieldOf<const uint16_t>(*cur, FIELD_COLOR_G), redGreen + cells);
            Sync(i, n);
            AdvectChannelU16Thread(i, n, cur, d, FieldOf<const uint16_t>(*cur, FIELD_COLOR_B), blueMask);
            Sync(i, n);

            const uint16_t* advected[3] = {redGreen, redGreen + cells, blueMask};
            const uint16_t* aFlags = FieldOf<const uint16_t>(*this, FIELD_FLAGS);
            const uint16_t* cFlags = FieldOf<const uint16_t>(*cur, FIELD_FLAGS);
            uint16_t* dFlags = FieldOf<uint16_t>(*dst, FIELD_FLAGS);
            const bool aColor = HasColor(*this);
            const CellMatch match(*this, *cur);
            if (!TeamCancelled())
                ForInteriorPlanes(*this, i, n, dims.nx, [&](int32_t x) {
                    for (int32_t y = 1; y <= dims.ny - 2; ++y)
                        for (int32_t z = 1; z <= dims.nz - 2; ++z) {
                            const int64_t j = dims.Index(x, y, z);
                            const int64_t k = match.At(x, y, z).index;
                            const bool both =
                                aFlags && cFlags && (aFlags[j] & VOXEL_SOURCE) && (cFlags[k] & VOXEL_SOURCE);
                            for (int c = 0; c < 3; ++c) {
                                const auto id = static_cast<FieldId>(FIELD_COLOR_R + c);
                                uint16_t* out = FieldOf<uint16_t>(*dst, id);
                                if (both) {
                                    const float next = aColor ? static_cast<float>(FieldOf<uint16_t>(*this, id)[j]) : 0.0f;
                                    const float now = static_cast<float>(FieldOf<uint16_t>(*cur, id)[k]);
                                    const float v = f * next + (1.0f - f) * now;
                                    out[j] = v >= 65535.0f ? 65535 : (v > 0.0f ? static_cast<uint16_t>(v) : 0);
                                } else {
                                    out[j] = advected[c][k];
                                }
                            }
                            if (both && dFlags) dFlags[j] = RetimedFlags(aFlags[j], dFlags[j]);
                        }
                });
        }

        if (run->destTexture)
            for (FieldId id : {FIELD_TEXTURE_X, FIELD_TEXTURE_Y, FIELD_TEXTURE_Z})
                RetimeChannelThread(i, n, cur, dst, 2, f, id, back, forward);
        if (run->destTextureB)
            for (FieldId id : {FIELD_TEXTURE_BX, FIELD_TEXTURE_BY, FIELD_TEXTURE_BZ})
                RetimeChannelThread(i, n, cur, dst, 2, f, id, back, forward);
        // HFenergy, in place of the second set, is carried as a scalar.
        if (run->destHfEnergy) RetimeChannelThread(i, n, cur, dst, 1, f, FIELD_HFENERGY, back, forward);
        if (run->destVelocity)
            for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z})
                RetimeChannelThread(i, n, cur, dst, 0, f, id, back, forward);

        Sync(i, n);
        Sync(i, n, [&] {
            run->RemoveMask();
            run->forward.Release();
            run->back.Release();
            for (ProcessBuffer& ends : run->traceEnds) ends.Release();
        });
    }

    // Common end: A's flags back, phases, then burn and dissipation for the fraction of
    // a frame. A negative dt tells both stages to run for |dt| weighted by
    // retimeFraction.
    Sync(i, n);
    restoreFlags();
    Sync(i, n, [&] {
        const float keep = 1.0f - f;
        dst->phaseTime = keep * cur->phaseTime + f * phaseTime;
        dst->phaseA = keep * cur->phaseA + f * phaseA;
        dst->phaseB = keep * cur->phaseB + f * phaseB;
        dst->retimeFraction = f;
        if (run->destFire && run->destTemperature && !TeamCancelled()) {
            dst->dt = -dt;
            dst->BurnFuel(0, 1);
            dst->dt = 1.0f;
        }
        if (!TeamCancelled()) {
            dst->dt = -dt;
            dst->DissipateRoTemp(0, 1);
            dst->dt = 1.0f;
        }
        UnlinkSimFields();
    });
    return 1;
}

int SmokeDynamicsMem::ProcessFrame(SmokeDynamicsMem* current, SmokeDynamicsMem* destination, int retime,
                                   float fraction, float step, int threads)
{
    if (!current || !destination) return 0;
    if (retime && !fieldData[FIELD_OUT_VELOCITY_X]) return 0;

    // A private work object: a cancel of an earlier run must not end this one.
    cancelFlag.store(0, std::memory_order_relaxed);
    ProcessRun run;
    processRun = &run;
    int firstResult = 0;
    try {
        processThreadsUsed = RunThreaded(threads, [&](int index, int count) {
            ProcessThreadArgs args;
            args.object = this;
            args.current = current;
            args.destination = destination;
            args.fraction = fraction;
            args.step = step;
            args.retime = retime;
            args.index = index;
            args.count = count;
            const int r = ProcessFrameThread(&args);
            if (index == 0) firstResult = r;
        }, {}, JoinReport::Quiet);  // processing goes on without a word of a failed join
    } catch (...) {
        processRun = nullptr;
        UnlinkSimFields();
        throw;
    }
    processRun = nullptr;
    UnlinkSimFields();
    return cancelFlag.load(std::memory_order_relaxed) == 0 && firstResult != 0 && !run.scratchFailed ? 1 : 0;
}
