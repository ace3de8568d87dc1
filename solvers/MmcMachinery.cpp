// The shared machinery of the MMC transports: stencil sampling, end-point corrections,
// weight removal, the balance test, totals, work arrays and log lines.
#include "solvers/MmcMachinery.h"

#include <algorithm>
#include <cmath>

#include "core/VfError.h"
#include "platform/FieldMemory.h"

using namespace mmc;

namespace {

bool Solid(const uint16_t* flags, int64_t i) { return (flags[i] & VOXEL_SOLID) != 0; }

}  // namespace

// Sums the values of the interior cells, with the one-cell border skipped, leaving out solid
// cells; it accumulates in double and gives 0 when either array is null.
double MMCTotalMass(const float* values, const uint16_t* flags, int nx, int ny, int nz)
{
    if (!values || !flags) return 0.0;
    double sum = 0.0;
    const int64_t sx = int64_t{ny} * nz;
    for (int x = 1; x < nx - 1; ++x)
        for (int y = 1; y < ny - 1; ++y)
            for (int z = 1; z < nz - 1; ++z) {
                const int64_t i = x * sx + int64_t{y} * nz + z;
                if (!(flags[i] & VOXEL_SOLID)) sum += values[i];
            }
    return sum;
}

// Adds up the speed of each interior cell that is not flagged VOXEL_WALL, which is a different
// flag from the solid one used by MMCTotalMass; any null array gives 0.
double MMCTotalSpeed(const float* vx, const float* vy, const float* vz, const uint16_t* flags, int nx, int ny, int nz)
{
    if (!vx || !vy || !vz || !flags) return 0.0;
    double sum = 0.0;
    const int64_t sx = int64_t{ny} * nz;
    for (int x = 1; x < nx - 1; ++x)
        for (int y = 1; y < ny - 1; ++y)
            for (int z = 1; z < nz - 1; ++z) {
                const int64_t i = x * sx + int64_t{y} * nz + z;
                if (!(flags[i] & VOXEL_WALL)) sum += std::sqrt(vx[i] * vx[i] + vy[i] * vy[i] + vz[i] * vz[i]);
            }
    return sum;
}

// Each output is the stencil's eight weights times the velocity at the eight corners, summed. Null
// outputs are skipped, and all outputs become 0 when the grid or a velocity component is missing.
void SmokeDynamicsMem::MMCSampleVelocity(float* vx, float* vy, float* vz, float px, float py, float pz)
{
    GridDims d;
    const float* v[3] = {static_cast<const float*>(fieldData[FIELD_VELOCITY_X]),
                         static_cast<const float*>(fieldData[FIELD_VELOCITY_Y]),
                         static_cast<const float*>(fieldData[FIELD_VELOCITY_Z])};
    float* out[3] = {vx, vy, vz};
    if (!KernelGridOf(*this, d) || !v[0] || !v[1] || !v[2]) {
        for (float* o : out)
            if (o) *o = 0.0f;
        return;
    }
    const Stencil s = StencilAt(d, px, py, pz);
    const CornerOffsets c(d);
    for (int a = 0; a < 3; ++a) {
        float sum = 0.0f;
        for (int k = 0; k < 8; ++k) sum += s.w[k] * v[a][s.base + c.off[k]];
        if (out[a]) *out[a] = sum;
    }
}

void SmokeDynamicsMem::MMCClampToDomain(float sx, float sy, float sz, float* ex, float* ey, float* ez)
{
    const float s[3] = {sx, sy, sz};
    float* e[3] = {ex, ey, ez};
    const float n[3] = {static_cast<float>(Nx()), static_cast<float>(Ny()), static_cast<float>(Nz())};
    float d[3];
    int chosen = -1;
    float best = 0.0f;
    // For each moving axis, ratio is the fraction of the step that reaches the domain face ahead
    // (n when moving up, 0 when moving down); the smallest ratio marks the face that is hit first.
    for (int a = 0; a < 3; ++a) {
        d[a] = *e[a] - s[a];
        if (d[a] == 0.0f) continue;
        const float m = d[a] > 0.0f ? n[a] - s[a] : -s[a];
        const float ratio = m / d[a];
        if (chosen < 0 || ratio < best) {
            chosen = a;
            best = ratio;
        }
    }
    if (chosen < 0) return;
    // This sets the end to s + d * (best - 0.0001), just short of that face; e.g. s 5, e 12, n 10
    // gives d 7, best 5/7 and an end of about 9.9993.
    const float g = 1.0001f - best;
    for (int a = 0; a < 3; ++a) *e[a] = *e[a] - d[a] * g;
}

