// Combustion, the default model: voxels at or above the ignition temperature burn a
// fixed share of their fuel per unit of time, which heats them, adds an expansion
// source for the next projection and makes smoke. The fuel's sign holds the burning
// state: negative fuel has not reached ignition.
#include <atomic>
#include <cmath>

#include "simulation/BurnVoxel.h"
#include "simulation/Combustion.h"
#include "simulation/PerlinNoise.h"

namespace {

/// The constants of a burn without effector lists, noise or partial step.
struct PlainBurn {
    float rate, ignition, heat, expansion, smokeAmount, smokeTemperature, dx, step;
};

/// What the plain burn does to the smoke field.
enum class SmokeRule { None, ClearSolid, Puff, ByTemperature };

// The selects below become vector blends only when comparisons are not treated as
// possible traps; no value changes (contraction stays off, as everywhere). Clang has
// no such pragma and needs none: it does not take comparisons for traps by default.
#if !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math", "fp-contract=off")
#endif

/// One run of voxels of the plain burn, written without branches so that it
/// vectorises: every voxel gets the values the per-voxel rules give it (a value a rule
/// leaves is stored back unchanged).
// An AVX2 clone is picked when the library is loaded. The thread checker's runtime is
// not ready when that choice runs, so its builds keep the one portable form; clang
// does not clone templates, so its builds (fuzz targets, benchmarks) keep it too.
#if defined(__SANITIZE_THREAD__) || defined(__clang__)
#define KVR_BURN_CLONES
#else
#define KVR_BURN_CLONES __attribute__((target_clones("avx2", "default")))
#endif

template <SmokeRule Smoke, bool Expand>
KVR_BURN_CLONES void PlainBurnRun(const PlainBurn& k, const uint16_t* __restrict flags, float* __restrict fuel,
                  float* __restrict temperature, float* __restrict smoke, float* __restrict pressure, int64_t count)
{
    for (int64_t i = 0; i < count; ++i) {
        const bool solid = (flags[i] & VOXEL_SOLID) != 0;
        const float a = __builtin_fabsf(fuel[i]);  // a call would not be inlined here
        const float T = temperature[i];
        const bool dust = a < 0.01f;
        const bool cold = k.ignition > T;
        const bool burn = !solid & !dust & !cold;
        const float G = k.rate * a;
        const float left = a - G;
        const float hot = T + k.heat * G;
        const float kept = left < 0.01f ? 0.0f : left;
        const float unlit = cold ? -a : kept;
        fuel[i] = (solid | dust) ? 0.0f : unlit;
        const float warmed = burn ? hot : T;
        temperature[i] = solid ? 0.0f : warmed;
        if constexpr (Smoke != SmokeRule::None) {
            const float s = smoke[i];
            float made = s;
            if constexpr (Smoke == SmokeRule::ByTemperature) {
                const bool puff = burn & (hot >= k.smokeTemperature) & (a > 0.0f);
                made = puff ? s + k.smokeAmount * G : s;
            } else if constexpr (Smoke == SmokeRule::Puff) {
                const bool puff = burn & (a > 0.1f) & (left < 0.1f);
                made = puff ? s + k.smokeAmount : s;
            }
            smoke[i] = solid ? 0.0f : made;
        }
        if constexpr (Expand) {
            const float p = pressure[i];
            const float pushed = p + k.expansion * G * k.dx / k.step;
            pressure[i] = burn ? pushed : p;
        }
    }
}

#if !defined(__clang__)
#pragma GCC pop_options
#endif

using PlainBurnRunFn = void (*)(const PlainBurn&, const uint16_t*, float*, float*, float*, float*, int64_t);

template <SmokeRule Smoke>
PlainBurnRunFn PickExpand(bool expand)
{
    return expand ? PlainBurnRun<Smoke, true> : PlainBurnRun<Smoke, false>;
}

PlainBurnRunFn PickPlainBurnRun(SmokeRule smoke, bool expand)
{
    switch (smoke) {
    case SmokeRule::None: return PickExpand<SmokeRule::None>(expand);
    case SmokeRule::ClearSolid: return PickExpand<SmokeRule::ClearSolid>(expand);
    case SmokeRule::Puff: return PickExpand<SmokeRule::Puff>(expand);
    case SmokeRule::ByTemperature: break;
    }
    return PickExpand<SmokeRule::ByTemperature>(expand);
}

}  // namespace

void SmokeDynamicsMem::TakeBurnDecisions()
{
    // The retiming's partial step writes dt on this object from its own thread; a team
    // of this object reads it once, here.
    const float d = std::atomic_ref<float>(dt).load(std::memory_order_relaxed);
    burnRun.model2 = combustionModel2 != 0 ? 1 : 0;
    burnRun.dt = d;
    burnRun.partial = d < 0.0f ? 1 : 0;
    burnRun.rate = burn::BurnShare(burnRun.model2 != 0, d, burnRate, retimeFraction);
}

SmokeDynamicsMem::BurnRunState burn::TeamDecisions(SmokeDynamicsMem& o, int t, int n)
{
    // One thread: the live settings. A team inside a step: what thread 0 took in the
    // step's second serial part. Any other team: thread 0 takes them now.
    if (n == 1)
        o.TakeBurnDecisions();
    else if (!o.burnRun.taken)
        o.Sync(t, n, [&] { o.TakeBurnDecisions(); });
    return o.burnRun;
}

