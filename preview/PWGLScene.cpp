// The built-in GL scene: what a frame needs besides the renderers (clearing to the
// background, the read-back and its crop, the error drain).
#include "preview/PWGLScene.h"

#include <GL/glew.h>

#include <atomic>
#include <new>
#include <vector>

#include "gl/RenderTXF.h"
#include "gl/ZQGLError.h"
#include "gl/ZQGLFont.h"
#include "gl/ZQGLGrid.h"
#include "platform/DebugTrace.h"
#include "preview/KvrImage.h"
#include "preview/PWOverlayText.h"
#include "preview/PWRenderState.h"
#include "preview/PWSceneTextures.h"
#include "preview/PWShadows.h"
#include "preview/PWTypes.h"
#include "preview/PWVolume.h"

namespace {

constexpr uint8_t kTraceClass = 6;
/// The scene's trace-only part: it marks the phases of a frame in the trace.
constexpr uint8_t kPhaseTraceClass = 7;

class BuiltInScene final : public PWGLSceneBase {
public:
    int32_t Prepare(PW_RENDER_STATE& state, uint32_t flags, bool* drawNeeded) override
    {
        GPUPWDBG_Log(kTraceClass, 1, 1, flags);
        GPUPWDBG_Log(kPhaseTraceClass, 1, 1, flags);
        const bool recreate = (flags & PW_CHANGE_TEXELS) || state.sceneData.resolutionChanged;
        const bool data = (flags & PW_CHANGE_LIGHTS) || (flags & PW_CHANGE_SHADING) || recreate;
        Release(false);
        glViewport(0, 0, state.surfaceWidth, state.surfaceHeight);
        *drawNeeded = (flags & PW_CHANGE_REDRAW) || data;
        const int32_t result = volume_.Update(state, data, (flags & PW_CHANGE_LIGHTS) != 0, recreate, &shadows_);
        GPUPWDBG_Log(kPhaseTraceClass, 1, 2, 0);
        GPUPWDBG_Log(kTraceClass, 1, 2, static_cast<uint32_t>(result));
        return result;
    }

    int32_t Draw(PW_RENDER_STATE& state, const int32_t crop[4], const wchar_t* text, KVRIMG* image) override
    {
        GPUPWDBG_Log(kTraceClass, 2, 1, 0);
        GPUPWDBG_Log(kPhaseTraceClass, 2, 1, 0);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LEQUAL);
        glDepthMask(GL_TRUE);
        glClearColor(state.background.r, state.background.g, state.background.b, 0.0f);
        glClearDepth(1.0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        // Meshes are attenuated by the volume only where the volume's light is computed.
        const bool attenuated = state.meshesShown && state.illumination;
        shadows_.DrawMeshes(state, attenuated ? volume_.valueTexture : 0, attenuated ? volume_.paramsTexture : 0,
                            volume_.lightBlock);
        int32_t result = PWERR_NO_ERROR;
        if (state.volumeShown) result = DrawGrid(state);
        if (result == PWERR_NO_ERROR) {
            DrawOverlayText(state, text, crop);
            if (image) result = PWReadBackCropped(state.surfaceWidth, state.surfaceHeight, crop, image);
        }
        GPUPWDBG_Log(kPhaseTraceClass, 2, 2, 0);
        GPUPWDBG_Log(kTraceClass, 2, 2, static_cast<uint32_t>(result));
        return result;
    }

    void Release(bool all) override
    {
        GPUPWDBG_Log(kTraceClass, 3, 1, all ? 1 : 0);
        shadows_.Release(all);
        volume_.Release(all);
        if (all && grid_) {
            delete grid_;  // its programs go with the context that is current now
            grid_ = nullptr;
            PWCountSceneRenderer(-1);
        }
        if (all) DeleteText();
        GPUPWDBG_Log(kTraceClass, 3, 2, 0);
    }

private:
    /// The overlay's lines in the crop's top-left corner, in grey that stands out from
    /// the background. False when nothing could be drawn or a line failed (the frame
    /// itself stands).
    bool DrawOverlayText(const PW_RENDER_STATE& state, const wchar_t* text, const int32_t crop[4])
    {
        GPUPWDBG_Log(kTraceClass, 4, 1, 0);
        const std::vector<PWOverlayLine> lines = PWLayOutOverlayText(text, crop, state.surfaceHeight);
        if (lines.empty()) {
            GPUPWDBG_Log(kTraceClass, 4, 2, 0);
            return false;
        }
        // The text renderer is kept like the grid's: made for each frame, it compiled
        // its program and built its font atlas again on every frame with text.
        if (!text_) {
            ZQGLError err;
            text_ = new (std::nothrow) RenderTXF(&err);
            if (text_ && err.set) {
                delete text_;
                text_ = nullptr;
            }
            if (text_) PWCountSceneRenderer(1);
        }
        bool ok = text_ != nullptr;
        if (ok) {
            const SDAColor c = PWOverlayTextColour(state.background);
            const float colour[4] = {c.r, c.g, c.b, c.a};
            text_->SetFont(&ZQGLFixed12Font(), colour);
            for (const PWOverlayLine& line : lines) {
                ZQGLError lineErr;
                if (!text_->RenderString(line.bytes, 0, line.x, line.y, &lineErr) || lineErr.set) {
                    ok = false;
                    break;
                }
            }
            // A renderer that failed is not trusted with the next frame: it is made again.
            if (!ok) DeleteText();
        }
        GPUPWDBG_Log(kTraceClass, 4, 2, ok ? 1 : 0);
        return ok;
    }

