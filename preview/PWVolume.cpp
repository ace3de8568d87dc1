/*
 * Keeps the GL objects that a volume preview draws from up to date on the thread whose context is
 * current. Update runs a fixed chain: the parameters texture, the value and colour 3D textures,
 * the light block with optional shadow maps, and then the illumination map, stopping at the first
 * non-zero result. Each step leaves its texture names, textureSize and lightBlock in PW_VOLUME
 * members, and later steps read them; UpdateIllumination renders from exactly what the earlier
 * steps stored. Texture names come from PWGenSceneTexture or PWAdoptSceneTexture and are freed
 * through PWDeleteSceneTexture. Release(true) frees all of them and the renderer, and the owner
 * calls it before the destructor, which makes no GL call.
 */
#include "preview/PWVolume.h"

#include <GL/glew.h>

#include <cstring>
#include <new>

#include "gl/ZQGLError.h"
#include "gl/ZQGLIllumMap.h"
#include "platform/DebugTrace.h"
#include "preview/Buffer3D.h"
#include "preview/PWRenderState.h"
#include "preview/PWSceneTextures.h"
#include "preview/PWShadows.h"
#include "preview/PWTypes.h"

namespace {

// The class tag passed with every trace entry this file writes.
constexpr uint8_t kTraceClass = 9;
// The parameters table is 1024 x 1024 RGBA32F texels of 16 bytes each, which is 16 MiB;
// UpdateParamsTexture refuses a table of any other size.
constexpr uint64_t kParamsTableBytes = uint64_t{16} * 1024 * 1024;

// With no record array it answers false, and UpdateVolumeTexture then deletes the colour texture.
bool AnyColourRecord(const KVRPW_STATE& s)
{
    if (!s.records) return false;
    for (uint32_t k = 0; k < s.RecordCount(); ++k)
        if (s.records[k].channelFlags & PW_CHANNEL_COLOR) return true;
    return false;
}

// Makes a new r[0] x r[1] x r[2] texture with four 16-bit channels per texel, linearly filtered
// and clamped on all three axes. An unpack alignment of 1 lets rows of any width be read without
// padding. It leaves the 3D binding at 0, and the caller owns the returned name.
uint32_t UploadVolume(const PWTexelBuffer& buffer, const uint32_t r[3])
{
    const uint32_t name = PWGenSceneTexture();
    glBindTexture(GL_TEXTURE_3D, name);
    PWSetTextureSampling(GL_TEXTURE_3D, GL_LINEAR, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA16, static_cast<GLsizei>(r[0]), static_cast<GLsizei>(r[1]),
                 static_cast<GLsizei>(r[2]), 0, GL_RGBA, GL_UNSIGNED_SHORT, buffer.data);
    glBindTexture(GL_TEXTURE_3D, 0);
    return name;
}

}  // namespace