void SmokeDynamicsMem::MMCStepOutOfObstacle(float sx, float sy, float sz, float* ex, float* ey, float* ez)
{
    const float s[3] = {sx, sy, sz};
    float* e[3] = {ex, ey, ez};
    float f[3], d[3], ad[3];
    // f is how far the end lies past the last cell face it crossed along its direction; for a
    // negative coordinate, trunc rounds toward zero, so 1 is added to keep f in [0, 1].
    for (int a = 0; a < 3; ++a) {
        const float g = *e[a];
        f[a] = g - std::trunc(g);
        if (g < 0.0f) f[a] += 1.0f;
        d[a] = g - s[a];
        if (d[a] < 0.0f) f[a] = 1.0f - f[a];
        ad[a] = std::fabs(d[a]);
    }
    int chosen = -1;
    for (int b = 0; b < 3; ++b) {
        if (d[b] == 0.0f) continue;
        // Keeps the axis with the smallest f / |d|, the face that the shortest backward move
        // recrosses; the products avoid dividing by |d|.
        if (chosen < 0 || ad[b] * f[chosen] > ad[chosen] * f[b]) chosen = b;
    }
    if (chosen < 0) return;
    // Moves back 1% of the step past that face; e.g. s 2, e 3.3, d 1.3, f 0.3 gives w ≈ 0.2408 and
    // an end of about 2.987.
    const float w = f[chosen] / ad[chosen] + 0.01f;
    for (int a = 0; a < 3; ++a) {
        const float old = *e[a];
        *e[a] = old - w * d[a];
        // When w * d is too small to change the float, the coordinate is nudged 0.0001 back toward
        // the start instead.
        if (*e[a] == old && d[a] != 0.0f) *e[a] = d[a] > 0.0f ? *e[a] - 0.0001f : *e[a] + 0.0001f;
    }
}

void SmokeDynamicsMem::MMCSplatWeight(float px, float py, float pz)
{
    GridDims d;
    const uint16_t* flags = static_cast<const uint16_t*>(fieldData[FIELD_FLAGS]);
    if (!mmcRemainder || !flags || !KernelGridOf(*this, d)) return;
    const Stencil s = StencilAt(d, px, py, pz);
    const CornerOffsets c(d);
    // Solid corners are skipped, so their share of the weight is not taken from any cell.
    for (int k = 0; k < 8; ++k) {
        const int64_t i = s.base + c.off[k];
        if (!Solid(flags, i)) mmcRemainder[i] -= s.w[k];
    }
}

void SmokeDynamicsMem::MMCSplatWeightHalf(float px, float py, float pz, bool basePlane)
{
    GridDims d;
    const uint16_t* flags = static_cast<const uint16_t*>(fieldData[FIELD_FLAGS]);
    if (!mmcRemainder || !flags || !KernelGridOf(*this, d)) return;
    const Stencil s = StencilAt(d, px, py, pz);
    const CornerOffsets c(d);
    // Only corners 0 to 3 or 4 to 7 are touched; the threaded driver picks the half from its plane
    // table, so each corner is written by a single thread.
    const int first = basePlane ? 0 : 4;
    for (int k = first; k < first + 4; ++k) {
        const int64_t i = s.base + c.off[k];
        if (!Solid(flags, i)) mmcRemainder[i] -= s.w[k];
    }
}

void mmc::GammaRange(const SmokeDynamicsMem& o, float* largest, float* smallest)
{
    // The sentinels stay as they are when the arrays are missing or no interior cell is neither
    // solid nor source.
    float hi = -99999.0f, lo = 99999.0f;
    const uint16_t* flags = static_cast<const uint16_t*>(o.fieldData[FIELD_FLAGS]);
    if (o.mmcGamma && flags) {
        for (int x = 1; x < o.Nx() - 1; ++x)
            for (int y = 1; y < o.Ny() - 1; ++y)
                for (int z = 1; z < o.Nz() - 1; ++z) {
                    const int64_t i = x * o.strideX + int64_t{y} * o.Nz() + z;
                    if (flags[i] & VOXEL_SOLID_OR_SOURCE) continue;
                    hi = std::max(hi, o.mmcGamma[i]);
                    lo = std::min(lo, o.mmcGamma[i]);
                }
    }
    *largest = hi;
    *smallest = lo;
}

