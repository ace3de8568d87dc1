// The GL capability probe of a render state: the largest 3D texture the driver makes,
// read once on a short-lived thread with a context of its own.
#include <GL/glew.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "gl/GLContext.h"
#include "platform/DebugTrace.h"
#include "preview/PWRenderState.h"

namespace {

constexpr uint8_t kTraceClass = 11;

// Uses an 8 x 8 context of its own; status 0 from Create means the query ran, and Destroy is
// called either way.
void RealProbe(int32_t* status, int32_t* largest3D)
{
    PW_GLCONTEXT context;
    *status = context.Create(8, 8);
    if (*status == 0) {
        GLint value = 0;
        glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &value);
        *largest3D = value;
    }
    context.Destroy(0);
}

// Atomic so a test can swap the probe while a probe thread reads it.
std::atomic<PWCapsProbeFunction> g_probe{&RealProbe};
std::mutex g_starterLock;
PWProbeThreadStarter g_starter;

}  // namespace

void PWSetCapsProbe(PWCapsProbeFunction probe) { g_probe.store(probe ? probe : &RealProbe); }

void PWSetProbeThreadStarter(PWProbeThreadStarter starter)
{
    std::lock_guard<std::mutex> guard(g_starterLock);
    g_starter = std::move(starter);
}

void PWCapsProbeThreadProc(int32_t* result)
{
    GPUPWDBG_Log(10, 30, 1, 0);
    // Status starts as a failure, so a probe that writes nothing reports no context; a failure
    // reports size 0 and a success is capped at 1024.
    int32_t status = 1;
    int32_t largest = 0;
    g_probe.load()(&status, &largest);
    result[0] = status;
    result[1] = status == 0 ? std::min<int32_t>(largest, 1024) : 0;
    GPUPWDBG_Log(10, 30, 2, static_cast<uint32_t>(result[1]));
}

int32_t PW_RENDER_STATE::ProbeGL()
{
    // Only a success sets probed; a failed probe runs again on the next call.
    if (probed) return PWERR_NO_ERROR;
    GPUPWDBG_Log(kTraceClass, 9, 1, 0);
    int32_t result[2] = {0, 0};
    try {
        PWProbeThreadStarter starter;
        {
            std::lock_guard<std::mutex> guard(g_starterLock);
            // Copied under the lock so a concurrent PWSetProbeThreadStarter cannot change it
            // mid-call.
            starter = g_starter;
        }
        int32_t* out = result;
        std::function<void()> body = [out] { PWCapsProbeThreadProc(out); };
        std::thread probe = starter ? starter(std::move(body)) : std::thread(std::move(body));
        // join keeps result alive until the thread has written it; a thread that cannot start or
        // join throws std::system_error, reported as PWERR_THREAD.
        probe.join();
    } catch (const std::system_error&) {
        GPUPWDBG_Log(kTraceClass, 9, 3, PWERR_THREAD);
        return PWERR_THREAD;
    }
    probeStatus = result[0];
    probeLargest3D = result[1];
    if (probeStatus != 0) {
        GPUPWDBG_Log(kTraceClass, 9, 4, static_cast<uint32_t>(probeStatus));
        return PWERR_GL_CONTEXT;
    }
    // At least 16 passes: a driver reporting 2048 is read as 1024 and passes, one reporting 8
    // gives PWERR_LARGE_3D_TEXTURES with probed left 0.
    if (probeLargest3D > 15) {
        probed = 1;
        GPUPWDBG_Log(kTraceClass, 9, 2, static_cast<uint32_t>(probeLargest3D));
        return PWERR_NO_ERROR;
    }
    GPUPWDBG_Log(kTraceClass, 9, 5, static_cast<uint32_t>(probeLargest3D));
    return PWERR_LARGE_3D_TEXTURES;
}
