// Helpers of the GL scene tests: a source whose parameters table shows grey smoke,
// a state over one smoke grid seen orthographically along -z, and pixel access.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "IllumFixture.h"
#include "PWFixture.h"
#include "preview/KvrImage.h"
#include "preview/PWRenderState.h"
#include "preview/ShadeParamsTable.h"
#include "preview/PWUnitBoxScene.h"

namespace pwscene {

/// A source whose parameters table shows smoke (opacity 1, grey, density 0.05 to 2)
/// with an extinction that the illumination map's light march sees.
class SmokeSource : public pwtest::FakeSource {
public:
    SmokeSource()
    {
        params.smokeOn = 1;
        params.smokeOpacity = 1.0f;
        params.smokeExtinction = 4.0f;
        params.smokeShadowExtinction = 4.0f;
        params.smokeGradient = gradient;
        params.smokeGradientCount = 1;
        params.smokeOpacityCurve = curve;
        params.smokeOpacityCount = 1;
        params.smokeMin = 0.05f;
        params.smokeMax = 2.0f;
    }
    /// Adds fire: an orange gradient, opacity 1 over fire values 0.05 to 2.
    void WithFire()
    {
        params.fireOn = 1;
        params.fireIntensity = 1.0f;
        params.fireOpacity = 1.0f;
        params.fireGradient = fireGradient;
        params.fireGradientCount = 1;
        params.fireOpacityCurve = curve;
        params.fireOpacityCount = 1;
        params.temperatureMin = 0.05f;
        params.temperatureMax = 2.0f;
    }
    bool GetShaderParams(KVRBUF3DBase& table, int32_t, bool) override
    {
        return FillShadeParamsTable(reinterpret_cast<float*>(table.data), table.byteSize / sizeof(float), params);
    }
    ShadeParams params;
    SDAColor gradient[1] = {{0.9f, 0.9f, 0.9f, 1.0f}};
    SDAColor fireGradient[1] = {{1.0f, 0.5f, 0.1f, 1.0f}};
    float curve[1] = {1.0f};
};

/// A state over `grid` (n cells per axis, smoke set by `smoke(x, y, z)` in cell
/// units) shown on a w x w surface: identity transforms, the unit box in the middle
/// half of an orthographic view along -z, blue background, the step set.
struct Scene {
    SmokeDynamicsMem grid;
    SmokeSource* source = new SmokeSource;
    PW_RENDER_STATE state{KVRPW_STATE::AccessorDefault, source};
    int n = 0;

    Scene(int cells, int surface, const std::function<float(float, float, float)>& smoke) : n(cells)
    {
        illumtest::MakeGrid(grid, n, n, n);
        float* s = illumtest::Field(grid, FIELD_OUT_SMOKE);
        for (int x = 0; x < n; ++x)
            for (int y = 0; y < n; ++y)
                for (int z = 0; z < n; ++z)
                    s[x * grid.strideX + y * n + z] = smoke(x + 0.5f, y + 0.5f, z + 0.5f);
        state.sceneItems.assign(1, nullptr);
        state.records = pwtest::NewRecords(1);
        state.records[0].grid = &grid;
        state.records[0].sampleSelector = SAMPLE_SMOKE;
        for (uint64_t& d : state.gridDimensions) d = static_cast<uint64_t>(n);
        for (int i = 0; i < 4; ++i) state.transforms[i] = SDMatrix3::Identity;
        state.PopulateComplexMatrices();
        state.PopulateInverseMatrices();
        ShowUnitBoxAlongZ(state);
        state.surfaceWidth = state.surfaceHeight = surface;
        state.background = SDColor(0.0f, 0.0f, 1.0f);
        state.setSamplingStep(SDPoint3(static_cast<float>(n), static_cast<float>(n), static_cast<float>(n)), 1.0f);
    }
    /// The CPU texels the next render uploads.
    void BuildTexels() { ASSERT_EQ(state.sceneData.UpdateVolumeTexture(state, 256, true), 0); }
};

/// Pixel (x, y) of a BGRA image, rows top first.
inline const uint8_t* Pixel(const KVRIMG& image, int x, int y)
{
    return image.pixels + static_cast<size_t>(y) * image.rowBytes + static_cast<size_t>(x) * 4;
}

}  // namespace pwscene
