// Per-frame statistics a host keeps on the object, and its estimate of the rest of a
// run from them: the fill ratio of the adaptive grid is fitted by a line over the last
// frames, and the values are extrapolated along it.
//
// Every index is checked (a host's frame counter may run past the vectors), and every
// division and float-to-int conversion is guarded: an estimate that is not a number
// falls back to the last value times the frames left.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

#include "core/SmokeDynamicsMem.h"

namespace {

/// v truncated to a 32-bit int, compared in float first; NaN gives 0.
int32_t TruncateToInt(float v)
{
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

void SmokeDynamicsMem::ResizeFrameStats(int frameCount)
{
    frameStatValues.clear();
    frameStatRatios.clear();
    if (frameCount <= 0) return;
    try {
        frameStatValues.assign(static_cast<size_t>(frameCount), 0);
        frameStatRatios.assign(static_cast<size_t>(frameCount), 0.0f);
    } catch (const std::bad_alloc&) {
        frameStatValues.clear();
        frameStatRatios.clear();
    }
}

void SmokeDynamicsMem::StoreFrameStats(int frameIndex, float value)
{
    if (frameIndex < 0 || static_cast<size_t>(frameIndex) >= frameStatValues.size() ||
        static_cast<size_t>(frameIndex) >= frameStatRatios.size())
        return;
    frameStatValues[frameIndex] = TruncateToInt(value);
    const int64_t container = int64_t{gridCells[0].Nmax} * gridCells[1].Nmax * gridCells[2].Nmax;
    frameStatRatios[frameIndex] =
        container > 0 ? static_cast<float>(cellCount) / static_cast<float>(container) : 0.0f;
}

int64_t SmokeDynamicsMem::EstimateRemaining(int frameIndex)
{
    const int64_t n = static_cast<int64_t>(std::min(frameStatValues.size(), frameStatRatios.size()));
    const int64_t k = frameIndex;
    if (n == 0 || k < 0 || k >= n) return 0;
    const int32_t* values = frameStatValues.data();
    const float* ratios = frameStatRatios.data();
    const int32_t vk = values[k];
    if (k == n - 1) return 0;
    if (k == n - 2) return vk;
    if (k == 0) return int64_t{values[0]} * n;

    const int64_t fallback = int64_t{vk} * (n - k - 1);
    const float rk = ratios[k];
    if (!(rk > 0.0f)) return fallback;

    const int64_t m = std::min<int64_t>(k + 1, 10);
    const float s = 1.0f / static_cast<float>(n - 1);
    float sx = 0.0f, sxx = 0.0f, sy = 0.0f, sxy = 0.0f;
    for (int64_t i = k - m + 1; i <= k; ++i) {
        const float x = static_cast<float>(i) * s;
        sx += x;
        sxx += x * x;
        sy += ratios[i];
        sxy += ratios[i] * x;
    }
    const float mf = static_cast<float>(m);
    const float d = mf * sxx - sx * sx;
    if (d == 0.0f || !std::isfinite(d)) return fallback;
    const float a = (sy * sxx - sxy * sx) / d;
    const float b = (mf * sxy - sy * sx) / d;
    if (!std::isfinite(a) || !std::isfinite(b)) return fallback;
    if ((a >= 1.0f && b > 0.0f) || (a <= 0.0f && b < 0.0f)) return fallback;
    if (b == 0.0f) return int64_t{vk} * (n - k);

    // The frame at which the fitted ratio reaches 1 (growing) or 0 (shrinking).
    const float at = (b > 0.0f ? (1.0f - a) : (0.0f - a)) / b / s;
    if (!std::isfinite(at)) return fallback;
    const int64_t f = TruncateToInt(at);
    if (f <= k) return fallback;
    const float v = static_cast<float>(vk);
    const float left = static_cast<float>(n - k);
    float estimate;
    if (b > 0.0f) {
        if (f <= n) {
            const float c = static_cast<float>(TruncateToInt(v / rk));
            estimate = (v + c) * 0.5f * static_cast<float>(f - k) + static_cast<float>(n - f) * c;
        } else {
            estimate = ((v / rk) * left / static_cast<float>(f - n) + 2.0f * v) * 0.5f * left;
        }
    } else {
        if (f <= n)
            estimate = v * 0.5f * static_cast<float>(f - k);
        else
            estimate = (v + v * static_cast<float>(f - n) / static_cast<float>(f - k)) * 0.5f * left;
    }
    if (!std::isfinite(estimate)) return fallback;
    return TruncateToInt(estimate);
}
