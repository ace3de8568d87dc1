// Vorticity II: half the curl, scaled by how its magnitude compares with the harmonic
// mean of its 3x3x3 neighbourhood (by the base alone where the vorticity changes sign
// there), and the curl of the scaled field added to the velocity.
#include <cstring>

#include "platform/FieldMemory.h"
#include "simulation/Curl.h"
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
}

namespace {

/// Thread 0: the work arrays, zeroed, and zeroed outputs; false (nothing kept) when the
/// memory cannot be had.
bool TakeWork(SmokeDynamicsMem& o)
{
    o.FreeVorticityWork();
    const size_t bytes = static_cast<size_t>(o.cellCount) * sizeof(float);
    for (float*& w : o.vorticityWork) {
        w = static_cast<float*>(HeapAllocZeroed(bytes));
        if (!w) {
            o.FreeVorticityWork();
            return false;
        }
    }
    for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_DIVERGENCE})
        std::memset(o.fieldData[id], 0, bytes);
    return true;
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
            for (int64_t i = row + 1; i < row + nz - 1; ++i) {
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

    // Pass 2: the scale of each cell from its neighbourhood.
    const float dt = this->dt;
    const float base = vorticityIIBase;
    const VoxelDataInOptions options;
    VoxelDataIN in{};
    SetIdentityTransform(&in);
    forces::ForComputePlanes(*this, t, n, 1, [&](int x) {
        for (int y = 1; y < ny - 1; ++y) {
            const int64_t row = int64_t{x} * sx + int64_t{y} * sy;
            for (int z = 1; z < nz - 1; ++z) {
                const int64_t i = row + z;
                if (flags && (flags[i] & VOXEL_OBSTACLE)) continue;
                const float w[3] = {out[0][i], out[1][i], out[2][i]};
                bool turns = false;
                double inverse = 0.0;
                for (int dx = -1; dx <= 1; ++dx)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dz = -1; dz <= 1; ++dz) {
                            const int64_t j = i + dx * sx + dy * sy + dz;
                            if (w[0] * out[0][j] + w[1] * out[1][j] + w[2] * out[2][j] < 0.0f) turns = true;
                            inverse += 1.0 / (static_cast<double>(m[j]) + 0.000001);
                        }
                const double h = 27.0 / inverse;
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
            for (int64_t i = row + 1; i < row + nz - 1; ++i) {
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
        FreeVorticityWork();
        // A pass cut short by a cancel left the outputs part-written: the velocity stays.
        if (cancelFlag.load(std::memory_order_relaxed) != 0) return;
        for (int a = 0; a < 3; ++a)
            SwapFields(static_cast<FieldId>(FIELD_VELOCITY_X + a), static_cast<FieldId>(FIELD_OUT_VELOCITY_X + a));
    });
}
