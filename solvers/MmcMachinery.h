// Pieces both MMC transports share: the 2x2x2 stencil, the trace with its end-point
// corrections, the gather and splat rules over any set of arrays, the pairwise gamma
// equalisation and its sweep order, the plane tables of the splat passes, the work
// arrays and the log lines. Internal to solvers/.
#pragma once

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cwchar>

#include "core/KernelGrid.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "core/TraceGuards.h"
#include "core/VoxelFlags.h"
#include "platform/Export.h"

/// Sum of the float values of the interior cells without 0x22, in double precision.
KVR_API double MMCTotalMass(const float* values, const uint16_t* flags, int nx, int ny, int nz);
/// Sum of the speeds of the interior cells without the wall flag, in double precision.
KVR_API double MMCTotalSpeed(const float* vx, const float* vy, const float* vz, const uint16_t* flags, int nx, int ny,
                             int nz);

namespace mmc {

constexpr float kNoEnd = -12.0f;
constexpr float kTiny = 1e-7f;
constexpr int kMaxSweeps = 100;

/// The eight corners of the stencil of a point: base cell, weights by corner number
/// dx * 4 + dy * 2 + dz.
struct Stencil {
    int32_t i = 0, j = 0, k = 0;
    int64_t base = 0;
    float w[8] = {};
};

/// Corner offsets by corner number from the base cell.
struct CornerOffsets {
    int64_t off[8];
    explicit CornerOffsets(const GridDims& d)
        : off{0, 1, d.nz, int64_t{d.nz} + 1, d.strideX, d.strideX + 1, d.strideX + d.nz, d.strideX + d.nz + 1}
    {
    }
};

inline void StencilAxis(float c, int32_t n, int32_t* i, float* f)
{
    if (!(c > 0.5f)) {
        *i = 0;
        *f = 0.0f;
    } else if (c >= static_cast<float>(n) - 0.5f) {
        *i = n - 2;
        *f = 1.0f;
    } else {
        *i = static_cast<int32_t>(c - 0.5f);
        *f = c - static_cast<float>(*i) - 0.5f;
    }
}

inline Stencil StencilAt(const GridDims& d, float px, float py, float pz)
{
    Stencil s;
    float fx, fy, fz;
    StencilAxis(px, d.nx, &s.i, &fx);
    StencilAxis(py, d.ny, &s.j, &fy);
    StencilAxis(pz, d.nz, &s.k, &fz);
    s.base = d.Index(s.i, s.j, s.k);
    const float wx[2] = {1.0f - fx, fx}, wy[2] = {1.0f - fy, fy}, wz[2] = {1.0f - fz, fz};
    for (int c = 0; c < 8; ++c) s.w[c] = wx[c >> 2] * wy[(c >> 1) & 1] * wz[c & 1];
    return s;
}

/// What one transport's traces need.
struct Tracer {
    SmokeDynamicsMem* o;
    GridDims d;
    const uint16_t* flags;
    const float* vel[3];
    float dt, hmax, invH;
    int64_t stepLimit;
    uint16_t stopFlags;  ///< a trace ends on entering such a cell (blocked or source)
    uint16_t blocked;    ///< an end point may not lie in such a cell

    Tracer(SmokeDynamicsMem& object, const GridDims& dims, uint16_t blockedFlags)
        : o(&object), d(dims), flags(static_cast<const uint16_t*>(object.fieldData[FIELD_FLAGS])),
          vel{static_cast<const float*>(object.fieldData[FIELD_VELOCITY_X]),
              static_cast<const float*>(object.fieldData[FIELD_VELOCITY_Y]),
              static_cast<const float*>(object.fieldData[FIELD_VELOCITY_Z])},
          dt(object.dt), hmax(TraceStride(object.advectionStride) * object.voxelSize), invH(object.invVoxelSize),
          stepLimit(TraceSubStepLimit(dims, object.advectionStride)),
          stopFlags(static_cast<uint16_t>(blockedFlags | VOXEL_SOURCE)), blocked(blockedFlags)
    {
    }

