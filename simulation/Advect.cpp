// The advection stage of a step: chooses the transport kernels by the advection type,
// prepares their scratch storage and the colour work mask, and hands the storage the
// step pipeline lent for the field advection back afterwards.
#include "platform/FieldMemory.h"
#include "simulation/StepSupport.h"

using namespace step;

namespace {

// True only when all three colour channels are allocated; one missing channel turns off every
// colour step in this file.
bool HasColor(SmokeDynamicsMem& o)
{
    return o.fieldData[FIELD_COLOR_R] && o.fieldData[FIELD_COLOR_G] && o.fieldData[FIELD_COLOR_B];
}

/// The scheme of the step: what thread 0 took at the start of the step, or, outside a
/// step, the setting itself (a negative type moves like Default).
int TypeOf(const SmokeDynamicsMem& o)
{
    // A negative setting is mapped to Default only outside a step; inside one, whatever stepRun
    // holds is used as it stands.
    if (o.stepExchanges & kStepOpen) return o.stepRun.advectionType;
    return o.advectionType < 0 ? ADVECTION_DEFAULT : o.advectionType;
}

/// The colour work arrays and mask: B{ prepare }, then each thread marks its planes.
/// `ownMask`: the transports' separate mask array instead of the tail of field 13.
/// Nothing (no barrier either) without colour.
void ColourMask(SmokeDynamicsMem& o, int t, int n, bool ownMask)
{
    // Every thread must reach the same answer here, because the threads that pass meet the barrier
    // below.
    if (!HasColor(o)) return;
    o.Sync(t, n, [&] {
        for (uint16_t*& c : o.colorScratch) c = nullptr;
        // stepOwnsMask tells a heap mask, which must be freed before it is replaced, from one that
        // points into field memory and is only forgotten.
        if (o.stepOwnsMask && o.workMaskU16) HeapFree(o.workMaskU16);
        o.stepOwnsMask = 0;
        o.workMaskU16 = nullptr;
        auto* a = static_cast<uint16_t*>(o.fieldData[FIELD_DIVERGENCE]);
        auto* b = static_cast<uint16_t*>(o.fieldData[FIELD_PRESSURE]);
        // Without both fields the scratch and mask pointers stay null, and every thread then
        // leaves at the mask check after the barrier.
        if (!a || !b) return;
        // The float fields are reused as uint16 arrays, so each field holds two arrays of
        // cellCount words. For example, with cellCount 1000 each field is 4000 bytes: a gives
        // scratch 0 at word 0 and scratch 1 at word 1000, and b gives scratch 2 and the tail mask.
        const size_t bytes = static_cast<size_t>(o.cellCount) * sizeof(float);
        std::memset(a, 0, bytes);
        std::memset(b, 0, bytes);
        o.colorScratch[0] = a;
        o.colorScratch[1] = a + o.cellCount;
        o.colorScratch[2] = b;
        if (ownMask) {
            o.workMaskU16 = static_cast<uint16_t*>(HeapAllocZeroed(static_cast<size_t>(o.cellCount) * sizeof(uint16_t)));
            if (!o.workMaskU16) {
                Log(o, 0, L"WARNING: Couldn't allocate the colour mask!");
                // The serial part cannot return a failure, so it raises the cancel flag and the
                // team stops at the TeamCancelled check after the barrier.
                o.cancelFlag.store(1, std::memory_order_relaxed);
                return;
            }
            o.stepOwnsMask = 1;
        } else {
            o.workMaskU16 = b + o.cellCount;
        }
    });
    // The pointer is read only after the barrier, so every thread sees the mask that the serial
    // part chose.
    uint16_t* mask = o.workMaskU16;
    if (o.TeamCancelled() || !mask) return;
    const uint16_t* r = U16(o, FIELD_COLOR_R);
    const uint16_t* g = U16(o, FIELD_COLOR_G);
    const uint16_t* bl = U16(o, FIELD_COLOR_B);
    const int64_t plane = o.strideX;
    ForPlanes(o, t, n, 0, [&](int x) {
        const int64_t begin = int64_t{x} * plane, end = begin + plane;
        // A cell counts when any channel is above 1. For example, (2,0,0) gives 1, and (1,1,1)
        // gives 0. Each thread writes only its own planes of strideX cells.
        for (int64_t i = begin; i < end; ++i) mask[i] = (r[i] > 1 || g[i] > 1 || bl[i] > 1) ? 1 : 0;
    });
}

void ZeroField(SmokeDynamicsMem& o, FieldId id)
{
    // The size comes from the field's element size, so float and uint16 fields are cleared in
    // full; unallocated fields are skipped.
    if (o.fieldData[id]) std::memset(o.fieldData[id], 0, static_cast<size_t>(o.cellCount) * FieldElementSize(id));
}

}  // namespace

