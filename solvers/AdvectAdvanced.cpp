// Advanced advection: a forward and a backward trace, half the round trip's error
// added back to the forward result, and a limiter that falls back to the forward
// result where the correction would leave the range of the old values around the
// departure point; the colour is traced once.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "solvers/AdvectTraces.h"
#include "solvers/AdvectionSupport.h"

using namespace advection;

namespace {

/// Runs the trace of one field for its kind.
void TraceFor(SmokeDynamicsMem& o, int t, int n, int kind, FieldId source, float signedStep, const float* from,
              float* to)
{
    if (kind == 2) {
        // Components by field: 6 and 9 are x, 7 and 10 y, 8 and 11 z.
        const int component = (static_cast<int>(source) - FIELD_TEXTURE_X) % 3;
        AdvectTraceTexture(&o, t, n, component, signedStep, from, to);
    } else {
        AdvectTraceField(&o, t, n, kind, signedStep, from, to);
    }
}

bool IsFloatField(FieldId id) { return id >= 0 && id < kFieldCount && FieldElementSize(id) == sizeof(float); }

}  // namespace

void SmokeDynamicsMem::AdvectFieldAdvanced(int threadIndex, int threadCount, int kind, FieldId source,
                                           FieldId destination, FieldId scratch)
{
    const int t = threadIndex, n = threadCount;
    // The same answer on every thread: the fields are not changed until the end.
    const bool usable = IsFloatField(source) && IsFloatField(destination) && IsFloatField(scratch) &&
                        source != destination && source != scratch && destination != scratch &&
                        fieldData[source] && fieldData[destination] && fieldData[scratch] && fieldData[FIELD_FLAGS] &&
                        (kind != 2 || (source >= FIELD_TEXTURE_X && source <= FIELD_TEXTURE_BZ));
    float* src = usable ? GetField(source) : nullptr;
    float* dst = usable ? GetField(destination) : nullptr;
    float* fwd = usable ? GetField(scratch) : nullptr;
    uint16_t* flags = U16Field(*this, FIELD_FLAGS);
    const int32_t nx = Nx(), ny = Ny(), nz = Nz();
    const float step = dt * invVoxelSize;

    // 1. Clear pass over all planes of the thread.
    if (usable) {
        for (int32_t x = t; x < nx; x += n) {
            CheckCancel(t, n);
            if (cancelFlag.load(std::memory_order_relaxed)) break;
            PausePoint(t, n);
            const int64_t begin = x * strideX, end = begin + strideX;
            for (int64_t i = begin; i < end; ++i) {
                flags[i] &= static_cast<uint16_t>(~VOXEL_TRACE_LIMITED);
                dst[i] = 0.0f;
                fwd[i] = 0.0f;
            }
        }
    }

    // 2. Forward: the old field carried along the velocity.
    Sync(t, n);
    if (usable) TraceFor(*this, t, n, kind, source, step, src, fwd);

    // 3. Open faces of the forward result, for velocities and scalars.
    if (kind == 0 || kind == 1) {
        Sync(t, n);
        if (usable) ApplyWallBoundary(t, n, fwd, BOUNDARY_DAMPED, 1, 0);
    }

    // 4. Backward: the forward result carried back.
    Sync(t, n);
    if (usable) TraceFor(*this, t, n, kind, source, -step, fwd, dst);

    // 5. Half the round trip's error added to the forward result.
    Sync(t, n);
    if (usable) {
        const bool smoke = source == FIELD_SMOKE;
        for (int32_t x = t + 1; x < nx - 1; x += n) {
            CheckCancel(t, n);
            if (cancelFlag.load(std::memory_order_relaxed)) break;
            PausePoint(t, n);
            for (int32_t y = 1; y < ny - 1; ++y) {
                const int64_t row = x * strideX + int64_t{y} * nz;
                for (int64_t i = row + 1; i < row + nz - 1; ++i) {
                    if (flags[i] & VOXEL_SOLID) {
                        dst[i] = src[i];
                        continue;
                    }
                    float r = fwd[i] + 0.5f * (src[i] - dst[i]);
                    if (smoke && r < 0.0f) r = 0.0f;
                    dst[i] = r;
                }
            }
        }
    }

    // 6. The limiter.
    Sync(t, n);
    if (usable) ClampAdvectedToSource(t, n, src, dst, fwd);
    Sync(t, n);

    // 7. Scalars and textures end in the source's id.
    if (source > FIELD_VELOCITY_Z) {
        Sync(t, n, [&] {
            if (usable) SwapFields(source, destination);
        });
    }
}

