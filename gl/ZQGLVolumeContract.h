// What the CPU side hands the volume shaders: the texel code of the value and colour
// volumes, and the layout of the 1024 x 1024 RGBA32F parameters table.
//
// The texel workers write these codes, the preview uploads them unchanged, and every
// GLSL program that reads texVal, texCol or texParams ("GRID_RM", "POLY_GEO",
// "MAPS_*") decodes them exactly as the inline functions below do. A change here is a
// change of every one of them, so the numbers live in this one place.
//
// Value volume (GL_RGBA16, linear filtering: the GPU interpolates the 16-bit codes,
// then the shader decodes), channel by channel:
//   red   density      f(smoke density)
//   green fire         f(X): X the fire value in fire colour modes 0 and 1, kelvin / 100
//                      in modes 2 and 3 (the worker takes the kelvin from the record's
//                      temperature with ShadeParams' temperature scale: T x scale + 273)
//   blue  weight       the data source's weight, 0..1; it multiplies every opacity of
//                      the step (the shading sees the step length ds x weight), so an
//                      empty texel (weight 0) adds nothing and hides nothing
//   alpha tag          record index x 100 / 65535 (stored as index x 100)
// with f(x) = 0.5 (1 - x / (|x| + 2)), stored as truncate(f x 65535), decoded by
// s = 1 - 2f, x = 2s / (1 - |s|). f(+inf) = 0, f(-inf) = 1, f(NaN) = 0.5 (the neutral
// value); a NaN weight stores 0. A texel where no record has a sample is the neutral
// texel (0.5, 0.5, 0, 0).
//
// Colour volume (GL_RGBA16): the sample colour as red, green, blue codes (colour x
// 65535) and alpha 0; all four 0 where no sample succeeded. A program without a colour
// volume samples texture 0, which reads (0, 0, 0, 1): alpha above one half means "no
// colour volume", and the sample colour is then (1, 1, 1).
//
// In fire colour modes 2 and 3 the fire channel holds the temperature, so unburnt fuel
// (a negative fire value) exists only in modes 0 and 1.
//
// Sample shading: every volume shader shades a sample as ShadeSample does for a sample
// of kind 0 with the matte switch off, source fraction 0, no maps, no boost, a light
// list of count 0 (so the extinction with lights applies), the step length
// Gamma_DoShadows_dsW.w x weight, and the base light texIM's value at the sample when
// the illumination bit is set, else (1, 1, 1). The illumination bit is bit 0 of
// round(3 x shadow code) (0.333 and 0.999 set it); bit 1 is the several-records switch.
//
// "GRID_RM": per pixel, unproject ndc (x, y, -1) and (x, y, +1) with PVMinv; march
// from the near point towards the far one through the unit box, samples at
// t_k = t_in + (k + 0.5)|eye_ds.w| while t_k < min(t_out, scene depth), at most
// kZQGLGridMaxSteps of them; the same samples composited back to front when
// eye_ds.w < 0. Output premultiplied: rgb' = x rgb^y, alpha 1 - transmittance, x and y
// from Gamma_DoShadows_dsW.xy. A step that is 0 or not finite, or a world step that is
// not finite, draws (0, 0, 0, 0).
#pragma once

#include <cmath>
#include <cstdint>

// ---- Value and colour volume texels ----------------------------------------------

/// Channel of each quantity in a value texel (RGBA order).
inline constexpr int kZQGLVolumeDensityChannel = 0;
inline constexpr int kZQGLVolumeFireChannel = 1;
inline constexpr int kZQGLVolumeWeightChannel = 2;
inline constexpr int kZQGLVolumeTagChannel = 3;

/// One texel of the value volume, in channel order.
struct ZQGLVolumeTexel {
    uint16_t density;
    uint16_t fire;
    uint16_t weight;
    uint16_t tag;
};
static_assert(sizeof(ZQGLVolumeTexel) == 8, "uploaded as GL_RGBA16 from 8-byte texels");

/// f(x) of the value code in 0..1: f(0) = 0.5, large positive x towards 0, large
/// negative x towards 1; the infinities land on the ends and NaN on the neutral value.
inline float ZQGLVolumeUnitValue(float x)
{
    if (std::isnan(x)) return 0.5f;
    if (std::isinf(x)) return x > 0.0f ? 0.0f : 1.0f;
    return 0.5f * (1.0f - x / (std::fabs(x) + 2.0f));
}

/// A value 0..1 as a 16-bit code: truncate(v x 65535), clamped (NaN gives 0).
inline uint16_t ZQGLVolumeCode(float unit)
{
    if (!(unit > 0.0f)) return 0;
    if (unit >= 1.0f) return 65535;
    return static_cast<uint16_t>(unit * 65535.0f);
}

/// The stored code of a density or fire value.
inline uint16_t ZQGLEncodeVolumeValue(float x)
{
    return ZQGLVolumeCode(ZQGLVolumeUnitValue(x));
}

/// The stored code of a weight: clamped to 0..1; NaN stores 0 (an empty texel).
inline uint16_t ZQGLEncodeVolumeWeight(float weight)
{
    return ZQGLVolumeCode(std::isnan(weight) ? 0.0f : weight);
}

