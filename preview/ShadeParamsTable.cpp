/*
 * Fills the float table that the volume shading reads. The first kShadeParamsTableFloats floats
 * are cleared, the scalar settings go to fixed slots located by ZQGLParamsIndex, and the gradients
 * and curves go one entry per texel into their rows. A last row holds a blackbody colour derived
 * from each curve temperature. Every stored count is clipped to kZQGLParamsMaxEntries, and longer
 * inputs are resampled through ZQGLParamsResampledSource. The count slots hold these stored
 * counts, so the shading never reads past the entries actually written.
 */
#include "preview/ShadeParamsTable.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gl/ZQGLVolumeContract.h"
#include "preview/Blackbody.h"

namespace {

// Writes one float at the slot's texel and channel.
void Put(float* table, ZQGLParamsSlot slot, float value)
{
    table[ZQGLParamsIndex(slot)] = value;
}

/// Entries the row keeps: 0 without data, at most 1024.
int StoredCount(const void* data, int32_t count)
{
    // Example: a count of 3000 with data stores 1024 entries; a null pointer or a count of 0
    // stores none, and the row stays zero.
    if (!data || count < 1) return 0;
    return std::min<int32_t>(count, kZQGLParamsMaxEntries);
}

/// Source entry of stored entry j.
int Source(int j, int32_t count)
{
    // Counts up to the maximum map one to one; only larger counts are resampled.
    return count > kZQGLParamsMaxEntries ? ZQGLParamsResampledSource(j, count) : j;
}

// Each entry fills one texel as RGBA.
void PutGradient(float* table, int row, const SDAColor* gradient, int32_t count)
{
    const int n = StoredCount(gradient, count);
    for (int j = 0; j < n; ++j) {
        const SDAColor& c = gradient[Source(j, count)];
        float* e = table + ZQGLParamsIndex(row, j, 0);
        e[0] = c.r;
        e[1] = c.g;
        e[2] = c.b;
        e[3] = c.a;
    }
}

// Only channel 0 of each texel is written; the other three stay at the cleared 0.
void PutCurve(float* table, int row, const float* curve, int32_t count)
{
    const int n = StoredCount(curve, count);
    for (int j = 0; j < n; ++j)
        table[ZQGLParamsIndex(row, j, 0)] = curve[Source(j, count)];
}

}  // namespace

// Divides the stefan_boltzman value at the curve temperature by the value at the minimum
// temperature, both with the offset added, then blends the ratio by the weight. With weight 0 the
// result is 1; with weight 1 and a ratio of 16 it is 16; with weight 2 it is twice the ratio. A
// zero or non-finite denominator makes the ratio 1.
float ShadeBlackbodyIntensity(const ShadeParams& p, float curveKelvin)
{
    const double num = stefan_boltzman(curveKelvin + p.temperatureOffset, 4.0f);
    const double den = stefan_boltzman(p.temperatureMin + p.temperatureOffset, 4.0f);
    const double ratio = (den == 0.0 || !std::isfinite(den)) ? 1.0 : num / den;
    const double w = p.blackbodyWeight;
    return static_cast<float>(w * ratio + std::max(0.0, 1.0 - w));
}

