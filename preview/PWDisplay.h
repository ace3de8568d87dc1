// PW_DISPLAY: binds the preview renderer to one window of a host. It asks the host,
// through operations the host overrides, for the view, the overlay text and the data
// source, starts foreground or background renders, keeps the last finished image and
// hands it to the host's painting.
//
// There is no window system here: window and device context are opaque pointers the
// host interprets. Painting ends in PaintImage, which receives the image as 4-channel
// BGRA, top row first, and does whatever the host's surface needs.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/Export.h"
#include "preview/KvrImage.h"
#include "preview/PWRenderer.h"
#include "preview/PWState.h"
#include "preview/PWTypes.h"

class GPUPWDataSource;

class KVR_API PW_DISPLAY {
public:
    /// Characters of the overlay-text buffer handed to GetFrameTxt.
    static constexpr int kFrameTextChars = 1024;

    /// The sources are handed to the renderer, which owns them from here on.
    PW_DISPLAY(void* window, std::recursive_mutex* callerLock, KVRPW_STATE::AccessorType accessor,
               GPUPWDataSource* imageForeground, GPUPWDataSource* imageBackground, GPUPWDataSource* imForeground,
               GPUPWDataSource* imBackground, GPUPWDataSource* cvForeground, GPUPWDataSource* cvBackground,
               PWCompletionCallback callback);
    /// Deletes the renderer (waiting for its background threads) and the last image.
    virtual ~PW_DISPLAY();
    PW_DISPLAY(const PW_DISPLAY&) = delete;
    PW_DISPLAY& operator=(const PW_DISPLAY&) = delete;

    /// Called by Render after every foreground render (failed ones too) when
    /// DoMakingPWDuringSim is true, under the display lock: it may read LastImage but
    /// must not start a render.
    virtual bool ExportPreview(bool afterRender, int frame);
    /// The host's own slot, never called by the preview.
    virtual void HostOperation() = 0;
    /// Called instead of painting when no image of the view's size exists.
    virtual bool PaintUnavailable(void* window, int width, int height);
    virtual bool DoMakingPWDuringSim() const;
    /// A new data source for one background render; the request takes ownership.
    virtual GPUPWDataSource* GetDataSource(void* window) = 0;
    /// The view; the second argument is always 0.
    virtual void GetPWInfo(PWInfo* info, int zero) = 0;
    /// Fills the overlay text (kFrameTextChars characters); the base clears it.
    virtual void GetFrameTxt(wchar_t* buffer);
    virtual void RedrawWindow(void* window);
    virtual void SetPreviewText(void* window);
    /// Fills the window's rectangle (0, 0, width, height) with `image`: 4 channels,
    /// BGRA, top row first. The base paints nothing.
    virtual void PaintImage(void* window, void* dc, const KVRIMG& image);

    /// Shows a finished background image (ok) or marks the preview unavailable; true.
    bool Refresh(bool ok, const KVRIMG* image, void* window);

    void setForceRedraw() { renderer_->SetForceRedraw(); }
    void setModsApplied() { renderer_->SetModsApplied(); }
    void setRecreateGeometry() { renderer_->SetRecreateGeometry(); }
    void setShdChanged()
    {
        renderer_->SetShdChanged();
        renderer_->SetForceRedraw();
    }

protected:
    /// True when the render succeeded or the background request was accepted; a
    /// failure also reaches the completion callback at once.
    bool Render(void* window, bool foreground, float time, int frame);
    /// Paints the last image; false without device context or when the view's size is
    /// not the last image's.
    bool Repaint(void* window, void* dc);
    /// The last image; read it only under the display lock (from ExportPreview).
    const KVRIMG& LastImage() const { return *last_; }
    KVRPW_RENDERER* Renderer() { return renderer_; }
    /// The host's lock this display was made with (the renderer holds it while it
    /// prepares a render), for a host's display that guards its scene data with it.
    std::recursive_mutex* CallerLock() const { return callerLock_; }

private:
    void* window_;
    std::recursive_mutex* callerLock_;
    PWCompletionCallback callback_;
    KVRPW_RENDERER* renderer_ = nullptr;
    KVRIMG* last_ = nullptr;
    std::recursive_mutex displayLock_;
};
