// PW_VOLUME: the GPU side of the volume on one GL thread: the parameters table, the
// value and colour volume textures, the illumination texture and the light block
// shared by the renderers.
#pragma once

#include <cstdint>

#include "gl/ZQGLRenderParams.h"
#include "platform/Export.h"
#include "preview/Buffer3D.h"
#include "preview/PWSceneLights.h"

class PW_RENDER_STATE;
class PW_SHADOWS;
class ZQGLIllumMap;

class KVR_API PW_VOLUME {
public:
    PW_VOLUME();
    /// Makes no GL call: the owner releases with a current context first.
    ~PW_VOLUME() = default;

    /// With data and the volume shown: parameters, volume textures and lights (shadow
    /// maps through `shadows` when given); with lights and the illumination switch
    /// also the illumination map (10 when it cannot be had), read back into the
    /// state's grid when the map is wanted (1 when the grid cannot be had).
    int32_t Update(PW_RENDER_STATE& state, bool data, bool lights, bool recreate, PW_SHADOWS* shadows);
    PW_VOLUME(const PW_VOLUME&) = delete;
    PW_VOLUME& operator=(const PW_VOLUME&) = delete;

    /// The host's 1024 x 1024 table as an RGBA32F texture, filled from a cleared table:
    /// 1 without memory, 9 when the source refuses it (the texture then deleted). The
    /// texture made by the first call is refilled by later ones.
    int32_t UpdateParamsTexture(PW_RENDER_STATE& state);
    /// The value (and colour) volume textures as GL_RGBA16 from the CPU texels when
    /// needed: 6 or 7 when needed but the texels are gone. Frees the CPU texels.
    int32_t UpdateVolumeTexture(PW_RENDER_STATE& state, bool recreate);
    /// The light block from the state's records; with `shadows`, map kinds and views
    /// and the shadow maps it renders (the records use them only when they exist).
    int32_t UpdateLights(PW_RENDER_STATE& state, PW_SHADOWS* shadows);
    /// The illumination map of the current textures and light block into a new texture
    /// (the previous one deleted); 10 when the renderer is missing or fails.
    int32_t UpdateIllumination(PW_RENDER_STATE& state);
    /// Stores a new illumination texture; the previous one is deleted whenever another
    /// name (or 0) replaces it, so a map per change no longer leaks.
    void SetIllumTexture(uint32_t name);
    /// With true deletes every texture (a context is current); with false unbinds.
    void Release(bool all);

    int32_t status = 0;
    uint32_t valueTexture = 0;
    uint32_t colorTexture = 0;
    uint32_t paramsTexture = 0;
    uint32_t illumTexture = 0;
    ZQGLLightBlock lightBlock;
    int32_t mapKinds[kZQGLMaxLights] = {};
    PW_MATRIX shadowViews[kZQGLMaxLights];
    /// Texels per axis of the value texture as uploaded (the CPU record is cleared).
    uint32_t textureSize[3] = {0, 0, 0};
    ZQGLIllumMap* illumRenderer = nullptr;
    /// Test seam: answers true for the allocation that is to fail as if its memory could
    /// not be had (0 the parameters table, 1 the illumination map's result grid). Null:
    /// every allocation is attempted.
    bool (*allocationFails)(int which) = nullptr;

private:
    KVRBUF3D<0, 0> paramsTable_;  ///< the host's table, kept for the next render
};

/// Border colour (0, 0, 0, 1), filters, S and T wrap, base and maximum level 0 of the
/// texture bound to `target`.
KVR_API void PWSetTextureSampling(uint32_t target, int32_t filter, int32_t wrap);
/// Binds `texture` to `target`, sets its sampling and R wrap, and rebinds what was bound.
KVR_API void PWSetTextureParams(uint32_t texture, int32_t wrap, int32_t filter, uint32_t target);
