// The pass sequence both MMC transports share, in a threaded and a single-thread
// form. A transport supplies a policy with its channels (what is traced, gathered,
// splat and moved) and its opening and closing work; the drivers own the barriers,
// the plane partitions, the cancel and pause points and the equalisation loop.
//
// Policy members:
//   uint16_t blocked;                                  flags a trace may not end in
//   bool Ready();                                      the fields it needs exist
//   bool Open(bool threaded);                          thread 0: totals, work arrays,
//                                                      outputs; false when memory ran out
//   bool Traced(uint16_t flags);                       backward-traced cells
//   void NotTraced(int64_t c, uint16_t flags);          cells that take part untraced
//   void BackwardStart(int x, int y, int z, float s[3], bool threaded);
//   void Gather(int64_t c, const float end[3], bool accumulate);
//   void Splat(int64_t c, const float end[3], int half); half: 0 all, 1 base, 2 upper
//   Moved MovedArrays(bool threaded);
//   void SourcesIn(int64_t begin, int64_t end);       source cells and colour finish of
//                                                      the cells begin..end - 1
//   void Close(int sweeps, float largest, float smallest, double seconds, bool threaded, bool failed);
#pragma once

#include <algorithm>
#include <vector>

#include "platform/Clock.h"
#include "solvers/MmcMachinery.h"

namespace mmc {

/// The cells of thread t's planes t + 1, t + 1 + n, ...; thread 0 asks for
/// cancellation at each plane and every thread leaves once it is set.
template <typename F>
void CellPass(SmokeDynamicsMem& o, const GridDims& d, int t, int n, F&& f)
{
    for (int32_t x = t + 1; x < d.nx - 1; x += n) {
        o.CheckCancel(t, n);
        if (o.cancelFlag.load(std::memory_order_relaxed)) break;
        o.PausePoint(t, n);
        for (int32_t y = 1; y < d.ny - 1; ++y)
            for (int32_t z = 1; z < d.nz - 1; ++z) f(x, y, z, d.Index(x, y, z));
    }
}

inline bool HasEnd(const SmokeDynamicsMem& o, int64_t c) { return o.mmcEndX[c] != kNoEnd; }

/// A cell pass that stores end points: trace(x, y, z, c, end) returns true when it
/// stored one. Each plane records the range of the stencil base planes of its ends.
template <typename F>
void TracePass(SmokeDynamicsMem& o, const GridDims& d, int t, int n, F&& trace)
{
    for (int32_t x = t + 1; x < d.nx - 1; x += n) {
        o.CheckCancel(t, n);
        if (o.cancelFlag.load(std::memory_order_relaxed)) break;
        o.PausePoint(t, n);
        int32_t lo = d.nx, hi = -1;
        for (int32_t y = 1; y < d.ny - 1; ++y)
            for (int32_t z = 1; z < d.nz - 1; ++z) {
                const int64_t c = d.Index(x, y, z);
                float e[3];
                if (!trace(x, y, z, c, e)) continue;
                o.mmcEndX[c] = e[0];
                o.mmcEndY[c] = e[1];
                o.mmcEndZ[c] = e[2];
                int32_t b;
                float f;
                StencilAxis(e[0], d.nx, &b, &f);
                lo = std::min(lo, b);
                hi = std::max(hi, b);
            }
        o.mmcPlaneBaseLo[x] = lo;
        o.mmcPlaneBaseHi[x] = hi;
    }
}

/// A splat pass that scans, in order, only the planes whose end points reach a plane
/// of this thread's table; every corner still receives its shares in cell order.
template <typename F>
void OwnedSplatPass(SmokeDynamicsMem& o, const GridDims& d, int t, int n, const uint8_t* table, F&& f)
{
    for (int32_t x = 1; x < d.nx - 1; ++x) {
        if (t == 0 && x % 8 == 0) o.CheckCancel(0, n);
        if (o.cancelFlag.load(std::memory_order_relaxed)) break;
        const int32_t lo = std::max(o.mmcPlaneBaseLo[x], 0), hi = std::min(o.mmcPlaneBaseHi[x], d.nx - 1);
        bool reaches = false;
        for (int32_t b = lo; b <= hi && !reaches; ++b) reaches = table[b] != 0;
        if (!reaches) continue;
        for (int32_t y = 1; y < d.ny - 1; ++y)
            for (int32_t z = 1; z < d.nz - 1; ++z) f(d.Index(x, y, z));
    }
}

/// Thread t's share of a whole-grid loop: the planes t, t + n, ... (border included).
template <typename F>
void PlaneShare(const GridDims& d, int t, int n, F&& f)
{
    for (int32_t x = t; x < d.nx; x += n) f(x, d.Index(x, 0, 0), d.Index(x, 0, 0) + d.strideX);
}

/// Threaded form, thread t of n >= 2.
template <typename Policy>
void RunThreadedTransport(SmokeDynamicsMem& o, int t, int n, Policy& policy)
{
    GridDims d;
    const bool ready = KernelGridOf(o, d) && o.fieldData[FIELD_FLAGS] && o.fieldData[FIELD_VELOCITY_X] &&
                       o.fieldData[FIELD_VELOCITY_Y] && o.fieldData[FIELD_VELOCITY_Z] && policy.Ready();
    const uint16_t* flags = static_cast<const uint16_t*>(o.fieldData[FIELD_FLAGS]);
    uint32_t startTime = 0;

    o.Sync(t, n);
    o.Sync(t, n, [&] {
        o.mmcFailed = 0;
        SetCornerOffsets(o);
        startTime = MilliClock();
        if (ready && !policy.Open(true)) o.mmcFailed = 1;
    });
    o.Sync(t, n);
    const bool run = ready && !o.mmcFailed;
    const Tracer tracer(o, d, policy.blocked);

    // Backward traces, end points stored.
    if (run) {
        TracePass(o, d, t, n, [&](int32_t x, int32_t y, int32_t z, int64_t c, float e[3]) {
            const uint16_t f = flags[c];
            if (!policy.Traced(f)) {
                policy.NotTraced(c, f);
                return false;
            }
            float s[3];
            policy.BackwardStart(x, y, z, s, true);
            tracer.Trace(x, y, z, -1.0f, s[0], s[1], s[2], e);
            return true;
        });
    }
    std::vector<uint8_t> table(run ? static_cast<size_t>(d.nx) : 0);
    if (run) PlaneTable(d.nx, t, n, table.data());
    o.Sync(t, n);

    // Weight removal, each corner plane by its owner.
    const auto halfOf = [&](int64_t c) {
        int32_t b;
        float f;
        StencilAxis(o.mmcEndX[c], d.nx, &b, &f);
        return static_cast<int>(table[static_cast<size_t>(b)]);
    };
    if (run) {
        OwnedSplatPass(o, d, t, n, table.data(), [&](int64_t c) {
            if ((flags[c] & VOXEL_SOLID) || !HasEnd(o, c)) return;
            const int half = halfOf(c);
            if (half != 0) o.MMCSplatWeightHalf(o.mmcEndX[c], o.mmcEndY[c], o.mmcEndZ[c], half == 1);
        });
    }
    o.Sync(t, n);
    if (run) {
        PlaneShare(d, t, n, [&](int32_t, int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i)
                if (flags[i] & VOXEL_SOURCE) o.mmcRemainder[i] = 1.0f;
        });
    }
    o.Sync(t, n);

