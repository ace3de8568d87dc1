// CADE: the high-frequency part of the kinetic energy of an EIG-mode step, saved with
// the frame as the HFenergy channel. The energy is extended into obstacles (so the
// filters do not see their zero energy as detail), split by one level of the clamped
// wavelet filters into a smooth part, and the remainder is kept.
//
// In this mode the texture output fields are free: 22 receives the result, 23 holds
// the energy, the storage of 24 serves as a byte mask, and 12 is filter scratch.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "simulation/StepSupport.h"
#include "simulation/WaveletNoise.h"

using namespace step;

namespace {

// Mask values: 1 an obstacle voxel not reached yet, 2 filled in this sweep, 4 filled
// in an earlier sweep; 0 fluid.
constexpr uint8_t kUnfilled = 1, kFilledNow = 2, kFilled = 4;

/// The mask is read across plane borders while its owner writes it (1 -> 2): relaxed
/// atomic byte access, plain moves on every target.
inline uint8_t LoadMask(uint8_t* m, int64_t i)
{
    return std::atomic_ref<uint8_t>(m[i]).load(std::memory_order_relaxed);
}
inline void StoreMask(uint8_t* m, int64_t i, uint8_t v)
{
    std::atomic_ref<uint8_t>(m[i]).store(v, std::memory_order_relaxed);
}

}  // namespace

bool SmokeDynamicsMem::CADE(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount < 1 ? 1 : threadCount;
    float* h = F(*this, FIELD_OUT_TEXTURE_X);
    float* e = F(*this, FIELD_OUT_TEXTURE_Y);
    auto* mask = static_cast<uint8_t*>(fieldData[FIELD_OUT_TEXTURE_Z]);
    float* w = F(*this, FIELD_DIVERGENCE);
    if (!h || !e || !mask || !w) {
        if (t == 0)
            Log(*this, 0,
                L"CADE failed: the HFenergy work fields (texture output) are missing; the step is cancelled.");
        return false;
    }
    const float* v[3] = {F(*this, FIELD_VELOCITY_X), F(*this, FIELD_VELOCITY_Y), F(*this, FIELD_VELOCITY_Z)};
    const bool velocity = v[0] && v[1] && v[2];
    const uint16_t* flags = U16(*this, FIELD_FLAGS);
    const size_t cells = static_cast<size_t>(cellCount);

    // 1.
    Sync(t, n, [&] {
        std::memset(h, 0, cells * sizeof(float));
        std::memset(w, 0, cells * sizeof(float));
        std::memset(mask, 0, cells * sizeof(float));
    });

    // 2: energy per unit of the container's size, and the obstacle mask.
    const float l = std::max({gridAxis[0].Lmax, gridAxis[1].Lmax, gridAxis[2].Lmax});
    const float l2 = l * l;
    const int nx = Nx(), ny = Ny(), nz = Nz();
    ForPlanes(*this, t, n, 0, [&](int x) {
        const int64_t begin = int64_t{x} * strideX, end = begin + strideX;
        for (int64_t i = begin; i < end; ++i) {
            const float s = velocity ? v[0][i] * v[0][i] + v[1][i] * v[1][i] + v[2][i] * v[2][i] : 0.0f;
            e[i] = 0.5f * s / l2;
            mask[i] = (flags && (flags[i] & VOXEL_OBSTACLE)) ? kUnfilled : 0;
        }
    });

    // 3.
    Sync(t, n);
    ApplyWallBoundary(t, n, e, BOUNDARY_DAMPED, 1, 0);
    Sync(t, n);

    // 4: four layers of obstacle voxels take the mean of their fluid or filled
    // neighbours; a voxel filled in a sweep feeds the next sweep only.
    const int64_t step[6] = {-strideX, strideX, -int64_t{nz}, int64_t{nz}, -1, 1};
    for (int sweep = 0; sweep < 4; ++sweep) {
        ForPlanes(*this, t, n, 1, [&](int x) {
            for (int y = 1; y < ny - 1; ++y)
                for (int z = 1; z < nz - 1; ++z) {
                    const int64_t i = int64_t{x} * strideX + int64_t{y} * nz + z;
                    if ((LoadMask(mask, i) & ~kFilled) == 0) continue;
                    float sum = 0.0f;
                    int count = 0;
                    for (int64_t d : step) {
                        const uint8_t m = LoadMask(mask, i + d);
                        if (m != 0 && m != kFilled) continue;
                        sum += e[i + d];
                        ++count;
                    }
                    if (count == 0) continue;
                    e[i] = sum / static_cast<float>(count);
                    StoreMask(mask, i, kFilledNow);
                }
        });
        Sync(t, n);
        ForPlanes(*this, t, n, 1, [&](int x) {
            for (int y = 1; y < ny - 1; ++y)
                for (int z = 1; z < nz - 1; ++z) {
                    const int64_t i = int64_t{x} * strideX + int64_t{y} * nz + z;
                    if (LoadMask(mask, i) == kFilledNow) StoreMask(mask, i, kFilled);
                }
        });
        Sync(t, n);
    }

    // 5: the smooth part of the energy into w.
    Sync(t, n);
    WaveletDownsampleClampedX(*this, t, n, h, e);
    Sync(t, n);
    WaveletDownsampleClampedY(*this, t, n, w, h);
    Sync(t, n);
    WaveletDownsampleClampedZ(*this, t, n, h, w);
    Sync(t, n);
    WaveletUpsampleClampedZ(*this, t, n, w, h);
    Sync(t, n);
    WaveletUpsampleClampedY(*this, t, n, h, w);
    Sync(t, n);
    WaveletUpsampleClampedX(*this, t, n, w, h);
    Sync(t, n);

    // 6: the remainder inside, nothing on the border.
    ForPlanes(*this, t, n, 0, [&](int x) {
        const bool xBorder = x == 0 || x == nx - 1;
        for (int y = 0; y < ny; ++y) {
            const int64_t row = int64_t{x} * strideX + int64_t{y} * nz;
            const bool border = xBorder || y == 0 || y == ny - 1;
            for (int z = 0; z < nz; ++z)
                h[row + z] = (border || z == 0 || z == nz - 1) ? 0.0f : e[row + z] - w[row + z];
        }
    });

    // 7.
    Sync(t, n);
    return true;
}
