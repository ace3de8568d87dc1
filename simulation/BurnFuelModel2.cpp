// Combustion, the second model: each interior voxel is a mixture of fuel, oxidizer (what
// the oxygen field leaves) and products, and a share of it reacts per step, limited so
// that no mass fraction leaves 0..1. Temperatures compare as 3T + 273.
#include <atomic>
#include <cmath>

#include "simulation/BurnVoxel.h"
#include "simulation/Combustion.h"

void SmokeDynamicsMem::BurnFuelModel2(int threadIndex, int threadCount)
{
    using namespace burn;
    const int t = threadIndex, n = threadCount < 1 ? 1 : threadCount;
    // Every thread gets the same decisions, so the team takes the branches on partial and on the
    // rate alike, which the barriers below depend on.
    const BurnRunState d = TeamDecisions(*this, t, n);
    Fields f(*this);
    const bool expansionOn = f.pressure && burnExpansion > 0.0f;
    const bool partial = d.partial != 0;
    // A partial step flips the sign of the team's dt; this value is the record's time and the
    // divisor of the expansion term.
    const float step = partial ? -d.dt : d.dt;

    Sync(t, n);
    if (partial)
        Sync(t, n, [&] {
            // Only a call alone on its thread may write the member: a team reads it meanwhile.
            if (n == 1) std::atomic_ref<float>(dt).store(step, std::memory_order_relaxed);
        });
    const float c = d.rate;
    Sync(t, n);
    Sync(t, n);
    // A NaN share fails c >= kTiny; every input is team-wide, so either all threads reach the
    // barrier inside or none does.
    const bool skip = !(c >= kTiny) || !f.fuel || !f.temperature || !f.oxygen;
    if (!skip) {
        Sync(t, n);
        const float scale = noiseSize / spatialScale;  // model 1's scale inverted, no 1e-6 test
        const float noiseAmount = burnNoiseAmount, octaves = noiseOctaves, phase = noisePhase;
        const float ignition = ignitionTemperature, heat = burnHeat, expansion = burnExpansion;
        const float smokeAmount = burnSmokeAmount, smokeTemperature = burnSmokeTemperature;
        const bool makeSmoke = f.smoke && burnSmoke != 0, byTemperature = burnSmokeByTemperature != 0;
        const bool expand = expansionOn && baseObject == nullptr;
        const float dx = voxelSize;
        const int ny = Ny(), nz = Nz();
        const int n0[3] = {gridCells[0].N0, gridCells[1].N0, gridCells[2].N0};
        Record record(*this, step, true);

        for (int x = t + 1; x < Nx() - 1; x += n) {
            if (t == 0) CheckCancel(0, 1);
            if (cancelFlag.load(std::memory_order_relaxed) != 0) break;
            PausePoint(t, n);
            for (int y = 1; y < ny - 1; ++y) {
                const int64_t row = int64_t{x} * strideX + int64_t{y} * nz;
                for (int z = 1; z < nz - 1; ++z) {
                    const int64_t i = row + z;
                    const uint16_t flags = f.flags ? f.flags[i] : uint16_t{0};
                    if (flags & VOXEL_SOLID) {
                        f.temperature[i] = 0.0f;
                        f.fuel[i] = 0.0f;
                        if (f.smoke) f.smoke[i] = 0.0f;
                        continue;
                    }
                    if (partial && (flags & VOXEL_SOURCE)) continue;
                    const float S = f.fuel[i];
                    // The magnitude counts, so fuel stored negated by an earlier step is read with
                    // its full amount.
                    const float fa = std::fabs(S);
                    if (fa < 0.01f) {
                        f.fuel[i] = 0.0f;
                        continue;
                    }
                    const VoxelDataIN* in = record.At(i, x, y, z);
                    const float a = record.Through(kSmokeList, in, smokeAmount);
                    // Fuel 1 with oxygen 0.5 gives C = 0.20043, B = 0.399785 and M = 0.399785 as
                    // the rest.
                    const float C = kFuelMass * fa;
                    float B = kOxidizerMass * (1.0f - f.oxygen[i]);
                    // Oxygen above 1, or a mixture over 1, leaves no oxidizer, which the B test
                    // below then catches.
                    if (B < 0.0f || B + C > 1.0f) B = 0.0f;
                    const float M = 1.0f - C - B;
                    if (C > 0.999f) {
                        f.fuel[i] = -fa;
                        continue;
                    }
                    if (B < 0.001f) {
                        f.fuel[i] = -fa;
                        f.oxygen[i] = 1.0f;
                        continue;
                    }
                    // The ignition test comes before the noise, so that only burning
                    // voxels pay for it; neither has an effect on the other.
                    const float T = 3.0f * f.temperature[i] + 273.0f;
                    const float I = 3.0f * record.Through(kIgnitionList, in, ignition) + 273.0f;
                    if (I > T) {
                        f.fuel[i] = -fa;
                        continue;
                    }
                    const float p[3] = {scale * (static_cast<float>(n0[0] + x) * dx),
                                        scale * (static_cast<float>(n0[1] + y) * dx),
                                        scale * (static_cast<float>(n0[2] + z) * dx)};
                    const float q = FBmModulate(c, noiseAmount, octaves, phase, p);
                    const float qC = q * C, qB = q * B, qM = q * M;
                    // The full step from (qC, qB, qM) burns all fuel in proportion; with q = 0.5
                    // and the numbers above, N = 0, O = -0.1998925, P = 0.6998925.
                    float N = qC - qC, O = qB - qC * kOxidizerPerFuel, P = qM + qC * kProductsPerFuel, s = 0.0f;
                    // The negative O limits the share to 0.5: N = 0.0501075, O = 0, P = 0.4498925,
                    // Q = 0.5.
                    if (!LimitStepToUnitRange(qC, qB, qM, -qC, -qC * kOxidizerPerFuel, qC * kProductsPerFuel, &N, &O,
                                              &P, &s))
                        continue;
                    const float Q = N + O + P;
                    // All three limited to 0 leaves no mixture to share out.
                    if (!(Q > 0.0f)) continue;
                    // The renormalised limited mixture weighs q against the old one: C2 =
                    // 0.1503225, B2 = 0.1998925, M2 = 0.649785.
                    const float C2 = (N / Q) * q + (1.0f - q) * C;
                    const float B2 = (O / Q) * q + (1.0f - q) * B;
                    const float M2 = (P / Q) * q + (1.0f - q) * M;
                    if (std::fabs(C2 - C) <= kTiny && std::fabs(B2 - B) <= kTiny && std::fabs(M2 - M) <= kTiny)
                        continue;
                    // C2 / kFuelMass gives 0.75 in the example; a C2 under 0.01 in magnitude gives
                    // 0.01 instead.
                    const float U = std::fabs(C2) < 0.01f ? 0.01f : C2 / kFuelMass;
                    // V, the fuel burned, is never negative: 1 - 0.75 = 0.25 in the example.
                    const float V = std::fabs(S) > std::fabs(U) ? std::fabs(S) - std::fabs(U) : 0.0f;
                    f.fuel[i] = U;
                    f.temperature[i] += record.Through(kHeatList, in, heat) * V;
                    if (makeSmoke) {
                        if (byTemperature) {
                            // Tested after the heating, so this step's heat can reach the smoke
                            // temperature.
                            if (f.temperature[i] >= smokeTemperature) f.smoke[i] += V * a;
                        } else if (S > 0.1f && U < 0.1f) {
                            f.smoke[i] += a;
                        }
                    }
                    // B's formula inverted: B2 = 0.1998925 gives oxygen 0.75.
                    f.oxygen[i] = 1.0f - B2 / kOxidizerMass;
                    // Computed for each burning voxel, but added to pressure only when expand
                    // holds.
                    const float e = record.Through(kExpansionList, in, expansion) * dx / step;
                    if (expand) f.pressure[i] += e * V;
                }
            }
        }
    }
    Sync(t, n);
    Sync(t, n, [&] { CheckCancel(0, n); });
}
