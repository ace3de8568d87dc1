// Fills the ray marcher's parameters table from the host's shading parameters, in the
// layout that gl/ZQGLVolumeContract.h states (row 0 scalars and counts, one row per
// gradient or curve, the blackbody colours precomputed per curve entry, since the
// shaders have no blackbody table of their own).
#pragma once

#include <cstddef>

#include "platform/Export.h"
#include "preview/ShadingTypes.h"

/// Floats of a whole table: 1024 x 1024 texels of four.
inline constexpr size_t kShadeParamsTableFloats = size_t{1024} * 1024 * 4;

/// Clears `table` (at least kShadeParamsTableFloats floats) and writes `p` into it;
/// `scatter` is the illumination maps' multiple-scattering weight (row-0 scalar, 0 by
/// default). A gradient or curve whose pointer is null or whose count is below 1 is
/// stored with count 0, which the shaders read as black or 0 just as the CPU shading
/// does. False, writing nothing, for a null table or one of fewer floats.
KVR_API bool FillShadeParamsTable(float* table, size_t floats, const ShadeParams& p, float scatter = 0.0f);

/// The blackbody intensity that the shading applies at curve temperature T':
/// w sb(T' + offset) / sb(Tmin + offset) + max(0, 1 - w) in double, the ratio 1 when
/// the denominator is 0 or not finite.
KVR_API float ShadeBlackbodyIntensity(const ShadeParams& p, float curveKelvin);
