/*
 * Builds and manages one headless OpenGL context per holder on a single process-wide EGL display.
 * Create first releases any earlier state, then picks an 8-bit RGBA config, makes a pbuffer
 * surface and a 3.1 core context, and makes them current. After that it loads GLEW, clears pending
 * GL errors, runs the capability check and routes debug output. Every failure goes through
 * Destroy(code), which releases whatever exists and leaves the code in status_. Resize swaps the
 * pbuffer under the live context, and MakeCurrent rebinds on the calling thread. The display and
 * the GLEW load are function statics set up once through std::call_once and shared by all holders.
 */
#include "gl/GLContext.h"

#include <GL/glew.h>
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/DebugTrace.h"

namespace {

// The trace class and operation codes passed as the first two arguments of every trace call in
// this file. The capability check logs under the same class 10.
constexpr uint8_t kTraceClass = 10;
enum : uint8_t { kOpConstruct = 1, kOpDestruct = 2, kOpCreate = 5, kOpResize = 6, kOpDestroy = 7 };

// One display per process, initialised once and never terminated: holders on other
// threads may still use it, and EGL's display is reference-free.
struct DisplayState {
    EGLDisplay display = EGL_NO_DISPLAY;
};

// The first caller's attempt is final. If the extension or the display is missing, or
// eglInitialize fails, the display stays EGL_NO_DISPLAY for the life of the process, and every
// later Create returns 49.
EGLDisplay Display()
{
    static DisplayState state;
    static std::once_flag once;
    std::call_once(once, [] {
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!getPlatformDisplay)
            return;
        // The surfaceless platform needs no window system, which suits off-screen pbuffers.
        EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display == EGL_NO_DISPLAY)
            return;
        EGLint major = 0, minor = 0;
        if (eglInitialize(display, &major, &minor))
            state.display = display;
    });
    return state.display;
}

// GLEW's entry points do not depend on the context under GLVND, and reloading its
// globals while other GL threads run would race; so it is loaded once, by the first
// context made current, and its result is kept for every later Create.
GLenum LoadGlewOnce()
{
    // The result is kept, so a failed load is returned to every later caller and each Create then
    // fails with 59.
    static GLenum result = GLEW_OK;
    static std::once_flag once;
    std::call_once(once, [] {
        glewExperimental = GL_TRUE;
        result = glewInit();
        // A GLX build of GLEW loads the entry points and then reports that it found
        // no X display; on EGL that is success.
        if (result == GLEW_ERROR_NO_GLX_DISPLAY)
            result = GLEW_OK;
    });
    return result;
}

// Returns 0 when EGL refuses the query. Callers then see a value too small: the 8-bit test fails,
// depth gives 55, and Resize's maximum rejects every size.
EGLint ConfigAttrib(EGLDisplay display, EGLConfig config, EGLint attribute)
{
    EGLint value = 0;
    if (!eglGetConfigAttrib(display, config, attribute, &value))
        return 0;
    return value;
}

// Truncates a handle to its low 32 bits for the trace, so two handles can log the same value.
uint32_t LowBits(const void* handle)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}

}  // namespace

PW_GLCONTEXT::PW_GLCONTEXT()
{
    GPUPWDBG_Log(kTraceClass, kOpConstruct, 1, 0x101);
    GPUPWDBG_Log(kTraceClass, kOpConstruct, 2, 0x102);
}

PW_GLCONTEXT::~PW_GLCONTEXT()
{
    GPUPWDBG_Log(kTraceClass, kOpDestruct, 1, 0x201);
    // Destroy(1) leaves status at the "none" value.
    Destroy(1);
    GPUPWDBG_Log(kTraceClass, kOpDestruct, 2, 0x202);
}