/// The stored code of a record's tag: index x 100, so 655 records at most fit.
inline uint16_t ZQGLEncodeVolumeTag(int index)
{
    if (index <= 0) return 0;
    return static_cast<uint16_t>(index >= 655 ? 65500 : index * 100);
}

/// Largest |s| the decoder uses: the end codes decode to about ±131068, never to an
/// infinity (a division by 0 is undefined in GLSL).
inline constexpr float kZQGLVolumeMaxS = 65534.0f / 65535.0f;

/// Inverse of f for a sampled value in 0..1 (the code / 65535 as the sampler returns
/// it, possibly interpolated): s = 1 - 2f, x = 2s / (1 - |s|).
inline float ZQGLDecodeVolumeValue(float unit)
{
    float s = 1.0f - 2.0f * unit;
    s = std::fmin(std::fmax(s, -kZQGLVolumeMaxS), kZQGLVolumeMaxS);
    return 2.0f * s / (1.0f - std::fabs(s));
}

/// Record index of a sampled tag value: round(tag x 655.35).
inline int ZQGLDecodeVolumeTag(float unit)
{
    return static_cast<int>(std::floor(unit * 655.35f + 0.5f));
}

/// The texel of a place no record has a sample at.
inline constexpr ZQGLVolumeTexel kZQGLNeutralVolumeTexel = {32767, 32767, 0, 0};

/// The texel of one sample (the fire value already in the unit of the colour mode).
inline ZQGLVolumeTexel ZQGLMakeVolumeTexel(float density, float fire, float weight, int index)
{
    return {ZQGLEncodeVolumeValue(density), ZQGLEncodeVolumeValue(fire), ZQGLEncodeVolumeWeight(weight),
            ZQGLEncodeVolumeTag(index)};
}

/// The fire channel's value in fire colour modes 2 and 3: kelvin / 100.
inline constexpr float kZQGLFireKelvinScale = 0.01f;

/// Most samples one ray of the grid ray marcher takes (a constant loop bound: a tiny
/// step can no longer stall the GL thread).
inline constexpr int kZQGLGridMaxSteps = 2048;

// ---- Parameters table --------------------------------------------------------------
//
// 1024 x 1024 texels of four floats, row r at texture row r (y = r), read by the
// shaders with texelFetch and nearest filtering. Row 0 holds the ShadeParams scalars
// and counts at the texels and channels listed below (switches, modes and counts as
// float values; the light parameters as float values, exact up to 2^24). Rows 1 to 6
// hold one gradient or curve each, entry j at texel j: a gradient's r, g, b, a in the
// four channels, a curve's value in red (green, blue, alpha 0). A gradient or curve
// longer than 1024 entries is resampled to 1024 (entry j takes the source entry
// round(j (n - 1) / 1023)); the count stored in row 0 is then 1024. The shaders index
// the rows as the CPU shading does: idx(v, lo, hi, n) = int((v - lo)(n - 1)/(hi - lo))
// truncated, NaN and below 0 to entry 0, n or more to n - 1. The blackbody row holds,
// per blackbody curve entry, the colour blackbodyToRGB(T' + offset) times the blackbody
// intensity of T' (fire intensity not applied) in r, g, b and T' in alpha.

inline constexpr int kZQGLParamsSize = 1024;  ///< texels per row and rows
inline constexpr int kZQGLParamsMaxEntries = 1024;

/// Rows of the gradients and curves.
inline constexpr int kZQGLParamsRowScalars = 0;
inline constexpr int kZQGLParamsRowFireGradient = 1;
inline constexpr int kZQGLParamsRowFireOpacity = 2;
inline constexpr int kZQGLParamsRowBlackbodyCurve = 3;
inline constexpr int kZQGLParamsRowSmokeGradient = 4;
inline constexpr int kZQGLParamsRowSmokeOpacity = 5;
inline constexpr int kZQGLParamsRowBlackbodyColour = 6;

/// Place of a row-0 scalar: texel (x = texel, y = 0), channel 0..3 (r, g, b, a).
struct ZQGLParamsSlot {
    int texel;
    int channel;
};

