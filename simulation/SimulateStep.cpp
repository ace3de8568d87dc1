// The body of one simulation step, run by every step thread: the stages in their fixed
// order with barriers between them, the serial bookkeeping on thread 0 (host queries
// and notifications, exchanges, log lines), and at the end the output fields showing
// the new state.
//
// Every decision that chooses a branch with barriers in it is taken by thread 0 in a
// serial part (the settings in the second barrier, each skip answer in the last serial
// part before its stage) and read by all threads from stepRun, so the team never splits.
// The exchanges that borrow storage are recorded in stepExchanges, so a step that ends
// early (cancel, failed allocation, exception) can be put right by FinishStepFields, or,
// when a host runs the step body on threads of its own, by the team before it returns.
// Either way the pressure of an unfinished step is cleared: the next projection starts
// from it, and it then holds colour scratch or a part-solved pressure.
#include <cmath>
#include <cstdlib>

#include "platform/FieldMemory.h"
#include "simulation/ResetTextureCoordSet.h"
#include "simulation/StepSupport.h"
#include "solvers/AdvectionSupport.h"

using namespace step;

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;

struct OutputPair {
    FieldId output;
    FieldId simulation;
};
constexpr OutputPair kOutputScalars[4] = {{FIELD_OUT_SMOKE, FIELD_SMOKE},
                                          {FIELD_OUT_FIRE, FIELD_FUEL},
                                          {FIELD_OUT_OXYGEN, FIELD_OXYGEN},
                                          {FIELD_OUT_TEMPERATURE, FIELD_TEMPERATURE}};

/// Takes what the team branches on from the settings (thread 0, second barrier).
void TakeStepSettings(SmokeDynamicsMem& o)
{
    SmokeDynamicsMem::StepRunState& r = o.stepRun;
    // A negative type is not one of the schemes: it moves like Default.
    r.advectionType = o.advectionType < 0 ? ADVECTION_DEFAULT : o.advectionType;
    r.viscosity = o.velocityDiffusion;
    r.smokeDiffusion = o.smokeDiffusion;
    r.temperatureDiffusion = o.temperatureDiffusion;
    r.fuelDiffusion = o.fuelDiffusion;
    r.oxygenDiffusion = o.oxygenDiffusion;
    r.useSimToWorld = o.useSimToWorld;
    r.gridMotion = o.gridMotion;
    r.textureCycling = o.textureCycling;
    r.textureCyclePeriod = o.textureCyclePeriod;
    r.eigMode = o.eigMode;
    r.skipForces = r.skipAdvectVelocities = r.skipProjection = r.skipAdvectFields = r.skipBurn = 1;
    r.wrapA = r.wrapB = 0;
    r.eigFailed = 0;
}

/// Empties an output scalar slot before the step borrows it. Storage the slot owns is
/// freed (an alias only unlinked); when the simulation field is itself linked to that
/// storage, the simulation field takes it over instead, so nothing dangles.
void ReleaseOutputSlot(SmokeDynamicsMem& o, FieldId out, FieldId sim)
{
    if (o.fieldData[out] == nullptr && o.allocMethod[out] != ALLOC_ALIAS) return;
    if (o.allocMethod[out] != ALLOC_ALIAS && o.fieldData[out] != nullptr && o.fieldData[sim] == o.fieldData[out] &&
        o.allocMethod[sim] == ALLOC_ALIAS) {
        o.ReleaseLinkedOriginal(sim);
        o.allocMethod[sim] = o.allocMethod[out];
        o.mappedBytes[sim] = o.mappedBytes[out];
        o.fieldData[out] = nullptr;
        o.allocMethod[out] = ALLOC_HEAP;
        o.mappedBytes[out] = 0;
        return;
    }
    o.FreeField(out);
}

/// Output scalars name the simulation arrays without owning them.
void AliasOutputs(SmokeDynamicsMem& o)
{
    for (const OutputPair& p : kOutputScalars) {
        ReleaseOutputSlot(o, p.output, p.simulation);
        if (o.fieldData[p.simulation] == nullptr) continue;
        o.fieldData[p.output] = o.fieldData[p.simulation];
        o.allocMethod[p.output] = ALLOC_ALIAS;
        o.mappedBytes[p.output] = 0;
    }
}