// The texture's only level is 0, and its border is opaque black.
void PWSetTextureSampling(uint32_t target, int32_t filter, int32_t wrap)
{
    const float border[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    glTexParameterfv(target, GL_TEXTURE_BORDER_COLOR, border);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(target, GL_TEXTURE_WRAP_S, wrap);
    glTexParameteri(target, GL_TEXTURE_WRAP_T, wrap);
    glTexParameteri(target, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, 0);
}

// The binding of the target's kind is saved and restored, so the caller's bound texture survives.
// Any target other than GL_TEXTURE_3D is treated as 2D when the binding is read.
void PWSetTextureParams(uint32_t texture, int32_t wrap, int32_t filter, uint32_t target)
{
    GLint kept = 0;
    glGetIntegerv(target == GL_TEXTURE_3D ? GL_TEXTURE_BINDING_3D : GL_TEXTURE_BINDING_2D, &kept);
    glBindTexture(target, texture);
    PWSetTextureSampling(target, filter, wrap);
    glTexParameteri(target, GL_TEXTURE_WRAP_R, wrap);
    glBindTexture(target, static_cast<GLuint>(kept));
}

// The light block starts as the default block; UpdateLights goes back to it on every refill.
PW_VOLUME::PW_VOLUME() : lightBlock(ZQGLDefaultLightBlock) {}

// The order is fixed: the illumination render reads the textures and light block that the earlier
// steps just made. Without data, or with the volume hidden, nothing changes and 0 is returned,
// even when lights is true. With data but without lights, the parameters, textures and light block
// are redone while the old illumination map stays.
int32_t PW_VOLUME::Update(PW_RENDER_STATE& state, bool data, bool lights, bool recreate, PW_SHADOWS* shadows)
{
    GPUPWDBG_Log(kTraceClass, 1, 1, (data ? 1u : 0u) | (lights ? 2u : 0u) | (recreate ? 4u : 0u));
    if (!data || !state.volumeShown) {
        GPUPWDBG_Log(kTraceClass, 1, 2, 0);
        return PWERR_NO_ERROR;
    }
    int32_t result = UpdateParamsTexture(state);
    if (result == PWERR_NO_ERROR) result = UpdateVolumeTexture(state, recreate);
    if (result == PWERR_NO_ERROR) result = UpdateLights(state, shadows);
    // A wanted map without the illumination switch is an empty grid, not a stale one.
    if (result == PWERR_NO_ERROR && state.illumMapWanted && !state.illumination) state.illumMap.Resize(0, 0, 0);
    if (result == PWERR_NO_ERROR && state.illumination && lights) {
        GPUPWDBG_Log(kTraceClass, 1, 3, 0);
        result = UpdateIllumination(state);
    }
    GPUPWDBG_Log(kTraceClass, 1, 2, static_cast<uint32_t>(result));
    return result;
}

// The renderer is made on first use. One whose constructor reports an error is deleted, so the
// next call tries again, and only a working one is counted through PWCountSceneRenderer.
int32_t PW_VOLUME::UpdateIllumination(PW_RENDER_STATE& state)
{
    GPUPWDBG_Log(kTraceClass, 7, 1, 0);
    if (!illumRenderer) {
        ZQGLError err;
        illumRenderer = new (std::nothrow) ZQGLIllumMap(&err);
        if (illumRenderer && err.set) {
            delete illumRenderer;
            illumRenderer = nullptr;
        }
        if (illumRenderer) PWCountSceneRenderer(1);
    }
    if (!illumRenderer) {
        GPUPWDBG_Log(kTraceClass, 7, 3, PWERR_IM_SHADER);
        return PWERR_IM_SHADER;
    }
    // The renderer places the volume with the state's PW_T3T0T1 transform.
    const PW_MATRIX placement(state.transforms[PW_T3T0T1]);
    ZQGLError err;
    GLuint map = 0;
    // The first argument is true when the state holds more than one record. textureSize is the
    // size of the value texture as last uploaded.
    if (illumRenderer->SetStates(state.RecordCount() > 1, placement.m, &lightBlock, valueTexture, colorTexture,
                                 paramsTexture, static_cast<int>(textureSize[0]), static_cast<int>(textureSize[1]),
                                 static_cast<int>(textureSize[2]), &err) &&
        !err.set)
        map = illumRenderer->RenderIllum(state.hostSwitch2 != 0, &err);
    // A failed render stores 0: the previous map goes either way.
    SetIllumTexture(PWAdoptSceneTexture(map));
    // Even on failure the old map has already been deleted by SetIllumTexture(0), so illumTexture
    // is 0 at this point.
    if (!map) {
        GPUPWDBG_Log(kTraceClass, 7, 4, PWERR_IM_SHADER);
        return PWERR_IM_SHADER;
    }
    // The read-back happens only when the state wants the grid. The texture stays in use whether
    // or not the read-back succeeds.
    if (state.illumMapWanted) {
        const bool refused = allocationFails && allocationFails(1);
        if (refused) state.illumMap.Resize(0, 0, 0);  // what a failed resize leaves
        if (refused || !state.illumMap.Resize(textureSize[0], textureSize[1], textureSize[2])) {
            GPUPWDBG_Log(kTraceClass, 7, 5, PWERR_NO_MEMORY);
            return PWERR_NO_MEMORY;
        }
        if (!state.illumMap.ReadTexture(map)) {
            // Sizes come from the same record: only a failed read gets here.
            state.illumMap.Resize(0, 0, 0);
            GPUPWDBG_Log(kTraceClass, 7, 6, PWERR_IM_SHADER);
            return PWERR_IM_SHADER;
        }
    }
    GPUPWDBG_Log(kTraceClass, 7, 2, map);
    return PWERR_NO_ERROR;
}

// Leaves paramsTexture at 0 on either error, so the draw never samples a table from an earlier
// render after a failed refill.
int32_t PW_VOLUME::UpdateParamsTexture(PW_RENDER_STATE& state)
{
    GPUPWDBG_Log(kTraceClass, 2, 1, 0);
    // The table and the texture keep their 16 MiB from one render to the next: taking
    // them afresh each time cost every render two large allocations, their page faults
    // and the driver's clearing of the new texture. The table is cleared before each
    // fill all the same, so what reaches the texture is only what the source wrote.
    if ((allocationFails && allocationFails(0)) || !paramsTable_.Resize(16, 1024, 1024, 1)) {
        PWDeleteSceneTexture(&paramsTexture);
        return PWERR_NO_MEMORY;
    }
    std::memset(paramsTable_.data, 0, paramsTable_.byteSize);
    // A source that resized the table is refused too: the upload reads all 16 MiB.
    if (!state.source || !state.source->GetShaderParams(paramsTable_, 0, true) ||
        paramsTable_.byteSize != kParamsTableBytes || !paramsTable_.data) {
        PWDeleteSceneTexture(&paramsTexture);
        GPUPWDBG_Log(kTraceClass, 2, 3, PWERR_SHADER_PARAMS);
        return PWERR_SHADER_PARAMS;
    }
    // An alignment of 4 matches rows of whole floats.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    GLint width = 0;
    if (paramsTexture) {
        glBindTexture(GL_TEXTURE_2D, paramsTexture);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        // A texture whose storage could not be had is made again, not refilled.
        if (width != 1024) PWDeleteSceneTexture(&paramsTexture);
    }
    if (paramsTexture) {
        // Refilling through glTexSubImage2D keeps the existing storage, so no new allocation is
        // made.
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1024, 1024, GL_RGBA, GL_FLOAT, paramsTable_.data);
    } else {
        paramsTexture = PWGenSceneTexture();
        glBindTexture(GL_TEXTURE_2D, paramsTexture);
        // Nearest sampling makes each shader read return one table texel exactly, with no blending
        // of neighbours.
        PWSetTextureSampling(GL_TEXTURE_2D, GL_NEAREST, GL_CLAMP_TO_EDGE);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 1024, 1024, 0, GL_RGBA, GL_FLOAT, paramsTable_.data);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    GPUPWDBG_Log(kTraceClass, 2, 2, paramsTexture);
    return PWERR_NO_ERROR;
}

