// The arithmetic of the combustion stage (see Combustion.h).
#include <algorithm>
#include <cmath>

#include "simulation/Combustion.h"
#include "simulation/PerlinNoise.h"

namespace burn {

float BurnShare(bool model2, float dt, float burnRate, float retimeFraction)
{
    // NaN and non-positive rates give 0 and rates above 1 give 1, so the base 1 - rate stays
    // within 0..1.
    const float rate = burnRate > 0.0f ? std::min(burnRate, 1.0f) : 0.0f;
    float c;
    // A partial step burns over -dt and keeps only retimeFraction of that share.
    if (dt < 0.0f)
        c = (1.0f - std::pow(1.0f - rate, -dt)) * retimeFraction;
    else if (model2 ? std::fabs(1.0f - dt) < kTiny : dt == 1.0f)
        c = rate;
    else
        c = 1.0f - std::pow(1.0f - rate, dt);
    return std::isfinite(c) ? c : 0.0f;
}

}  // namespace burn

float FBmModulate(float v, float a, float octaves, float t, const float* position)
{
    // A NaN amount also returns v unchanged.
    if (!(a > 0.0f)) return v;
    const float n = OctaveNoise4(position, t, octaves);
    const float r = (1.0f - a * n) * v;
    if (!(r > 0.0f)) return 0.0f;
    return r > 1.0f ? 1.0f : r;
}

bool LimitStepToUnitRange(float a, float b, float c, float da, float db, float dc, float* p, float* q, float* r,
                          float* s)
{
    if (!(a >= burn::kTiny) || !(b >= burn::kTiny)) return false;
    const float x[3] = {a, b, c};
    const float d[3] = {da, db, dc};
    float* trial[3] = {p, q, r};
    float share = 1.0f;
    for (int i = 0; i < 3; ++i) {
        const float X = *trial[i];
        // The path from x to X crosses 0 at x / (x + |X|) of the step (1 likewise below); share
        // keeps the earliest crossing.
        if (X < 0.0f) share = std::min(share, x[i] / std::max(std::fabs(X) + x[i], 1e-6f));
        if (X > 1.0f) share = std::min(share, (1.0f - x[i]) / std::max((X - 1.0f) + (1.0f - x[i]), 1e-6f));
    }
    // One share for all three components keeps the step's direction.
    for (int i = 0; i < 3; ++i) {
        float v = x[i] + share * d[i];
        if (v < burn::kTiny) v = 0.0f;
        if (v + burn::kTiny > 1.0f) v = 1.0f;
        *trial[i] = v;
    }
    *s = share;
    return true;
}