void SwapOutputBorrow(SmokeDynamicsMem& o)
{
    o.SwapFields(FIELD_OUT_VELOCITY_X, FIELD_OUT_SMOKE);
    o.SwapFields(FIELD_OUT_VELOCITY_Y, FIELD_OUT_FIRE);
    o.SwapFields(FIELD_OUT_VELOCITY_Z, FIELD_OUT_TEMPERATURE);
}

void WallScalars(SmokeDynamicsMem& o, int t, int n, WallBoundaryMode mode, int useWallTypes)
{
    for (FieldId id : {FIELD_TEMPERATURE, FIELD_SMOKE, FIELD_FUEL, FIELD_OXYGEN})
        o.ApplyWallBoundary(t, n, F(o, id), mode, useWallTypes, 0);
}

void WallVelocity(SmokeDynamicsMem& o, int t, int n, WallBoundaryMode mode)
{
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z})
        o.ApplyWallBoundary(t, n, F(o, id), mode, 1, 0);
}

/// Step 18: source voxels lose a tenth of their smoke, temperature and velocity.
void DampSources(SmokeDynamicsMem& o, int t, int n)
{
    const uint16_t* flags = U16(o, FIELD_FLAGS);
    if (!flags) return;
    float* fields[5] = {F(o, FIELD_SMOKE), F(o, FIELD_TEMPERATURE), F(o, FIELD_VELOCITY_X), F(o, FIELD_VELOCITY_Y),
                        F(o, FIELD_VELOCITY_Z)};
    const int64_t plane = o.strideX;
    ForPlanes(o, t, n, 0, [&](int x) {
        const int64_t begin = int64_t{x} * plane, end = begin + plane;
        for (int64_t i = begin; i < end; ++i) {
            if (!(flags[i] & VOXEL_SOURCE)) continue;
            for (float* f : fields)
                if (f) f[i] *= 0.9f;
        }
    });
}

/// Step 21: the texture coordinates of the grid's faces restart from their positions.
void WriteTextureBorder(SmokeDynamicsMem& o, int t, int n)
{
    float* sets[4][3];
    const FieldId first[4] = {FIELD_TEXTURE_X, FIELD_OUT_TEXTURE_X, FIELD_TEXTURE_BX, FIELD_OUT_TEXTURE_BX};
    for (int s = 0; s < 4; ++s)
        for (int a = 0; a < 3; ++a) sets[s][a] = F(o, static_cast<FieldId>(first[s] + a));
    const int nx = o.Nx(), ny = o.Ny(), nz = o.Nz();
    ForPlanes(o, t, n, 0, [&](int x) {
        const bool xFace = x == 0 || x == nx - 1;
        for (int y = 0; y < ny; ++y) {
            const bool yFace = xFace || y == 0 || y == ny - 1;
            const int64_t row = int64_t{x} * o.strideX + int64_t{y} * nz;
            for (int z = 0; z < nz; ++z) {
                // Inside a row only its two ends lie on a face, unless the row does.
                if (!yFace && z != 0 && z != nz - 1) {
                    z = nz - 2;
                    continue;
                }
                float p[3];
                advection::TextureFromPosition(o, x, y, z, p);
                for (auto& s : sets)
                    for (int a = 0; a < 3; ++a)
                        if (s[a]) s[a][row + z] = p[a];
            }
        }
    });
}

bool AllExist(SmokeDynamicsMem& o, std::initializer_list<FieldId> ids)
{
    for (FieldId id : ids)
        if (!o.fieldData[id]) return false;
    return true;
}

bool Ask(SmokeDynamicsMem& o, bool (SimulationHost::*query)())
{
    // Without a host the stages that need its permission are skipped.
    return o.host == nullptr || (o.host->*query)();
}

template <void (SimulationHost::*note)()>
void Notify(SmokeDynamicsMem& o)
{
    if (o.host) (o.host->*note)();
}

