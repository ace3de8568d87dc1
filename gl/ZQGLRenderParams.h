// Render parameters, shader lights and the view matrices of the ZQGL renderers.
//
// Matrices here are 16 floats in OpenGL's column-major order (translation in
// elements 12 to 14), uploaded untransposed. The per-light uniforms of the renderers'
// tables read ZQGLShaderLight by byte offset, so its layout is fixed to the byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Export.h"

/// Base of every renderer's per-pass parameter record; passes cast it to their own.
class KVR_API ZQGLRenderParams {
public:
    virtual ~ZQGLRenderParams() = default;
};

/// One light as the shaders see it. No gaps: the tables address fields by offset.
struct ZQGLShaderLight {
    int32_t useTex2DMap = 0;    ///< 1 when the light's 2D shadow map is valid
    int32_t useTexCubeMap = 0;  ///< 1 when the light's cube shadow map is valid
    int32_t mapKind = 0;        ///< 1: 2D map (type 2); 2: cube map (types 0, 1); 0: none
    int32_t type = 0;
    uint8_t doShadows = 0;  ///< 8-bit switch; the three bytes after it stay 0
    uint8_t doShadowsPad[3] = {};
    int32_t shape = 0;
    float aspect = 1.0f;
    float fhSize[2] = {100.0f, 96.0f};
    int32_t reserved0 = 0;
    float spotDropoff = 0.0f;
    uint8_t overshoot = 0;  ///< 8-bit switch; the three bytes after it stay 0
    uint8_t overshootPad[3] = {};
    int32_t decayType = 0;
    float decayRadius = 0.0f;
    uint8_t nearAttenDo = 0;  ///< uploaded as an int of its own byte
    uint8_t farAttenDo = 0;   ///< uploaded as an int of its own byte
    uint8_t attenPad[2] = {};
    float nearSEndFarSEAtten[4] = {};  ///< near start, near end, far start, far end
    float color[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    float posW[3] = {};
    float dirW[3] = {1.0f, 0.0f, 0.0f};
    float posN[3] = {};
    float dirN[3] = {1.0f, 0.0f, 0.0f};
    float dsNW[2] = {0.1f, 0.1f};
    int32_t reserved1 = 0;
    float n2l[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float n2lInverse[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float w2l[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float w2lInverse[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

static_assert(sizeof(ZQGLShaderLight) == 408, "shader light layout is read by byte offset");
static_assert(offsetof(ZQGLShaderLight, nearAttenDo) == 56 && offsetof(ZQGLShaderLight, farAttenDo) == 57);
static_assert(offsetof(ZQGLShaderLight, nearSEndFarSEAtten) == 60 && offsetof(ZQGLShaderLight, n2l) == 152);

constexpr int kZQGLMaxLights = 8;

/// The lights of one render, shared by the renderers' value blocks.
struct ZQGLLightBlock {
    ZQGLShaderLight lights[kZQGLMaxLights];
    uint32_t tex2DMaps = 0;    ///< texture of "lg2DMaps", 0 when none
    uint32_t texCubeMaps = 0;  ///< texture of "lgCubeMaps"
    int32_t nlights = 0;       ///< records in use, at most 8
    int32_t nvolumes = 0;      ///< volume records the block serves (not read by renderers)
    int32_t gSuppLgt[kZQGLMaxLights * kZQGLMaxLights] = {};  ///< [volume * 8 + light]: 1 when lit
};

static_assert(sizeof(ZQGLLightBlock) == 3536, "light block layout is read by byte offset");

/// Eight default lights, zeros everywhere else: what value blocks start from.
KVR_API extern const ZQGLLightBlock ZQGLDefaultLightBlock;

/// View direction and up vector per cube face, in OpenGL's face order (+x, -x, +y, -y, +z, -z).
struct ZQGLCubeFace {
    float direction[3];
    float up[3];
};
KVR_API extern const ZQGLCubeFace ZQGLCubeFaces[6];

/// out[4i + j] = Σk a[4i + k] · b[4k + j]: read column-major, out = B · A (a first,
/// then b). `out` may alias neither input.
KVR_API float* ZQGLMatMul4(float out[16], const float a[16], const float b[16]);
/// The standard look-at view from eye towards target.
KVR_API float* ZQGLLookAt(float out[16], const float eye[3], const float target[3], const float up[3]);
/// The look-at rotation along `direction`, without translation.
KVR_API float* ZQGLLookDir(float out[16], const float direction[3], const float up[3]);
/// Rotation looking down the light matrix's negative z axis with its y axis up.
KVR_API float* ZQGLLightDirView(float out[16], const float m[16]);
/// View of cube face `face` (0 to 5) from the light matrix's position.
KVR_API float* ZQGLCubeFaceView(float out[16], unsigned face, const float m[16]);
/// Projection of the cube faces: 90° field of view, aspect 1, near 0.2, far 10000.
KVR_API float* ZQGLCubeProjection(float out[16]);
/// Projection of 2D shadow maps: diag(0.0002, 0.0002, 0.0002, 1).
KVR_API float* ZQGL2DMapProjection(float out[16]);
