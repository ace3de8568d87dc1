// One trace of one array of the current frame along work object A's velocity: the
// building block of the channel-wise retiming (a float channel, operation 100, or one
// 16-bit colour component, operation 101).
//
// Every interior cell of A is walked from its centre for the time |d| in sub-steps of at
// most one voxel, against the velocity for a positive d (the array is carried forward in
// time) and along it for a negative one, and the array is read where the walk ends. The
// result goes to the matching cell of the current grid. A cell whose matching cell had
// to be clamped (A's grid reaches beyond the current one) writes nothing, so each target
// cell has exactly one writer whatever the thread partition.
#include <cmath>

#include "cache/ProcessRun.h"
#include "core/TraceGuards.h"

namespace {

constexpr float kTinyTime = 1e-7f;
constexpr int kObstaclePullBacks = 9;

/// Where the trace of one cell ended, in A's grid, and the share of the segment kept
/// when the end had to be clipped back into the grid.
struct TraceEnd {
    float x, y, z;
    float weight;
    bool solid;  ///< the start cell is an obstacle or wall: the array is copied
};

class ChannelTracer {
public:
    ChannelTracer(SmokeDynamicsMem& a, const GridDims& d, float time)
        : a_(a), d_(d), flags_(FieldOf<uint16_t>(a, FIELD_FLAGS)), vx_(FieldOf<const float>(a, FIELD_VELOCITY_X)),
          vy_(FieldOf<const float>(a, FIELD_VELOCITY_Y)), vz_(FieldOf<const float>(a, FIELD_VELOCITY_Z)),
          time_(time), invH_(1.0f / a.voxelSize), limit_(TraceSubStepLimit(d, 1.0f))
    {
    }

    bool Ready() const { return flags_ != nullptr && std::isfinite(invH_) && invH_ > 0.0f; }

    TraceEnd Trace(int32_t x, int32_t y, int32_t z) const
    {
        const int64_t j = d_.Index(x, y, z);
        const float cx = static_cast<float>(x) + 0.5f, cy = static_cast<float>(y) + 0.5f,
                    cz = static_cast<float>(z) + 0.5f;
        TraceEnd e{cx, cy, cz, 1.0f, false};
        float v[3] = {vx_ ? vx_[j] : 0.0f, vy_ ? vy_[j] : 0.0f, vz_ ? vz_[j] : 0.0f};
        const float speed2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        // A slow cell moves by v times the whole time in one step.
        const float speed = speed2 > kTinyTime ? std::sqrt(speed2) : speed2;
        const bool motion = a_.gridMotion != 0;
        const float* shift = a_.gridMotionOffset;
        if (motion && time_ > 0.0f) {
            e.x -= time_ * shift[0];
            e.y -= time_ * shift[1];
            e.z -= time_ * shift[2];
            a_.SampleVelocity(&v[0], &v[1], &v[2], e.x, e.y, e.z, false);
        }
        e.solid = (TraceLoadFlags(flags_, j) & VOXEL_SOLID) != 0;
        const float magnitude = std::fabs(time_);
        const float sign = time_ > 0.0f ? 1.0f : -1.0f;

        if (!e.solid && magnitude > kTinyTime) {
            float remaining = magnitude;
            TraceSubSteps steps(limit_);
            for (;;) {
                float h = speed > kTinyTime ? a_.voxelSize / speed : remaining;
                if (h > remaining) h = remaining;
                const float before = remaining;
                remaining -= h;
                const float k = h * sign * invH_;
                e.x -= k * v[0];
                e.y -= k * v[1];
                e.z -= k * v[2];
                if (!TraceInsideGrid(d_, e.x, e.y, e.z)) break;
                const uint16_t cell = TraceLoadFlags(flags_, TraceCellIndexInside(d_, e.x, e.y, e.z));
                if (cell & VOXEL_SOLID_OR_SOURCE) {
                    if (time_ > 0.0f) TraceSetFlags(flags_, j, VOXEL_TRACE_LIMITED);
                    break;
                }
                if (!(remaining > kTinyTime) || !steps.Advance(before, remaining)) break;
            }
        }
        if (e.solid) return e;

        if (motion && time_ < 0.0f) {
            e.x += magnitude * shift[0];
            e.y += magnitude * shift[1];
            e.z += magnitude * shift[2];
        }
        if (!TraceInsideGrid(d_, e.x, e.y, e.z)) {
            TraceSetFlags(flags_, j, VOXEL_TRACE_LIMITED);
            if (TraceFinite(e.x, e.y, e.z)) {
                a_.ClipSegmentToGrid(cx, cy, cz, &e.x, &e.y, &e.z, &e.weight);
            } else {
                // A velocity that is not finite moves nothing.
                e.x = cx;
                e.y = cy;
                e.z = cz;
            }
        }
        for (int n = 0; n < kObstaclePullBacks; ++n) {
            const int64_t cell = TraceCellIndex(d_, e.x, e.y, e.z, j);
            if (!(TraceLoadFlags(flags_, cell) & VOXEL_SOLID)) break;
            a_.ClipStepToCell(cx, cy, cz, &e.x, &e.y, &e.z);
        }
        if (!TraceFinite(e.x, e.y, e.z)) {
            e.x = cx;
            e.y = cy;
            e.z = cz;
        }
        return e;
    }

private:
    SmokeDynamicsMem& a_;
    GridDims d_;
    uint16_t* flags_;
    const float* vx_;
    const float* vy_;
    const float* vz_;
    float time_;
    float invH_;
    int64_t limit_;
};

/// The trace ends of the running ProcessFrame for time d on this thread's planes:
/// null when there is no room for them; *filled tells whether they hold this time's.
float* CachedEnds(SmokeDynamicsMem& a, int index, int count, float d, const GridDims& dims, bool* filled)
{
    *filled = false;
    ProcessRun* run = a.processRun;
    if (!run || index < 0 || index >= StepBarrier::kMaxThreads || count < 1) return nullptr;
    const int dir = d > 0.0f ? 0 : 1;
    ProcessBuffer& buffer = run->traceEnds[dir];
    if (buffer.Bytes() < static_cast<uint64_t>(dims.CellCount()) * 4 * sizeof(float)) return nullptr;
    *filled = run->traceFilled[dir][index] && run->traceTime[dir][index] == d;
    return static_cast<float*>(buffer.Data());
}

void MarkFilled(SmokeDynamicsMem& a, int index, float d)
{
    const int dir = d > 0.0f ? 0 : 1;
    a.processRun->traceFilled[dir][index] = true;
    a.processRun->traceTime[dir][index] = d;
}

/// The plane loop both operations share; write(k, end) stores one cell.
template <typename Write>
void TracePlanes(SmokeDynamicsMem& a, int index, int count, SmokeDynamicsMem* current, float d, Write&& write)
{
    a.CheckCancel(index, count);
    GridDims dims, curDims;
    if (!current || !ProcessGridOf(a, dims) || !ProcessGridOf(*current, curDims)) return;
    const ChannelTracer tracer(a, dims, d);
    if (!tracer.Ready()) return;
    const CellMatch match(a, *current);
    bool filled = false;
    float* ends = CachedEnds(a, index, count, d, dims, &filled);
    ForInteriorPlanes(a, index, count, dims.nx, [&](int32_t x) {
        for (int32_t y = 1; y <= dims.ny - 2; ++y)
            for (int32_t z = 1; z <= dims.nz - 2; ++z) {
                const MatchingCell k = match.At(x, y, z);
                if (k.clamped) continue;
                float* slot = ends ? ends + 4 * dims.Index(x, y, z) : nullptr;
                TraceEnd e;
                if (filled) {
                    e = TraceEnd{slot[0], slot[1], slot[2], slot[3], std::isnan(slot[0])};
                } else {
                    e = tracer.Trace(x, y, z);
                    match.ToCurrent(e.x, e.y, e.z);
                    if (slot) {
                        slot[0] = e.solid ? NAN : e.x;
                        slot[1] = e.y;
                        slot[2] = e.z;
                        slot[3] = e.weight;
                    }
                }
                write(k.index, e);
            }
    });
    // A pass cut short by a cancel has not traced every plane.
    if (ends && !filled && !a.cancelFlag.load(std::memory_order_relaxed)) MarkFilled(a, index, d);
}

}  // namespace