/// Steps 1 to 34; 1 when the step ran to its end, 0 when it was cancelled.
int Pipeline(SmokeDynamicsMem& o, int t, int n)
{
    SmokeDynamicsMem::StepRunState& r = o.stepRun;

    // 1, 2: a fresh start of the step.
    o.Sync(t, n);
    o.Sync(t, n, [&] {
        o.stepExchanges = kStepOpen;
        o.cancelFlag.store(0, std::memory_order_relaxed);
        o.CheckCancel(0, n);
        // The seed is computed in 64 bits and wraps: no overflow for any frame.
        std::srand(static_cast<unsigned>(static_cast<int64_t>(o.randomSeedBase) + o.frame));
        for (const OutputPair& p : kOutputScalars) ReleaseOutputSlot(o, p.output, p.simulation);
        o.useDensityWeights = (o.smokeDensityWeight > 0.0f || o.temperatureDensityWeight > 0.0f) ? 1 : 0;
        TakeStepSettings(o);
        o.TakeForceSettings();
        // The burn's model, step time and share, for the combustion stage's team.
        o.TakeBurnDecisions();
        o.burnRun.taken = 1;
    });

    // 3: output velocity and divergence scratch start from zero.
    for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_DIVERGENCE})
        ZeroPlanes(o, t, n, id);
    o.Sync(t, n);

    // 4, 5.
    WallScalars(o, t, n, BOUNDARY_ZERO, 0);
    o.Sync(t, n);
    o.MarkStencilFlags(t, n);
    o.Sync(t, n);
    if (o.TeamCancelled()) return 0;

    // 6, 7: forces.
    o.Sync(t, n, [&] {
        r.clock = MilliClock();
        r.skipForces = Ask(o, &SimulationHost::SkipApplyForces) ? 1 : 0;
        if (r.skipForces) o.activeChannels.store(0, std::memory_order_relaxed);
    });
    if (!r.skipForces)
        o.ApplyForces(t, n);
    else
        o.RebuildActiveChannels(t, n);
    o.Sync(t, n, [&] {
        if (o.cancelFlag.load(std::memory_order_relaxed) != 0) return;
        if (r.skipForces)
            Log(o, 0, L"ApplyForces skipped.");
        else
            Log(o, 0, L"ApplyForces done in %.2f sec", SecondsSince(r.clock));
        Notify<&SimulationHost::OnForcesDone>(o);
    });
    if (o.TeamCancelled()) return 0;

    // 8, 9: obstacles, viscosity.
    o.ConstrainVelocityAtObstacles(t, n);
    o.Sync(t, n);
    if (o.TeamCancelled()) return 0;
    if (r.viscosity > 0.0f)
        for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z})
            o.Diffuse(t, n, id, FIELD_DIVERGENCE, FIELD_OUT_VELOCITY_X, r.viscosity);

    // 10, 11, 12: velocity advection.
    o.Sync(t, n, [&] {
        r.clock = MilliClock();
        r.skipAdvectVelocities = Ask(o, &SimulationHost::SkipAdvectVelocities) ? 1 : 0;
    });
    if (r.useSimToWorld) WallVelocity(o, t, n, BOUNDARY_COPY);
    if (!r.skipAdvectVelocities) {
        o.Advect(t, n, 0);
        o.Sync(t, n);
    } else {
        // Both sets hold the unadvected velocity: copied by planes, exchanged serially.
        for (int a = 0; a < 3; ++a)
            CopyPlanes(o, t, n, static_cast<FieldId>(FIELD_VELOCITY_X + a), static_cast<FieldId>(FIELD_OUT_VELOCITY_X + a));
        o.Sync(t, n, [&] {
            for (int a = 0; a < 3; ++a) {
                const auto s = static_cast<FieldId>(FIELD_VELOCITY_X + a);
                const auto d = static_cast<FieldId>(FIELD_OUT_VELOCITY_X + a);
                if (o.fieldData[s] && o.fieldData[d]) o.SwapFields(s, d);
            }
        });
        o.Sync(t, n);
    }
    if (o.TeamCancelled()) return 0;
    o.Sync(t, n, [&] {
        if (r.skipAdvectVelocities) {
            Log(o, 0, L"Advect velocities skipped.");
        } else {
            const double s = SecondsSince(r.clock);
            Log(o, 0, L"Advect velocities done.");
            Log(o, 1, L"in %.2f sec (%.1f MVOPS)", s, Mvops(o, s));
        }
        Notify<&SimulationHost::OnAdvectVelocitiesDone>(o);
    });

    // 13 to 16: projection, with field 15 a zeroed scratch borrowed from 16.
    o.ConstrainVelocityAtObstacles(t, n);
    o.Sync(t, n);
    if (o.TeamCancelled()) return 0;
    ZeroPlanes(o, t, n, FIELD_OUT_VELOCITY_X);
    o.Sync(t, n, [&] {
        o.SwapFields(FIELD_OUT_VELOCITY_X, FIELD_PROJECTION_SPARE);
        o.stepExchanges |= kExchangeSpare;
        r.skipProjection = Ask(o, &SimulationHost::SkipProjection) ? 1 : 0;
    });
    if (!r.skipProjection) o.Project(t, n);
    if (o.TeamCancelled()) return 0;
    o.Sync(t, n, [&] {
        o.SwapFields(FIELD_OUT_VELOCITY_X, FIELD_PROJECTION_SPARE);
        o.stepExchanges &= ~uint32_t{kExchangeSpare};
        Notify<&SimulationHost::OnProjectionDone>(o);
    });

    // 17, 18.
    if (r.advectionType != ADVECTION_FORWARD) o.ExtrapolateIntoObstacles(t, n);
    if (o.TeamCancelled()) return 0;
    DampSources(o, t, n);

    // 19, 20: the output slots lend their zeroed arrays to the field advection.
    for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z}) ZeroPlanes(o, t, n, id);
    o.Sync(t, n, [&] {
        SwapOutputBorrow(o);
        o.stepExchanges |= kExchangeOutputs;
        if (o.fieldData[FIELD_OXYGEN]) {
            if (o.AllocateField(FIELD_WORK4)) {
                o.SwapFields(FIELD_WORK4, FIELD_OUT_OXYGEN);
                o.stepExchanges |= kExchangeOxygen;
            } else {
                // AllocateField has logged its warning; the step cannot go on.
                o.cancelFlag.store(1, std::memory_order_relaxed);
            }
        }
        r.clock = MilliClock();
    });
    if (o.TeamCancelled()) return 0;

    // 21, 22, 23, 24: field advection.
    if ((r.gridMotion || r.useSimToWorld) &&
        AllExist(o, {FIELD_TEXTURE_X, FIELD_TEXTURE_Y, FIELD_TEXTURE_Z, FIELD_TEXTURE_BX, FIELD_TEXTURE_BY,
                     FIELD_TEXTURE_BZ, FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z,
                     FIELD_OUT_TEXTURE_BX, FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ}))
        WriteTextureBorder(o, t, n);
    o.Sync(t, n, [&] { r.skipAdvectFields = Ask(o, &SimulationHost::SkipAdvectFields) ? 1 : 0; });
    if (r.useSimToWorld) WallScalars(o, t, n, BOUNDARY_COPY, 1);
    for (FieldId id : {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B})
        o.ApplyWallBoundaryU16(t, n, U16(o, id), BOUNDARY_COPY, 1, 0);
    if (!r.skipAdvectFields) {
        o.Advect(t, n, 1);
        o.Sync(t, n);
    } else {
        o.Sync(t, n, [&] {
            SwapOutputBorrow(o);
            if (o.stepExchanges & kExchangeOxygen) o.SwapFields(FIELD_WORK4, FIELD_OUT_OXYGEN);
            o.stepExchanges &= ~uint32_t{kExchangeOutputs | kExchangeOxygen};
            if (o.fieldData[FIELD_WORK4]) o.FreeField(FIELD_WORK4);
        });
        o.Sync(t, n);
    }
    if (o.TeamCancelled()) return 0;
    o.Sync(t, n, [&] {
        if (r.skipAdvectFields) {
            Log(o, 0, L"Advect fields skipped.");
        } else {
            const double s = SecondsSince(r.clock);
            Log(o, 0, L"Advect fields done.");
            Log(o, 1, L"in %.2f sec (%.1f MVOPS)", s, Mvops(o, s));
        }
        Notify<&SimulationHost::OnAdvectFieldsDone>(o);
        r.clock = MilliClock();
    });

    // 25: dissipation.
    o.DissipateRoTemp(t, n);
    o.Sync(t, n, [&] {
        Log(o, 1, L"DissipateRoTemp done in %.2f sec", SecondsSince(r.clock));
        o.CheckCancel(0, n);
        r.clock = MilliClock();
    });
    if (o.TeamCancelled()) return 0;

    // 26, 27: walls, diffusion.
    WallScalars(o, t, n, BOUNDARY_ZERO, 0);
    o.Sync(t, n);
    bool diffused = false;
    const struct {
        FieldId id;
        float rate;
    } diffusions[4] = {{FIELD_SMOKE, r.smokeDiffusion},
                       {FIELD_TEMPERATURE, r.temperatureDiffusion},
                       {FIELD_FUEL, r.fuelDiffusion},
                       {FIELD_OXYGEN, r.oxygenDiffusion}};
    for (const auto& d : diffusions) {
        if (!(d.rate > 0.0f) || !o.fieldData[d.id]) continue;
        o.Diffuse(t, n, d.id, FIELD_DIVERGENCE, FIELD_OUT_VELOCITY_X, d.rate);
        diffused = true;
        if (o.TeamCancelled()) return 0;
    }
    if (diffused) o.Sync(t, n, [&] { Log(o, 1, L"Diffuse done in %.2f sec", SecondsSince(r.clock)); });
    o.Sync(t, n);
    if (o.TeamCancelled()) return 0;

    // 28: texture cycling.
    if (r.textureCycling && o.fieldData[FIELD_TEXTURE_X] && r.textureCyclePeriod != 0) {
        const float p0 = o.phaseTime;
        o.Sync(t, n, [&] {
            o.phaseTime += o.dt * kTwoPi / static_cast<float>(r.textureCyclePeriod);
            o.phaseA = (1.0f - std::cos(o.phaseTime)) * 0.5f;
            o.phaseB = (1.0f - std::cos(o.phaseTime + kPi)) * 0.5f;
        });
        const float p = o.phaseTime;
        const bool wrapA = std::sin(p0) < 0.0f && std::sin(p) >= 0.0f;
        const bool wrapB = std::sin(p0 + kPi) < 0.0f && std::sin(p + kPi) >= 0.0f;
        o.Sync(t, n, [&] {
            if (wrapA) o.phaseA = 0.0f;
            if (wrapB) o.phaseB = 0.0f;
        });
        const int nx = o.Nx(), ny = o.Ny(), nz = o.Nz();
        const int n0[3] = {o.gridCells[0].N0, o.gridCells[1].N0, o.gridCells[2].N0};
        if (wrapA)
            o.Sync(t, n, [&] {
                ResetTextureCoordSet(F(o, FIELD_TEXTURE_X), F(o, FIELD_TEXTURE_Y), F(o, FIELD_TEXTURE_Z), nx, ny, nz,
                                     n0[0], n0[1], n0[2], o.voxelSize);
            });
        if (wrapB)
            o.Sync(t, n, [&] {
                ResetTextureCoordSet(F(o, FIELD_TEXTURE_BX), F(o, FIELD_TEXTURE_BY), F(o, FIELD_TEXTURE_BZ), nx, ny,
                                     nz, n0[0], n0[1], n0[2], o.voxelSize);
            });
    }

    // 29: Extra Detail preparation.
    if (r.eigMode) {
        o.Sync(t, n, [&] { r.clock = MilliClock(); });
        o.EIG(t, n);
        o.Sync(t, n, [&] { Log(o, 1, L"EIG time: %d", static_cast<int>(MilliClock() - r.clock)); });
        o.Sync(t, n, [&] { r.clock = MilliClock(); });
        if (!o.CADE(t, n)) o.Sync(t, n, [&] { o.cancelFlag.store(1, std::memory_order_relaxed); });
        o.Sync(t, n, [&] { Log(o, 1, L"CADE time: %d", static_cast<int>(MilliClock() - r.clock)); });
    }

    // 30, 31, 32: combustion, on a zeroed pressure field.
    o.Sync(t, n, [&] {
        Notify<&SimulationHost::OnDissipationDone>(o);
        r.skipBurn = Ask(o, &SimulationHost::SkipBurn) ? 1 : 0;
    });
    ZeroPlanes(o, t, n, FIELD_PRESSURE);
    o.Sync(t, n);
    if (!r.skipBurn) o.BurnFuel(t, n);
    o.Sync(t, n, [&] {
        o.burnRun.taken = 0;
        Notify<&SimulationHost::OnBurnDone>(o);
    });

    // 33: the outputs show the new state.
    for (int a = 0; a < 3; ++a)
        CopyPlanes(o, t, n, static_cast<FieldId>(FIELD_VELOCITY_X + a), static_cast<FieldId>(FIELD_OUT_VELOCITY_X + a));
    o.Sync(t, n, [&] {
        AliasOutputs(o);
        o.stepExchanges = 0;
    });
    return 1;
}

