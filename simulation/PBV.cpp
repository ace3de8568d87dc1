// The Extra Detail step body, run by every step thread when the step has a base
// object: the velocity comes from the base object plus noise (SynthesizeVelocity),
// effectors act on the scalars, and the scalars are advected, dissipated and burned
// as in an ordinary step. There are no forces and no projection.
//
// Every branch that holds barriers depends on what thread 0 took in a serial part
// (the cancel state latched by Sync, the advection type, the burn's answer), so the
// team never splits. The step leaves the output scalars as they are: an Extra Detail
// object owns them, and making them aliases of the simulation fields, as the end of
// an ordinary step does, would have the next advection read and write one array.
#include <cstdlib>

#include "simulation/ExtraDetail.h"
#include "simulation/StepSupport.h"
#include "sources/SceneNodes.h"

using namespace step;

namespace {

// Effector lists of the effector pass.
constexpr int kFuelList = 5, kOxygenList = 6, kSmokeList = 12, kTemperatureList = 17, kColorList = 22;

/// Effectors on the scalars of the interior voxels outside obstacles and walls.
void EffectorPass(SmokeDynamicsMem& o, int t, int n)
{
    float* fuel = F(o, FIELD_FUEL);
    float* oxygen = F(o, FIELD_OXYGEN);
    float* smoke = F(o, FIELD_SMOKE);
    float* temperature = F(o, FIELD_TEMPERATURE);
    uint16_t* color[3] = {U16(o, FIELD_COLOR_R), U16(o, FIELD_COLOR_G), U16(o, FIELD_COLOR_B)};
    const bool hasColor = color[0] && color[1] && color[2];
    const EffectorListNode* const* lists = o.effectorLists;
    const bool any = (lists[kFuelList] && fuel) || (lists[kOxygenList] && oxygen) || (lists[kSmokeList] && smoke) ||
                     (lists[kTemperatureList] && temperature) || (lists[kColorList] && hasColor);
    if (!any) return;
    const uint16_t* flags = U16(o, FIELD_FLAGS);

    VoxelDataIN in{};
    SetIdentityTransform(&in);
    VoxelDataInOptions options;
    options.fillOxygen = false;
    options.cellCorner = true;  // the effectors of this pass see the cell's corner
    const int ny = o.Ny(), nz = o.Nz();
    ForPlanes(o, t, n, 1, [&](int x) {
        for (int y = 1; y < ny - 1; ++y)
            for (int z = 1; z < nz - 1; ++z) {
                const int64_t i = int64_t{x} * o.strideX + int64_t{y} * nz + z;
                if (flags && (flags[i] & (VOXEL_OBSTACLE | VOXEL_WALL))) continue;
                FillVoxelDataIN(o, static_cast<uint64_t>(i), x, y, z, options, &in);
                in.oxygen = 0.0f;
                if (fuel) ApplyEffectorsScalar(lists[kFuelList], &in, &fuel[i]);
                if (oxygen) ApplyEffectorsScalar(lists[kOxygenList], &in, &oxygen[i]);
                if (smoke) ApplyEffectorsScalar(lists[kSmokeList], &in, &smoke[i]);
                if (temperature) ApplyEffectorsScalar(lists[kTemperatureList], &in, &temperature[i]);
                if (hasColor && lists[kColorList]) {
                    float rgb[3];
                    for (int c = 0; c < 3; ++c) rgb[c] = static_cast<float>(color[c][i]) / 65535.0f;
                    ApplyEffectorsColor(lists[kColorList], &in, rgb);
                    for (int c = 0; c < 3; ++c) color[c][i] = ColorComponentToU16(rgb[c]);
                }
            }
    });
}

/// Steps 1 to 13; the early returns all follow a barrier whose latched state every
/// thread shares.
void Body(SmokeDynamicsMem& o, int t, int n)
{
    SmokeDynamicsMem::StepRunState& r = o.stepRun;

    // 1.
    o.Sync(t, n, [&] {
        o.cancelFlag.store(0, std::memory_order_relaxed);
        o.CheckCancel(0, n);
        std::srand(static_cast<unsigned>(static_cast<int64_t>(o.randomSeedBase) + o.frame));
        o.activeChannels.store(0, std::memory_order_relaxed);
        r.advectionType = o.advectionType < 0 ? ADVECTION_DEFAULT : o.advectionType;
        r.skipBurn = (o.host == nullptr || o.host->SkipBurn()) ? 1 : 0;
    });

    // 2, 3.
    o.Sync(t, n, [&] {
        const ChannelMask mask = ComputeNonEmptyChannelMask(
            F(o, FIELD_SMOKE), F(o, FIELD_FUEL), F(o, FIELD_OXYGEN), F(o, FIELD_TEMPERATURE), U16(o, FIELD_COLOR_R),
            U16(o, FIELD_COLOR_G), U16(o, FIELD_COLOR_B), U16(o, FIELD_FLAGS), o.cellCount);
        o.activeChannels.fetch_or(mask, std::memory_order_relaxed);
    });
    o.Sync(t, n);
    if (o.TeamCancelled()) return;

    // 4, 5, 6, 7.
    o.Sync(t, n);
    o.Sync(t, n, [&] { Log(o, 0, L"Starting PBV "); });
    o.SynthesizeVelocity(t, n);
    o.Sync(t, n);
    EffectorPass(o, t, n);
    o.Sync(t, n);
    o.Sync(t, n);
    if (o.TeamCancelled()) return;

    // 8, 9, 10.
    const bool advanced = r.advectionType == ADVECTION_ADVANCED_FIELDS || r.advectionType == ADVECTION_ADVANCED_ALL;
    o.Sync(t, n, [&] {
        if (advanced && !o.fieldData[FIELD_DIVERGENCE]) o.AllocateField(FIELD_DIVERGENCE);
        if (advanced && !o.fieldData[FIELD_DIVERGENCE]) o.cancelFlag.store(1, std::memory_order_relaxed);
        r.clock = MilliClock();
    });
    if (o.TeamCancelled()) return;
    o.Advect(t, n, 1);
    o.Sync(t, n);
    o.Sync(t, n, [&] { Log(o, 0, L"AdvectFields %.1fs", SecondsSince(r.clock)); });
    if (o.TeamCancelled()) return;

    // 11, 12, 13.
    o.DissipateRoTemp(t, n);
    if (r.skipBurn) return;
    o.Sync(t, n, [&] { r.clock = MilliClock(); });
    o.BurnFuel(t, n);
    o.Sync(t, n);
    o.Sync(t, n, [&] {
        Log(o, 0, L"Burn Fuel: %.0f ms", static_cast<double>(static_cast<uint32_t>(MilliClock() - r.clock)));
    });
}

}  // namespace

int SmokeDynamicsMem::PBV(StepThreadArgs* args)
{
    if (args == nullptr) return 0;
    const int t = args->index, n = args->count < 1 ? 1 : args->count;
    Body(*this, t, n);
    // The step is complete as it stands, however it ended: nothing is left for the
    // runner to put back (see the file comment).
    Sync(t, n, [&] { stepExchanges = 0; });
    return 0;
}
