// The velocity of an Extra Detail step: the base object's velocity at each fine voxel,
// plus wavelet-noise turbulence where the low-detail run marked the base voxel as
// undistorted (VOXEL_EIG_MARKED) and left high-frequency energy. The noise is read
// at the base's advected texture coordinates, so it moves with the flow, and its
// strength follows the energy, the channel the voxel holds (fire, smoke or fuel) and
// its threshold, octave by octave.
#include <algorithm>
#include <cmath>

#include "core/VoxelSample.h"
#include "simulation/ExtraDetail.h"
#include "simulation/StepSupport.h"
#include "simulation/WaveletNoise.h"
#include "sources/SceneNodes.h"

using namespace step;

namespace {

constexpr float kOctaveDecay = 0.56123f;  // 2^(-5/6)

// Effector lists of the noise strength and threshold per channel.
constexpr int kFireStrengthList = 25, kFireThresholdList = 26;
constexpr int kSmokeStrengthList = 27, kSmokeThresholdList = 28;
constexpr int kFuelStrengthList = 29, kFuelThresholdList = 30;

/// Whether the base cell (by float position) lies in the base grid and carries the
/// mark. A fine grid laid over a base of another layout can ask for cells outside it:
/// they count as unmarked. The position is tested in float before it becomes an index.
bool BaseCellMarked(SmokeDynamicsMem& base, float bx, float by, float bz)
{
    const uint16_t* flags = U16(base, FIELD_FLAGS);
    if (!flags) return false;
    const float pos[3] = {bx, by, bz};
    const int n[3] = {base.Nx(), base.Ny(), base.Nz()};
    int cell[3];
    for (int a = 0; a < 3; ++a) {
        if (!(pos[a] >= 0.0f && pos[a] < static_cast<float>(n[a]))) return false;
        cell[a] = static_cast<int>(pos[a]);
    }
    const int64_t index = int64_t{cell[0]} * base.strideX + int64_t{cell[1]} * n[2] + cell[2];
    if (index < 0 || index >= base.cellCount) return false;
    return (flags[index] & VOXEL_EIG_MARKED) != 0;
}

}  // namespace