    // Gathers at the backward end points.
    if (run) {
        CellPass(o, d, t, n, [&](int32_t, int32_t, int32_t, int64_t c) {
            if ((flags[c] & VOXEL_SOLID) || !HasEnd(o, c)) return;
            const float e[3] = {o.mmcEndX[c], o.mmcEndY[c], o.mmcEndZ[c]};
            policy.Gather(c, e, false);
        });
    }
    o.Sync(t, n);
    if (run) {
        PlaneShare(d, t, n, [&](int32_t, int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                o.mmcEndX[i] = o.mmcEndY[i] = o.mmcEndZ[i] = kNoEnd;
                if (flags[i] & VOXEL_SOURCE) o.mmcRemainder[i] = 0.0f;
            }
        });
    }
    o.Sync(t, n);

    // Forward traces of what no gather claimed, then their splats.
    if (run) {
        TracePass(o, d, t, n, [&](int32_t x, int32_t y, int32_t z, int64_t c, float e[3]) {
            if ((flags[c] & VOXEL_SOLID) || !(o.mmcRemainder[c] > 0.0f)) return false;
            tracer.Trace(x, y, z, 1.0f, x + 0.5f, y + 0.5f, z + 0.5f, e);
            return true;
        });
    }
    o.Sync(t, n);
    if (run) {
        OwnedSplatPass(o, d, t, n, table.data(), [&](int64_t c) {
            if ((flags[c] & VOXEL_SOLID) || !(o.mmcRemainder[c] > 0.0f) || !HasEnd(o, c)) return;
            const int half = halfOf(c);
            if (half == 0) return;
            const float e[3] = {o.mmcEndX[c], o.mmcEndY[c], o.mmcEndZ[c]};
            policy.Splat(c, e, half);
        });
    }

    // Equalisation: the first sweep always runs (unless cancelled), later ones while
    // the weights are unbalanced; every decision from what thread 0 latched.
    const Moved moved = run ? policy.MovedArrays(true) : Moved{};
    int sweeps = 0;
    for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
        o.Sync(t, n, [&] {
            o.mmcUnbalanced = run && (sweep == 0 || o.MMCWeightsUnbalanced()) ? 1 : 0;
            o.CheckCancel(0, 1);
        });
        if (o.TeamCancelled() || !o.mmcUnbalanced) break;
        o.PausePoint(t, n);
        for (int32_t x = t + 1; x < d.nx - 1; x += n) PlanePairs(d, flags, o.mmcGamma, moved, x);
        o.Sync(t, n);
        for (int32_t x = 2 * t + 1; x < d.nx - 2; x += 2 * n) XPairs(d, flags, o.mmcGamma, moved, x);
        o.Sync(t, n);
        for (int32_t x = 2 * t + 2; x < d.nx - 2; x += 2 * n) XPairs(d, flags, o.mmcGamma, moved, x);
        ++sweeps;
    }

    o.Sync(t, n);
    if (run) PlaneShare(d, t, n, [&](int32_t, int64_t begin, int64_t end) { policy.SourcesIn(begin, end); });
    o.Sync(t, n, [&] {
        if (ready) {
            float hi = -99999.0f, lo = 99999.0f;
            if (run) GammaRange(o, &hi, &lo);
            const double seconds = static_cast<uint32_t>(MilliClock() - startTime) / 1000.0;
            o.mmcSweeps = sweeps;
            policy.Close(sweeps, hi, lo, seconds, true, o.mmcFailed != 0);
        }
        ReleaseWork(o);
        o.CheckCancel(0, n);
    });
    if (t == 0 && o.mmcFailed) ThrowOutOfMemory();
}

