// The plain smoke scene the preview's tools, benchmarks and tests draw: the unit box
// seen orthographically along -z, and grey smoke with one gradient entry.
#pragma once

#include "preview/PWState.h"
#include "preview/ShadingTypes.h"

/// Orthographic along -z: the unit box covers the middle half of the surface, drawn
/// front to back with the volume shown. The state's first two views are replaced.
template <class State>
inline void ShowUnitBoxAlongZ(State& s)
{
    const float projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, -0.5f, -0.5f, 0.5f, 1};
    s.views[0] = PW_MATRIX(projection);
    s.views[1] = PW_MATRIX::Identity;
    s.volumeShown = 1;
    s.marchForward = 1;
}

/// Smoke shading with one gradient entry and one opacity-curve entry (both owned by the
/// caller, which keeps them alive while the parameters are used), opacity 1, density
/// range 0.05 to 2.
inline ShadeParams PlainSmokeShading(const SDAColor* gradient, const float* opacityCurve)
{
    ShadeParams p;
    p.smokeOn = 1;
    p.smokeOpacity = 1.0f;
    p.smokeGradient = gradient;
    p.smokeGradientCount = 1;
    p.smokeOpacityCurve = opacityCurve;
    p.smokeOpacityCount = 1;
    p.smokeMin = 0.05f;
    p.smokeMax = 2.0f;
    return p;
}
