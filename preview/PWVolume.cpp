#include "preview/PWVolume.h"

#include <GL/glew.h>

#include <atomic>
#include <cstring>

#include "platform/DebugTrace.h"
#include "preview/Buffer3D.h"
#include "preview/PWRenderState.h"
#include "preview/PWTypes.h"

namespace {

constexpr uint8_t kTraceClass = 9;
std::atomic<int64_t> g_liveTextures{0};

bool AnyColourRecord(const KVRPW_STATE& s)
{
    if (!s.records) return false;
    for (uint32_t k = 0; k < s.RecordCount(); ++k)
        if (s.records[k].channelFlags & PW_CHANNEL_COLOR) return true;
    return false;
}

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

int64_t PWLiveSceneTextures() { return g_liveTextures.load(); }

uint32_t PWGenSceneTexture()
{
    GLuint name = 0;
    glGenTextures(1, &name);
    if (name) g_liveTextures.fetch_add(1);
    return name;
}

void PWDeleteSceneTexture(uint32_t* name)
{
    if (!*name) return;
    const GLuint n = *name;
    glDeleteTextures(1, &n);
    g_liveTextures.fetch_sub(1);
    *name = 0;
}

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

void PWSetTextureParams(uint32_t texture, int32_t wrap, int32_t filter, uint32_t target)
{
    GLint kept = 0;
    glGetIntegerv(target == GL_TEXTURE_3D ? GL_TEXTURE_BINDING_3D : GL_TEXTURE_BINDING_2D, &kept);
    glBindTexture(target, texture);
    PWSetTextureSampling(target, filter, wrap);
    glTexParameteri(target, GL_TEXTURE_WRAP_R, wrap);
    glBindTexture(target, static_cast<GLuint>(kept));
}

PW_VOLUME::PW_VOLUME() : lightBlock(ZQGLDefaultLightBlock) {}

int32_t PW_VOLUME::UpdateParamsTexture(PW_RENDER_STATE& state)
{
    GPUPWDBG_Log(kTraceClass, 2, 1, 0);
    PWDeleteSceneTexture(&paramsTexture);
    KVRBUF3D<0, 0> table;
    if (!table.Resize(16, 1024, 1024, 1)) return PWERR_NO_MEMORY;
    std::memset(table.data, 0, table.byteSize);
    if (!state.source || !state.source->GetShaderParams(table, 0, true)) {
        GPUPWDBG_Log(kTraceClass, 2, 3, PWERR_SHADER_PARAMS);
        return PWERR_SHADER_PARAMS;
    }
    paramsTexture = PWGenSceneTexture();
    glBindTexture(GL_TEXTURE_2D, paramsTexture);
    PWSetTextureSampling(GL_TEXTURE_2D, GL_NEAREST, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 1024, 1024, 0, GL_RGBA, GL_FLOAT, table.data);
    glBindTexture(GL_TEXTURE_2D, 0);
    GPUPWDBG_Log(kTraceClass, 2, 2, paramsTexture);
    return PWERR_NO_ERROR;
}

int32_t PW_VOLUME::UpdateVolumeTexture(PW_RENDER_STATE& state, bool recreate)
{
    GPUPWDBG_Log(kTraceClass, 3, 1, recreate ? 1 : 0);
    PW_SCENEDATA& d = state.sceneData;
    const bool colour = AnyColourRecord(state);
    const bool changed = recreate || d.resolutionChanged;
    const bool valueNeeded = changed || !valueTexture;
    const bool colourNeeded = colour && (changed || !colorTexture);
    if (valueNeeded && !d.value.data) return PWERR_NO_VALUE_DATA;
    if (colourNeeded && !d.color.data) return PWERR_NO_COLOR_DATA;
    if (valueNeeded) {
        PWDeleteSceneTexture(&valueTexture);
        valueTexture = UploadVolume(d.value, d.resolution);
    }
    if (colourNeeded) {
        PWDeleteSceneTexture(&colorTexture);
        colorTexture = UploadVolume(d.color, d.resolution);
    }
    if (!colour) PWDeleteSceneTexture(&colorTexture);
    d.FreeBuffers(false);
    GPUPWDBG_Log(kTraceClass, 3, 2, valueTexture);
    return PWERR_NO_ERROR;
}

int32_t PW_VOLUME::UpdateLights(PW_RENDER_STATE& state, bool shadows)
{
    GPUPWDBG_Log(kTraceClass, 4, 1, shadows ? 1 : 0);
    lightBlock = ZQGLDefaultLightBlock;
    const PWSceneLightSet set = PWCollectSceneLights(state);
    PWFillLightBlock(state, set, shadows, &lightBlock, mapKinds, shadowViews);
    GPUPWDBG_Log(kTraceClass, 4, 2, static_cast<uint32_t>(set.count));
    return PWERR_NO_ERROR;
}

void PW_VOLUME::SetIllumTexture(uint32_t name)
{
    if (illumTexture != name) PWDeleteSceneTexture(&illumTexture);
    illumTexture = name;
}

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
}
