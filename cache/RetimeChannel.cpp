// Channel-wise retiming of one float channel: the current frame is carried forward by
// the fraction f of a frame, carried back again, and half of the round trip's error is
// added to the forward result. Cells that are sources in both frames blend the two
// frames linearly instead.
//
// The zero fill and the correction run over the current grid's x planes on every
// thread, so thread 0's serial share stays small; each target cell has one writer, so
// the result does not depend on the thread count.
#include <algorithm>
#include <cstring>

#include "cache/ProcessRun.h"

namespace {

/// Runs body(x) for the x planes 0..nx-1 of thread index of count.
template <typename Body>
void ForAllPlanes(int index, int count, int32_t nx, Body&& body)
{
    for (int32_t x = index; x < nx; x += count) body(x);
}

}  // namespace

void SmokeDynamicsMem::RetimeChannelThread(int threadIndex, int threadCount, SmokeDynamicsMem* current,
                                           SmokeDynamicsMem* destination, int kind, float fraction, FieldId channel,
                                           float* back, float* forward)
{
    if (!current || !destination || !back || !forward) return;
    const float* cur = current->GetField(channel);
    // Every thread sees the same fields, so all leave here together.
    if (!cur) return;
    const float* next = GetField(channel);
    float* out = destination->GetField(channel);
    GridDims dims, curDims;
    const bool ready = ProcessGridOf(*this, dims) && ProcessGridOf(*current, curDims);
    const float d = fraction * dt;

    Sync(threadIndex, threadCount);
    if (ready)
        ForAllPlanes(threadIndex, threadCount, curDims.nx, [&](int32_t x) {
            const size_t bytes = static_cast<size_t>(curDims.strideX) * sizeof(float);
            std::memset(forward + x * curDims.strideX, 0, bytes);
            std::memset(back + x * curDims.strideX, 0, bytes);
        });
    Sync(threadIndex, threadCount);

    // Forward by f, then the way back from the forward result.
    if (ready) AdvectChannelThread(threadIndex, threadCount, current, kind, d, cur, forward);
    Sync(threadIndex, threadCount);
    if (ready) AdvectChannelThread(threadIndex, threadCount, current, kind, -d, forward, back);
    Sync(threadIndex, threadCount);

    // Half the round trip's error corrects the forward result; smoke never goes negative.
    const bool smoke = channel == FIELD_SMOKE;
    if (ready && !TeamCancelled())
        ForAllPlanes(threadIndex, threadCount, curDims.nx, [&](int32_t x) {
            const int64_t first = x * curDims.strideX, last = first + curDims.strideX;
            for (int64_t i = first; i < last; ++i) {
                float v = forward[i] + 0.5f * (cur[i] - back[i]);
                if (smoke && v < 0.0f) v = 0.0f;
                back[i] = v;
            }
        });
    Sync(threadIndex, threadCount);

    if (ready && out) {
        const uint16_t* aFlags = FieldOf<const uint16_t>(*this, FIELD_FLAGS);
        const uint16_t* curFlags = FieldOf<const uint16_t>(*current, FIELD_FLAGS);
        uint16_t* dFlags = FieldOf<uint16_t>(*destination, FIELD_FLAGS);
        const CellMatch match(*this, *current);
        const float keep = 1.0f - fraction;
        ForInteriorPlanes(*this, threadIndex, threadCount, dims.nx, [&](int32_t x) {
            for (int32_t y = 1; y <= dims.ny - 2; ++y)
                for (int32_t z = 1; z <= dims.nz - 2; ++z) {
                    const int64_t j = dims.Index(x, y, z);
                    const int64_t k = match.At(x, y, z).index;
                    const bool bothSources =
                        aFlags && curFlags && (aFlags[j] & VOXEL_SOURCE) && (curFlags[k] & VOXEL_SOURCE);
                    if (bothSources) {
                        // A channel the next frame lacks counts as 0.
                        out[j] = keep * cur[k] + fraction * (next ? next[j] : 0.0f);
                        if (dFlags) dFlags[j] = RetimedFlags(aFlags[j], dFlags[j]);
                    } else {
                        out[j] = back[k];
                    }
                }
        });
    }
    Sync(threadIndex, threadCount);
    Sync(threadIndex, threadCount);
}
