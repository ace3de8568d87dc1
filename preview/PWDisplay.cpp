/*
 * Wraps a renderer and keeps the last finished preview image, guarded by a recursive display lock,
 * for painting. Render either draws in the foreground straight into that image or starts a
 * background render whose completion goes to the callback; Refresh takes a finished image or
 * clears it, and Repaint paints it only while its size matches the current preview info. The
 * export, painting, redraw and frame-text steps here do nothing or report fixed results.
 */
#include "preview/PWDisplay.h"

#include <cwchar>

#include "preview/Buffer3D.h"

PW_DISPLAY::PW_DISPLAY(void* window, std::recursive_mutex* callerLock, KVRPW_STATE::AccessorType accessor,
                       GPUPWDataSource* imageForeground, GPUPWDataSource* imageBackground,
                       GPUPWDataSource* imForeground, GPUPWDataSource* imBackground, GPUPWDataSource* cvForeground,
                       GPUPWDataSource* cvBackground, PWCompletionCallback callback)
    : window_(window), callerLock_(callerLock), callback_(callback)
{
    // The display owns the renderer and the image; the destructor deletes both.
    renderer_ = new KVRPW_RENDERER(window, accessor, imageForeground, imageBackground, imForeground, imBackground,
                                   cvForeground, cvBackground, callerLock);
    last_ = new KVRIMG;
}

PW_DISPLAY::~PW_DISPLAY()
{
    delete renderer_;
    delete last_;
}

bool PW_DISPLAY::ExportPreview(bool, int) { return false; }

bool PW_DISPLAY::PaintUnavailable(void*, int, int) { return true; }

bool PW_DISPLAY::DoMakingPWDuringSim() const { return false; }

// Fills all kFrameTextChars with terminators, so the default frame text is empty.
void PW_DISPLAY::GetFrameTxt(wchar_t* buffer) { std::wmemset(buffer, L'\0', kFrameTextChars); }

void PW_DISPLAY::RedrawWindow(void*) {}

void PW_DISPLAY::SetPreviewText(void*) {}

void PW_DISPLAY::PaintImage(void*, void*, const KVRIMG&) {}

bool PW_DISPLAY::Render(void* window, bool foreground, float time, int frame)
{
    PWInfo info;
    GetPWInfo(&info, 0);
    // Waits for a Refresh or Repaint in progress.
    { std::lock_guard<std::recursive_mutex> wait(displayLock_); }
    wchar_t text[kFrameTextChars];
    GetFrameTxt(text);
    // A host may fill every character: the renderer reads up to a terminator.
    text[kFrameTextChars - 1] = L'\0';
    const bool exporting = DoMakingPWDuringSim();

    PWERR result;
    if (foreground) {
        KVRIMG image;
        result = renderer_->Render(info, time, text, &image);
        std::lock_guard<std::recursive_mutex> guard(displayLock_);
        // An empty result leaves the previous image in place.
        if (!image.IsEmpty()) image.CopyTo(last_);
        if (exporting) ExportPreview(true, frame);
    } else {
        // The source is the display's: the host made it for the window it bound the
        // display to, whatever window this call's completion is reported to.
        GPUPWDataSource* source = GetDataSource(window_);
        result = renderer_->RenderBG(info, time, frame, source, text, callback_, window, this);
    }
    // Any failure, foreground or background, reaches the callback with an empty image and empty
    // grids, reported to this call's window.
    if (result != PWERR_NO_ERROR) {
        if (callback_) {
            const KVRIMG empty;
            const PW_3D_DATA<float, SDColor> noIllumination;
            const PW_3D_DATA<unsigned char, SDAColor> noCV;
            callback_(result, time, empty, noIllumination, noCV, window, this);
        }
        return false;
    }
    return true;
}

bool PW_DISPLAY::Refresh(bool ok, const KVRIMG* image, void* window)
{
    if (ok) {
        std::lock_guard<std::recursive_mutex> guard(displayLock_);
        // A null or empty image keeps the one already held.
        if (image && !image->IsEmpty()) image->CopyTo(last_);
    } else {
        {
            std::lock_guard<std::recursive_mutex> guard(displayLock_);
            last_->Release();
        }
        // Painting the unavailable state and the redraw run after the lock is released.
        PWInfo info;
        GetPWInfo(&info, 0);
        PaintUnavailable(window, info.imageWidth, info.imageHeight);
    }
    RedrawWindow(window);
    return true;
}

bool PW_DISPLAY::Repaint(void* window, void* dc)
{
    if (!dc) return false;
    std::lock_guard<std::recursive_mutex> guard(displayLock_);
    PWInfo info;
    GetPWInfo(&info, 0);
    // A held image of another size than the preview now wants is not painted, and the caller gets
    // false.
    if (static_cast<int64_t>(last_->width) != info.imageWidth ||
        static_cast<int64_t>(last_->height) != info.imageHeight) {
        PaintUnavailable(window, info.imageWidth, info.imageHeight);
        return false;
    }
    SetPreviewText(window);
    if (!last_->IsEmpty()) {
        // A format the window cannot show is converted in a copy, so the held image keeps its
        // format; a failed conversion paints nothing yet still returns true.
        if (last_->CheckFormatWin()) {
            KVRIMG converted(*last_);
            if (!converted.IsEmpty() && converted.FormatToWin()) PaintImage(window, dc, converted);
        } else {
            PaintImage(window, dc, *last_);
        }
    }
    return true;
}
