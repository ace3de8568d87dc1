// The force stage of a step: turbulence noise, the line filters, the effectors on the
// scalar fields and colour, damping, buoyancy, velocity effectors, wall conditions and
// vorticity confinement. It also finds which channels hold data (activeChannels).
#include <bit>
#include <cmath>

#include "simulation/ForceLists.h"
#include "simulation/PerlinNoise.h"
#include "simulation/ComputePlanes.h"
#include "simulation/StepSupport.h"
#include "sources/SceneNodes.h"

using namespace step;
using namespace forces;

namespace {

/// The lists and fields one thread's voxel pass works with, read once per pass.
struct ForcePassInputs {
    // An entry is null when its field is missing; the voxel pass then leaves that quantity alone.
    float* velocity[3];
    float* fuel;
    float* oxygen;
    float* smoke;
    float* temperature;
    uint16_t* color[3];
    const uint16_t* flags;
    const EffectorListNode* gravity;
    const EffectorListNode* damping;
    // The list of each scalar field is taken only when that field exists, so a list for an absent
    // field is ignored.
    const EffectorListNode* fuelList;
    const EffectorListNode* oxygenList;
    const EffectorListNode* fuelBuoyancy;
    const EffectorListNode* smokeList;
    const EffectorListNode* smokeBuoyancy;
    const EffectorListNode* temperatureList;
    const EffectorListNode* temperatureBuoyancy;
    const EffectorListNode* colorList;
    const EffectorListNode* velocityList;
};

// The buoyancy, gravity, damping and velocity lists are taken whatever fields exist, because they
// change velocity and not a scalar field.
ForcePassInputs TakeInputs(SmokeDynamicsMem& o)
{
    ForcePassInputs p{};
    for (int a = 0; a < 3; ++a) p.velocity[a] = F(o, static_cast<FieldId>(FIELD_VELOCITY_X + a));
    p.fuel = F(o, FIELD_FUEL);
    p.oxygen = F(o, FIELD_OXYGEN);
    p.smoke = F(o, FIELD_SMOKE);
    p.temperature = F(o, FIELD_TEMPERATURE);
    p.color[0] = U16(o, FIELD_COLOR_R);
    p.color[1] = U16(o, FIELD_COLOR_G);
    p.color[2] = U16(o, FIELD_COLOR_B);
    p.flags = U16(o, FIELD_FLAGS);
    const auto list = [&](int id) -> const EffectorListNode* { return o.effectorLists[id]; };
    p.gravity = list(kListGravity);
    p.damping = list(kListDamping);
    p.fuelList = p.fuel ? list(kListFuel) : nullptr;
    p.oxygenList = p.oxygen ? list(kListOxygen) : nullptr;
    p.fuelBuoyancy = list(kListFuelBuoyancy);
    p.smokeList = p.smoke ? list(kListSmoke) : nullptr;
    p.smokeBuoyancy = list(kListSmokeBuoyancy);
    p.temperatureList = p.temperature ? list(kListTemperature) : nullptr;
    p.temperatureBuoyancy = list(kListTemperatureBuoyancy);
    p.colorList = p.color[0] ? list(kListColor) : nullptr;
    p.velocityList = list(kListVelocity);
    return p;
}

bool AnyList(const ForcePassInputs& p)
{
    // Any non-null list rules out the plain pass, and the general pass then fills voxel data for
    // every fluid voxel.
    return p.gravity || p.damping || p.fuelList || p.oxygenList || p.fuelBuoyancy || p.smokeList ||
           p.smokeBuoyancy || p.temperatureList || p.temperatureBuoyancy || p.colorList || p.velocityList;
}

/// Constants of the voxel pass without lists and with directional gravity, in the
/// order the general pass multiplies them, so both give the same bits.
struct PlainForces {
    float damping, dt;
    float kT[3];  ///< (-G * 0.001) * a
    float kS[3];  ///< (G * 0.002) * b
    float kF[3];  ///< -c * G
};

/// One row of the plain pass, written so that it vectorises: a choice between two
/// computed values goes through a bit mask (the compiler turns a plain one into a
/// branch), v * 1 is exact; solid voxels keep their velocity, sources push with T
/// unscaled. Returns the channel bits found.
/// a where mask is all ones, b where it is 0, bit for bit.
inline float Pick(uint32_t mask, float a, float b)
{
    // The masks here are built as 0u minus a bool, so true gives 0xFFFFFFFF, which picks a, and
    // false gives 0, which picks b.
    return std::bit_cast<float>((std::bit_cast<uint32_t>(a) & mask) | (std::bit_cast<uint32_t>(b) & ~mask));
}

// Making fuel a template argument lets grids without fuel drop the fuel loads and blends entirely.
template <bool withFuel>
uint32_t PlainRow(const ForcePassInputs& p, int64_t begin, int64_t end, const PlainForces& k)
{
    const uint16_t* flags = p.flags;
    const float* temperature = p.temperature;
    const float* smoke = p.smoke;
    const float* fuel = p.fuel;
    float* vx = p.velocity[0];
    float* vy = p.velocity[1];
    float* vz = p.velocity[2];
    const float kT0 = k.kT[0], kT1 = k.kT[1], kT2 = k.kT[2];
    const float kS0 = k.kS[0], kS1 = k.kS[1], kS2 = k.kS[2];
    const float kF0 = k.kF[0], kF1 = k.kF[1], kF2 = k.kF[2];
    const float damping = k.damping, dt = k.dt;
    // These are ints joined with |= rather than bools with branches, so the loop stays free of
    // branches.
    int anySmoke = 0, anyTemperature = 0, anyFuel = 0;
    for (int64_t i = begin; i < end; ++i) {
        const int fl = flags[i];
        const int fluid = (fl & VOXEL_SOLID) == 0;
        const float t = temperature[i], sm = smoke[i];
        // fluid is 0 or 1, so the & counts a channel only in fluid voxels, as the general pass
        // does by skipping solids.
        anySmoke |= fluid & int(std::fabs(sm) > 1e-6f);
        anyTemperature |= fluid & int(std::fabs(t) > 1e-6f);
        const uint32_t source = 0u - static_cast<uint32_t>((fl & VOXEL_SOURCE) != 0);
        // For example, a non-source voxel at t = 150 uses 50, and a source at 150 uses 150.
        const float tPrime = Pick(source, t, t - 100.0f);
        const float scale = (fl & VOXEL_SOURCE) ? 1.0f : dt;
        // This equals the general pass term for term. Its -G*0.001*a*tPrime is evaluated as
        // ((-G*0.001)*a)*tPrime, and kT holds the first product. For example, with G = -10 and a =
        // 1, kT is 0.01, and at tPrime 50 the force is 0.5.
        float f0 = kT0 * tPrime - kS0 * sm;
        float f1 = kT1 * tPrime - kS1 * sm;
        float f2 = kT2 * tPrime - kS2 * sm;
        if (withFuel) {
            const float fu = fuel[i];
            anyFuel |= fluid & int(std::fabs(fu) > 1e-6f);
            // Only negative fuel (fuel below ignition) pushes; elsewhere the sums stay as they are.
            const uint32_t burning = 0u - static_cast<uint32_t>(fu < 0.0f);
            // Here -fu is |fu|, so this matches the general pass, which adds (-c*G)*|fuel| only
            // when fuel < 0.
            f0 = Pick(burning, f0 + kF0 * -fu, f0);
            f1 = Pick(burning, f1 + kF1 * -fu, f1);
            f2 = Pick(burning, f2 + kF2 * -fu, f2);
        }
        const float ox = vx[i], oy = vy[i], oz = vz[i];
        // This matches the general pass, which multiplies by damping and then adds force times dt
        // (times 1 for sources).
        const float nx = ox * damping + f0 * scale;
        const float ny = oy * damping + f1 * scale;
        const float nz = oz * damping + f2 * scale;
        // Solid voxels get a mask of all ones and store their old velocity back. The general pass
        // skips them instead, and the result is the same.
        const uint32_t keep = 0u - static_cast<uint32_t>(1 - fluid);
        vx[i] = Pick(keep, ox, nx);
        vy[i] = Pick(keep, oy, ny);
        vz[i] = Pick(keep, oz, nz);
    }
    return (anySmoke ? CHANNEL_SMOKE : 0u) | (anyTemperature ? CHANNEL_TEMP : 0u) | (anyFuel ? CHANNEL_FIRE : 0u);
}

/// The channels of oxygen and colour over one row (the plain pass leaves them alone).
uint32_t OtherChannels(const ForcePassInputs& p, int64_t begin, int64_t end)
{
    // Only fluid voxels count. The caller runs this only when oxygen or a colour field exists.
    uint32_t found = 0;
    for (int64_t i = begin; i < end; ++i) {
        if (p.flags[i] & VOXEL_SOLID) continue;
        if (p.oxygen && std::fabs(p.oxygen[i]) > 1e-6f) found |= CHANNEL_OXY;
        for (const uint16_t* c : p.color)
            if (c && c[i] != 0) found |= CHANNEL_COL;
    }
    return found;
}

/// Step 4 of the stage over thread t's inner planes; returns the channel bits found.
uint32_t ForcePass(SmokeDynamicsMem& o, int t, int n)
{
    const ForcePassInputs p = TakeInputs(o);
    const bool anyList = AnyList(p);
    const bool hasVelocity = p.velocity[0] && p.velocity[1] && p.velocity[2];
    const float dt = o.dt;
    const float scale = o.spatialScale;
    // Without list 2 the damping is clamped as the list path clamps it.
    const float damping = std::pow(1.0f - Clamp01(o.velocityDamping), dt);
    const float* gravity = o.gravityDirection;
    const float g[3] = {o.gravityStrength * scale * gravity[0], o.gravityStrength * scale * gravity[1],
                        o.gravityStrength * scale * gravity[2]};
    // With point gravity, gravityDirection is read as a position that voxels are pulled toward,
    // not as a direction.
    const bool pointGravity = o.gravityType == 1;
    const int ny = o.Ny(), nz = o.Nz();
    const int n0[3] = {o.gridCells[0].N0, o.gridCells[1].N0, o.gridCells[2].N0};
    const float vs = o.voxelSize;
    const float half[2] = {o.halfLmax.x, o.halfLmax.y};
    const VoxelDataInOptions options;
    // The voxel data starts from the identity transform and is refilled per voxel only when some
    // list exists.
    VoxelDataIN in{};
    SetIdentityTransform(&in);
    uint32_t found = 0;

    // The plain pass needs no lists, directional gravity, all three velocities, flags, temperature
    // and smoke; any other case takes the general pass.
    if (!anyList && !pointGravity && hasVelocity && p.flags && p.temperature && p.smoke) {
        PlainForces k;
        k.damping = damping;
        k.dt = dt;
        const float a = o.buoyancyFactor1, b = o.buoyancyFactor2, c = o.fuelBuoyancy;
        for (int i = 0; i < 3; ++i) {
            k.kT[i] = -g[i] * 0.001f * a;
            k.kS[i] = g[i] * 0.002f * b;
            k.kF[i] = -c * g[i];
        }
        const bool others = p.oxygen || p.color[0] || p.color[1] || p.color[2];
        forces::ForComputePlanes(o, t, n, 1, [&](int x) {
            // Both passes leave out the outer layer: y runs from 1 to ny-2, and each row covers z
            // from 1 to nz-2.
            for (int y = 1; y < ny - 1; ++y) {
                // z is the contiguous index, so a row of nz voxels starts at x*strideX + y*nz.
                const int64_t row = int64_t{x} * o.strideX + int64_t{y} * nz;
                found |= p.fuel ? PlainRow<true>(p, row + 1, row + nz - 1, k) : PlainRow<false>(p, row + 1, row + nz - 1, k);
                if (others) found |= OtherChannels(p, row + 1, row + nz - 1);
            }
        });
        return found;
    }

    forces::ForComputePlanes(o, t, n, 1, [&](int x) {
        for (int y = 1; y < ny - 1; ++y) {
            const int64_t row = int64_t{x} * o.strideX + int64_t{y} * nz;
            for (int z = 1; z < nz - 1; ++z) {
                const int64_t i = row + z;
                // Without flags every voxel is taken as fluid and not a source.
                const uint16_t flags = p.flags ? p.flags[i] : 0;
                if (flags & VOXEL_SOLID) continue;
                if (anyList) FillVoxelDataIN(o, static_cast<uint64_t>(i), x, y, z, options, &in);

                if (p.fuelList) {
                    float v = p.fuel[i] * 100.0f;
                    ApplyEffectorsScalar(p.fuelList, &in, &v);
                    v *= 0.01f;
                    // The lists see fuel in percent. For example, 0.5 goes in as 50; if a list
                    // raises it to 120, the result is 1.2, clamped to 1. Negative fuel keeps its
                    // sign, down to -1.
                    p.fuel[i] = v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
                }
                if (p.oxygenList) {
                    float v = (1.0f - p.oxygen[i]) * 100.0f;
                    ApplyEffectorsScalar(p.oxygenList, &in, &v);
                    // The lists see the oxygen deficit in percent. For example, oxygen 0.8 goes in
                    // as 20; if a list returns 30, the result is 0.7. Only the lower bound of 0 is
                    // enforced.
                    v = (100.0f - v) * 0.01f;
                    p.oxygen[i] = v > 0.0f ? v : 0.0f;
                }
                if (p.smokeList) {
                    float v = p.smoke[i];
                    ApplyEffectorsScalar(p.smokeList, &in, &v);
                    p.smoke[i] = v > 0.0f ? v : 0.0f;
                }
                if (p.temperatureList) ApplyEffectorsScalar(p.temperatureList, &in, &p.temperature[i]);
                if (p.colorList) {
                    float rgb[3];
                    // Colour words from 0 to 65535 become 0 to 1 for the list, and ColorWord
                    // converts them back; a missing channel reads as 0 and is not written.
                    for (int c = 0; c < 3; ++c) rgb[c] = p.color[c] ? p.color[c][i] / 65535.0f : 0.0f;
                    ApplyEffectorsColor(p.colorList, &in, rgb);
                    for (int c = 0; c < 3; ++c)
                        if (p.color[c]) p.color[c][i] = ColorWord(rgb[c]);
                }

                // The channels are tested after the lists have run, so a voxel that a list has
                // just filled counts.
                if (p.smoke && std::fabs(p.smoke[i]) > 1e-6f) found |= CHANNEL_SMOKE;
                if (p.fuel && std::fabs(p.fuel[i]) > 1e-6f) found |= CHANNEL_FIRE;
                if (p.oxygen && std::fabs(p.oxygen[i]) > 1e-6f) found |= CHANNEL_OXY;
                if (p.temperature && std::fabs(p.temperature[i]) > 1e-6f) found |= CHANNEL_TEMP;
                for (uint16_t* c : p.color)
                    if (c && c[i] != 0) found |= CHANNEL_COL;

                // Without all three velocity fields, only the scalar lists and the channel scan
                // run.
                if (!hasVelocity) continue;
                float& vx = p.velocity[0][i];
                float& vy = p.velocity[1][i];
                float& vz = p.velocity[2][i];

                float e = damping;
                if (p.damping) {
                    float d = o.velocityDamping;
                    ApplyEffectorsScalar(p.damping, &in, &d);
                    // The damping list starts from the raw setting, and its result is clamped and
                    // raised to dt for this voxel alone.
                    e = std::pow(1.0f - Clamp01(d), dt);
                }
                vx *= e;
                vy *= e;
                vz *= e;

                float G[3] = {g[0], g[1], g[2]};
                // Directional gravity is left as precomputed unless point gravity or a gravity
                // list makes it per voxel; the list starts from gravityStrength.
                if (pointGravity || p.gravity) {
                    float s = o.gravityStrength;
                    if (p.gravity) ApplyEffectorsScalar(p.gravity, &in, &s);
                    if (pointGravity) {
                        // Voxel centres are (N0 + index + 0.5) * vs, shifted by half the extent in
                        // x and y only. For example, with N0 0, x 3, vs 0.1 and half 1, the centre
                        // is -0.65.
                        const float c[3] = {(static_cast<float>(n0[0] + x) + 0.5f) * vs - half[0],
                                            (static_cast<float>(n0[1] + y) + 0.5f) * vs - half[1],
                                            (static_cast<float>(n0[2] + z) + 0.5f) * vs};
                        const float r[3] = {gravity[0] - c[0], gravity[1] - c[1], gravity[2] - c[2]};
                        const float d = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
                        if (d > 1e-6f) {
                            const float q = d / scale;
                            // The pull points at the gravity point and falls with the square of
                            // the distance in scaled units. For example, with s 1, scale 1 and d
                            // 2, it is 1000/4 = 250. At the point itself there is no pull, which
                            // keeps d out of the divisor.
                            for (int a = 0; a < 3; ++a) G[a] = s * scale * (r[a] / d) * 1000.0f / (q * q);
                        } else {
                            G[0] = G[1] = G[2] = 0.0f;
                        }
                    } else {
                        for (int a = 0; a < 3; ++a) G[a] = s * scale * gravity[a];
                    }
                }

                // Each voxel starts from the settings, so one voxel's list result never carries
                // over to the next.
                float a = o.buoyancyFactor1, b = o.buoyancyFactor2, c = o.fuelBuoyancy;
                if (p.fuelBuoyancy) ApplyEffectorsScalar(p.fuelBuoyancy, &in, &c);
                if (p.smokeBuoyancy) ApplyEffectorsScalar(p.smokeBuoyancy, &in, &b);
                if (p.temperatureBuoyancy) ApplyEffectorsScalar(p.temperatureBuoyancy, &in, &a);

                // Sources push with their own temperature; elsewhere the push starts at
                // 100 degrees and grows with the step.
                const bool source = (flags & VOXEL_SOURCE) != 0;
                const float tPrime = p.temperature ? (source ? p.temperature[i] : p.temperature[i] - 100.0f) : 0.0f;
                const float smoke = p.smoke ? p.smoke[i] : 0.0f;
                const float fuel = p.fuel ? p.fuel[i] : 0.0f;
                float force[3];
                for (int k = 0; k < 3; ++k) {
                    // Without temperature the temperature term is 0, and without smoke the smoke
                    // term is skipped.
                    float f = p.temperature ? -G[k] * 0.001f * a * tPrime : 0.0f;
                    if (p.smoke) f -= G[k] * 0.002f * b * smoke;
                    if (fuel < 0.0f) f += -c * G[k] * std::fabs(fuel);
                    // Sources take the whole force in one step; elsewhere it is scaled by dt.
                    force[k] = source ? f : f * dt;
                }
                vx += force[0];
                vy += force[1];
                vz += force[2];

                // The velocity list runs last, so it sees velocities that are already damped and
                // pushed.
                if (p.velocityList) ApplyEffectorsVector(p.velocityList, &in, &vx, &vy, &vz);
            }
        }
    });
    return found;
}

}  // namespace

