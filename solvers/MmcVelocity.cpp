// The MMC transport of the velocity (momentum per cell).
#include <cstring>

#include "solvers/MmcDriver.h"

using namespace mmc;

namespace {

// Holds the velocity inputs, which are read as momentum per cell, and the three output arrays the
// transport fills. Usable demands every pointer plus a usable grid.
struct VelocityView {
    GridDims d;
    const uint16_t* flags;
    const float* in[3];
    float* out[3];

    explicit VelocityView(SmokeDynamicsMem& o)
        : flags(static_cast<const uint16_t*>(o.fieldData[FIELD_FLAGS])),
          in{static_cast<const float*>(o.fieldData[FIELD_VELOCITY_X]),
             static_cast<const float*>(o.fieldData[FIELD_VELOCITY_Y]),
             static_cast<const float*>(o.fieldData[FIELD_VELOCITY_Z])},
          out{static_cast<float*>(o.fieldData[FIELD_OUT_VELOCITY_X]), static_cast<float*>(o.fieldData[FIELD_OUT_VELOCITY_Y]),
              static_cast<float*>(o.fieldData[FIELD_OUT_VELOCITY_Z])}
    {
        KernelGridOf(o, d);
    }
    bool Usable() const { return d.Usable() && flags && in[0] && in[1] && in[2] && out[0] && out[1] && out[2]; }
};

// The same renormalised splat as the scalar one, with the share times the cell's velocity added to
// each output component. With weights 0.25 each on four free corners, sum = 1 and each corner gets
// remainder / 4.
void SplatVelocity(SmokeDynamicsMem& o, const VelocityView& v, float remainder, const float values[3], float px,
                   float py, float pz, int first, int last)
{
    const Stencil s = StencilAt(v.d, px, py, pz);
    const CornerOffsets off(v.d);
    float w[8], sum = 0.0f;
    for (int k = 0; k < 8; ++k) {
        w[k] = (v.flags[s.base + off.off[k]] & VOXEL_SOLID) ? 0.0f : s.w[k];
        sum += w[k];
    }
    // An end point among walls at the border can have no corner to spread onto.
    if (!(sum > 0.0f)) return;
    const float k = remainder * static_cast<float>(1.0 / static_cast<double>(sum));
    for (int c = first; c < last; ++c) {
        const int64_t i = s.base + off.off[c];
        const float share = w[c] * k;
        o.mmcGamma[i] += share;
        for (int a = 0; a < 3; ++a) v.out[a][i] += share * values[a];
    }
}

struct VelocityPolicy {
    SmokeDynamicsMem& o;
    VelocityView v;
    // An end point may not lie in an obstacle cell, so the trace steps it out of obstacles.
    uint16_t blocked = VOXEL_OBSTACLE;
    double speedBefore = 0.0;

    explicit VelocityPolicy(SmokeDynamicsMem& object) : o(object), v(object) {}

    bool Ready() const { return v.Usable(); }
    // The outputs are zeroed because Gather always adds velocity, whatever its accumulate flag is.
    bool Open(bool threaded)
    {
        speedBefore = MMCTotalSpeed(v.in[0], v.in[1], v.in[2], v.flags, v.d.nx, v.d.ny, v.d.nz);
        if (!AllocateWork(o, threaded)) return false;
        for (float* a : v.out) std::memset(a, 0, static_cast<size_t>(o.cellCount) * sizeof(float));
        return true;
    }
    // Neither walls nor obstacles are traced; NotTraced then decides what their outputs hold.
    bool Traced(uint16_t f) const { return !(f & (VOXEL_WALL | VOXEL_OBSTACLE)); }
    void NotTraced(int64_t c, uint16_t f)
    {
        // An obstacle keeps its velocity; a wall gets none.
        if ((f & VOXEL_OBSTACLE) && !(f & VOXEL_WALL))
            for (int a = 0; a < 3; ++a) v.out[a][c] = v.in[a][c];
    }
    // Only the threaded form, and only with gridMotion set, shifts the backward start against the
    // grid's motion offset.
    void BackwardStart(int x, int y, int z, float s[3], bool threaded) const
    {
        const bool shift = threaded && o.gridMotion != 0;
        s[0] = x + 0.5f - (shift ? o.gridMotionOffset[0] : 0.0f);
        s[1] = y + 0.5f - (shift ? o.gridMotionOffset[1] : 0.0f);
        s[2] = z + 0.5f - (shift ? o.gridMotionOffset[2] : 0.0f);
    }
    // Unlike the scalar gather, only gamma follows accumulate; the velocity is always added,
    // relying on the zeroing in Open.
    void Gather(int64_t c, const float e[3], bool accumulate)
    {
        float weight = 0.0f, g[3] = {};
        o.MMCGatherVelocity(&weight, &g[0], &g[1], &g[2], e[0], e[1], e[2]);
        if (accumulate)
            o.mmcGamma[c] += weight;
        else
            o.mmcGamma[c] = weight;
        for (int a = 0; a < 3; ++a) v.out[a][c] += g[a];
    }
    void Splat(int64_t c, const float e[3], int half)
    {
        if (half == 0)
            o.MMCSplatVelocity(o.mmcRemainder[c], v.in[0][c], v.in[1][c], v.in[2][c], e[0], e[1], e[2]);
        else
            o.MMCSplatVelocityHalf(o.mmcRemainder[c], v.in[0][c], v.in[1][c], v.in[2][c], e[0], e[1], e[2], half == 1);
    }
    Moved MovedArrays(bool) const
    {
        Moved m;
        for (float* a : v.out) m.a[m.count++] = a;
        return m;
    }
    // Source cells keep their input velocity, overwriting whatever was transported into them.
    void SourcesIn(int64_t begin, int64_t end)
    {
        for (int64_t i = begin; i < end; ++i)
            if (v.flags[i] & VOXEL_SOURCE)
                for (int a = 0; a < 3; ++a) v.out[a][i] = v.in[a][i];
    }
    // On failure or an unusable view nothing is logged or swapped. Otherwise the speed totals
    // before and after are compared, and the outputs become the velocity fields.
    void Close(int sweeps, float hi, float lo, double seconds, bool threaded, bool failed)
    {
        if (failed || !v.Usable()) return;
        if (threaded)
            Log(o, L"MMC vector diffusion done in %d steps with gamma %.4f/%.4f in %.1f seconds", sweeps,
                static_cast<double>(hi), static_cast<double>(lo), seconds);
        else
            Log(o, L"MMC vector diffusion done in %d steps with gamma %.4f/%.4f", sweeps, static_cast<double>(hi),
                static_cast<double>(lo));
        const double after = MMCTotalSpeed(v.out[0], v.out[1], v.out[2], v.flags, v.d.nx, v.d.ny, v.d.nz);
        Log(o, L"MMC velocity loss = %.4f percent", LossPercent(speedBefore, after));
        o.SwapFields(FIELD_VELOCITY_X, FIELD_OUT_VELOCITY_X);
        o.SwapFields(FIELD_VELOCITY_Y, FIELD_OUT_VELOCITY_Y);
        o.SwapFields(FIELD_VELOCITY_Z, FIELD_OUT_VELOCITY_Z);
    }
};

}  // namespace

