#include "core/SimulationSettings.h"

#include <algorithm>
#include <iterator>

namespace {

// Analysis filter of the wavelet-noise tile: sixteen values, then the same values in
// reverse order, except that the fourth from the end is 0.003546. The asymmetry is
// kept because every noise tile and cached detail pass was made with it.
constexpr float kNoiseDownHalf[16] = {
    0.000334f, -0.001528f, 0.00041f, 0.003545f, -0.000938f, -0.008233f, 0.002172f, 0.01912f,
    -0.00504f, -0.044412f, 0.011655f, 0.103311f, -0.025936f, -0.24378f, 0.033979f, 0.65534f,
};

}  // namespace

const char* AdvectionTypeName(int32_t type)
{
    static const char* const kNames[] = {"Default", "Advanced (fields)", "Advanced (all)", "Forward",
                                         "Conservative"};
    if (type < 0 || type >= static_cast<int32_t>(std::size(kNames))) return nullptr;
    return kNames[type];
}

void SmokeSettings::SetSettingDefaults()
{
    *this = SmokeSettings{};
    for (int i = 0; i < 16; ++i) {
        noiseDownCoeffs[i] = kNoiseDownHalf[i];
        noiseDownCoeffs[31 - i] = kNoiseDownHalf[i];
    }
    noiseDownCoeffs[28] = 0.003546f;
}