void SmokeDynamicsMem::AdvectChannelThread(int threadIndex, int threadCount, SmokeDynamicsMem* current, int /*kind*/,
                                           float d, const float* source, float* target)
{
    if (!source || !target) {
        CheckCancel(threadIndex, threadCount);
        return;
    }
    // The linear kernel of InterpolateArray, called directly: once per cell and channel.
    GridDims curDims;
    const bool sampled = current && ProcessGridOf(*current, curDims);
    TracePlanes(*this, threadIndex, threadCount, current, d, [&](int64_t k, const TraceEnd& e) {
        if (e.solid) {
            target[k] = source[k];
            return;
        }
        const float value = sampled ? SampleTrilinear(source, curDims, e.x, e.y, e.z) : 0.0f;
        target[k] = e.weight * value;
    });
}

void SmokeDynamicsMem::AdvectChannelU16Thread(int threadIndex, int threadCount, SmokeDynamicsMem* current, float d,
                                              const uint16_t* source, uint16_t* target)
{
    if (!source || !target) {
        CheckCancel(threadIndex, threadCount);
        return;
    }
    GridDims curDims;
    const bool sampled = current && ProcessGridOf(*current, curDims);
    TracePlanes(*this, threadIndex, threadCount, current, d, [&](int64_t k, const TraceEnd& e) {
        if (e.solid) {
            target[k] = source[k];
            return;
        }
        const float value = sampled ? SampleMaskedU16(source, current->workMaskU16, curDims, e.x, e.y, e.z) : 0.0f;
        const float scaled = e.weight * value;
        // Compared in float first: the masked kernel stays within 0..65535, but a weight
        // or value that is not finite must not reach the conversion.
        target[k] = scaled >= 65535.0f ? uint16_t{65535} : (scaled > 0.0f ? static_cast<uint16_t>(scaled) : uint16_t{0});
    });
}