void SmokeDynamicsMem::ClampAdvectedToSource(int threadIndex, int threadCount, const float* source, float* result,
                                             const float* forward)
{
    const int t = threadIndex, n = threadCount;
    GridDims d;
    const uint16_t* flags = U16Field(*this, FIELD_FLAGS);
    const float* vel[3] = {FloatField(*this, FIELD_VELOCITY_X), FloatField(*this, FIELD_VELOCITY_Y),
                           FloatField(*this, FIELD_VELOCITY_Z)};
    if (!source || !result || !forward || !flags || !vel[0] || !vel[1] || !vel[2] || !KernelGridOf(*this, d)) return;

    const SplineFollow spline = SplineFollowOf(*this);
    const bool moving = gridMotion != 0;
    const float move = dt * invVoxelSize;
    const int32_t size[3] = {d.nx, d.ny, d.nz};
    const int64_t stride[3] = {d.strideX, d.nz, 1};

    for (int32_t x = t + 1; x < d.nx - 1; x += n) {
        CheckCancel(t, n);
        if (cancelFlag.load(std::memory_order_relaxed)) break;
        PausePoint(t, n);
        for (int32_t y = 1; y < d.ny - 1; ++y) {
            for (int32_t z = 1; z < d.nz - 1; ++z) {
                const int64_t c = d.Index(x, y, z);
                const uint16_t f = flags[c];
                if (f & VOXEL_SOLID) continue;
                if (f & VOXEL_TRACE_LIMITED) {
                    result[c] = forward[c];
                    continue;
                }
                const int32_t cell[3] = {x, y, z};
                float v[3];
                if (moving) {
                    SampleVelocity(&v[0], &v[1], &v[2], x + 0.5f - gridMotionOffset[0], y + 0.5f - gridMotionOffset[1],
                                   z + 0.5f - gridMotionOffset[2], false);
                } else {
                    float term[3];
                    spline.TermOf(x, y, z, term);
                    for (int a = 0; a < 3; ++a) v[a] = vel[a][c] + term[a];
                }
                // The lower corner of the departure point's eight cells, kept in the grid;
                // without a usable velocity the cell itself.
                const bool finite = TraceFinite(v[0], v[1], v[2]);
                int64_t base = 0, upper[3];
                for (int a = 0; a < 3; ++a) {
                    int32_t i0 = cell[a];
                    if (finite) {
                        const float g = (cell[a] + 0.5f) - v[a] * move - 0.5f;
                        i0 = std::isfinite(g) ? TraceCellOnAxis(g, size[a]) : cell[a];
                    }
                    base += i0 * stride[a];
                    upper[a] = i0 + 1 < size[a] ? stride[a] : 0;
                }
                float lo = source[base], hi = lo;
                for (int corner = 1; corner < 8; ++corner) {
                    const int64_t i = base + ((corner & 4) ? upper[0] : 0) + ((corner & 2) ? upper[1] : 0) +
                                      ((corner & 1) ? upper[2] : 0);
                    lo = std::min(lo, source[i]);
                    hi = std::max(hi, source[i]);
                }
                if (result[c] > hi || result[c] < lo) result[c] = forward[c];
            }
        }
    }
}

void SmokeDynamicsMem::AdvectColorAdvanced(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount;
    uint16_t* flags = U16Field(*this, FIELD_FLAGS);
    const bool usable = flags && fieldData[FIELD_COLOR_R] && fieldData[FIELD_COLOR_G] && fieldData[FIELD_COLOR_B] &&
                        colorScratch[0] && colorScratch[1] && colorScratch[2];
    if (usable) {
        for (int32_t x = t; x < Nx(); x += n) {
            CheckCancel(t, n);
            if (cancelFlag.load(std::memory_order_relaxed)) break;
            PausePoint(t, n);
            const int64_t begin = x * strideX, end = begin + strideX;
            for (int64_t i = begin; i < end; ++i) flags[i] &= static_cast<uint16_t>(~VOXEL_TRACE_LIMITED);
        }
    }
    Sync(t, n);
    if (usable) {
        AdvectColorTrace(this, t, n, dt * invVoxelSize, U16Field(*this, FIELD_COLOR_R), colorScratch[0],
                         U16Field(*this, FIELD_COLOR_G), colorScratch[1], U16Field(*this, FIELD_COLOR_B),
                         colorScratch[2]);
    }
    Sync(t, n);
    Sync(t, n, [&] {
        if (!usable) return;
        const size_t bytes = static_cast<size_t>(cellCount) * sizeof(uint16_t);
        for (int c = 0; c < 3; ++c) std::memcpy(fieldData[FIELD_COLOR_R + c], colorScratch[c], bytes);
    });
}