// Row 0, texel by texel.
// texel 0: fireOn, fireIntensity, blackbodyWeight, fireOpacity
inline constexpr ZQGLParamsSlot kZQGLParamFireOn{0, 0};
inline constexpr ZQGLParamsSlot kZQGLParamFireIntensity{0, 1};
inline constexpr ZQGLParamsSlot kZQGLParamBlackbodyWeight{0, 2};
inline constexpr ZQGLParamsSlot kZQGLParamFireOpacity{0, 3};
// texel 1: fireBoost, fireMatteFactor, fireMapMode, fireMapAmount
inline constexpr ZQGLParamsSlot kZQGLParamFireBoost{1, 0};
inline constexpr ZQGLParamsSlot kZQGLParamFireMatteFactor{1, 1};
inline constexpr ZQGLParamsSlot kZQGLParamFireMapMode{1, 2};
inline constexpr ZQGLParamsSlot kZQGLParamFireMapAmount{1, 3};
// texel 2: fireColorMode, fireGradientCount, fireOpacityCount, blackbodyCurveCount
inline constexpr ZQGLParamsSlot kZQGLParamFireColorMode{2, 0};
inline constexpr ZQGLParamsSlot kZQGLParamFireGradientCount{2, 1};
inline constexpr ZQGLParamsSlot kZQGLParamFireOpacityCount{2, 2};
inline constexpr ZQGLParamsSlot kZQGLParamBlackbodyCurveCount{2, 3};
// texel 3: temperatureScale, temperatureOffset, temperatureMin, temperatureMax
inline constexpr ZQGLParamsSlot kZQGLParamTemperatureScale{3, 0};
inline constexpr ZQGLParamsSlot kZQGLParamTemperatureOffset{3, 1};
inline constexpr ZQGLParamsSlot kZQGLParamTemperatureMin{3, 2};
inline constexpr ZQGLParamsSlot kZQGLParamTemperatureMax{3, 3};
// texel 4: temperatureFadeRange, fireOpacityMode, smokeOn, smokeMin
inline constexpr ZQGLParamsSlot kZQGLParamTemperatureFadeRange{4, 0};
inline constexpr ZQGLParamsSlot kZQGLParamFireOpacityMode{4, 1};
inline constexpr ZQGLParamsSlot kZQGLParamSmokeOn{4, 2};
inline constexpr ZQGLParamsSlot kZQGLParamSmokeMin{4, 3};
// texel 5: smokeMax, smokeAmbient r, g, b
inline constexpr ZQGLParamsSlot kZQGLParamSmokeMax{5, 0};
inline constexpr ZQGLParamsSlot kZQGLParamSmokeAmbient{5, 1};  ///< channels 1, 2, 3
// texel 6: smokeOpacity, smokeExtinction, smokeShadowExtinction, smokeBoost
inline constexpr ZQGLParamsSlot kZQGLParamSmokeOpacity{6, 0};
inline constexpr ZQGLParamsSlot kZQGLParamSmokeExtinction{6, 1};
inline constexpr ZQGLParamsSlot kZQGLParamSmokeShadowExtinction{6, 2};
inline constexpr ZQGLParamsSlot kZQGLParamSmokeBoost{6, 3};
// texel 7: smokeShadowPass, smokeLightParameter, smokeMapMode, smokeMapAmount
inline constexpr ZQGLParamsSlot kZQGLParamSmokeShadowPass{7, 0};
inline constexpr ZQGLParamsSlot kZQGLParamSmokeLightParameter{7, 1};
inline constexpr ZQGLParamsSlot kZQGLParamSmokeMapMode{7, 2};
inline constexpr ZQGLParamsSlot kZQGLParamSmokeMapAmount{7, 3};
// texel 8: smokeColorMode, smokeGradientCount, smokeOpacityCount, fuelOn
inline constexpr ZQGLParamsSlot kZQGLParamSmokeColorMode{8, 0};
inline constexpr ZQGLParamsSlot kZQGLParamSmokeGradientCount{8, 1};
inline constexpr ZQGLParamsSlot kZQGLParamSmokeOpacityCount{8, 2};
inline constexpr ZQGLParamsSlot kZQGLParamFuelOn{8, 3};
// texel 9: fuelColorMode, fuelColor r, g, b
inline constexpr ZQGLParamsSlot kZQGLParamFuelColorMode{9, 0};
inline constexpr ZQGLParamsSlot kZQGLParamFuelColor{9, 1};  ///< channels 1, 2, 3
// texel 10: fuelOpacity, fuelExtinction, fuelBoost, fuelShadowPass
inline constexpr ZQGLParamsSlot kZQGLParamFuelOpacity{10, 0};
inline constexpr ZQGLParamsSlot kZQGLParamFuelExtinction{10, 1};
inline constexpr ZQGLParamsSlot kZQGLParamFuelBoost{10, 2};
inline constexpr ZQGLParamsSlot kZQGLParamFuelShadowPass{10, 3};
// texel 11: fuelLightParameter, scatter (multiple-scattering weight of the
// illumination maps, not a shading parameter; default 0), two unused channels (0)
inline constexpr ZQGLParamsSlot kZQGLParamFuelLightParameter{11, 0};
inline constexpr ZQGLParamsSlot kZQGLParamScatter{11, 1};

/// Texels of row 0 in use; the rest of the row is 0.
inline constexpr int kZQGLParamsScalarTexels = 12;

/// Float index of a row-0 slot in a table of 1024 x 1024 x 4 floats.
inline constexpr int ZQGLParamsIndex(ZQGLParamsSlot slot)
{
    return slot.texel * 4 + slot.channel;
}

/// Float index of channel c of entry j of row r.
inline constexpr long ZQGLParamsIndex(int row, int entry, int channel)
{
    return (static_cast<long>(row) * kZQGLParamsSize + entry) * 4 + channel;
}

/// Source entry of resampled entry j of a row whose source has n > 1024 entries.
inline int ZQGLParamsResampledSource(int j, int n)
{
    return static_cast<int>(std::floor(static_cast<double>(j) * (n - 1) / (kZQGLParamsMaxEntries - 1) + 0.5));
}
