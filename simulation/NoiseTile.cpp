// The wavelet-noise tile: Gaussian values minus their own coarse part (one level of
// the periodic analysis and refinement filters along x, y and z), plus a copy of the
// result offset by 65 cells with the x and z roles exchanged, which evens out the
// tile's direction bias. The seed is fixed, so every run makes the same tile.
//
// Every filter pass runs over 128 neighbouring lines at once (the x lines after a
// transpose), so the sums of different lines proceed side by side; each element is
// still summed over its taps in the order of the one-line filters of WaveletNoise.cpp,
// so the tile is bit for bit what those filters applied line by line give. Every
// element of the work arrays is written before it is read. The Gaussian values are
// drawn in order on the calling thread; the passes after them split their slabs or
// rows over the process's helper threads, which changes no value.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <random>
#include <utility>

#include "platform/HelperPool.h"
#include "platform/Processors.h"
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

/// One level of analysis then refinement on 128 neighbouring periodic lines at once:
/// element k of line x is at in[k * stride + x]. The coarse values go to `coarse`, the
/// refinement to `fine` (which may be `in`: the input is read whole before it is
/// written), both in the same layout.
void DownUpSheet(const SmokeDynamicsMem& o, const float* in, float* coarse, float* fine, int64_t stride)
{
    const float* down = o.noiseDownCoeffs;
    const float* up = o.noiseUpCoeffs;
    float sum[kS];
    for (int j = 0; j < kHalf; ++j) {
        for (float& v : sum) v = 0.0f;
        for (int m = 0; m < 32; ++m) {
            const float w = down[m];
            const float* src = in + int64_t{(2 * j - 16 + m) & (kS - 1)} * stride;
            for (int x = 0; x < kS; ++x) sum[x] += w * src[x];
        }
        std::memcpy(coarse + int64_t{j} * stride, sum, sizeof sum);
    }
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

/// A 128 x 128 block with rows 128 apart transposed in place.
void TransposeInPlace(float* block)
{
    for (int r = 0; r < kS; ++r)
        for (int c = r + 1; c < kS; ++c) std::swap(block[r * kRow + c], block[c * kRow + r]);
}

/// Runs body(i) for every i below count on the calling thread and the process's
/// helper threads (at most 8 in all); the items are independent, so the result does
/// not depend on which thread runs which.
template <class Body>
void ForItems(int count, Body&& body)
{
    const int threads = std::clamp(ProcessorCount(), 1, 8);
    std::atomic<int> next{0};
    HelperPool::Shared().Run(static_cast<size_t>(threads - 1), [&] {
        for (int i = next.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next.fetch_add(1, std::memory_order_relaxed))
            body(i);
    });
}

/// b := n minus its coarse part, one level along x, y and z; a is scratch. The x and
/// y passes of a z slab touch that slab only; the z pass of a y row that row only.
void SubtractCoarsePart(const SmokeDynamicsMem& o, float* n, float* a, float* b)
{
    ForItems(kS, [&](int z) {
        float* bz = b + z * kSlab;
        float* az = a + z * kSlab;
        // x lines side by side: transposed in, filtered, transposed back.
        for (int y = 0; y < kS; ++y)
            for (int x = 0; x < kS; ++x) bz[x * kRow + y] = n[z * kSlab + y * kRow + x];
        DownUpSheet(o, bz, az, bz, kRow);
        TransposeInPlace(bz);
        DownUpSheet(o, bz, az, bz, kRow);
    });
    ForItems(kS, [&](int y) { DownUpSheet(o, b + y * kRow, a + y * kRow, b + y * kRow, kSlab); });
    ForItems(kS, [&](int z) {
        for (int64_t i = z * kSlab; i < (z + 1) * kSlab; ++i) n[i] -= b[i];
    });
}

/// tile = n + its offset copy, copy(x, y, z) = n((z + 65) mod 128, (y + 65) mod 128,
/// (x + 65) mod 128): per y a transpose of the (x, z) plane, in 8 x 8 tiles so that
/// the reads 64 KB apart stay in the cache.
void AddOffsetCopy(const float* n, float* tile)
{
    ForItems(kS, [&](int y) {
        const int64_t ry = kRow * y, sy = kRow * ((y + 65) & (kS - 1));
        for (int zb = 0; zb < kS; zb += 8)
            for (int xb = 0; xb < kS; xb += 8)
                for (int z = zb; z < zb + 8; ++z)
                    for (int x = xb; x < xb + 8; ++x)
                        tile[x + ry + kSlab * z] =
                            n[x + ry + kSlab * z] + n[((z + 65) & (kS - 1)) + sy + kSlab * ((x + 65) & (kS - 1))];
    });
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

    DrawGaussians(n);
    SubtractCoarsePart(*this, n, a, b);
    AddOffsetCopy(n, tile);

    delete[] n;
    delete[] a;
    delete[] b;
    noiseTile = tile;
}
