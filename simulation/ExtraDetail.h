// Pieces of the Extra Detail step that are plain functions of their inputs.
#pragma once

#include <cstdint>

#include "core/ChannelMask.h"
#include "platform/Export.h"

/// The channels holding a value this step: over all cells not flagged obstacle or
/// wall, |smoke| > 1e-6 gives CHANNEL_SMOKE, |fuel| > 1e-6 CHANNEL_FIRE, |oxygen| >
/// 1e-6 CHANNEL_OXY, |temperature| > 1e-6 CHANNEL_TEMP and a non-zero colour
/// component CHANNEL_COL. Any array may be null (a null flags array excludes nothing).
KVR_API ChannelMask ComputeNonEmptyChannelMask(const float* smoke, const float* fuel, const float* oxygen,
                                               const float* temperature, const uint16_t* red, const uint16_t* green,
                                               const uint16_t* blue, const uint16_t* flags, int64_t cellCount);

/// Noise octaves of an Extra Detail run with `factor` fine cells per base cell: the
/// integer part of log2(factor) + 1 (1 for 1, 2 for 2 and 3, 3 for 4). 0 for a factor
/// below 1 or not a number; at most 128.
KVR_API int DetailOctaves(float factor);

/// A colour component 0..1 as a 16-bit value: the integer part of value * 65535,
/// clamped to 0..65535 (NaN gives 0).
KVR_API uint16_t ColorComponentToU16(float value);