int PW_GLCONTEXT::Create(int width, int height)
{
    GPUPWDBG_Log(kTraceClass, kOpCreate, 1, 0x501);
    // Releasing first lets a second Create on a live holder free the old surface and context
    // before making new ones.
    Destroy(1);
    GPUPWDBG_Log(kTraceClass, kOpCreate, 2, 0x502);

    EGLDisplay display = Display();
    // eglBindAPI is per-thread state, so it is set on every Create, on the calling thread.
    if (display == EGL_NO_DISPLAY || !eglBindAPI(EGL_OPENGL_API))
        return Destroy(49);

    const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                             EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                             EGL_DEPTH_SIZE, 24, EGL_STENCIL_SIZE, 8, EGL_NONE};
    EGLint count = 0;
    // The first call only counts the matches. The second call fills the array and may lower count.
    if (!eglChooseConfig(display, wanted, nullptr, 0, &count) || count < 1)
        return Destroy(52);
    std::vector<EGLConfig> configs(static_cast<size_t>(count));
    if (!eglChooseConfig(display, wanted, configs.data(), count, &count) || count < 1)
        return Destroy(52);
    GPUPWDBG_Log(kTraceClass, kOpCreate, 4, 0x504);
    // EGL sorts deeper colour buffers first; the preview reads back 8 bits per channel.
    EGLConfig config = nullptr;
    // The loop ends at the first config that is exactly 8 bits per channel, because a set config
    // stops it.
    for (EGLint i = 0; i < count && !config; ++i)
        if (ConfigAttrib(display, configs[i], EGL_RED_SIZE) == 8 &&
            ConfigAttrib(display, configs[i], EGL_GREEN_SIZE) == 8 &&
            ConfigAttrib(display, configs[i], EGL_BLUE_SIZE) == 8 &&
            ConfigAttrib(display, configs[i], EGL_ALPHA_SIZE) == 8)
            config = configs[i];
    if (!config)
        return Destroy(52);
    GPUPWDBG_Log(kTraceClass, kOpCreate, 5, 0x505);
    PW_GLPIXELFORMAT format;
    format.redBits = ConfigAttrib(display, config, EGL_RED_SIZE);
    format.greenBits = ConfigAttrib(display, config, EGL_GREEN_SIZE);
    format.blueBits = ConfigAttrib(display, config, EGL_BLUE_SIZE);
    format.alphaBits = ConfigAttrib(display, config, EGL_ALPHA_SIZE);
    format.depthBits = ConfigAttrib(display, config, EGL_DEPTH_SIZE);
    format.stencilBits = ConfigAttrib(display, config, EGL_STENCIL_SIZE);
    GPUPWDBG_Log(kTraceClass, kOpCreate, 6, 0x506);
    if (format.depthBits < 24)
        return Destroy(55);
    if (format.stencilBits == 0)
        return Destroy(56);
    // Kept for Resize, which makes its pbuffers from the same config and reads its maximum pbuffer
    // size.
    config_ = config;
    pixelFormat_ = format;

    // Create does not set width_ and height_; they stay 0 from Destroy. So the first Resize, even
    // to this same size, makes a new surface.
    const EGLint surfaceSize[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    surface_ = eglCreatePbufferSurface(display, config, surfaceSize);
    // Stored as nullptr because MakeCurrent and Destroy test these members against null.
    if (surface_ == EGL_NO_SURFACE) {
        surface_ = nullptr;
        return Destroy(50);
    }
    GPUPWDBG_Log(kTraceClass, kOpCreate, 3, 0x503);

    // EGL makes the 3.1 core, forward-compatible context directly: there is no
    // legacy context to replace.
    GPUPWDBG_Log(kTraceClass, kOpCreate, 7, 1);
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3,
                                 EGL_CONTEXT_MINOR_VERSION, 1,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                 EGL_CONTEXT_OPENGL_FORWARD_COMPATIBLE, EGL_TRUE,
                                 EGL_NONE};
    // EGL_NO_CONTEXT as the share context means this context shares no objects with other holders'
    // contexts.
    context_ = eglCreateContext(display, config, EGL_NO_CONTEXT, attributes);
    if (context_ == EGL_NO_CONTEXT) {
        context_ = nullptr;
        return Destroy(60);
    }
    // GLEW and every GL call below need this context to be current on the thread.
    if (!MakeCurrent())
        return Destroy(58);
    GPUPWDBG_Log(kTraceClass, kOpCreate, 8, 0x508);
    GPUPWDBG_Log(kTraceClass, kOpCreate, 9, 0x509);
    GPUPWDBG_Log(kTraceClass, kOpCreate, 9, LowBits(eglGetCurrentContext()));

    // Runs only after MakeCurrent, so the one GLEW load always happens with a context current.
    GLenum glew = LoadGlewOnce();
    GPUPWDBG_Log(kTraceClass, kOpCreate, 10, 0x50A);
    GPUPWDBG_Log(kTraceClass, kOpCreate, 10, static_cast<uint32_t>(glew));
    if (glew != GLEW_OK)
        return Destroy(59);
    // Discards up to 64 pending errors, such as those glewInit can leave. The bound keeps the loop
    // finite even if glGetError never returns GL_NO_ERROR.
    for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; ++i) {
    }

    // The check's code becomes Create's failure code; its ranges do not overlap Create's own
    // codes.
    int capabilities = ZQGLCheckCapabilities();
    if (capabilities != 0)
        return Destroy(capabilities);

    // Mesa starts a context that was not asked for debugging with debug output off.
    glEnable(GL_DEBUG_OUTPUT);
    // Synchronous output runs the callback inside the GL call that raised the message, on the same
    // thread.
    glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS_ARB);
    if (glDebugMessageCallbackARB)
        glDebugMessageCallbackARB(reinterpret_cast<GLDEBUGPROCARB>(&ZQGLDebugCB), nullptr);
    else
        std::fputs("<KVR ZQGL>< ERROR: Function glDebugMessageCallbackARB not defined!\n", stdout);
    // Every message is enabled first, then two API "other" IDs are muted. The reverse order would
    // let the broad enable turn them back on.
    if (glDebugMessageControlARB) {
        glDebugMessageControlARB(GL_DONT_CARE, GL_DONT_CARE, GL_DONT_CARE, 0, nullptr, GL_TRUE);
        const GLuint quiet[2] = {131185, 131204};
        for (GLuint id : quiet)
            glDebugMessageControlARB(GL_DEBUG_SOURCE_API_ARB, GL_DEBUG_TYPE_OTHER_ARB, GL_DONT_CARE, 1, &id,
                                     GL_FALSE);
    } else {
        std::fputs("<KVR ZQGL>< ERROR: Function glDebugMessageControlARB not defined!\n", stdout);
    }

    // Status becomes 0 only here, after every step has succeeded; Resize refuses any other status.
    status_ = 0;
    GPUPWDBG_Log(kTraceClass, kOpCreate, 11, 0x50B);
    return 0;
}

