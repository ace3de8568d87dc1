// The lights of a GL scene: the records' lights de-duplicated into at most eight, the
// record-by-light assignment, and their conversion into the light block every
// renderer receives.
#pragma once

#include <cstdint>

#include "core/SDMatrix3.h"
#include "gl/ZQGLRenderParams.h"
#include "platform/Export.h"
#include "preview/PWLight.h"
#include "preview/PreviewMatrix.h"

class KVRPW_STATE;

/// The distinct lights of a scene and which record each lights.
struct PWSceneLightSet {
    PW_Light lights[kZQGLMaxLights];
    int32_t count = 0;         ///< distinct lights, 1 to 8 after collection
    int32_t recordCount = 0;   ///< volume records served, at most 8
    uint8_t assigned[kZQGLMaxLights][kZQGLMaxLights] = {};  ///< [record][light]
};

/// A record's light count as the scene reads it: clamped to 0..4 (the record holds four).
KVR_API int32_t PWRecordLightCount(int32_t hostCount);

/// Steps 1 to 3 of the light update: every light of the first eight records, the first
/// known light that compares equal (tolerance 0.000001) taken for it, else appended,
/// until eight distinct lights are known (later lights are ignored, even equal ones).
/// No light at all: the default white light at (1.2, 1.2, 1.2), placed with T3·T0·T1,
/// lights every record.
KVR_API PWSceneLightSet PWCollectSceneLights(const KVRPW_STATE& state);

/// The shader record's fields after its head (type onwards) from a host light:
/// distance and step into dsNW, the position and direction through `grid`.
KVR_API void PWLightToShaderLight(const PW_Light& light, float distance, float step, const SDMatrix3& grid,
                                  ZQGLShaderLight* record);

/// The light block of a set: each light's record (distance from the volume's centre
/// along the light, the state's step length, T3·T0·T1), counts and assignment. With
/// `shadows` each light also gets its map kind (1: 2D, 2: cube) in mapKinds and its
/// shadow view (rows are the columns of the light's shadow-view transform) in views;
/// the records' use flags stay 0 until the maps exist (PWMarkShadowMaps).
KVR_API void PWFillLightBlock(const KVRPW_STATE& state, const PWSceneLightSet& set, bool shadows,
                              ZQGLLightBlock* block, int32_t mapKinds[kZQGLMaxLights],
                              PW_MATRIX views[kZQGLMaxLights]);

/// After the shadow maps rendered: useTex2DMap / useTexCubeMap from each map kind.
KVR_API void PWMarkShadowMaps(ZQGLLightBlock* block, const int32_t mapKinds[kZQGLMaxLights]);
