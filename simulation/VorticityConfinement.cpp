// Vorticity I: the vorticity magnitude into field 12, the confinement force along its
// gradient into the output velocity, the host's hook (AddVorticityAt) and the exchange
// that makes the result the velocity.
#include <cstring>

#include "simulation/Curl.h"
#include "simulation/Lanes.h"
#include "simulation/ForceLists.h"
#include "simulation/ComputePlanes.h"
#include "simulation/StepSupport.h"
#include "sources/SceneNodes.h"

using namespace step;
using vorticity::VectorField;

namespace {

// Bundles the three velocity components with the x stride (strideX) and the y stride (Nz()); z
// neighbours are one element apart, which is how Push and the rows read them.
VectorField Velocity(SmokeDynamicsMem& o)
{
    return {{F(o, FIELD_VELOCITY_X), F(o, FIELD_VELOCITY_Y), F(o, FIELD_VELOCITY_Z)}, o.strideX, o.Nz()};
}

// Stops at the first field with no data; an empty list gives true.
bool HasAll(SmokeDynamicsMem& o, std::initializer_list<FieldId> ids)
{
    for (FieldId id : ids)
        if (!o.fieldData[id]) return false;
    return true;
}

// Both forms of the stage need these seven fields; FIELD_DIVERGENCE holds the vorticity magnitude
// m here, not a divergence.
bool VorticityFields(SmokeDynamicsMem& o)
{
    return HasAll(o, {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y,
                      FIELD_OUT_VELOCITY_Z, FIELD_DIVERGENCE});
}

/// The confinement push at cell i: s * (N x w), N the gradient of the magnitude m and
/// s = amount * dt * 0.25 / |N| (0 where m is flat).
void Push(const float* m, const VectorField& v, int64_t i, float amount, float dt, float out[3])
{
    // Central differences of m along x, y and z. Cell i must have all six neighbours, so callers
    // pass inner cells only.
    const float N[3] = {m[i + v.sx] - m[i - v.sx], m[i + v.sy] - m[i - v.sy], m[i + 1] - m[i - 1]};
    const float n2 = N[0] * N[0] + N[1] * N[1] + N[2] * N[2];
    // Dividing by |N| makes the push depend only on N's direction. For example, amount 2, dt 0.1
    // and N = (2, 0, 0) give s = 2 * 0.1 * 0.25 / 2 = 0.025, so the push is 0.05 times the unit
    // gradient crossed with w. A flat m gives s = 0 and no division by zero.
    const float s = n2 > 0.0f ? amount * dt * 0.25f / std::sqrt(n2) : 0.0f;
    float w[3];
    v.CurlAt(i, w);
    // The cross product N x w, one component per line.
    out[0] = s * (N[1] * w[2] - N[2] * w[1]);
    out[1] = s * (N[2] * w[0] - N[0] * w[2]);
    out[2] = s * (N[0] * w[1] - N[1] * w[0]);
}

/// Half the curl's magnitude over cells [begin, end) of one row, four at a time with
/// the scalar loop's operations (0 in obstacles).
void MagnitudeRow(const VectorField& v, const uint16_t* flags, float* m, int64_t begin, int64_t end)
{
    using namespace lanes;
    const float *vx = v.c[0], *vy = v.c[1], *vz = v.c[2];
    const int64_t sx = v.sx, sy = v.sy;
    int64_t i = begin;
    // Handles four cells while four remain in [begin, end); the scalar loop below finishes the
    // rest.
    for (; i + 4 <= end; i += 4) {
        // The curl's differences are not halved; the 0.5 is applied once to the length, as in the
        // scalar 0.5 * Length(w).
        const F4 w0 = Load(vz + i + sy) - Load(vz + i - sy) - Load(vy + i + 1) + Load(vy + i - 1);
        const F4 w1 = Load(vx + i + 1) - Load(vx + i - 1) - Load(vz + i + sx) + Load(vz + i - sx);
        const F4 w2 = Load(vy + i + sx) - Load(vy + i - sx) - Load(vx + i + sy) + Load(vx + i - sy);
        const F4 half = Splat(0.5f) * Sqrt(w0 * w0 + w1 * w1 + w2 * w2);
        // Obstacle lanes store 0 rather than the computed magnitude.
        Store(m + i, Select(Without(flags ? flags + i : nullptr, VOXEL_OBSTACLE), half, Splat(0.0f)));
    }
    for (; i < end; ++i) {
        // Obstacle cells hold 0, so a neighbour's gradient reads 0 where it reaches into one.
        if (flags && (flags[i] & VOXEL_OBSTACLE)) {
            m[i] = 0.0f;
            continue;
        }
        float w[3];
        v.CurlAt(i, w);
        m[i] = 0.5f * vorticity::Length(w);
    }
}

/// Vorticity I with one amount over cells [begin, end) of one row, four at a time with
/// Push's operations; obstacles and sources copy the velocity.
void ConfineRow(const VectorField& v, const uint16_t* flags, const float* m, float* const* out, float amount, float dt,
                int64_t begin, int64_t end)
{
    using namespace lanes;
    const float *vx = v.c[0], *vy = v.c[1], *vz = v.c[2];
    const int64_t sx = v.sx, sy = v.sy;
    // Hoisted so that each lane's s = scale / |N| takes the same operations as Push.
    const float scale = amount * dt * 0.25f;
    int64_t i = begin;
    for (; i + 4 <= end; i += 4) {
        const F4 n0 = Load(m + i + sx) - Load(m + i - sx);
        const F4 n1 = Load(m + i + sy) - Load(m + i - sy);
        const F4 n2 = Load(m + i + 1) - Load(m + i - 1);
        const F4 len2 = n0 * n0 + n1 * n1 + n2 * n2;
        // Lanes with a flat m get 0 instead of dividing by zero.
        const F4 s = Select(len2 > Splat(0.0f), Splat(scale) / Sqrt(len2), Splat(0.0f));
        const F4 w0 = Load(vz + i + sy) - Load(vz + i - sy) - Load(vy + i + 1) + Load(vy + i - 1);
        const F4 w1 = Load(vx + i + 1) - Load(vx + i - 1) - Load(vz + i + sx) + Load(vz + i - sx);
        const F4 w2 = Load(vy + i + sx) - Load(vy + i - sx) - Load(vx + i + sy) + Load(vx + i - sy);
        // Obstacle and source lanes keep their velocity unchanged in the three stores below.
        const M4 fluid = Without(flags ? flags + i : nullptr, VOXEL_OBSTACLE | VOXEL_SOURCE);
        const F4 ux = Load(vx + i), uy = Load(vy + i), uz = Load(vz + i);
        Store(out[0] + i, Select(fluid, ux + s * (n1 * w2 - n2 * w1), ux));
        Store(out[1] + i, Select(fluid, uy + s * (n2 * w0 - n0 * w2), uy));
        Store(out[2] + i, Select(fluid, uz + s * (n0 * w1 - n1 * w0), uz));
    }
    for (; i < end; ++i) {
        if (flags && (flags[i] & (VOXEL_OBSTACLE | VOXEL_SOURCE))) {
            for (int a = 0; a < 3; ++a) out[a][i] = v.c[a][i];
            continue;
        }
        float push[3];
        Push(m, v, i, amount, dt, push);
        for (int a = 0; a < 3; ++a) out[a][i] = v.c[a][i] + push[a];
    }
}

/// Opens the object's hook for the host's call and closes it however the call ends.
struct HookScope {
    // The flag is only read by AddVorticityAt; the destructor clears it even if the host's call
    // throws.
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
    // The host may call AddVorticityAt while this runs, adding into the output velocity. This
    // happens before the copy, so with confinement off the copy overwrites whatever the host
    // added.
    if (hook) {
        HookScope open(o);
        if (o.host) o.host->ApplyVorticityEffectors();
    }
    // Without the fields nothing is swapped and the velocity stays as it was.
    if (!VorticityFields(o)) return;
    if (!on) {
        // The output becomes an exact copy of the velocity, so the swap below leaves the
        // velocity's values as they were.
        const size_t bytes = static_cast<size_t>(o.cellCount) * sizeof(float);
        for (int a = 0; a < 3; ++a)
            std::memcpy(F(o, static_cast<FieldId>(FIELD_OUT_VELOCITY_X + a)), F(o, static_cast<FieldId>(FIELD_VELOCITY_X + a)),
                        bytes);
    }
    o.CheckCancel(0, n);
    // After the swap the output arrays are the velocity, and the old velocity arrays become the
    // next output.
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
            // Only inner rows and inner z (1 to nz - 2) are written, because the curl reads a
            // neighbour on each side.
            for (int y = 1; y < ny - 1; ++y) {
                const int64_t row = int64_t{x} * strideX + int64_t{y} * nz;
                MagnitudeRow(v, flags, m, row + 1, row + nz - 1);
            }
        });
    }
    // Every thread's magnitudes must be written before the wall boundary reads m.
    Sync(t, n);
    if (forceRun.useSimToWorld) ApplyWallBoundary(t, n, m, BOUNDARY_DAMPED, 1, 0);
}

