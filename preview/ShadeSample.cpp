// Shading of one volume sample (fire, smoke, unburnt fuel) and the region fade.
//
// All arithmetic is single precision except the blackbody intensity. Table indices
// are chosen in float and clamped before any conversion, so NaN, infinite and
// degenerate ranges (hi = lo, a count of 0, a missing array) shade with a defined
// entry instead of undefined conversions or reads outside the host's arrays.
#include <algorithm>
#include <cmath>

#include "core/SmokeDynamicsMem.h"
#include "preview/Blackbody.h"
#include "preview/ShadingTypes.h"

ShadeLights::~ShadeLights() = default;
ShadeMaps::~ShadeMaps() = default;
IllumShader::~IllumShader() = default;

namespace {

/// Entry of a table of `count` entries for v between lo and hi: (v - lo)(n - 1)/(hi - lo)
/// truncated and clamped to 0..n-1; NaN takes entry 0. -1 when there is no entry.
int TableIndex(float v, float lo, float hi, int32_t count)
{
    if (count <= 0) return -1;
    // Scales v linearly onto the entries, e.g. count 5, lo 0.01, hi 1, v 0.5 gives 0.49 x 4 / 0.99
    // = 1.98, so entry 1. With hi equal to lo the division gives an infinity or NaN, which the
    // checks below send to an end entry.
    const float t = (v - lo) * static_cast<float>(count - 1) / (hi - lo);
    if (!(t > 0.0f)) return 0;  // also NaN
    // Compared in float before the cast, so infinities and huge values never reach the conversion.
    if (t >= static_cast<float>(count - 1)) return count - 1;
    return static_cast<int>(t);
}

float CurveAt(const float* curve, int32_t count, float v, float lo, float hi)
{
    const int i = TableIndex(v, lo, hi, count);
    // A null curve or an empty count reads as 0; a gradient reads as black and its alpha is
    // ignored.
    return (i < 0 || !curve) ? 0.0f : curve[i];
}

SDColor GradientAt(const SDAColor* gradient, int32_t count, float v, float lo, float hi)
{
    const int i = TableIndex(v, lo, hi, count);
    if (i < 0 || !gradient) return SDColor::Black;
    return SDColor(gradient[i].r, gradient[i].g, gradient[i].b);
}

float Mean(const SDColor& c) { return (c.r + c.g + c.b) / 3.0f; }

SDColor SampleColor(const VoxelSample& s) { return SDColor(s.color[0], s.color[1], s.color[2]); }

/// Map modulation of an opacity by map `map` (0 fire, 1 smoke).
float Modulate(float opacity, int map, int32_t mode, float amount, const VoxelSample& s, ShadeMaps* maps)
{
    // Mode 0, no maps or a map that is off leave the opacity unchanged.
    if (mode == 0 || !maps || !maps->IsMapOn(map)) return opacity;
    if (mode == 1) {
        if (!(amount > 0.0f) || s.texture.x == kNoTexture) return opacity;
        SDColor c1, c2;
        const float a1 = Mean(*maps->EvalMap(&c1, map, &s.texture, 1));
        // The second set looks at another place of the same map.
        const SDPoint3 moved = s.textureB + SDPoint3(123123.0f, 34569.0f, 1231234.0f);
        const float a2 = Mean(*maps->EvalMap(&c2, map, &moved, 1));
        // A blend toward the map values: opacity x (1 - amount + amount x (w1 a2 + w0 a1)), e.g.
        // amount 0.5 and a mean of 0.2 give 0.6 x opacity.
        return (a2 * s.shadeWeights[1] + a1 * s.shadeWeights[0]) * amount * opacity + (1.0f - amount) * opacity;
    }
    SDColor c;
    // The single lookup samples maps->point in non-texture space, so the host must have set that
    // member.
    const float a = Mean(*maps->EvalMap(&c, map, &maps->point, 0));
    if (amount > 0.0f) return a * amount * opacity + (1.0f - amount) * opacity;
    return opacity;
}

/// w x sb(T') / sb(Tmin) + max(0, 1 - w) in double; the ratio is 1 when the
/// denominator is 0 or not finite (an absolute zero minimum would give infinity).
float BlackbodyIntensity(float w, float kelvin, float minimum)
{
    const double num = stefan_boltzman(kelvin, 4.0f);
    const double den = stefan_boltzman(minimum, 4.0f);
    const double ratio = (den == 0.0 || !std::isfinite(den)) ? 1.0 : num / den;
    // w 0 gives 1 whatever the ratio; w 0.5 gives half the ratio plus 0.5; w of 1 or more drops
    // the constant term.
    return static_cast<float>(static_cast<double>(w) * ratio + std::max(0.0, 1.0 - static_cast<double>(w)));
}

// Opacity a component must exceed to count as present.
constexpr float kActive = 1e-9f;

}  // namespace