/// Undoes the exchanges a step left open and releases its work storage and colour
/// work pointers; the open-step mark stays. Thread 0 or the calling thread only.
void PutBackBorrowed(SmokeDynamicsMem& o)
{
    if (o.stepExchanges & kExchangeSpare) o.SwapFields(FIELD_OUT_VELOCITY_X, FIELD_PROJECTION_SPARE);
    o.stepExchanges &= ~uint32_t{kExchangeSpare};
    if (o.stepExchanges & kExchangeOutputs) SwapOutputBorrow(o);
    o.stepExchanges &= ~uint32_t{kExchangeOutputs};
    if (o.stepExchanges & kExchangeOxygen) o.SwapFields(FIELD_WORK4, FIELD_OUT_OXYGEN);
    o.stepExchanges &= ~uint32_t{kExchangeOxygen};
    if (o.fieldData[FIELD_WORK4] || o.allocMethod[FIELD_WORK4] == ALLOC_ALIAS) o.FreeField(FIELD_WORK4);
    if (o.stepOwnsMask && o.workMaskU16) HeapFree(o.workMaskU16);
    o.stepOwnsMask = 0;
    o.workMaskU16 = nullptr;
    for (uint16_t*& c : o.colorScratch) c = nullptr;
    o.burnRun.taken = 0;
}