// Claims follow the scalar rule: trilinear weight scaled by 1 / (1 - r) for a negative remainder,
// 0 on solid corners. With a source corner present, the result is the claim-weighted mean over
// source corners, with weight 1. Otherwise it is the claim-weighted sum over all corners, with
// weight equal to the total claim. For example, two corners with claims 0.5 and 0.3 and no sources
// give weight 0.8.
void SmokeDynamicsMem::MMCGatherVelocity(float* weight, float* vx, float* vy, float* vz, float px, float py, float pz)
{
    const VelocityView v(*this);
    if (!mmcRemainder || !v.Usable()) return;
    const Stencil s = StencilAt(v.d, px, py, pz);
    const CornerOffsets off(v.d);
    float claim[8], ws = 0.0f, total = 0.0f;
    for (int k = 0; k < 8; ++k) {
        const int64_t i = s.base + off.off[k];
        if (v.flags[i] & VOXEL_SOLID) {
            claim[k] = 0.0f;
            continue;
        }
        const float r = mmcRemainder[i];
        claim[k] = r < 0.0f ? s.w[k] * (1.0f / (1.0f - r)) : s.w[k];
        if (v.flags[i] & VOXEL_SOURCE) ws += claim[k];
        total += claim[k];
    }
    float* outs[3] = {vx, vy, vz};
    for (int a = 0; a < 3; ++a) {
        float sum = 0.0f;
        for (int k = 0; k < 8; ++k) {
            const int64_t i = s.base + off.off[k];
            if (ws == 0.0f || (v.flags[i] & VOXEL_SOURCE)) sum += claim[k] * v.in[a][i];
        }
        if (outs[a]) *outs[a] = ws != 0.0f ? sum / ws : sum;
    }
    if (weight) *weight = ws != 0.0f ? 1.0f : total;
}

void SmokeDynamicsMem::MMCSplatVelocity(float remainder, float vx, float vy, float vz, float px, float py, float pz)
{
    const VelocityView v(*this);
    if (!mmcGamma || !v.Usable()) return;
    const float values[3] = {vx, vy, vz};
    SplatVelocity(*this, v, remainder, values, px, py, pz, 0, 8);
}

void SmokeDynamicsMem::MMCSplatVelocityHalf(float remainder, float vx, float vy, float vz, float px, float py,
                                            float pz, bool basePlane)
{
    const VelocityView v(*this);
    if (!mmcGamma || !v.Usable()) return;
    const float values[3] = {vx, vy, vz};
    SplatVelocity(*this, v, remainder, values, px, py, pz, basePlane ? 0 : 4, basePlane ? 4 : 8);
}

// One thread or fewer runs the single form. Otherwise each thread runs the threaded transport with
// its own policy.
void SmokeDynamicsMem::MMCVectorDiffusion(int threadIndex, int threadCount)
{
    if (threadCount <= 1) {
        MMCVectorDiffusionSingle(0, 1);
        return;
    }
    VelocityPolicy policy(*this);
    RunThreadedTransport(*this, threadIndex, threadCount, policy);
}

void SmokeDynamicsMem::MMCVectorDiffusionSingle(int, int)
{
    VelocityPolicy policy(*this);
    RunSingleTransport(*this, policy);
}
