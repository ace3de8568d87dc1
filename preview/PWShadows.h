// PW_SHADOWS: the meshes of a GL scene: their shadow maps, rendered from the lights
// with the geometry renderer, and their drawing into the frame.
#pragma once

#include <cstdint>

#include "gl/ZQGLRenderParams.h"
#include "platform/Export.h"
#include "preview/Buffer3D.h"
#include "preview/PreviewMatrix.h"

class PW_RENDER_STATE;
class ZQGLGeometry;

class KVR_API PW_SHADOWS {
public:
    PW_SHADOWS() = default;
    /// Makes no GL call: the owner releases with a current context first.
    ~PW_SHADOWS() = default;
    PW_SHADOWS(const PW_SHADOWS&) = delete;
    PW_SHADOWS& operator=(const PW_SHADOWS&) = delete;

    /// The shadow maps of `count` lights (types and light-layout views per light) from
    /// the state's registered chain into two new array textures (stored in *cube and
    /// *map2D, counted as the scene's). Only when the illumination switch is set, the
    /// meshes are shown or the illumination map is wanted, and a chain exists; false
    /// when nothing was rendered or the renderer reported an error.
    bool RenderShadowMaps(const PW_RENDER_STATE& state, int32_t count, const int32_t* types, const PW_MATRIX* views,
                          uint32_t* cube, uint32_t* map2D);
    /// Draws the registered chain lit by `lights` when the meshes are shown; the two
    /// textures (or 0) attenuate the shading by the volume. True when there was nothing
    /// to draw or it was drawn; false when the renderer is missing or failed.
    bool DrawMeshes(const PW_RENDER_STATE& state, uint32_t valueTexture, uint32_t paramsTexture,
                    const ZQGLLightBlock& lights);
    /// With true deletes the renderer and the texture (a context is current).
    void Release(bool all);

private:
    bool Geometry();

    uint32_t texture_ = 0;
    /// Kept empty: a staging buffer the scene's shadow part owns but no pass fills.
    KVRBUF3D<1, 0> buffer_;
    ZQGLGeometry* geometry_ = nullptr;
};
