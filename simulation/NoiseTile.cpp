// The wavelet-noise tile: Gaussian values minus their own coarse part (one level of
// the periodic analysis and refinement filters along x, y and z), plus a copy of the
// result offset by 65 cells with the x and z roles exchanged, which evens out the
// tile's direction bias. The seed is fixed, so every run makes the same tile.
//
// The filter passes along y and z run over whole rows of x at once: each element is
// summed over its taps in the same order as the one-line filters of WaveletNoise.cpp,
// so the tile is bit for bit what those filters applied line by line give.
#include <cmath>
#include <cstring>
#include <new>
#include <random>

#include "simulation/StepSupport.h"
#include "simulation/WaveletNoise.h"

namespace {

constexpr int kS = kNoiseTileSize;
constexpr int kHalf = kS / 2;
constexpr int64_t kRow = kS;
constexpr int64_t kSlab = int64_t{kS} * kS;

/// One Gaussian value per element in index order: Box-Muller in double on pairs of
/// 32-bit outputs.
void DrawGaussians(float* out)
{
    std::mt19937 generator(123456u);
    constexpr double kTwoPi = 6.283185307179586;
    constexpr double kInv32 = 1.0 / 4294967296.0;
    for (int64_t i = 0; i < kNoiseTileCells; ++i) {
        const double u1 = static_cast<double>(generator());
        const double u2 = static_cast<double>(generator());
        const double r = std::sqrt(-2.0 * std::log(1.0 - (u1 + 0.5) * kInv32));
        out[i] = static_cast<float>(r * std::cos(kTwoPi * u2 * kInv32));
    }
}

/// Down then up along x for every row: a holds the coarse values, b the refinement.
void PassX(const SmokeDynamicsMem& o, const float* n, float* a, float* b)
{
    for (int64_t row = 0; row < kSlab; ++row) {
        const int64_t s = row * kRow;
        WaveletDownsamplePeriodic(o, n + s, a + s, kS);
        WaveletUpsamplePeriodic(o, a + s, b + s, kS);
    }
}

/// Down then up along the axis whose elements lie `stride` apart (kRow: y, kSlab: z),
/// for `lines` groups of 128 neighbouring lines starting `groupStep` apart. The
/// coarse values go to a, the refinement back to b.
void PassSheets(const SmokeDynamicsMem& o, float* a, float* b, int64_t stride, int64_t groupStep)
{
    const float* down = o.noiseDownCoeffs;
    const float* up = o.noiseUpCoeffs;
    float sum[kS];
    for (int g = 0; g < kS; ++g) {
        const float* in = b + g * groupStep;
        float* coarse = a + g * groupStep;
        for (int j = 0; j < kHalf; ++j) {
            for (float& v : sum) v = 0.0f;
            for (int m = 0; m < 32; ++m) {
                const float w = down[m];
                const float* src = in + int64_t{(2 * j - 16 + m) & (kS - 1)} * stride;
                for (int x = 0; x < kS; ++x) sum[x] += w * src[x];
            }
            std::memcpy(coarse + int64_t{j} * stride, sum, sizeof sum);
        }
        float* fine = b + g * groupStep;
        for (int i = 0; i < kS; ++i) {
            const int k = i / 2;
            const float c0 = up[2 + i - 2 * k], c1 = up[i - 2 * k];
            const float* s0 = coarse + int64_t{k & (kHalf - 1)} * stride;
            const float* s1 = coarse + int64_t{(k + 1) & (kHalf - 1)} * stride;
            float* dst = fine + int64_t{i} * stride;
            for (int x = 0; x < kS; ++x) {
                float v = 0.0f;
                v += c0 * s0[x];
                v += c1 * s1[x];
                dst[x] = v;
            }
        }
    }
}

}  // namespace

void SmokeDynamicsMem::GenerateNoiseTile()
{
    if (noiseTile) return;

    float* arrays[4] = {};
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
        if (!(noiseAllocationFails && noiseAllocationFails(i)))
            arrays[i] = new (std::nothrow) float[static_cast<size_t>(kNoiseTileCells)];
        ok = arrays[i] != nullptr;
    }
    if (!ok) {
        for (float* p : arrays) delete[] p;
        if (host) {
            host->Log(L"Not enough memory for noise generation.", 0);
            host->AbortSimulation();
        }
        return;
    }
    float* tile = arrays[0];
    float* n = arrays[1];
    float* a = arrays[2];
    float* b = arrays[3];
    std::memset(a, 0, static_cast<size_t>(kNoiseTileCells) * sizeof(float));
    std::memset(b, 0, static_cast<size_t>(kNoiseTileCells) * sizeof(float));

    DrawGaussians(n);
    PassX(*this, n, a, b);
    PassSheets(*this, a, b, kRow, kSlab);  // y lines: one group per z slab
    PassSheets(*this, a, b, kSlab, kRow);  // z lines: one group per y row
    for (int64_t i = 0; i < kNoiseTileCells; ++i) n[i] -= b[i];

    // The offset copy: a(x, y, z) = n((z + 65) mod 128, (y + 65) mod 128, (x + 65) mod 128).
    for (int z = 0; z < kS; ++z)
        for (int y = 0; y < kS; ++y)
            for (int x = 0; x < kS; ++x)
                a[x + kRow * y + kSlab * z] =
                    n[((z + 65) & (kS - 1)) + kRow * ((y + 65) & (kS - 1)) + kSlab * ((x + 65) & (kS - 1))];
    for (int64_t i = 0; i < kNoiseTileCells; ++i) tile[i] = n[i] + a[i];

    delete[] n;
    delete[] a;
    delete[] b;
    noiseTile = tile;
}
