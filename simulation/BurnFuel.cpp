// Combustion, the default model: voxels at or above the ignition temperature burn a
// fixed share of their fuel per unit of time, which heats them, adds an expansion
// source for the next projection and makes smoke. The fuel's sign holds the burning
// state: negative fuel has not reached ignition.
#include <atomic>
#include <cmath>

#include "simulation/BurnVoxel.h"
#include "simulation/Combustion.h"
#include "simulation/PerlinNoise.h"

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

        for (int x = t; x < Nx(); x += n) {
            // Only plane 0 asks the host (thread 0 has it).
            CheckCancel(x, n);
            if (cancelFlag.load(std::memory_order_relaxed) != 0) break;
            PausePoint(t, n);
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
                    const float G = r * F * (1.0f - noiseAmount * sum);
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