// Noise and vorticity read this copy, so the settings and lists stay fixed for the whole force
// stage.
void SmokeDynamicsMem::TakeForceSettings()
{
    ForceRunState& r = forceRun;
    for (int a = 0; a < 3; ++a) r.noiseAmount[a] = noiseAmount[a];
    r.vorticityType = vorticityType;
    r.vorticityAmount = vorticityAmount;
    r.vorticityList = effectorLists[kListVorticity];
    r.noiseAmountList = effectorLists[kListNoiseAmount];
    r.noiseSizeList = effectorLists[kListNoiseSize];
    r.useSimToWorld = useSimToWorld;
}

void SmokeDynamicsMem::ApplyForceVoxels(int threadIndex, int threadCount)
{
    const uint32_t found = ForcePass(*this, threadIndex, threadCount);
    // The bits of all threads are merged into the shared mask; a zero result skips the atomic
    // operation.
    if (found) activeChannels.fetch_or(found, std::memory_order_relaxed);
}

void SmokeDynamicsMem::ApplyForces(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount;
    Sync(t, n, [&] {
        // Inside a step the decisions were taken beside the step's settings.
        if (!(stepExchanges & kStepOpen)) TakeForceSettings();
        forceRun.clock = MilliClock();
    });
    Noise(t, n);
    ApplyLineFilters(t, n);
    // The reset happens in a serial part after the noise and filters, so it comes before any
    // thread ORs its bits in.
    Sync(t, n, [&] {
        Log(*this, 1, L"Noise() done in %.2f sec .", SecondsSince(forceRun.clock));
        activeChannels.store(0, std::memory_order_relaxed);
    });

    ApplyForceVoxels(t, n);
    // Every plane's velocity must be final before the wall condition runs on it.
    Sync(t, n);
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z})
        ApplyWallBoundary(t, n, F(*this, id), BOUNDARY_DAMPED, 1, 0);
    Sync(t, n);
    if (TeamCancelled()) return;

    Sync(t, n);
    // Any type other than VORTICITY_I takes the second method. The first needs the magnitude over
    // all planes first, hence the barrier between its two calls.
    if (forceRun.vorticityType != VORTICITY_I) {
        VorticityConfinementII(t, n);
    } else {
        ComputeVorticityMagnitude(t, n);
        Sync(t, n);
        if (TeamCancelled()) return;
        VorticityConfinement(t, n);
    }
    // The host is asked about cancelling once, in the serial part, after the stage is complete.
    Sync(t, n, [&] { CheckCancel(0, n); });
}