    /// Traces cell (x, y, z) from start s in direction dir (+1 forward, -1 backward)
    /// and corrects the end: clamped into the grid, stepped out of blocked cells. The
    /// corrections take the cell centre as the start of the trace.
    void Trace(int32_t x, int32_t y, int32_t z, float dir, float sx, float sy, float sz, float end[3]) const
    {
        const int64_t c = d.Index(x, y, z);
        float p[3] = {sx, sy, sz};
        float v[3] = {vel[0][c], vel[1][c], vel[2][c]};
        float t = dt;
        bool first = true;
        TraceSubSteps steps(stepLimit);
        while (t > kTiny) {
            if (!first) o->MMCSampleVelocity(&v[0], &v[1], &v[2], p[0], p[1], p[2]);
            first = false;
            const float s = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
            float h = s > kTiny ? hmax / std::sqrt(s) : t;
            h = std::fmin(h, t);
            const float m = dir * h * invH;
            const float n0 = p[0] + m * v[0], n1 = p[1] + m * v[1], n2 = p[2] + m * v[2];
            if (!TraceFinite(n0, n1, n2)) break;  // a step to nowhere is not taken
            p[0] = n0;
            p[1] = n1;
            p[2] = n2;
            if (!TraceInsideGrid(d, p[0], p[1], p[2])) break;
            if (flags[TraceCellIndexInside(d, p[0], p[1], p[2])] & stopFlags) break;
            const float before = t;
            t -= h;
            if (!steps.Advance(before, t)) break;
        }
        const float cx = x + 0.5f, cy = y + 0.5f, cz = z + 0.5f;
        if (!TraceFinite(p[0], p[1], p[2])) {
            p[0] = cx;
            p[1] = cy;
            p[2] = cz;
        }
        if (!TraceInsideGrid(d, p[0], p[1], p[2])) {
            o->MMCClampToDomain(cx, cy, cz, &p[0], &p[1], &p[2]);
            if (!TraceInsideGrid(d, p[0], p[1], p[2])) {
                p[0] = cx;
                p[1] = cy;
                p[2] = cz;
            }
        }
        // The stepping out is capped here, not in MMCStepOutOfObstacle: its other caller
        // relies on its exact movement.
        int calls = 0;
        while (flags[TraceCellIndex(d, p[0], p[1], p[2], c)] & blocked) {
            if (calls == kTracePullBackLimit) {
                p[0] = cx;
                p[1] = cy;
                p[2] = cz;
                break;
            }
            o->MMCStepOutOfObstacle(cx, cy, cz, &p[0], &p[1], &p[2]);
            ++calls;
        }
        end[0] = p[0];
        end[1] = p[1];
        end[2] = p[2];
    }
};

/// The arrays a transport moves: the splat adds shares to them, the equalisation
/// moves content between them. The last colorCount of them (colour sums and weight)
/// move in the single form only between cells whose mask is 1 on both sides.
struct Moved {
    float* a[8] = {};
    int count = 0;
    int colorCount = 0;
    const uint16_t* mask = nullptr;  ///< set: the single form's colour condition applies
};

/// One pair step of the gamma equalisation between cells p and q.
inline void PairStep(float* gamma, const Moved& m, int64_t p, int64_t q)
{
    const float gp = gamma[p], gq = gamma[q];
    // Two cells without weight have no ratio to form.
    if (!(gp > 0.0f) && !(gq > 0.0f)) return;
    const int plain = m.count - m.colorCount;
    const bool colour = m.colorCount > 0 && (!m.mask || (m.mask[p] == 1 && m.mask[q] == 1));
    const int count = colour ? m.count : plain;
    if (gq > gp) {
        const float r = (gq - gp) * 0.5f / gq;
        for (int n = 0; n < count; ++n) {
            float* A = m.a[n];
            A[p] = A[p] + r * A[q];
            A[q] = A[q] - r * A[q];
        }
    } else {
        const float r = (gp - gq) * 0.5f / gp;
        for (int n = 0; n < count; ++n) {
            float* A = m.a[n];
            A[q] = A[q] + r * A[p];
            A[p] = A[p] - r * A[p];
        }
    }
    const float g = (gq + gp) * 0.5f;
    gamma[p] = g;
    gamma[q] = g;
}

/// Pairs (1, 2), then (m, m + 1) and (m - 1, m) for m = 3, 5, ... below n - 2, then
/// (n - 3, n - 2) when it was not visited: every neighbouring interior pair once.
template <typename Visit>
inline void Zigzag(int32_t n, Visit&& visit)
{
    if (n < 4) return;
    visit(1, 2);
    int32_t m = 3;
    for (; m < n - 2; m += 2) {
        visit(m, m + 1);
        visit(m - 1, m);
    }
    if (n % 2 == 1) visit(n - 3, n - 2);
}

/// The z pairs of every row of plane x, then the y pairs of the plane.
inline void PlanePairs(const GridDims& d, const uint16_t* flags, float* gamma, const Moved& m, int32_t x)
{
    const auto free = [&](int64_t i) { return !(flags[i] & VOXEL_SOLID_OR_SOURCE); };
    for (int32_t y = 1; y < d.ny - 1; ++y) {
        const int64_t row = d.Index(x, y, 0);
        Zigzag(d.nz, [&](int32_t a, int32_t b) {
            if (free(row + a) && free(row + b)) PairStep(gamma, m, row + a, row + b);
        });
    }
    Zigzag(d.ny, [&](int32_t a, int32_t b) {
        for (int32_t z = 1; z < d.nz - 1; ++z) {
            const int64_t p = d.Index(x, a, z), q = d.Index(x, b, z);
            if (free(p) && free(q)) PairStep(gamma, m, p, q);
        }
    });
}

/// The x pairs (x, x + 1) over every interior (y, z).
inline void XPairs(const GridDims& d, const uint16_t* flags, float* gamma, const Moved& m, int32_t x)
{
    for (int32_t y = 1; y < d.ny - 1; ++y)
        for (int32_t z = 1; z < d.nz - 1; ++z) {
            const int64_t p = d.Index(x, y, z), q = p + d.strideX;
            if (!(flags[p] & VOXEL_SOLID_OR_SOURCE) && !(flags[q] & VOXEL_SOLID_OR_SOURCE)) PairStep(gamma, m, p, q);
        }
}

/// One whole sweep on one thread.
inline void Sweep(const GridDims& d, const uint16_t* flags, float* gamma, const Moved& m)
{
    for (int32_t x = 1; x < d.nx - 1; ++x) PlanePairs(d, flags, gamma, m, x);
    for (int32_t x = 1; x < d.nx - 2; x += 2) XPairs(d, flags, gamma, m, x);
    for (int32_t x = 2; x < d.nx - 2; x += 2) XPairs(d, flags, gamma, m, x);
}

/// Largest and smallest gamma of the interior cells without 0x26 (-99999 and 99999
/// when there is none).
void GammaRange(const SmokeDynamicsMem& o, float* largest, float* smallest);

/// The plane table of thread t of n: 1 at its own planes t, t + n, ..., 2 at the plane
/// below each, 0 elsewhere.
void PlaneTable(int32_t nx, int t, int n, uint8_t* table);

/// Allocates the work arrays on thread 0: remainder 1, gamma 0 and, for the threaded
/// forms, the end points -12. False (arrays made so far kept for the release) when
/// memory runs out.
bool AllocateWork(SmokeDynamicsMem& o, bool endPoints);
/// Releases every MMC work array the object holds (not the colour fields).
void ReleaseWork(SmokeDynamicsMem& o);

/// smearOffsets := the corner offsets Nz + 1, strideX + 1, strideX + Nz, strideX + Nz + 1.
void SetCornerOffsets(SmokeDynamicsMem& o);

/// A formatted log line through the host (200 wide characters at most).
void Log(SmokeDynamicsMem& o, const wchar_t* format, ...);
/// (before - after) / before x 100, or 0 when before is 0.
double LossPercent(double before, double after);

/// The error thrown when the work arrays cannot be had.
[[noreturn]] void ThrowOutOfMemory();

}  // namespace mmc
