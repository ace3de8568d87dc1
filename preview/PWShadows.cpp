/*
 * Handles the scene's registered mesh chain. RenderShadowMaps renders it from up to kZQGLMaxLights
 * lights into a cube array texture and a 2D array texture that become the scene's. DrawMeshes
 * draws it lit by a light block. Both go through one lazily created geometry renderer and look the
 * chain up by the scene data's key on every call, so no mesh is held here. Release(true), with a
 * context current, deletes the renderer and the texture.
 */
#include "preview/PWShadows.h"

#include <GL/glew.h>

#include <cstring>
#include <new>
#include <vector>

#include "gl/ZQGLError.h"
#include "gl/ZQGLGeometry.h"
#include "platform/DebugTrace.h"
#include "preview/Mesh.h"
#include "preview/PWMeshLink.h"
#include "preview/PWRenderState.h"
#include "preview/PWSceneTextures.h"

namespace {

constexpr uint8_t kTraceClass = 8;

PW_MESH* RegisteredChain(const PW_RENDER_STATE& state)
{
    const PWMeshLink& link = PWGetMeshLink();
    // With no registered key or no find hook there is no chain, and both callers then render
    // nothing.
    if (state.sceneData.registeredMeshKey < 0 || !link.find) return nullptr;
    return link.find(static_cast<uint64_t>(state.sceneData.registeredMeshKey));
}

}  // namespace

bool PW_SHADOWS::Geometry()
{
    // The renderer is created once and reused; a constructor error deletes it again, so the next
    // call retries.
    if (geometry_) return true;
    ZQGLError err;
    geometry_ = new (std::nothrow) ZQGLGeometry(&err);
    if (geometry_ && err.set) {
        delete geometry_;
        geometry_ = nullptr;
    }
    // It is counted only when kept, which pairs with the decrement in Release.
    if (geometry_) PWCountSceneRenderer(1);
    return geometry_ != nullptr;
}

bool PW_SHADOWS::RenderShadowMaps(const PW_RENDER_STATE& state, int32_t count, const int32_t* types,
                                  const PW_MATRIX* views, uint32_t* cube, uint32_t* map2D)
{
    GPUPWDBG_Log(kTraceClass, 1, 1, static_cast<uint32_t>(count));
    const PW_MESH* chain = RegisteredChain(state);
    const bool wanted = (state.illumMapWanted || state.meshesShown) && state.illumination;
    // Rendering needs the illumination switch plus either the meshes shown or the map wanted.
    // Geometry() is tried last, so no renderer is made when nothing would be drawn.
    if (!wanted || !chain || count <= 0 || !Geometry()) {
        GPUPWDBG_Log(kTraceClass, 1, 2, 0);
        return false;
    }
    std::vector<ZQGLMeshView> meshes;
    for (const PW_MESH* m = chain; m; m = m->next) meshes.push_back(m->View());
    // Counts above kZQGLMaxLights are clamped to fit the fixed arrays; each view fills 16
    // consecutive floats.
    const int32_t lights = count < kZQGLMaxLights ? count : kZQGLMaxLights;
    int types32[kZQGLMaxLights] = {};
    float matrices[kZQGLMaxLights * 16];
    for (int32_t l = 0; l < lights; ++l) {
        types32[l] = types[l];
        std::memcpy(matrices + 16 * l, views[l].m, sizeof(views[l].m));
    }
    GLuint c = 0, d = 0;
    ZQGLError err;
    geometry_->RenderFromLights(meshes, lights, types32, matrices, &c, &d, &err);
    // The renderer made both arrays; they are the scene's from here on.
    *cube = PWAdoptSceneTexture(c);
    *map2D = PWAdoptSceneTexture(d);
    GPUPWDBG_Log(kTraceClass, 1, 2, err.set ? 2 : 1);
    return !err.set;
}

bool PW_SHADOWS::DrawMeshes(const PW_RENDER_STATE& state, uint32_t valueTexture, uint32_t paramsTexture,
                            const ZQGLLightBlock& lights)
{
    GPUPWDBG_Log(kTraceClass, 2, 1, static_cast<uint32_t>(state.meshesShown));
    const PW_MESH* chain = state.meshesShown ? RegisteredChain(state) : nullptr;
    if (!chain) {
        GPUPWDBG_Log(kTraceClass, 2, 2, 0);
        // Having nothing shown or no chain counts as success, not as an error.
        return true;
    }
    if (!Geometry()) {
        GPUPWDBG_Log(kTraceClass, 2, 3, 0);
        return false;
    }
    // P, V, and V2N (world into the grid's unit box: the inverse of T3·T0·T1).
    ZQGLSetPolyParams(geometry_, state.RecordCount() > 1, state.gamma, state.views[0].m, state.views[1].m,
                      state.views[3].m, &lights, valueTexture, paramsTexture);
    ZQGLError err;
    chain->DrawChain(geometry_, &err);
    GPUPWDBG_Log(kTraceClass, 2, 2, err.set ? 2 : 1);
    return !err.set;
}

void PW_SHADOWS::Release(bool all)
{
    GPUPWDBG_Log(kTraceClass, 3, 1, all ? 1 : 0);
    // Release(false) keeps everything; only a full release deletes GL objects.
    if (!all) return;
    PWDeleteSceneTexture(&texture_);
    if (geometry_) {
        delete geometry_;  // its programs go with the context that is current now
        geometry_ = nullptr;
        PWCountSceneRenderer(-1);
    }
}