    void DeleteText()
    {
        if (!text_) return;
        delete text_;  // its program and atlas go with the context that is current now
        text_ = nullptr;
        PWCountSceneRenderer(-1);
    }

    int32_t DrawGrid(PW_RENDER_STATE& state)
    {
        GPUPWDBG_Log(9, 6, 1, 0);
        if (!grid_) {
            ZQGLError err;
            grid_ = new (std::nothrow) ZQGLGrid(&err);
            if (grid_ && err.set) {
                delete grid_;
                grid_ = nullptr;
            }
            if (grid_) PWCountSceneRenderer(1);
        }
        if (!grid_) return PWERR_BEAUTY_SHADER;
        ZQGLSetGridParams(grid_, &state.normalizedStep, &state.stepLength, &state.gamma, state.illumination != 0,
                          state.RecordCount() > 1, state.marchForward != 0, state.views[0].m, state.views[1].m,
                          state.views[2].m, volume_.valueTexture, volume_.colorTexture, volume_.illumTexture,
                          volume_.paramsTexture);
        glEnable(GL_BLEND);
        glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        glDisable(GL_CULL_FACE);
        glFrontFace(GL_CW);
        glEnable(GL_DEPTH_TEST);
        glDepthMask(GL_FALSE);
        glDepthFunc(GL_LEQUAL);
        ZQGLError err;
        const bool ok = grid_->Render(state.meshesShown != 0, &err) && !err.set;
        glDisable(GL_BLEND);
        glDepthMask(GL_TRUE);
        glFrontFace(GL_CCW);
        GPUPWDBG_Log(9, 6, 2, ok ? 0 : PWERR_BEAUTY_SHADER);
        return ok ? PWERR_NO_ERROR : PWERR_BEAUTY_SHADER;
    }

    PW_SHADOWS shadows_;
    PW_VOLUME volume_;
    ZQGLGrid* grid_ = nullptr;
    RenderTXF* text_ = nullptr;
};

PWGLSceneBase* MakeBuiltIn() { return new (std::nothrow) BuiltInScene; }

std::atomic<PWGLSceneFactory> g_factory{&MakeBuiltIn};

}  // namespace

PWGLSceneBase::~PWGLSceneBase() = default;

void PWSetGLSceneFactory(PWGLSceneFactory factory) { g_factory.store(factory ? factory : &MakeBuiltIn); }

PWGLSceneBase* PWMakeGLScene() { return g_factory.load()(); }

int32_t PWReadBackCropped(int32_t surfaceWidth, int32_t surfaceHeight, const int32_t crop[4], KVRIMG* image)
{
    const int32_t left = crop[0], top = crop[1], right = crop[2], bottom = crop[3];
    // A rectangle the surface cannot give is refused as such: an empty image and a
    // code, rather than a success the caller cannot tell from a frame.
    if (left < 0 || top < 0 || right <= left || bottom <= top || right > surfaceWidth || bottom > surfaceHeight) {
        image->Release();
        return PWERR_RESIZE_SURFACE;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    const uint32_t width = static_cast<uint32_t>(right - left), height = static_cast<uint32_t>(bottom - top);
    if (width == static_cast<uint32_t>(surfaceWidth) && height == static_cast<uint32_t>(surfaceHeight))
        return image->LoadFromOGL(width, height, true) ? PWERR_NO_ERROR : PWERR_NO_MEMORY;
    // A crop reads only its rectangle (GL's rows count from the bottom), the way the
    // whole-surface read-back reads its own: BGRA bytes, then the rows turned top first.
    if (!image->Init(4, true, width, height, false)) return PWERR_NO_MEMORY;
    GLint alignment = 4, swapBytes = 0, readBuffer = GL_BACK;
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    glGetIntegerv(GL_PACK_SWAP_BYTES, &swapBytes);
    glGetIntegerv(GL_READ_BUFFER, &readBuffer);
    glFlush();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_SWAP_BYTES, 0);
    glReadBuffer(GL_BACK);
    glReadPixels(left, surfaceHeight - bottom, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_BGRA,
                 GL_UNSIGNED_BYTE, image->pixels);
    glReadBuffer(static_cast<GLenum>(readBuffer));
    glPixelStorei(GL_PACK_ALIGNMENT, alignment);
    glPixelStorei(GL_PACK_SWAP_BYTES, swapBytes);
    return image->FormatTo(4, true, true) ? PWERR_NO_ERROR : PWERR_NO_MEMORY;
}

bool PWDrainGLErrors()
{
    bool any = false;
    // Bounded: a lost context may report an error on every call.
    for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; ++i) any = true;
    return any;
}
