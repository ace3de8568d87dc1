// Colour of a black body: a table of normalised linear RGB colours from 273 K to
// 5273 K, built from Planck's law and the CIE 1931 observer, and its lookup.
//
// The table is built on the first lookup (about half a million Planck evaluations),
// not at program start, so programs that never shade never pay for it. It is a constant
// once built, may be read from any thread, and is never released: a lookup while the
// program ends (an exit handler, a static destructor, a render thread still running)
// gives the same colour as any other.
#pragma once

#include "core/SDColor.h"
#include "platform/Export.h"

/// Entries of the table: one per whole kelvin, entry i at T = i + 273 K.
inline constexpr int kBlackbodyEntries = 5001;
inline constexpr float kBlackbodyFirstKelvin = 273.0f;

/// The interpolated colour at `kelvin`; linear extrapolation from the first or last two
/// entries outside 273..5273 K; black for NaN.
KVR_API SDColor blackbodyToRGB(float kelvin);

/// Radiant exitance 5.67e-8 x T^4 (T^4 in float); `n` is not read (callers pass 4).
KVR_API double stefan_boltzman(float T, float n);

/// The table's kBlackbodyEntries entries, built on the first call; never null, the same
/// address on every call, readable until the process is gone.
KVR_API const SDColor* BlackbodyTable();

/// Chromaticity x, y, z of the black-body spectrum at T, integrated over the observer's
/// 95 samples in double precision.
KVR_API void BlackbodyChromaticity(float T, float xyz[3]);

/// Planck's spectral radiance at `nm` nanometres and T kelvin.
KVR_API double PlanckRadiance(int nm, float T);

/// Linear RGB (D65 white) of a chromaticity, each component rounded to float, before
/// normalisation.
KVR_API void XYZToLinearRGB(const float xyz[3], float rgb[3]);

/// The largest of three floats (first wins ties).
KVR_API float Max3(float a, float b, float c);