bool SmokeDynamicsMem::MMCWeightsUnbalanced()
{
    float hi, lo;
    GammaRange(*this, &hi, &lo);
    // Both sentinels mean no cell was counted, which is reported as balanced. Otherwise every
    // gamma must lie strictly inside (0.9, 1.1): hi 1.05 with lo 0.95 is balanced, but hi 1.1 is
    // not.
    if (hi == -99999.0f && lo == 99999.0f) return false;
    return !(static_cast<double>(hi) < 1.1 && static_cast<double>(lo) > 0.9);
}

void mmc::PlaneTable(int32_t nx, int t, int n, uint8_t* table)
{
    for (int32_t x = 0; x < nx; ++x) table[x] = 0;
    // Planes are visited in ascending order, so an owned plane below is already 1 and is not
    // overwritten with 2; nx 6, t 1, n 2 gives 2,1,2,1,2,1.
    for (int32_t x = t; x < nx; x += n) {
        table[x] = 1;
        if (x > 0 && table[x - 1] == 0) table[x - 1] = 2;
    }
}

bool mmc::AllocateWork(SmokeDynamicsMem& o, bool endPoints)
{
    const size_t cells = static_cast<size_t>(o.cellCount);
    const size_t bytes = cells * sizeof(float);
    float** arrays[5] = {&o.mmcRemainder, &o.mmcGamma, &o.mmcEndX, &o.mmcEndY, &o.mmcEndZ};
    const int count = endPoints ? 5 : 2;
    for (int a = 0; a < count; ++a) {
        *arrays[a] = static_cast<float*>(HeapAllocZeroed(bytes));
        // Returns at the first failed allocation; arrays made before it stay in their fields, and
        // ReleaseWork frees each of them.
        if (!*arrays[a]) return false;
    }
    std::fill(o.mmcRemainder, o.mmcRemainder + cells, 1.0f);
    if (endPoints) {
        for (int a = 2; a < 5; ++a) std::fill(*arrays[a], *arrays[a] + cells, kNoEnd);
        const size_t planes = static_cast<size_t>(std::max(o.Nx(), 1)) * sizeof(int32_t);
        o.mmcPlaneBaseLo = static_cast<int32_t*>(HeapAllocZeroed(planes));
        o.mmcPlaneBaseHi = static_cast<int32_t*>(HeapAllocZeroed(planes));
        if (!o.mmcPlaneBaseLo || !o.mmcPlaneBaseHi) return false;
    }
    return true;
}

void mmc::ReleaseWork(SmokeDynamicsMem& o)
{
    // Also frees mmcColorWeight, which AllocateWork never makes, and sets every pointer to null.
    for (float** a : {&o.mmcRemainder, &o.mmcGamma, &o.mmcEndX, &o.mmcEndY, &o.mmcEndZ, &o.mmcColorWeight}) {
        HeapFree(*a);
        *a = nullptr;
    }
    for (int32_t** a : {&o.mmcPlaneBaseLo, &o.mmcPlaneBaseHi}) {
        HeapFree(*a);
        *a = nullptr;
    }
}

void mmc::SetCornerOffsets(SmokeDynamicsMem& o)
{
    // With index x * strideX + y * Nz + z, these are the (x, y, z) steps (0,1,1), (1,0,1), (1,1,0)
    // and (1,1,1).
    o.smearOffsets[0] = int64_t{o.Nz()} + 1;
    o.smearOffsets[1] = o.strideX + 1;
    o.smearOffsets[2] = o.strideX + o.Nz();
    o.smearOffsets[3] = o.strideX + o.Nz() + 1;
}

void mmc::Log(SmokeDynamicsMem& o, const wchar_t* format, ...)
{
    if (!o.host) return;
    wchar_t text[200];
    va_list args;
    va_start(args, format);
    std::vswprintf(text, 200, format, args);
    va_end(args);
    // Longer messages are cut to fit the 200-character buffer; the last slot is forced to a
    // terminator in every case.
    text[199] = L'\0';
    o.host->Log(text, 0);
}

double mmc::LossPercent(double before, double after)
{
    // A before of 200 and an after of 150 gives 25; a zero before gives 0 rather than dividing by
    // it.
    return before != 0.0 ? (before - after) / before * 100.0 : 0.0;
}

void mmc::ThrowOutOfMemory()
{
    throw VfError(L"Not enough memory for the MMC transport.");
}