void SmokeDynamicsMem::Advect(int threadIndex, int threadCount, int mode)
{
    const int t = threadIndex, n = threadCount;
    // The type is read once, so the whole call follows one scheme.
    const int type = TypeOf(*this);

    if (mode == 0) {
        switch (type) {
        case ADVECTION_DEFAULT:
        case ADVECTION_ADVANCED_FIELDS:
            AdvectVelocityDefault(t, n);
            return;
        case ADVECTION_ADVANCED_ALL:
            // Every thread sees the same pointer, so all of them return together without a
            // barrier; only thread 0 raises the flag.
            if (!fieldData[FIELD_DIVERGENCE]) {
                if (t == 0) cancelFlag.store(1, std::memory_order_relaxed);
                return;
            }
            for (int a = 0; a < 3; ++a)
                AdvectFieldAdvanced(t, n, 0, static_cast<FieldId>(FIELD_VELOCITY_X + a),
                                    static_cast<FieldId>(FIELD_OUT_VELOCITY_X + a), FIELD_DIVERGENCE);
            Sync(t, n);
            Sync(t, n);
            // Once every component has been written, the serial part clears the scratch for later
            // users and swaps each velocity with its output, so the advected values become
            // current.
            Sync(t, n, [&] {
                ZeroField(*this, FIELD_DIVERGENCE);
                for (int a = 0; a < 3; ++a)
                    SwapFields(static_cast<FieldId>(FIELD_VELOCITY_X + a), static_cast<FieldId>(FIELD_OUT_VELOCITY_X + a));
            });
            // The wall condition runs on the swapped velocities, which are the new ones.
            for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z})
                ApplyWallBoundary(t, n, F(*this, id), BOUNDARY_DAMPED, 1, 0);
            return;
        default:
            MMCVectorDiffusion(t, n);
            return;
        }
    }

    switch (type) {
    case ADVECTION_DEFAULT:
        // The Default scheme puts its mask in the tail of the pressure field instead of on the
        // heap.
        ColourMask(*this, t, n, false);
        // The mask planes are written by every thread, so the transport must wait until all of
        // them are done.
        Sync(t, n);
        if (TeamCancelled()) return;
        AdvectFieldsDefault(t, n, 0);
        Sync(t, n);
        break;
    case ADVECTION_ADVANCED_FIELDS:
    case ADVECTION_ADVANCED_ALL: {
        const bool scratch = fieldData[FIELD_DIVERGENCE] != nullptr;
        // The check is made in the serial part, so all threads pass the barrier before any of them
        // returns on cancel.
        Sync(t, n, [&] {
            if (!scratch) cancelFlag.store(1, std::memory_order_relaxed);
        });
        if (TeamCancelled()) return;
        // Each pair maps a source field to its output field; fuel goes to the fire output.
        const FieldId scalars[4][2] = {{FIELD_SMOKE, FIELD_OUT_SMOKE},
                                       {FIELD_FUEL, FIELD_OUT_FIRE},
                                       {FIELD_OXYGEN, FIELD_OUT_OXYGEN},
                                       {FIELD_TEMPERATURE, FIELD_OUT_TEMPERATURE}};
        for (const auto& s : scalars)
            if (fieldData[s[0]]) AdvectFieldAdvanced(t, n, 1, s[0], s[1], FIELD_DIVERGENCE);
        if (HasColor(*this)) {
            // ColourMask clears the divergence field and reuses it, so it has to run after the
            // scalar transports are done with that field as scratch.
            ColourMask(*this, t, n, false);
            Sync(t, n);
            if (TeamCancelled()) return;
            AdvectColorAdvanced(t, n);
        }
        for (int a = 0; a < 6; ++a) {
            const auto s = static_cast<FieldId>(FIELD_TEXTURE_X + a);
            if (fieldData[s]) AdvectFieldAdvanced(t, n, 2, s, static_cast<FieldId>(FIELD_OUT_TEXTURE_X + a), FIELD_DIVERGENCE);
        }
        Sync(t, n, [&] {
            // WORK8 is released whether it was allocated or only aliased, and the divergence
            // scratch is left at zero.
            if (fieldData[FIELD_WORK8] || allocMethod[FIELD_WORK8] == ALLOC_ALIAS) FreeField(FIELD_WORK8);
            ZeroField(*this, FIELD_DIVERGENCE);
        });
        Sync(t, n);
        break;
    }
    default:
        // The other schemes get a separate zeroed mask from the heap, which the transport
        // releases.
        ColourMask(*this, t, n, true);
        Sync(t, n);
        if (TeamCancelled()) return;
        MMCScalarDiffusion(t, n);
        Sync(t, n, [&] {
            // The transport releases the mask it was given; forget ours either way.
            if (!workMaskU16) stepOwnsMask = 0;
        });
        break;
    }

    // Nothing is exchanged back when the run was cancelled or when a base object is set.
    if (TeamCancelled() || baseObject != nullptr) return;
    Sync(t, n, [&] {
        // These swaps return the velocity output slots lent to the smoke, fire and temperature
        // outputs; oxygen is swapped only when its bit says it was lent.
        SwapFields(FIELD_OUT_VELOCITY_X, FIELD_OUT_SMOKE);
        SwapFields(FIELD_OUT_VELOCITY_Y, FIELD_OUT_FIRE);
        SwapFields(FIELD_OUT_VELOCITY_Z, FIELD_OUT_TEMPERATURE);
        if (stepExchanges & kExchangeOxygen) SwapFields(FIELD_WORK4, FIELD_OUT_OXYGEN);
        // Clearing the bits makes the exchange happen once per lending, so a second call cannot
        // swap the storage back again.
        stepExchanges &= ~uint32_t{kExchangeOutputs | kExchangeOxygen};
        if (fieldData[FIELD_WORK4] || allocMethod[FIELD_WORK4] == ALLOC_ALIAS) FreeField(FIELD_WORK4);
    });
}