void SmokeDynamicsMem::Noise(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount;
    const ForceRunState& r = forceRun;
    // NaN amounts count as set, as any amount that is not 0.
    bool axisOn[3];
    for (int a = 0; a < 3; ++a) axisOn[a] = r.noiseAmountList != nullptr || !(r.noiseAmount[a] == 0.0f);
    // Every thread computes this from the same snapshot, so all of them skip the barriers
    // together. A size list alone still runs the pass.
    if (!axisOn[0] && !axisOn[1] && !axisOn[2] && !r.noiseSizeList) return;
    Sync(t, n);

    float* velocity[3];
    for (int a = 0; a < 3; ++a) velocity[a] = F(*this, static_cast<FieldId>(FIELD_VELOCITY_X + a));
    if (velocity[0] && velocity[1] && velocity[2]) {
        const uint16_t* flags = U16(*this, FIELD_FLAGS);
        // Voxel data is needed only when an amount or size list will read it.
        const bool record = r.noiseAmountList || r.noiseSizeList;
        const float size = noiseSize;
        // For example, a size of 2 gives a base frequency of 0.5; a size at or below 1e-6 is used
        // as it stands.
        const float base = size > 1e-6f ? 1.0f / size : size;
        const float octaves = noiseOctaves, phase = noisePhase, dt = this->dt;
        const float vs = voxelSize;
        const float n0[3] = {static_cast<float>(gridCells[0].N0) * vs, static_cast<float>(gridCells[1].N0) * vs,
                             static_cast<float>(gridCells[2].N0) * vs};
        // The x component samples the unshifted position, while y and z sample at fixed offsets,
        // so the three components are not the same noise.
        const float* offsets[3] = {nullptr, kTurbulenceOffsetY, kTurbulenceOffsetZ};
        const int ny = Ny(), nz = Nz();
        const VoxelDataInOptions options;
        VoxelDataIN in{};
        SetIdentityTransform(&in);
        // Without list 4 every voxel of a z row shares x, y and the feature size: the
        // octave rows keep their lattice set-up along the row.
        const bool rows = !r.noiseSizeList;
        // The row states live on this thread's stack, so each thread sets up its own rows for the
        // planes it owns.
        OctaveNoiseRow row[3];
        forces::ForComputePlanes(*this, t, n, 0, [&](int x) {
            // Unlike the force pass, noise covers every voxel, border layers included.
            for (int y = 0; y < ny; ++y) {
                const int64_t line = int64_t{x} * strideX + int64_t{y} * nz;
                if (rows) {
                    const float px = base * (n0[0] + static_cast<float>(x) * vs);
                    const float py = base * (n0[1] + static_cast<float>(y) * vs);
                    for (int a = 0; a < 3; ++a) {
                        if (!axisOn[a]) continue;
                        if (!offsets[a])
                            row[a].Start(px, py, phase, octaves, base * vs);
                        else
                            row[a].Start(px + offsets[a][0], py + offsets[a][1], phase, octaves, base * vs);
                    }
                }
                for (int z = 0; z < nz; ++z) {
                    const int64_t i = line + z;
                    // Solid and source voxels keep their velocity.
                    if (flags && (flags[i] & VOXEL_SOLID_OR_SOURCE)) continue;
                    if (record) FillVoxelDataIN(*this, static_cast<uint64_t>(i), x, y, z, options, &in);
                    float sum[3] = {};
                    if (rows) {
                        const float pz = base * (n0[2] + static_cast<float>(z) * vs);
                        for (int a = 0; a < 3; ++a)
                            if (axisOn[a]) sum[a] = row[a].At(offsets[a] ? pz + offsets[a][2] : pz);
                    } else {
                        float s = size;
                        ApplyEffectorsScalar(r.noiseSizeList, &in, &s);
                        // A size that is not above 1e-6, NaN included, leaves this voxel without
                        // noise.
                        if (!(s > 1e-6f)) continue;
                        const float f = 1.0f / s;
                        const float p[3] = {f * (n0[0] + static_cast<float>(x) * vs),
                                            f * (n0[1] + static_cast<float>(y) * vs),
                                            f * (n0[2] + static_cast<float>(z) * vs)};
                        for (int a = 0; a < 3; ++a) {
                            if (!axisOn[a]) continue;
                            if (!offsets[a]) {
                                sum[a] = OctaveNoise4(p, phase, octaves);
                            } else {
                                const float q[3] = {p[0] + offsets[a][0], p[1] + offsets[a][1], p[2] + offsets[a][2]};
                                sum[a] = OctaveNoise4(q, phase, octaves);
                            }
                        }
                    }
                    float amount[3] = {r.noiseAmount[0], r.noiseAmount[1], r.noiseAmount[2]};
                    if (r.noiseAmountList) ApplyEffectorsVector(r.noiseAmountList, &in, &amount[0], &amount[1], &amount[2]);
                    for (int a = 0; a < 3; ++a)
                        if (axisOn[a]) velocity[a][i] += sum[a] * (dt * amount[a]);
                }
            }
        });
    }
    // No thread may go on to the line filters while another is still writing noise.
    Sync(t, n);
}
