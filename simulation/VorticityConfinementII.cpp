// Vorticity II: half the curl, scaled by how its magnitude compares with the harmonic
// mean of its 3x3x3 neighbourhood (by the base alone where the vorticity changes sign
// there), and the curl of the scaled field added to the velocity.
#include <cstring>

#include "platform/FieldMemory.h"
#include "simulation/Curl.h"
#include "simulation/Lanes.h"
#include "simulation/ForceLists.h"
#include "simulation/ComputePlanes.h"
#include "simulation/StepSupport.h"
#include "sources/SceneNodes.h"

using namespace step;
using vorticity::VectorField;

void SmokeDynamicsMem::FreeVorticityWork()
{
    for (float*& w : vorticityWork) {
        HeapFree(w);
        w = nullptr;
    }
    HeapFree(vorticityInverse);
    vorticityInverse = nullptr;
}

namespace {

/// Thread 0: work arrays of at least the grid's cells. They are kept from step to step
/// (taking some 40 MB afresh on every call cost more than the stage's arithmetic), and
/// grow only when a grid larger than any before needs them; Reset releases them. False
/// (nothing kept) when the memory cannot be had. The team clears what each call needs
/// cleared.
bool TakeWork(SmokeDynamicsMem& o)
{
    // All four arrays are taken together for one cell count; the reciprocals' storage
    // tells it.
    bool held = o.vorticityInverse != nullptr;
    for (float* w : o.vorticityWork) held = held && w != nullptr;
    const uint64_t cells = HeapUsableBytes(o.vorticityInverse) / sizeof(double);
    if (held && cells >= static_cast<uint64_t>(o.cellCount)) return true;
    o.FreeVorticityWork();
    const size_t bytes = static_cast<size_t>(o.cellCount) * sizeof(float);
    for (float*& w : o.vorticityWork) {
        w = static_cast<float*>(HeapAllocZeroed(bytes));
        if (!w) {
            o.FreeVorticityWork();
            return false;
        }
    }
    o.vorticityInverse = static_cast<double*>(HeapAllocZeroed(bytes * 2));
    if (!o.vorticityInverse) {
        o.FreeVorticityWork();
        return false;
    }
    return true;
}

}  // namespace

namespace {

using lanes::F4;
using lanes::M4;
typedef double D4 __attribute__((vector_size(32)));
typedef int64_t L4 __attribute__((vector_size(32)));

inline F4 Curl0(const VectorField& v, int64_t i)
{
    using lanes::Load;
    return Load(v.c[2] + i + v.sy) - Load(v.c[2] + i - v.sy) - Load(v.c[1] + i + 1) + Load(v.c[1] + i - 1);
}
inline F4 Curl1(const VectorField& v, int64_t i)
{
    using lanes::Load;
    return Load(v.c[0] + i + 1) - Load(v.c[0] + i - 1) - Load(v.c[2] + i + v.sx) + Load(v.c[2] + i - v.sx);
}
inline F4 Curl2(const VectorField& v, int64_t i)
{
    using lanes::Load;
    return Load(v.c[1] + i + v.sx) - Load(v.c[1] + i - v.sx) - Load(v.c[0] + i + v.sy) + Load(v.c[0] + i - v.sy);
}

/// Pass 1 over four cells of a row from i: half the curl, its length (obstacles kept).
inline void HalfCurlLanes(const VectorField& v, const uint16_t* flags, float* const* out, float* m, int64_t i)
{
    using namespace lanes;
    const M4 fluid = Without(flags ? flags + i : nullptr, VOXEL_OBSTACLE);
    const F4 w0 = Curl0(v, i) * Splat(0.5f), w1 = Curl1(v, i) * Splat(0.5f), w2 = Curl2(v, i) * Splat(0.5f);
    Store(out[0] + i, Select(fluid, w0, Load(out[0] + i)));
    Store(out[1] + i, Select(fluid, w1, Load(out[1] + i)));
    Store(out[2] + i, Select(fluid, w2, Load(out[2] + i)));
    Store(m + i, Select(fluid, Sqrt(w0 * w0 + w1 * w1 + w2 * w2), Load(m + i)));
}

/// Pass 2 over four cells of a row from i with one amount: the sign test and the
/// harmonic sum over the 27 neighbours in the cell loop's order, the scale in double.
inline void ScaleLanes(float* const* out, const float* m, const double* inverse, float* const* work,
                       const uint16_t* flags, int64_t sx, int64_t sy, float amount, float base, int64_t i)
{
    using namespace lanes;
    const F4 w0 = Load(out[0] + i), w1 = Load(out[1] + i), w2 = Load(out[2] + i);
    M4 turns = {0, 0, 0, 0};
    D4 sum = {0.0, 0.0, 0.0, 0.0};
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dz = -1; dz <= 1; ++dz) {
                const int64_t j = i + dx * sx + dy * sy + dz;
                const F4 dot = w0 * Load(out[0] + j) + w1 * Load(out[1] + j) + w2 * Load(out[2] + j);
                turns |= dot < Splat(0.0f);
                D4 inv;
                std::memcpy(&inv, inverse + j, sizeof inv);
                sum += inv;
            }
    const D4 h = 27.0 / sum;
    const L4 turned = __builtin_convertvector(turns, L4);
    const D4 zero = {0.0, 0.0, 0.0, 0.0};
    const D4 chosen = reinterpret_cast<D4>((reinterpret_cast<L4>(zero) & turned) | (reinterpret_cast<L4>(h) & ~turned));
    const D4 md = __builtin_convertvector(Load(m + i), D4);
    const D4 amountD = {double(amount), double(amount), double(amount), double(amount)};
    const D4 baseD = {double(base), double(base), double(base), double(base)};
    const D4 scale = baseD - amountD * chosen / (md + 0.000001);
    const M4 fluid = Without(flags ? flags + i : nullptr, VOXEL_OBSTACLE);
    const F4 w[3] = {w0, w1, w2};
    for (int a = 0; a < 3; ++a) {
        const F4 scaled = __builtin_convertvector(__builtin_convertvector(w[a], D4) * scale, F4);
        Store(work[a] + i, Select(fluid, scaled, Load(work[a] + i)));
    }
}