int SmokeDynamicsMem::ShadeSample(const SDPoint3& point, const ShadeParams& p, VoxelSample& sample,
                                  ShadeLights* lights, ShadeMaps* maps, SDColor* colorOut,
                                  SDColor* transmittanceOut, float* matteOut, int* boostCount)
{
    // 1. Boost, and whether anything is on.
    const bool boost = boostCount && *boostCount > 0;
    // The incoming value only switches the boost on; the output is the component chosen below, so
    // feeding it back boosts the next call.
    if (boostCount) *boostCount = 0;
    if (!p.fireOn && !p.smokeOn && !p.fuelOn) return 0;
    // Without lights only an enabled smoke or fuel shadow pass goes on, so fire alone returns 0
    // here.
    if (!lights && !(p.smokeOn && p.smokeShadowPass) && !(p.fuelOn && p.fuelShadowPass)) return 0;

    const float S = sample.smoke;
    const float ds = sample.shadeStep;

    // 2. Fire value and threshold.
    const bool byTemperature = p.fireColorMode == 2 || p.fireColorMode == 3;
    // Temperature modes work in kelvin (scale plus 273); the other modes use the fuel value with a
    // fixed 0.01 threshold.
    float X = byTemperature ? sample.temperature * p.temperatureScale + 273.0f : sample.fuel;
    const float threshold = byTemperature ? p.temperatureMin : 0.01f;

    SDColor fireColor, smokeColor, fuelColor;
    float fireOpacity = 0.0f, smokeOpacity = 0.0f, fuelOpacity = 0.0f;
    float fade = 0.0f;
    bool fireActive = false;

    // 3. Fire.
    if (p.fireOn && X >= threshold) {
        if (!byTemperature) {
            fireColor = GradientAt(p.fireGradient, p.fireGradientCount, X, 0.01f, 1.0f) * p.fireIntensity;
            if (p.fireColorMode == 1) fireColor = fireColor * SampleColor(sample);
            fireOpacity = p.fireOpacity * CurveAt(p.fireOpacityCurve, p.fireOpacityCount, X, 0.01f, 1.0f);
        } else {
            // Only the top is clamped; X is already at least Tmin.
            X = std::min(X, p.temperatureMax);
            if (p.fireColorMode == 2) {
                const float t =
                    CurveAt(p.blackbodyCurve, p.blackbodyCurveCount, X, p.temperatureMin, p.temperatureMax);
                const float intensity = BlackbodyIntensity(p.blackbodyWeight, t + p.temperatureOffset,
                                                           p.temperatureMin + p.temperatureOffset);
                fireColor = blackbodyToRGB(t + p.temperatureOffset) * intensity * p.fireIntensity;
                // The curve temperature replaces X, so the fade below is measured on it.
                X = t;
            } else {
                fireColor = GradientAt(p.fireGradient, p.fireGradientCount, X + p.temperatureOffset,
                                       p.temperatureMin, p.temperatureMax) *
                            p.fireIntensity;
            }
            // Near-black fire is dropped with fade 0, which lets smoke shade normally.
            if (fireColor.r + fireColor.g + fireColor.b <= 1e-4f) {
                fireColor = SDColor::Black;
                fireOpacity = 0.0f;
            } else {
                // Any other opacity mode leaves fire opacity at 0.
                if (p.fireOpacityMode == 0)
                    fireOpacity = p.fireOpacity;
                else if (p.fireOpacityMode == 1)
                    fireOpacity = S * p.fireOpacity *
                                  CurveAt(p.fireOpacityCurve, p.fireOpacityCount, S, p.smokeMin, p.smokeMax);
                // A zero fade range is an instant transition: full fire, no smoke. (Divided
                // out it gives NaN at X = Tmin, which would poison the opacity.)
                fade = p.temperatureFadeRange != 0.0f ? (X - p.temperatureMin) / p.temperatureFadeRange : 2.0f;
                // Inside the band fade scales fire here and smoke by 1 - fade, e.g. Tmin 500,
                // range 200, X 600 gives 0.5 each; past the band, or for NaN, fade 0 means fire
                // alone.
                if (fade > 1.0f || !(fade >= 0.0f))
                    fade = 0.0f;
                else
                    fireOpacity *= fade;
            }
        }
        if (boost) fireColor *= p.fireBoost;
        fireOpacity = Modulate(fireOpacity, 0, p.fireMapMode, p.fireMapAmount, sample, maps);
        fireActive = fireOpacity > kActive;
        // Keeps smoke from being scaled by 1 - fade where fire contributes nothing.
        if (!fireActive) fade = 0.0f;
    }

    bool smokeActive = false, fuelActive = false;
    // Smoke and fuel shade only where fire is absent or inside its fade band.
    if (!fireActive || fade > 0.0f) {
        // 4. Smoke.
        if (p.smokeOn && S >= p.smokeMin) {
            smokeColor = GradientAt(p.smokeGradient, p.smokeGradientCount, S, p.smokeMin, p.smokeMax);
            if (p.smokeColorMode == 1) smokeColor = smokeColor * SampleColor(sample);
            if (boost) smokeColor *= p.smokeBoost;
            smokeOpacity =
                S * p.smokeOpacity * CurveAt(p.smokeOpacityCurve, p.smokeOpacityCount, S, p.smokeMin, p.smokeMax);
            smokeOpacity = Modulate(smokeOpacity, 1, p.smokeMapMode, p.smokeMapAmount, sample, maps);
            if (fade > 0.0f) smokeOpacity *= 1.0f - fade;
            smokeActive = smokeOpacity > kActive;
        }
        // 5. Unburnt fuel.
        if (p.fuelOn && sample.fuel < -0.01f) {
            fuelColor = SDColor(p.fuelColor[0], p.fuelColor[1], p.fuelColor[2]);
            if (p.fuelColorMode == 1) fuelColor = fuelColor * SampleColor(sample);
            if (boost) fuelColor *= p.fuelBoost;
            fuelOpacity = std::fabs(sample.fuel) * p.fuelOpacity;
            fuelActive = fuelOpacity > kActive;
        }
        // 6. Lighting of smoke and fuel; fire is never lit.
        if ((smokeActive || fuelActive) && lights) {
            SDColor sum(sample.shadeColor[0], sample.shadeColor[1], sample.shadeColor[2]);
            // Fire present forces parameter 0; when smoke and fuel are both present, smoke's
            // parameter is used.
            const uint32_t parameter =
                fireActive ? 0u : (smokeActive ? p.smokeLightParameter : p.fuelLightParameter);
            for (int i = 0; i < lights->count; ++i) {
                SDColor c;
                lights->Illuminate(point, i, &c, parameter);
                sum += c;
            }
            const SDColor ambient(p.smokeAmbient[0], p.smokeAmbient[1], p.smokeAmbient[2]);
            // Smoke also gets the ambient term; fuel gets the lights alone.
            smokeColor = smokeColor * (ambient + sum);
            fuelColor = fuelColor * sum;
        }
    }

    // 7. Which component answers.
    int component = 0;
    // Later assignments win, so fuel outranks smoke and smoke outranks fire.
    if (fireActive) component = 1;
    if (smokeActive) component = 2;
    if (fuelActive) component = 3;
    if (component == 0) return 0;
    if (boostCount) *boostCount = component;

    const float smokeK = lights ? p.smokeExtinction : p.smokeShadowExtinction;

    // 8. Separate accumulators.
    if (sample.shadeMode == 3) {
        SDColor fireEmission, fireExtinction, volumeEmission, volumeExtinction;
        if (fireActive) {
            fireEmission += fireColor * fireOpacity;
            fireExtinction += SDColor::White * (0.1f * fireOpacity);
        }
        if (smokeActive) {
            volumeEmission += smokeColor * smokeOpacity;
            volumeExtinction += SDColor::White * (smokeOpacity * smokeK);
        }
        if (fuelActive) {
            volumeEmission += fuelColor * fuelOpacity;
            volumeExtinction += SDColor::White * (fuelOpacity * p.fuelExtinction);
        }
        const SDColor* accum[4] = {&fireEmission, &fireExtinction, &volumeEmission, &volumeExtinction};
        for (int k = 0; k < 4; ++k) {
            sample.shadeAccum[3 * k] = accum[k]->r;
            sample.shadeAccum[3 * k + 1] = accum[k]->g;
            sample.shadeAccum[3 * k + 2] = accum[k]->b;
        }
        if (colorOut) *colorOut = volumeEmission + fireEmission;
        if (transmittanceOut) *transmittanceOut = fireExtinction + volumeExtinction;
        if (matteOut) *matteOut = 0.0f;
        return 1;
    }

    // 9. Colour and transmittance of the step.
    const float tFuel = fuelActive ? std::exp(-(fuelOpacity * p.fuelExtinction * ds)) : 1.0f;
    const float tSmoke = smokeActive ? std::exp(-(smokeK * smokeOpacity * ds)) : 1.0f;
    const float tFire = fireActive ? std::exp(ds * -0.1f * fireOpacity) : 1.0f;
    float T = tFire * tSmoke * tFuel;
    SDColor color = (smokeColor * smokeOpacity + fireColor * fireOpacity + fuelColor * fuelOpacity) * ds;
    float M;
    // The matte uses fireMatteFactor for fire and unit extinction for smoke and fuel; otherwise it
    // equals the transmittance.
    if (sample.shadeSwitch && lights) {
        M = tFire > 0.0f ? std::exp(-(ds * fireOpacity * p.fireMatteFactor)) : 1.0f;
        if (tSmoke > 0.0f) M *= std::exp(-(ds * smokeOpacity));
        if (tFuel > 0.0f) M *= std::exp(-(ds * fuelOpacity));
    } else {
        M = T;
    }
    const float f = sample.sourceWeight;
    // sourceWeight blends toward full transparency: f 0.25 and T 0.6 give 0.7, and the colour
    // keeps 0.75 of itself.
    if (f > 0.0f) {
        T = (1.0f - f) * T + f;
        M = (1.0f - f) * M + f;
        color = color * (1.0f - f);
    }
    if (colorOut) *colorOut = color;
    if (transmittanceOut) *transmittanceOut = SDColor(T, T, T);
    if (matteOut) *matteOut = M;
    return 1;
}