// Example: with recreate false, resolution unchanged, a value texture present, a colour record
// present and no colour texture, only the colour texture is uploaded, and only d.color.data must
// exist.
int32_t PW_VOLUME::UpdateVolumeTexture(PW_RENDER_STATE& state, bool recreate)
{
    GPUPWDBG_Log(kTraceClass, 3, 1, recreate ? 1 : 0);
    PW_SCENEDATA& d = state.sceneData;
    const bool colour = AnyColourRecord(state);
    const bool changed = recreate || d.resolutionChanged;
    const bool valueNeeded = changed || !valueTexture;
    const bool colourNeeded = colour && (changed || !colorTexture);
    // Both checks run before any texture is deleted, so a missing buffer leaves the previous
    // textures in place.
    if (valueNeeded && !d.value.data) return PWERR_NO_VALUE_DATA;
    if (colourNeeded && !d.color.data) return PWERR_NO_COLOR_DATA;
    if (valueNeeded) {
        PWDeleteSceneTexture(&valueTexture);
        valueTexture = UploadVolume(d.value, d.resolution);
        // textureSize follows the value upload only; the colour texture is assumed to share the
        // same resolution.
        std::memcpy(textureSize, d.resolution, sizeof(textureSize));
    }
    if (colourNeeded) {
        PWDeleteSceneTexture(&colorTexture);
        colorTexture = UploadVolume(d.color, d.resolution);
    }
    // Once no record uses colour, the colour texture is dropped even if it was uploaded earlier.
    if (!colour) PWDeleteSceneTexture(&colorTexture);
    // The CPU texels are released after every call. A later call that needs a texture again
    // without new data therefore returns 6 or 7.
    d.FreeBuffers(false);
    GPUPWDBG_Log(kTraceClass, 3, 2, valueTexture);
    return PWERR_NO_ERROR;
}