/// Pass 3 over four cells of a row from i: velocity less half a step of the scaled
/// field's curl; obstacles and sources copy the velocity.
inline void CurlStepLanes(const VectorField& v, const VectorField& scaled, const uint16_t* flags, float* const* out,
                          float halfDt, int64_t i)
{
    using namespace lanes;
    const M4 fluid = Without(flags ? flags + i : nullptr, VOXEL_OBSTACLE | VOXEL_SOURCE);
    const F4 c[3] = {Curl0(scaled, i), Curl1(scaled, i), Curl2(scaled, i)};
    for (int a = 0; a < 3; ++a) {
        const F4 u = Load(v.c[a] + i);
        Store(out[a] + i, Select(fluid, u - Splat(halfDt) * c[a], u));
    }
}

}  // namespace

void SmokeDynamicsMem::VorticityConfinementII(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount;
    const ForceRunState& r = forceRun;
    const bool on = r.vorticityList != nullptr || !(r.vorticityAmount == 0.0f);
    bool fields = true;
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y,
                       FIELD_OUT_VELOCITY_Z, FIELD_DIVERGENCE})
        if (!fieldData[id]) fields = false;
    if (!on || !fields) {
        Sync(t, n);
        Sync(t, n, [&] { vorticity::FinishWithHook(*this, false, n, true); });
        return;
    }

    Sync(t, n, [&] {
        if (!TakeWork(*this)) {
            Log(*this, 0, L"Vorticity II: no memory for its work arrays (%lld cells); the step is cancelled.",
                static_cast<long long>(cellCount));
            cancelFlag.store(1, std::memory_order_relaxed);
        }
    });
    if (TeamCancelled()) return;
    for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_DIVERGENCE})
        ZeroPlanes(*this, t, n, id);
    // The scaled field is written on inner fluid cells only, and its curl reads the faces
    // and obstacles around them as zero: kept arrays hold the last step's values there.
    // The reciprocals are written whole below.
    {
        const size_t plane = static_cast<size_t>(strideX);
        ForEachPlane(*this, t, n, [&](int x) {
            for (float* w : vorticityWork) std::memset(w + static_cast<size_t>(x) * plane, 0, plane * sizeof(float));
        });
    }
    Sync(t, n);

    const VectorField v{{F(*this, FIELD_VELOCITY_X), F(*this, FIELD_VELOCITY_Y), F(*this, FIELD_VELOCITY_Z)}, strideX, Nz()};
    float* out[3] = {F(*this, FIELD_OUT_VELOCITY_X), F(*this, FIELD_OUT_VELOCITY_Y), F(*this, FIELD_OUT_VELOCITY_Z)};
    float* m = F(*this, FIELD_DIVERGENCE);
    float* work[3] = {vorticityWork[0], vorticityWork[1], vorticityWork[2]};
    const uint16_t* flags = U16(*this, FIELD_FLAGS);
    const int ny = Ny(), nz = Nz();
    const int64_t sx = strideX, sy = nz;

    // Pass 1: half the curl and its magnitude.
    forces::ForComputePlanes(*this, t, n, 1, [&](int x) {
        for (int y = 1; y < ny - 1; ++y) {
            const int64_t row = int64_t{x} * sx + int64_t{y} * sy;
            int64_t i = row + 1;
            for (; i + 4 <= row + nz - 1; i += 4) HalfCurlLanes(v, flags, out, m, i);
            for (; i < row + nz - 1; ++i) {
                if (flags && (flags[i] & VOXEL_OBSTACLE)) continue;
                float w[3];
                v.CurlAt(i, w);
                for (int a = 0; a < 3; ++a) w[a] *= 0.5f;
                for (int a = 0; a < 3; ++a) out[a][i] = w[a];
                m[i] = vorticity::Length(w);
            }
        }
    });
    Sync(t, n);

    // The reciprocal each neighbourhood sum adds, once per cell (faces included).
    double* inverse = vorticityInverse;
    forces::ForComputePlanes(*this, t, n, 0, [&](int x) {
        const int64_t begin = int64_t{x} * sx, end = begin + sx;
        for (int64_t i = begin; i < end; ++i) inverse[i] = 1.0 / (static_cast<double>(m[i]) + 0.000001);
    });
    Sync(t, n);

    // Pass 2: the scale of each cell from its neighbourhood.
    const float dt = this->dt;
    const float base = vorticityIIBase;
    const VoxelDataInOptions options;
    VoxelDataIN in{};
    SetIdentityTransform(&in);
    forces::ForComputePlanes(*this, t, n, 1, [&](int x) {
        for (int y = 1; y < ny - 1; ++y) {
            const int64_t row = int64_t{x} * sx + int64_t{y} * sy;
            int z = 1;
            if (!r.vorticityList)
                for (; z + 4 <= nz - 1; z += 4)
                    ScaleLanes(out, m, inverse, work, flags, sx, sy, r.vorticityAmount, base, row + z);
            for (; z < nz - 1; ++z) {
                const int64_t i = row + z;
                if (flags && (flags[i] & VOXEL_OBSTACLE)) continue;
                const float w[3] = {out[0][i], out[1][i], out[2][i]};
                bool turns = false;
                double sum = 0.0;
                for (int dx = -1; dx <= 1; ++dx)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dz = -1; dz <= 1; ++dz) {
                            const int64_t j = i + dx * sx + dy * sy + dz;
                            if (w[0] * out[0][j] + w[1] * out[1][j] + w[2] * out[2][j] < 0.0f) turns = true;
                            sum += inverse[j];
                        }
                const double h = 27.0 / sum;
                float amount = r.vorticityAmount;
                if (r.vorticityList) {
                    FillVoxelDataIN(*this, static_cast<uint64_t>(i), x, y, z, options, &in);
                    ApplyEffectorsScalar(r.vorticityList, &in, &amount);
                }
                const double scale =
                    static_cast<double>(base) - amount * (turns ? 0.0 : h) / (static_cast<double>(m[i]) + 0.000001);
                for (int a = 0; a < 3; ++a) work[a][i] = static_cast<float>(w[a] * scale);
            }
        }
    });
    Sync(t, n);

    // Pass 3: the curl of the scaled field.
    const VectorField scaled{{work[0], work[1], work[2]}, sx, sy};
    forces::ForComputePlanes(*this, t, n, 1, [&](int x) {
        for (int y = 1; y < ny - 1; ++y) {
            const int64_t row = int64_t{x} * sx + int64_t{y} * sy;
            int64_t i = row + 1;
            for (; i + 4 <= row + nz - 1; i += 4) CurlStepLanes(v, scaled, flags, out, 0.5f * dt, i);
            for (; i < row + nz - 1; ++i) {
                if (flags && (flags[i] & (VOXEL_OBSTACLE | VOXEL_SOURCE))) {
                    for (int a = 0; a < 3; ++a) out[a][i] = v.c[a][i];
                    continue;
                }
                float c[3];
                scaled.CurlAt(i, c);
                for (int a = 0; a < 3; ++a) out[a][i] = v.c[a][i] - 0.5f * dt * c[a];
            }
        }
    });
    Sync(t, n);
    Sync(t, n, [&] {
        // A pass cut short by a cancel left the outputs part-written: the velocity stays.
        if (cancelFlag.load(std::memory_order_relaxed) != 0) return;
        for (int a = 0; a < 3; ++a)
            SwapFields(static_cast<FieldId>(FIELD_VELOCITY_X + a), static_cast<FieldId>(FIELD_OUT_VELOCITY_X + a));
    });
}