int SmokeDynamicsMem::GetRegionFade(const FadeRegion& region, const SDPoint3& point, float* width)
{
    const int type = region.type;
    const float hx = gridAxis[0].Lmax * 0.5f;
    const float hy = gridAxis[1].Lmax * 0.5f;
    const float hz = gridAxis[2].Lmax * 0.5f;
    float d;
    // The sphere term is the squared distance from (0, 0, hz) over the squared smallest half
    // extent, so the ramp below runs in squared distance.
    if (type == 1) {
        const float r = std::min({hx, hy, hz});
        const float dz = point.z - hz;
        d = (point.x * point.x + point.y * point.y + dz * dz) / (r * r);
    } else if (type == 2) {
        // The box is centred at (0, 0, hz), with half extents hx, hy and hz.
        d = std::max({std::fabs(point.y / hy), std::fabs(point.x / hx), std::fabs(point.z / hz - 1.0f)});
    } else {
        // Other types only clamp the incoming width to at most 1.
        if (width) *width = std::min(*width, 1.0f);
        return type;
    }
    if (!width) return type;
    const float w = *width;
    float factor = 1.0f;
    // `width` carries the band width in and the factor out: 1 inside, 0 beyond d 1, and a linear
    // ramp between, e.g. w 0.2 and d 0.9 give 0.5. A width of 0 never reaches the division.
    if (d > 1.0f)
        factor = 0.0f;
    else if (d > 1.0f - w)
        factor = std::clamp(1.0f - (d - (1.0f - w)) / w, 0.0f, 1.0f);  // rounding may leave [0, 1]
    *width = factor;
    return type;
}