// Always returns 0. Missing shadow maps only leave the lights unshadowed.
int32_t PW_VOLUME::UpdateLights(PW_RENDER_STATE& state, PW_SHADOWS* shadows)
{
    GPUPWDBG_Log(kTraceClass, 4, 1, shadows ? 1 : 0);
    const PWSceneLightSet set = PWCollectSceneLights(state);
    // The block is refilled from the default: its shadow arrays are deleted first.
    PWDeleteSceneTexture(&lightBlock.tex2DMaps);
    PWDeleteSceneTexture(&lightBlock.texCubeMaps);
    lightBlock = ZQGLDefaultLightBlock;
    lightBlock.tex2DMaps = lightBlock.texCubeMaps = 0;
    PWFillLightBlock(state, set, shadows != nullptr, &lightBlock, mapKinds, shadowViews);
    // Shadow maps are rendered only when a renderer is given and at least one light was collected.
    if (shadows && set.count > 0) {
        int32_t types[kZQGLMaxLights] = {};
        for (int32_t l = 0; l < set.count; ++l) types[l] = set.lights[l].type;
        const bool rendered = shadows->RenderShadowMaps(state, set.count, types, shadowViews, &lightBlock.texCubeMaps,
                                                        &lightBlock.tex2DMaps);
        GPUPWDBG_Log(kTraceClass, 4, 3, rendered ? 1 : 0);
        // Without maps the records keep their use flags 0: no shadows, not an error.
        if (rendered) PWMarkShadowMaps(&lightBlock, mapKinds);
    }
    GPUPWDBG_Log(kTraceClass, 4, 2, static_cast<uint32_t>(set.count));
    return PWERR_NO_ERROR;
}

// Storing the same name again keeps the texture. Any other value, 0 included, deletes the previous
// one first.
void PW_VOLUME::SetIllumTexture(uint32_t name)
{
    if (illumTexture != name) PWDeleteSceneTexture(&illumTexture);
    illumTexture = name;
}

// Both targets are unbound in every case. With false, every object is kept for the next render.
void PW_VOLUME::Release(bool all)
{
    GPUPWDBG_Log(kTraceClass, 5, 1, all ? 1 : 0);
    glBindTexture(GL_TEXTURE_3D, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (!all) return;
    PWDeleteSceneTexture(&valueTexture);
    PWDeleteSceneTexture(&colorTexture);
    PWDeleteSceneTexture(&paramsTexture);
    PWDeleteSceneTexture(&illumTexture);
    PWDeleteSceneTexture(&lightBlock.tex2DMaps);
    PWDeleteSceneTexture(&lightBlock.texCubeMaps);
    paramsTable_.Resize(0, 0, 0, 0);  // the memory goes with the GL objects
    if (illumRenderer) {
        delete illumRenderer;  // its programs and framebuffers go with the current context
        illumRenderer = nullptr;
        PWCountSceneRenderer(-1);
    }
}
