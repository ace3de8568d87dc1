// The CIE 1931 2-degree colour-matching functions, sampled every 5 nm from 360 nm to
// 830 nm (sample k is the value at 360 + 5k nm).
#pragma once

#include "platform/Export.h"

inline constexpr int kCieSamples = 95;
inline constexpr int kCieFirstNm = 360;
inline constexpr int kCieStepNm = 5;

KVR_API extern const double kCie1931XBar[kCieSamples];
KVR_API extern const double kCie1931YBar[kCieSamples];
KVR_API extern const double kCie1931ZBar[kCieSamples];
