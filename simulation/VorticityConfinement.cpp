// Vorticity I: the vorticity magnitude into field 12, the confinement force along its
// gradient into the output velocity, the host's hook (AddVorticityAt) and the exchange
// that makes the result the velocity.
#include <cstring>

#include "simulation/Curl.h"
#include "simulation/ForceLists.h"
#include "simulation/ComputePlanes.h"
#include "simulation/StepSupport.h"
#include "sources/SceneNodes.h"

using namespace step;
using vorticity::VectorField;

namespace {

VectorField Velocity(SmokeDynamicsMem& o)
{
    return {{F(o, FIELD_VELOCITY_X), F(o, FIELD_VELOCITY_Y), F(o, FIELD_VELOCITY_Z)}, o.strideX, o.Nz()};
}

bool HasAll(SmokeDynamicsMem& o, std::initializer_list<FieldId> ids)
{
    for (FieldId id : ids)
        if (!o.fieldData[id]) return false;
    return true;
}

bool VorticityFields(SmokeDynamicsMem& o)
{
    return HasAll(o, {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y,
                      FIELD_OUT_VELOCITY_Z, FIELD_DIVERGENCE});
}

/// The confinement push at cell i: s * (N x w), N the gradient of the magnitude m and
/// s = amount * dt * 0.25 / |N| (0 where m is flat).
void Push(const float* m, const VectorField& v, int64_t i, float amount, float dt, float out[3])
{
    const float N[3] = {m[i + v.sx] - m[i - v.sx], m[i + v.sy] - m[i - v.sy], m[i + 1] - m[i - 1]};
    const float n2 = N[0] * N[0] + N[1] * N[1] + N[2] * N[2];
    const float s = n2 > 0.0f ? amount * dt * 0.25f / std::sqrt(n2) : 0.0f;
    float w[3];
    v.CurlAt(i, w);
    out[0] = s * (N[1] * w[2] - N[2] * w[1]);
    out[1] = s * (N[2] * w[0] - N[0] * w[2]);
    out[2] = s * (N[0] * w[1] - N[1] * w[0]);
}

/// Opens the object's hook for the host's call and closes it however the call ends.
struct HookScope {
    SmokeDynamicsMem& o;
    explicit HookScope(SmokeDynamicsMem& object) : o(object) { o.vorticityHookOpen.store(1, std::memory_order_relaxed); }
    ~HookScope() { o.vorticityHookOpen.store(0, std::memory_order_relaxed); }
};

}  // namespace

namespace vorticity {

/// Thread 0's end of either form: the hook, the copy when confinement is off (it
/// replaces whatever the host added) and the exchange. Serial part only.
void FinishWithHook(SmokeDynamicsMem& o, bool on, int n, bool hook)
{
    if (hook) {
        HookScope open(o);
        if (o.host) o.host->ApplyVorticityEffectors();
    }
    if (!VorticityFields(o)) return;
    if (!on) {
        const size_t bytes = static_cast<size_t>(o.cellCount) * sizeof(float);
        for (int a = 0; a < 3; ++a)
            std::memcpy(F(o, static_cast<FieldId>(FIELD_OUT_VELOCITY_X + a)), F(o, static_cast<FieldId>(FIELD_VELOCITY_X + a)),
                        bytes);
    }
    o.CheckCancel(0, n);
    for (int a = 0; a < 3; ++a)
        o.SwapFields(static_cast<FieldId>(FIELD_VELOCITY_X + a), static_cast<FieldId>(FIELD_OUT_VELOCITY_X + a));
}

}  // namespace vorticity

void SmokeDynamicsMem::ComputeVorticityMagnitude(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount;
    float* m = F(*this, FIELD_DIVERGENCE);
    if (m && HasAll(*this, {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z})) {
        const VectorField v = Velocity(*this);
        const uint16_t* flags = U16(*this, FIELD_FLAGS);
        const int ny = Ny(), nz = Nz();
        forces::ForComputePlanesPauseOnly(*this, t, n, [&](int x) {
            for (int y = 1; y < ny - 1; ++y) {
                const int64_t row = int64_t{x} * strideX + int64_t{y} * nz;
                for (int64_t i = row + 1; i < row + nz - 1; ++i) {
                    if (flags && (flags[i] & VOXEL_OBSTACLE)) {
                        m[i] = 0.0f;
                        continue;
                    }
                    float w[3];
                    v.CurlAt(i, w);
                    m[i] = 0.5f * vorticity::Length(w);
                }
            }
        });
    }
    Sync(t, n);
    if (forceRun.useSimToWorld) ApplyWallBoundary(t, n, m, BOUNDARY_DAMPED, 1, 0);
}

void SmokeDynamicsMem::VorticityConfinement(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount;
    const ForceRunState& r = forceRun;
    const bool on = r.vorticityList != nullptr || !(r.vorticityAmount == 0.0f);
    if (on && VorticityFields(*this)) {
        const VectorField v = Velocity(*this);
        const float* m = F(*this, FIELD_DIVERGENCE);
        float* out[3] = {F(*this, FIELD_OUT_VELOCITY_X), F(*this, FIELD_OUT_VELOCITY_Y), F(*this, FIELD_OUT_VELOCITY_Z)};
        const uint16_t* flags = U16(*this, FIELD_FLAGS);
        const float dt = this->dt;
        const int ny = Ny(), nz = Nz();
        const VoxelDataInOptions options;
        VoxelDataIN in{};
        SetIdentityTransform(&in);
        forces::ForComputePlanesPauseOnly(*this, t, n, [&](int x) {
            for (int y = 1; y < ny - 1; ++y) {
                const int64_t row = int64_t{x} * strideX + int64_t{y} * nz;
                for (int z = 1; z < nz - 1; ++z) {
                    const int64_t i = row + z;
                    if (flags && (flags[i] & (VOXEL_OBSTACLE | VOXEL_SOURCE))) {
                        for (int a = 0; a < 3; ++a) out[a][i] = v.c[a][i];
                        continue;
                    }
                    float amount = r.vorticityAmount;
                    if (r.vorticityList) {
                        FillVoxelDataIN(*this, static_cast<uint64_t>(i), x, y, z, options, &in);
                        ApplyEffectorsScalar(r.vorticityList, &in, &amount);
                    }
                    float push[3];
                    Push(m, v, i, amount, dt, push);
                    for (int a = 0; a < 3; ++a) out[a][i] = v.c[a][i] + push[a];
                }
            }
        });
    }
    Sync(t, n, [&] {
        CheckCancel(0, n);
        vorticity::FinishWithHook(*this, on, n, true);
    });
}

void SmokeDynamicsMem::AddVorticityAt(int i, int j, int k, float amount)
{
    if (vorticityHookOpen.load(std::memory_order_relaxed) == 0) return;
    if (!VorticityFields(*this)) return;
    // Only inner cells have the neighbours the differences read.
    if (i < 1 || j < 1 || k < 1 || i > Nx() - 2 || j > Ny() - 2 || k > Nz() - 2) return;
    const int64_t c = int64_t{i} * strideX + int64_t{j} * Nz() + k;
    const uint16_t* flags = U16(*this, FIELD_FLAGS);
    if (flags && (flags[c] & (VOXEL_OBSTACLE | VOXEL_SOURCE))) return;
    float push[3];
    Push(F(*this, FIELD_DIVERGENCE), Velocity(*this), c, amount, dt, push);
    for (int a = 0; a < 3; ++a) F(*this, static_cast<FieldId>(FIELD_OUT_VELOCITY_X + a))[c] += push[a];
}
