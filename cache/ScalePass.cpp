// Largest finite magnitudes for the save's scales, vectorised and split between threads.
#include "cache/ScalePass.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cache/ParallelChunks.h"

namespace {

constexpr float kFloatMax = std::numeric_limits<float>::max();

/// Largest finite |v| of [b, e); with clamp, negative values are set to 0 first (only
/// the cells that change are written).
float ScanRange(float* v, uint64_t b, uint64_t e, bool clamp)
{
    float best = 0.0f;
    uint64_t i = b;
#if defined(__SSE2__)
    const __m128 signBit = _mm_set1_ps(-0.0f);
    const __m128 limit = _mm_set1_ps(kFloatMax);
    const __m128 zero = _mm_setzero_ps();
    __m128 best4 = zero;
    for (; i + 4 <= e; i += 4) {
        __m128 x = _mm_loadu_ps(v + i);
        if (clamp) {
            const __m128 negative = _mm_cmplt_ps(x, zero);
            if (_mm_movemask_ps(negative) != 0) {
                x = _mm_andnot_ps(negative, x);
                _mm_storeu_ps(v + i, x);
            }
        }
        const __m128 a = _mm_andnot_ps(signBit, x);
        // a <= FLT_MAX is false for infinities and NaN, which then count as 0.
        best4 = _mm_max_ps(best4, _mm_and_ps(a, _mm_cmple_ps(a, limit)));
    }
    float lanes[4];
    _mm_storeu_ps(lanes, best4);
    best = std::max({lanes[0], lanes[1], lanes[2], lanes[3]});
#endif
    for (; i < e; ++i) {
        if (clamp && v[i] < 0.0f) v[i] = 0.0f;
        const float a = std::fabs(v[i]);
        if (a <= kFloatMax && a > best) best = a;
    }
    return best;
}

}  // namespace

void ScanLargest(std::vector<ScaleScan>& scans, uint64_t count)
{
    const size_t n = scans.size();
    std::vector<float> partial(n * cache_detail::kParallelMaxThreads, 0.0f);
    const int used = cache_detail::ForEachChunk(count, [&](int c, uint64_t b, uint64_t e) {
        // Cell ranges of a few MiB per array at a time, so that all arrays of a range are
        // scanned while the thread's share of them is still being streamed.
        constexpr uint64_t kSlice = uint64_t{1} << 18;
        for (uint64_t s = b; s < e; s += kSlice) {
            const uint64_t t = std::min(e, s + kSlice);
            for (size_t k = 0; k < n; ++k) {
                if (!scans[k].values) continue;
                float& p = partial[static_cast<size_t>(c) * n + k];
                p = std::max(p, ScanRange(scans[k].values, s, t, scans[k].clampNegative));
            }
        }
    });
    for (size_t k = 0; k < n; ++k) {
        float best = 0.0f;
        for (int c = 0; c < used; ++c) best = std::max(best, partial[static_cast<size_t>(c) * n + k]);
        scans[k].largest = best;
    }
}