/// Single-thread form.
template <typename Policy>
void RunSingleTransport(SmokeDynamicsMem& o, Policy& policy)
{
    GridDims d;
    const bool ready = KernelGridOf(o, d) && o.fieldData[FIELD_FLAGS] && o.fieldData[FIELD_VELOCITY_X] &&
                       o.fieldData[FIELD_VELOCITY_Y] && o.fieldData[FIELD_VELOCITY_Z] && policy.Ready();
    const uint16_t* flags = static_cast<const uint16_t*>(o.fieldData[FIELD_FLAGS]);
    SetCornerOffsets(o);
    o.mmcFailed = 0;
    if (!ready) {
        ReleaseWork(o);
        o.CheckCancel(0, 1);
        return;
    }
    if (!policy.Open(false)) {
        o.mmcFailed = 1;
        policy.Close(0, -99999.0f, 99999.0f, 0.0, false, true);
        ReleaseWork(o);
        ThrowOutOfMemory();
    }
    const Tracer tracer(o, d, policy.blocked);

    // Backward traces with their weights removed at once.
    CellPass(o, d, 0, 1, [&](int32_t x, int32_t y, int32_t z, int64_t c) {
        const uint16_t f = flags[c];
        if (!policy.Traced(f)) {
            policy.NotTraced(c, f);
            return;
        }
        float s[3], e[3];
        policy.BackwardStart(x, y, z, s, false);
        tracer.Trace(x, y, z, -1.0f, s[0], s[1], s[2], e);
        o.MMCSplatWeight(e[0], e[1], e[2]);
    });
    for (int64_t i = 0; i < o.cellCount; ++i)
        if (flags[i] & VOXEL_SOURCE) o.mmcRemainder[i] = 1.0f;

    // Each cell's forward splat, then its gather.
    CellPass(o, d, 0, 1, [&](int32_t x, int32_t y, int32_t z, int64_t c) {
        const uint16_t f = flags[c];
        if (f & VOXEL_SOLID) return;
        if (!policy.Traced(f) && !(f & VOXEL_SOURCE)) return;
        if (o.mmcRemainder[c] > 0.0f && !(f & VOXEL_SOURCE)) {
            float e[3];
            tracer.Trace(x, y, z, 1.0f, x + 0.5f, y + 0.5f, z + 0.5f, e);
            policy.Splat(c, e, 0);
        }
        float s[3], e[3];
        policy.BackwardStart(x, y, z, s, false);
        tracer.Trace(x, y, z, -1.0f, s[0], s[1], s[2], e);
        policy.Gather(c, e, true);
    });

    const Moved moved = policy.MovedArrays(false);
    int sweeps = 0;
    for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
        if (o.cancelFlag.load(std::memory_order_relaxed)) break;
        if (sweep > 0 && !o.MMCWeightsUnbalanced()) break;
        o.PausePoint(0, 1);
        Sweep(d, flags, o.mmcGamma, moved);
        ++sweeps;
    }
    policy.SourcesIn(0, o.cellCount);
    float hi, lo;
    GammaRange(o, &hi, &lo);
    o.mmcSweeps = sweeps;
    policy.Close(sweeps, hi, lo, 0.0, false, false);
    ReleaseWork(o);
    o.CheckCancel(0, 1);
}

}  // namespace mmc
