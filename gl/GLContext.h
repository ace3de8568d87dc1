// PW_GLCONTEXT: the OpenGL context of one GL thread, headless on Mesa's EGL.
//
// A Windows build hangs its context on a hidden window. Here every holder gets an
// off-screen pbuffer surface on the process's one surfaceless EGL display, and an
// OpenGL 3.1 core, forward-compatible context with GLEW's entry points loaded and
// debug output routed to ZQGLDebugCB. A holder belongs to one thread; its context is
// current only there. Holders on several threads share nothing but the display.
#pragma once

#include <cstdint>

#include "platform/Export.h"

/// The EGL configuration a context was made with, as EGL reports it; all zero when
/// there is no context.
struct PW_GLPIXELFORMAT {
    int32_t redBits = 0;
    int32_t greenBits = 0;
    int32_t blueBits = 0;
    int32_t alphaBits = 0;
    int32_t depthBits = 0;
    int32_t stencilBits = 0;
};

class KVR_API PW_GLCONTEXT {
public:
    PW_GLCONTEXT();
    ~PW_GLCONTEXT();
    PW_GLCONTEXT(const PW_GLCONTEXT&) = delete;
    PW_GLCONTEXT& operator=(const PW_GLCONTEXT&) = delete;

    /// Builds the surface (width x height) and the context and makes them current on
    /// the calling thread. 0 on success, else a failure code (also left in status):
    /// 49 display, 50 pbuffer, 52 no 8-bit RGBA config, 55 depth below 24 bits,
    /// 56 no stencil, 58 make current, 59 GLEW, 60 context, 16-21 and 96-130 the
    /// capability check.
    int Create(int width, int height);

    /// Makes this holder's context current on the calling thread; false without a
    /// context or when EGL refuses.
    bool MakeCurrent();

    /// Releases everything the holder has; status = code, which is returned.
    int Destroy(int code);

    /// Makes a new surface of this size current (context and GL objects stay).
    /// 2 without a context, for a size below 1 or above the largest pbuffer, or when
    /// the new surface cannot be made or made current (the old one then stays current
    /// and the stored size is unchanged); 0 otherwise. An equal size does nothing.
    int Resize(int width, int height);

    int Status() const { return status_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    const PW_GLPIXELFORMAT& PixelFormat() const { return pixelFormat_; }

private:
    int32_t status_ = 1;  ///< 0 live; 1 none; else the last Create's failure code
    void* surface_ = nullptr;
    void* context_ = nullptr;
    void* config_ = nullptr;
    int32_t width_ = 0;
    int32_t height_ = 0;
    PW_GLPIXELFORMAT pixelFormat_;
};

/// The GL debug-output callback: one line per message on standard error.
extern "C" KVR_API void ZQGLDebugCB(unsigned source, unsigned type, unsigned id, unsigned severity, int length,
                                    const char* message, const void* user);

/// The OpenGL capability check that every Create runs on its new context: the core
/// versions and entry points the wrapper and the preview use. 0 when all are there,
/// else 16-21 (a version) or 96-130 (an entry point).
KVR_API int ZQGLCheckCapabilities();
