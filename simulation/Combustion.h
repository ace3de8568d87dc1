// The pieces of the combustion stage that are plain arithmetic: the share of fuel a
// step burns, the noise modulation of that share, and the limit that keeps the second
// model's mass fractions inside 0..1.
#pragma once

#include <cstdint>

#include "platform/Export.h"

namespace burn {

// The second model's mixture constants: fuel mass per unit of fuel value, oxidizer mass
// per unit of consumed oxygen, oxidizer consumed and products made per unit of fuel.
constexpr float kFuelMass = 0.20043f;
constexpr float kOxidizerMass = 0.79957f;
constexpr float kOxidizerPerFuel = 79.957f / 20.043f;
constexpr float kProductsPerFuel = 100.0f / 20.043f;
/// 2^-23: below it a mass fraction or a change of one counts as nothing.
constexpr float kTiny = 1.0f / 8388608.0f;

/// c, the share of the fuel one step burns at `burnRate` per unit of time. A negative
/// dt is the partial step of the retiming, weighted by `retimeFraction`. Model 1 takes
/// the rate itself when dt is exactly 1, model 2 when dt is within 2^-23 of 1. The
/// rate counts clamped to 0..1 (NaN as 0), so no power has a negative base; a share
/// that is not finite counts as 0.
KVR_API float BurnShare(bool model2, float dt, float burnRate, float retimeFraction);

}  // namespace burn

/// v scaled by (1 - a * n), n the octave noise at `position` (three floats) with
/// `octaves` octaves at time t, clamped to 0..1 (NaN to 0); v itself when a is not above 0.
KVR_API float FBmModulate(float v, float a, float octaves, float t, const float* position);

/// Shortens the step (da, db, dc) from (a, b, c) so that no component leaves 0..1. On
/// entry *p, *q, *r hold the full step's values a + da, b + db, c + dc; on return the
/// limited ones (a value within 2^-23 of 0 or 1 snapped to it), with the fraction of the
/// step taken in *s. False, nothing written, when a or b is below 2^-23 (or NaN).
KVR_API bool LimitStepToUnitRange(float a, float b, float c, float da, float db, float dc, float* p, float* q, float* r,
                                  float* s);