int SmokeDynamicsMem::SynthesizeVelocity(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount < 1 ? 1 : threadCount;
    SmokeDynamicsMem* basePtr = baseObject;
    float* vel[3] = {F(*this, FIELD_VELOCITY_X), F(*this, FIELD_VELOCITY_Y), F(*this, FIELD_VELOCITY_Z)};
    if (!noiseTile || !basePtr || !vel[0] || !vel[1] || !vel[2]) return 1;
    SmokeDynamicsMem& base = *basePtr;

    const float f = detailFactor;
    const float inverse = 1.0f / f;
    const int octaves = DetailOctaves(f);
    const float z =
        static_cast<float>(std::max({base.gridCells[0].Nmax, base.gridCells[1].Nmax, base.gridCells[2].Nmax}));
    const float l = std::max({gridAxis[0].Lmax, gridAxis[1].Lmax, gridAxis[2].Lmax});
    const float* energy = base.GetHFenergyField();
    const float* fuel = F(*this, FIELD_FUEL);
    const float* smoke = F(*this, FIELD_SMOKE);
    const uint16_t* flags = U16(*this, FIELD_FLAGS);
    const EffectorListNode* lists[6] = {effectorLists[kFireStrengthList],  effectorLists[kFireThresholdList],
                                        effectorLists[kSmokeStrengthList], effectorLists[kSmokeThresholdList],
                                        effectorLists[kFuelStrengthList],  effectorLists[kFuelThresholdList]};
    bool anyList = false;
    for (const EffectorListNode* list : lists) anyList = anyList || list;

    VoxelDataIN in{};
    SetIdentityTransform(&in);
    VoxelDataInOptions options;
    options.fillOxygen = false;
    options.cellCorner = true;
    in.oxygen = 0.0f;

    const int ny = Ny(), nz = Nz();
    const float dx = voxelSize;
    const int n0[3] = {gridCells[0].N0, gridCells[1].N0, gridCells[2].N0};
    // The voxels of a chunk of a z row that get noise wait in `pending`; their curls are
    // then taken four at a time, octave by octave. Each voxel still adds its octaves in
    // order, with the values the one-point curl gives.
    constexpr int kChunk = 64;
    struct Pending {
        int64_t index;
        SDPoint3 v, tex;
        float a;
    };
    ForPlanes(*this, t, n, 1, [&](int x) {
        Pending pending[kChunk];
        for (int y = 1; y < ny - 1; ++y)
            for (int z0 = 1; z0 < nz - 1; z0 += kChunk) {
                const int z1 = std::min(z0 + kChunk, nz - 1);
                int count = 0;
                for (int zz = z0; zz < z1; ++zz) {
                    const int64_t i = int64_t{x} * strideX + int64_t{y} * nz + zz;
                    const SDPoint3 p((static_cast<float>(n0[0] + x) + 0.5f) * dx - halfLmax.x,
                                     (static_cast<float>(n0[1] + y) + 0.5f) * dx - halfLmax.y,
                                     (static_cast<float>(n0[2] + zz) + 0.5f) * dx);
                    VoxelSample sample;
                    InitVoxelSample(&sample);
                    if (!base.SampleAt(p, SAMPLE_VELOCITY | SAMPLE_TEXTURE | SAMPLE_FLAGS, &sample)) continue;
                    SDPoint3 v = sample.velocity;
                    SDPoint3 tex = sample.texture;
                    const bool solid = flags && (flags[i] & (VOXEL_OBSTACLE | VOXEL_WALL));

                    if (BaseCellMarked(base, std::floor(static_cast<float>(x) * inverse),
                                       std::floor(static_cast<float>(y) * inverse),
                                       std::floor(static_cast<float>(zz) * inverse))) {
                        tex *= z;
                        float e = 0.0f;
                        if (energy) base.SampleArrayAt(p, energy, &e, false);
                        if (anyList) {
                            FillVoxelDataIN(*this, static_cast<uint64_t>(i), x, y, zz, options, &in);
                            in.oxygen = 0.0f;
                        }
                        float strength = 0.0f, threshold = 0.0f;
                        int pair = -1;
                        if (fuel && fuel[i] > 0.0f) {
                            if (upresWeightFire != 0) pair = 0;
                        } else if (upresWeightSmoke != 0 && smoke && smoke[i] > 0.0f) {
                            pair = 1;
                        } else if (upresWeightAll != 0 && fuel && fuel[i] < 0.0f) {
                            pair = 2;
                        }
                        if (pair >= 0) {
                            strength = upresRange[pair][1];
                            threshold = upresRange[pair][0];
                            ApplyEffectorsScalar(lists[2 * pair], &in, &strength);
                            ApplyEffectorsScalar(lists[2 * pair + 1], &in, &threshold);
                        }
                        const float a = std::fabs(0.5f * std::sqrt(2.0f * std::fabs(e))) * strength * kOctaveDecay;
                        // An infinite energy or strength (a damaged cache, a wild effector)
                        // would make the velocity infinite or NaN: such a voxel gets no
                        // noise. An obstacle or wall voxel ends at 0 whatever its noise.
                        if (std::isfinite(a) && a > threshold && octaves > 0 && !solid) {
                            pending[count++] = {i, v, tex, a * l};
                            continue;
                        }
                    }
                    vel[0][i] = solid ? 0.0f : v.x;
                    vel[1][i] = solid ? 0.0f : v.y;
                    vel[2][i] = solid ? 0.0f : v.z;
                }
                for (int o = 0; o < octaves; ++o) {
                    for (int k = 0; k < count; k += 4) {
                        SDPoint3 points[4], curls[4];
                        for (int lane = 0; lane < 4; ++lane) points[lane] = pending[std::min(k + lane, count - 1)].tex;
                        WaveletNoiseCurl4(*this, points, curls);
                        for (int lane = 0; lane < 4 && k + lane < count; ++lane)
                            pending[k + lane].v += curls[lane] * pending[k + lane].a;
                    }
                    for (int k = 0; k < count; ++k) {
                        pending[k].a *= kOctaveDecay;
                        pending[k].tex *= 2.0f;
                    }
                }
                for (int k = 0; k < count; ++k) {
                    vel[0][pending[k].index] = pending[k].v.x;
                    vel[1][pending[k].index] = pending[k].v.y;
                    vel[2][pending[k].index] = pending[k].v.z;
                }
            }
    });
    return 1;
}