// Returns false, writing nothing, for a null table or one shorter than kShadeParamsTableFloats.
// Only that many floats are cleared.
bool FillShadeParamsTable(float* table, size_t floats, const ShadeParams& p, float scatter)
{
    if (!table || floats < kShadeParamsTableFloats) return false;
    std::memset(table, 0, kShadeParamsTableFloats * sizeof(float));

    Put(table, kZQGLParamFireOn, static_cast<float>(p.fireOn));
    Put(table, kZQGLParamFireIntensity, p.fireIntensity);
    Put(table, kZQGLParamBlackbodyWeight, p.blackbodyWeight);
    Put(table, kZQGLParamFireOpacity, p.fireOpacity);
    Put(table, kZQGLParamFireBoost, p.fireBoost);
    Put(table, kZQGLParamFireMatteFactor, p.fireMatteFactor);
    Put(table, kZQGLParamFireMapMode, static_cast<float>(p.fireMapMode));
    Put(table, kZQGLParamFireMapAmount, p.fireMapAmount);
    Put(table, kZQGLParamFireColorMode, static_cast<float>(p.fireColorMode));
    // The stored count goes into the slot, not the input count, so a null gradient reads as 0 and
    // 3000 reads as 1024.
    Put(table, kZQGLParamFireGradientCount, static_cast<float>(StoredCount(p.fireGradient, p.fireGradientCount)));
    Put(table, kZQGLParamFireOpacityCount, static_cast<float>(StoredCount(p.fireOpacityCurve, p.fireOpacityCount)));
    const int blackbodyCount = StoredCount(p.blackbodyCurve, p.blackbodyCurveCount);
    Put(table, kZQGLParamBlackbodyCurveCount, static_cast<float>(blackbodyCount));
    Put(table, kZQGLParamTemperatureScale, p.temperatureScale);
    Put(table, kZQGLParamTemperatureOffset, p.temperatureOffset);
    Put(table, kZQGLParamTemperatureMin, p.temperatureMin);
    Put(table, kZQGLParamTemperatureMax, p.temperatureMax);
    Put(table, kZQGLParamTemperatureFadeRange, p.temperatureFadeRange);
    Put(table, kZQGLParamFireOpacityMode, static_cast<float>(p.fireOpacityMode));
    Put(table, kZQGLParamSmokeOn, static_cast<float>(p.smokeOn));
    Put(table, kZQGLParamSmokeMin, p.smokeMin);
    Put(table, kZQGLParamSmokeMax, p.smokeMax);
    // Each colour fills three consecutive channels, starting at its slot's channel.
    for (int c = 0; c < 3; ++c) {
        Put(table, {kZQGLParamSmokeAmbient.texel, kZQGLParamSmokeAmbient.channel + c}, p.smokeAmbient[c]);
        Put(table, {kZQGLParamFuelColor.texel, kZQGLParamFuelColor.channel + c}, p.fuelColor[c]);
    }
    Put(table, kZQGLParamSmokeOpacity, p.smokeOpacity);
    Put(table, kZQGLParamSmokeExtinction, p.smokeExtinction);
    Put(table, kZQGLParamSmokeShadowExtinction, p.smokeShadowExtinction);
    Put(table, kZQGLParamSmokeBoost, p.smokeBoost);
    Put(table, kZQGLParamSmokeShadowPass, static_cast<float>(p.smokeShadowPass));
    Put(table, kZQGLParamSmokeLightParameter, static_cast<float>(p.smokeLightParameter));
    Put(table, kZQGLParamSmokeMapMode, static_cast<float>(p.smokeMapMode));
    Put(table, kZQGLParamSmokeMapAmount, p.smokeMapAmount);
    Put(table, kZQGLParamSmokeColorMode, static_cast<float>(p.smokeColorMode));
    Put(table, kZQGLParamSmokeGradientCount, static_cast<float>(StoredCount(p.smokeGradient, p.smokeGradientCount)));
    Put(table, kZQGLParamSmokeOpacityCount,
        static_cast<float>(StoredCount(p.smokeOpacityCurve, p.smokeOpacityCount)));
    Put(table, kZQGLParamFuelOn, static_cast<float>(p.fuelOn));
    Put(table, kZQGLParamFuelColorMode, static_cast<float>(p.fuelColorMode));
    Put(table, kZQGLParamFuelOpacity, p.fuelOpacity);
    Put(table, kZQGLParamFuelExtinction, p.fuelExtinction);
    Put(table, kZQGLParamFuelBoost, p.fuelBoost);
    Put(table, kZQGLParamFuelShadowPass, static_cast<float>(p.fuelShadowPass));
    Put(table, kZQGLParamFuelLightParameter, static_cast<float>(p.fuelLightParameter));
    // scatter comes from the argument, not from p.
    Put(table, kZQGLParamScatter, scatter);

    // The rows are filled after the scalars; each row uses its own count and source pointer.
    PutGradient(table, kZQGLParamsRowFireGradient, p.fireGradient, p.fireGradientCount);
    PutCurve(table, kZQGLParamsRowFireOpacity, p.fireOpacityCurve, p.fireOpacityCount);
    PutCurve(table, kZQGLParamsRowBlackbodyCurve, p.blackbodyCurve, p.blackbodyCurveCount);
    PutGradient(table, kZQGLParamsRowSmokeGradient, p.smokeGradient, p.smokeGradientCount);
    PutCurve(table, kZQGLParamsRowSmokeOpacity, p.smokeOpacityCurve, p.smokeOpacityCount);

    // Without a curve the shading takes T' = 0: entry 0 serves that case.
    for (int j = 0; j < std::max(blackbodyCount, 1); ++j) {
        // With no curve, one entry is still written, with t = 0 and the offset alone.
        const float t = blackbodyCount > 0 ? p.blackbodyCurve[Source(j, p.blackbodyCurveCount)] : 0.0f;
        const SDColor c = blackbodyToRGB(t + p.temperatureOffset) * ShadeBlackbodyIntensity(p, t);
        float* e = table + ZQGLParamsIndex(kZQGLParamsRowBlackbodyColour, j, 0);
        e[0] = c.r;
        e[1] = c.g;
        e[2] = c.b;
        // Channel 3 keeps the curve temperature that the colour was made from.
        e[3] = t;
    }
    return true;
}