/// Thread t's share of closing a step that ended early: the outputs get the velocity,
/// and the pressure, which holds colour scratch or a part-solved pressure, is cleared
/// so that the next projection starts from zero as after any step.
void CloseOpenStepPlanes(SmokeDynamicsMem& o, int t, int n)
{
    for (int a = 0; a < 3; ++a)
        CopyPlanes(o, t, n, static_cast<FieldId>(FIELD_VELOCITY_X + a), static_cast<FieldId>(FIELD_OUT_VELOCITY_X + a));
    ZeroPlanes(o, t, n, FIELD_PRESSURE);
}

/// The end of a step whose team a host started on threads of its own: no RunStep
/// follows to call FinishStepFields, so the team does the same work itself, the copy
/// and the clearing split over its threads. Every thread of the team calls it.
void CloseHostTeamStep(SmokeDynamicsMem& o, int t, int n)
{
    o.Sync(t, n, [&] {
        PutBackBorrowed(o);
        o.stepClosing = (o.stepExchanges & kStepOpen) ? 1 : 0;
    });
    if (o.stepClosing) CloseOpenStepPlanes(o, t, n);
    o.Sync(t, n, [&] {
        if (o.stepClosing) AliasOutputs(o);
        o.stepClosing = 0;
        o.stepExchanges = 0;
    });
}

}  // namespace

int SmokeDynamicsMem::SimulateStep(StepThreadArgs* args)
{
    if (args == nullptr) return 0;
    const int t = args->index, n = args->count < 1 ? 1 : args->count;
    if (n > 1) {
        const int result = Pipeline(*this, t, n);
        if (!stepInRunner) CloseHostTeamStep(*this, t, n);
        return result;
    }
    // Alone on the calling thread, the step itself leaves the fields right however it ends.
    int result = 0;
    try {
        result = Pipeline(*this, 0, 1);
    } catch (...) {
        FinishStepFields();
        throw;
    }
    FinishStepFields();
    return result;
}

void SmokeDynamicsMem::FinishStepFields(int threads)
{
    PutBackBorrowed(*this);
    if (stepExchanges & kStepOpen) {
        // The copy is most of the time a cancelled step takes to return: split it.
        auto close = [&](int t, int n) { CloseOpenStepPlanes(*this, t, n); };
        if (threads > 1 && !barrier.IsBusy())
            RunThreaded(threads, close);
        else
            close(0, 1);
        AliasOutputs(*this);
    }
    stepExchanges = 0;
}