void SmokeDynamicsMem::BurnFuel(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount < 1 ? 1 : threadCount;
    const BurnRunState d = burn::TeamDecisions(*this, t, n);
    if (d.model2) {
        BurnFuelModel2(t, n);
        return;
    }
    burn::Fields f(*this);
    if (!f.fuel || !f.temperature) return;
    Sync(t, n);

    const bool partial = d.partial != 0;
    const float step = partial ? -d.dt : d.dt;
    // Only a call alone on its thread may write the member: a team reads it meanwhile.
    if (partial && n == 1) std::atomic_ref<float>(dt).store(step, std::memory_order_relaxed);
    const float c = d.rate;

    if (c != 0.0f) {
        float b = noiseSize / spatialScale;
        if (b > 1e-6f) b = 1.0f / b;
        const float noiseAmount = burnNoiseAmount;
        const bool noise = noiseAmount > 0.0f;
        const float octaves = noiseOctaves, phase = noisePhase;
        const float ignition = ignitionTemperature, heat = burnHeat, expansion = burnExpansion;
        const float smokeAmount = burnSmokeAmount, smokeTemperature = burnSmokeTemperature;
        const bool makeSmoke = f.smoke && burnSmoke != 0, byTemperature = burnSmokeByTemperature != 0;
        const bool expand = f.pressure && baseObject == nullptr;
        const float dx = voxelSize;
        const int ny = Ny(), nz = Nz();
        const int n0[3] = {gridCells[0].N0, gridCells[1].N0, gridCells[2].N0};
        burn::Record record(*this, d.dt, false);
        // Without lists, noise or partial step every voxel follows the same few rules.
        const bool plain = !record.Any() && !noise && !partial && f.flags != nullptr;
        const PlainBurn k{c, ignition, heat, expansion, smokeAmount, smokeTemperature, dx, step};
        const SmokeRule smokeRule = !f.smoke     ? SmokeRule::None
                                    : !makeSmoke ? SmokeRule::ClearSolid
                                    : byTemperature ? SmokeRule::ByTemperature
                                                    : SmokeRule::Puff;
        const PlainBurnRunFn plainRun = PickPlainBurnRun(smokeRule, expand);

        for (int x = t; x < Nx(); x += n) {
            // Only plane 0 asks the host (thread 0 has it).
            CheckCancel(x, n);
            if (cancelFlag.load(std::memory_order_relaxed) != 0) break;
            PausePoint(t, n);
            if (plain) {
                const int64_t begin = int64_t{x} * strideX;
                plainRun(k, f.flags + begin, f.fuel + begin, f.temperature + begin, f.smoke ? f.smoke + begin : nullptr,
                         f.pressure ? f.pressure + begin : nullptr, strideX);
                continue;
            }
            for (int y = 0; y < ny; ++y) {
                const int64_t row = int64_t{x} * strideX + int64_t{y} * nz;
                for (int z = 0; z < nz; ++z) {
                    const int64_t i = row + z;
                    const uint16_t flags = f.flags ? f.flags[i] : uint16_t{0};
                    if (flags & VOXEL_SOLID) {
                        f.temperature[i] = 0.0f;
                        if (f.smoke) f.smoke[i] = 0.0f;
                        f.fuel[i] = 0.0f;
                        continue;
                    }
                    if (partial && (flags & VOXEL_SOURCE)) continue;
                    float F = f.fuel[i];
                    if (std::fabs(F) < 0.01f) {
                        f.fuel[i] = 0.0f;
                        continue;
                    }
                    const VoxelDataIN* in = record.At(i, x, y, z);
                    const float I = record.Through(burn::kIgnitionList, in, ignition);
                    if (I > f.temperature[i]) {
                        f.fuel[i] = -std::fabs(F);
                        continue;
                    }
                    F = std::fabs(F);
                    f.fuel[i] = F;
                    float sum = 0.0f;
                    if (noise) {
                        const float p[3] = {b * (static_cast<float>(n0[0] + x) * dx),
                                            b * (static_cast<float>(n0[1] + y) * dx),
                                            b * (static_cast<float>(n0[2] + z) * dx)};
                        sum = OctaveNoise4(p, phase, octaves);
                    }
                    float r = c;
                    if (partial && (flags & VOXEL_RETIMED))
                        r = c * (1.0f - static_cast<float>(f.work ? f.work[i] : 0) / 250.0f);
                    const float G = r * F * (noise ? 1.0f - noiseAmount * sum : 1.0f);
                    f.temperature[i] += record.Through(burn::kHeatList, in, heat) * G;
                    const float e = record.Through(burn::kExpansionList, in, expansion);
                    if (expand) f.pressure[i] += e * G * dx / step;
                    const float left = F - G;
                    f.fuel[i] = left;
                    if (makeSmoke) {
                        const float s = record.Through(burn::kSmokeList, in, smokeAmount);
                        if (byTemperature) {
                            if (f.temperature[i] >= smokeTemperature && F > 0.0f) f.smoke[i] += s * G;
                        } else if (F > 0.1f && left < 0.1f) {
                            f.smoke[i] += s;  // one puff as the fuel runs out
                        }
                    }
                    if (left < 0.01f) f.fuel[i] = 0.0f;
                }
            }
        }
    }
    Sync(t, n);
    Sync(t, n, [&] { CheckCancel(0, n); });
}