void SmokeDynamicsMem::VorticityConfinement(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount;
    const ForceRunState& r = forceRun;
    // Written as !(amount == 0), so a NaN amount also counts as on. With no list and amount 0 the
    // stage only copies, hooks and swaps.
    const bool on = r.vorticityList != nullptr || !(r.vorticityAmount == 0.0f);
    if (on && VorticityFields(*this)) {
        const VectorField v = Velocity(*this);
        const float* m = F(*this, FIELD_DIVERGENCE);
        float* out[3] = {F(*this, FIELD_OUT_VELOCITY_X), F(*this, FIELD_OUT_VELOCITY_Y), F(*this, FIELD_OUT_VELOCITY_Z)};
        const uint16_t* flags = U16(*this, FIELD_FLAGS);
        const float dt = this->dt;
        const int ny = Ny(), nz = Nz();
        const VoxelDataInOptions options;
        // One record per thread, reused for each cell that asks the effector list.
        VoxelDataIN in{};
        SetIdentityTransform(&in);
        forces::ForComputePlanesPauseOnly(*this, t, n, [&](int x) {
            for (int y = 1; y < ny - 1; ++y) {
                const int64_t row = int64_t{x} * strideX + int64_t{y} * nz;
                // With no list the whole row has one amount and takes the four-lane ConfineRow.
                // With a list each cell's amount comes from the effectors.
                if (!r.vorticityList) {
                    ConfineRow(v, flags, m, out, r.vorticityAmount, dt, row + 1, row + nz - 1);
                    continue;
                }
                for (int z = 1; z < nz - 1; ++z) {
                    const int64_t i = row + z;
                    if (flags && (flags[i] & (VOXEL_OBSTACLE | VOXEL_SOURCE))) {
                        for (int a = 0; a < 3; ++a) out[a][i] = v.c[a][i];
                        continue;
                    }
                    float amount = r.vorticityAmount;
                    if (r.vorticityList) {
                        // The amount starts at the stage's amount, and the list's effectors may
                        // change it for this cell.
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
    // Runs once all threads have written the output: the serial part of the hook, the copy and the
    // swap.
    Sync(t, n, [&] {
        CheckCancel(0, n);
        vorticity::FinishWithHook(*this, on, n, true);
    });
}

void SmokeDynamicsMem::AddVorticityAt(int i, int j, int k, float amount)
{
    // Calls outside the hook's window are ignored.
    if (vorticityHookOpen.load(std::memory_order_relaxed) == 0) return;
    if (!VorticityFields(*this)) return;
    // Only inner cells have the neighbours the differences read.
    if (i < 1 || j < 1 || k < 1 || i > Nx() - 2 || j > Ny() - 2 || k > Nz() - 2) return;
    const int64_t c = int64_t{i} * strideX + int64_t{j} * Nz() + k;
    const uint16_t* flags = U16(*this, FIELD_FLAGS);
    // Obstacles and sources are skipped, as the stage leaves their velocity unchanged.
    if (flags && (flags[c] & (VOXEL_OBSTACLE | VOXEL_SOURCE))) return;
    float push[3];
    // Uses the magnitude from ComputeVorticityMagnitude and this call's amount in place of the
    // stage's amount.
    Push(F(*this, FIELD_DIVERGENCE), Velocity(*this), c, amount, dt, push);
    // Adds onto the output, so repeated calls accumulate. Two calls at one cell with amount 1 add
    // the same push twice, on top of any push the stage already stored there.
    for (int a = 0; a < 3; ++a) F(*this, static_cast<FieldId>(FIELD_OUT_VELOCITY_X + a))[c] += push[a];
}