bool PW_GLCONTEXT::MakeCurrent()
{
    if (!surface_ || !context_)
        return false;
    EGLDisplay display = Display();
    return display != EGL_NO_DISPLAY && eglMakeCurrent(display, surface_, surface_, context_) == EGL_TRUE;
}

// Also works on an empty holder, where only the fields are reset. Returning the code lets Create
// write "return Destroy(n)".
int PW_GLCONTEXT::Destroy(int code)
{
    GPUPWDBG_Log(kTraceClass, kOpDestroy, 1, 0x701);
    width_ = 0;
    height_ = 0;
    pixelFormat_ = PW_GLPIXELFORMAT{};
    if (surface_ || context_) {
        EGLDisplay display = Display();
        // eglGetCurrentContext reports the calling thread's binding. This thread unbinds before
        // destroying, so its context and surface are freed immediately.
        if (context_ && eglGetCurrentContext() == context_)
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (context_)
            eglDestroyContext(display, context_);
        if (surface_)
            eglDestroySurface(display, surface_);
    }
    context_ = nullptr;
    surface_ = nullptr;
    config_ = nullptr;
    status_ = code;
    GPUPWDBG_Log(kTraceClass, kOpDestroy, 2, 0x702);
    return status_;
}

// Makes the new surface current before destroying the old one. On failure it rebinds the old one
// and frees the new one, so the holder keeps a working surface. For example, with a maximum
// pbuffer width of 4096, a width of 640 passes and 5000 returns 2.
int PW_GLCONTEXT::Resize(int width, int height)
{
    GPUPWDBG_Log(kTraceClass, kOpResize, 1, 0x601);
    if (status_ != 0 || !surface_ || !context_ || width < 1 || height < 1)
        return 2;
    EGLDisplay display = Display();
    if (width > ConfigAttrib(display, config_, EGL_MAX_PBUFFER_WIDTH) ||
        height > ConfigAttrib(display, config_, EGL_MAX_PBUFFER_HEIGHT))
        return 2;
    GPUPWDBG_Log(kTraceClass, kOpResize, 2, 0x602);
    // The equal-size shortcut comes after validation, so a bad state still returns 2.
    if (width == width_ && height == height_)
        return 0;
    GPUPWDBG_Log(kTraceClass, kOpResize, 3, 0x603);
    const EGLint size[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(display, config_, size);
    if (surface == EGL_NO_SURFACE)
        return 2;
    if (!eglMakeCurrent(display, surface, surface, context_)) {
        eglMakeCurrent(display, surface_, surface_, context_);
        eglDestroySurface(display, surface);
        return 2;
    }
    eglDestroySurface(display, surface_);
    surface_ = surface;
    width_ = width;
    height_ = height;
    GPUPWDBG_Log(kTraceClass, kOpResize, 7, 0x607);
    return 0;
}

namespace {

// Turns the debug enums into readable text; an unrecognised value becomes "unknown".
const char* SourceName(unsigned source)
{
    switch (source) {
    case GL_DEBUG_SOURCE_API_ARB: return "API";
    case GL_DEBUG_SOURCE_WINDOW_SYSTEM_ARB: return "window system";
    case GL_DEBUG_SOURCE_SHADER_COMPILER_ARB: return "shader compiler";
    case GL_DEBUG_SOURCE_THIRD_PARTY_ARB: return "third party";
    case GL_DEBUG_SOURCE_APPLICATION_ARB: return "application";
    case GL_DEBUG_SOURCE_OTHER_ARB: return "other";
    default: return "unknown";
    }
}

const char* TypeName(unsigned type)
{
    switch (type) {
    case GL_DEBUG_TYPE_ERROR_ARB: return "ERROR";
    case GL_DEBUG_TYPE_DEPRECATED_BEHAVIOR_ARB: return "Deprecated behavior";
    case GL_DEBUG_TYPE_UNDEFINED_BEHAVIOR_ARB: return "Undefined behavior";
    case GL_DEBUG_TYPE_PORTABILITY_ARB: return "Portability";
    case GL_DEBUG_TYPE_PERFORMANCE_ARB: return "Performance";
    case GL_DEBUG_TYPE_OTHER_ARB: return "Other";
    default: return "Unknown";
    }
}

const char* SeverityName(unsigned severity)
{
    switch (severity) {
    case GL_DEBUG_SEVERITY_HIGH_ARB: return "HIGH";
    case GL_DEBUG_SEVERITY_MEDIUM_ARB: return "Medium";
    case GL_DEBUG_SEVERITY_LOW_ARB: return "low";
    default: return "unknown";
    }
}

}  // namespace

// Writes the id in hex, the source, severity and type names, the message, and the length GL
// passed. A null message prints as empty.
extern "C" void ZQGLDebugCB(unsigned source, unsigned type, unsigned id, unsigned severity, int length,
                            const char* message, const void*)
{
    std::fprintf(stderr, "<KVRGL>< [ID:0x%08X Source:%s Severity:%s Type:%s] \"%s\"[%u]\n", id, SourceName(source),
                 SeverityName(severity), TypeName(type), message ? message : "", static_cast<unsigned>(length));
}
