/*
 * Runs every OpenGL call of a pipeline on one dedicated thread. PW_THRCOM's constructor starts
 * that thread and posts CREATE so the PW_GLWORKER is made there. Render packs pointers to its own
 * parameters and blocks until the loop writes the worker's result, and the destructor posts
 * DESTROY, then QUIT, and joins. Post writes the command fields before releasing the request
 * semaphore, and Loop reads them only after its wait, so each thread handles one command at a
 * time. A process-wide count of threads inside a command backs the exported flag.
 */
#include "preview/PWThrCom.h"

#include <GL/glew.h>

#include <mutex>
#include <new>
#include <system_error>

#include "platform/DebugTrace.h"
#include "preview/PWGLScene.h"
#include "preview/PWRenderState.h"
#include "preview/PWTypes.h"

bool KVRGPUPW_THRCOMM_IsInsideThread = false;

namespace {

constexpr uint8_t kThrComClass = 4;
constexpr uint8_t kWorkerClass = 5;

// Several GL threads enter and leave commands at once: a plain flag written by each
// would be cleared by one while another is still inside.
std::mutex g_insideLock;
int32_t g_inside = 0;

void Enter()
{
    std::lock_guard<std::mutex> guard(g_insideLock);
    ++g_inside;
    // Set on every entry; only Leave can clear it.
    __atomic_store_n(&KVRGPUPW_THRCOMM_IsInsideThread, true, __ATOMIC_RELEASE);
}

void Leave()
{
    std::lock_guard<std::mutex> guard(g_insideLock);
    --g_inside;
    // Cleared only when the last thread leaves. For example, two threads inside give a count of 2;
    // after one leaves the count is 1 and the flag stays true.
    __atomic_store_n(&KVRGPUPW_THRCOMM_IsInsideThread, g_inside > 0, __ATOMIC_RELEASE);
}

std::mutex g_starterLock;
// Copied under its lock in Start, so a new starter affects only threads started afterwards.
PW_THRCOM::ThreadStarter g_starter;

/// The seven values of a render command, owned by the caller's frame.
struct RenderArguments {
    // Points into the frame of PW_THRCOM::Render, which stays alive because Post waits for the
    // reply.
    PW_RENDER_STATE* state;
    const bool* viewChanged;
    const int32_t* crop;
    const wchar_t* text;
    KVRIMG* image;
    const bool* dataOnly;
    const uint32_t* flags;
};

}  // namespace

int32_t PWThreadsInside()
{
    std::lock_guard<std::mutex> guard(g_insideLock);
    return g_inside;
}

// ---- PW_GLWORKER ----------------------------------------------------------------

PW_GLWORKER::~PW_GLWORKER()
{
    GPUPWDBG_Log(kWorkerClass, 2, 1, 0);
    // Runs before the scene is deleted, so its GL objects are released while the context is
    // current.
    Release(true);
    delete scene;
    scene = nullptr;
    GPUPWDBG_Log(kWorkerClass, 2, 2, 0);
}

int32_t PW_GLWORKER::CreateContext(const PW_RENDER_STATE& state)
{
    GPUPWDBG_Log(kWorkerClass, 3, 1, 0);
    const int status = context.Create(state.surfaceWidth, state.surfaceHeight);
    GPUPWDBG_Log(kWorkerClass, 3, 2, static_cast<uint32_t>(status));
    return status == 0 ? PWERR_NO_ERROR : PWERR_GL_CONTEXT;
}

void PW_GLWORKER::Release(bool withContext)
{
    GPUPWDBG_Log(kWorkerClass, 4, 1, withContext ? 1 : 0);
    // Without a usable, current context nothing is released here; the destructor still deletes the
    // scene.
    if (context.Status() == 0 && context.MakeCurrent()) {
        if (scene) scene->Release(true);
        if (withContext) context.Destroy(1);
    }
    GPUPWDBG_Log(kWorkerClass, 4, 2, 0);
}

int32_t PW_GLWORKER::Render(PW_RENDER_STATE* state, bool viewChanged, const int32_t crop[4], const wchar_t* text,
                            KVRIMG* image, bool dataOnly, uint32_t flags)
{
    GPUPWDBG_Log(kWorkerClass, 1, 1, flags);
    if (!state) return PWERR_SCENE_DATA;
    // The context is made lazily on the first render. After a failure, creation is retried on each
    // later render.
    if (context.Status() != 0) {
        const int32_t created = CreateContext(*state);
        if (created != PWERR_NO_ERROR) {
            GPUPWDBG_Log(kWorkerClass, 1, 3, static_cast<uint32_t>(created));
            return created;
        }
        PWDrainGLErrors();  // what the context's own set-up left is not this frame's
    }
    if (!scene) scene = PWMakeGLScene();
    // A failed allocation is retried on the next render.
    if (!scene) return PWERR_NO_MEMORY;
    if (viewChanged && context.Resize(state->surfaceWidth, state->surfaceHeight) != 0) {
        GPUPWDBG_Log(kWorkerClass, 1, 4, PWERR_RESIZE_SURFACE);
        return PWERR_RESIZE_SURFACE;
    }
    bool draw = false;
    int32_t result = scene->Prepare(*state, flags, &draw);
    // When Prepare decides there is nothing to draw, its result returns without draining GL
    // errors.
    if (result != PWERR_NO_ERROR || !draw) {
        GPUPWDBG_Log(kWorkerClass, 1, 5, static_cast<uint32_t>(result));
        return result;
    }
    // dataOnly prepares the scene without drawing.
    if (!dataOnly) {
        result = scene->Draw(*state, crop, text, image);
        if (result != PWERR_NO_ERROR) {
            GPUPWDBG_Log(kWorkerClass, 1, 6, static_cast<uint32_t>(result));
            return result;
        }
    }
    // Every pending error, not just the oldest: one left behind would fail a later,
    // good frame.
    result = PWDrainGLErrors() ? PWERR_GL_ERROR : PWERR_NO_ERROR;
    GPUPWDBG_Log(kWorkerClass, 1, 2, static_cast<uint32_t>(result));
    return result;
}

// ---- PW_THRCOM ------------------------------------------------------------------

void PW_THRCOM::SetThreadStarter(ThreadStarter starter)
{
    std::lock_guard<std::mutex> guard(g_starterLock);
    g_starter = std::move(starter);
}

PW_THRCOM::PW_THRCOM(void* window) : window_(window)
{
    GPUPWDBG_Log(kThrComClass, 1, 1, 0);
    if (Start()) {
        bool created = false;
        // If Start fails no worker exists, and every Render returns PWERR_THRCOM.
        Post(CREATE, window_, &created);
    }
    GPUPWDBG_Log(kThrComClass, 1, 2, worker_ ? 1 : 0);
}

PW_THRCOM::~PW_THRCOM()
{
    GPUPWDBG_Log(kThrComClass, 2, 1, 0);
    if (thread_) {
        // DESTROY goes before Stop's QUIT so the worker and its context are destroyed on the GL
        // thread.
        Post(DESTROY, nullptr, nullptr);
        Stop();
    }
    GPUPWDBG_Log(kThrComClass, 2, 2, 0);
}

bool PW_THRCOM::Start()
{
    GPUPWDBG_Log(kThrComClass, 3, 1, 0);
    reply_.reset(new (std::nothrow) Semaphore(0, 1));
    request_.reset(new (std::nothrow) Semaphore(0, 1));
    if (reply_ && request_) {
        ThreadStarter starter;
        {
            std::lock_guard<std::mutex> guard(g_starterLock);
            // Copied so the starter itself runs outside the lock.
            starter = g_starter;
        }
        try {
            std::function<void()> body = [this] { Loop(); };
            // Both a throwing starter and a failed std::thread construction end here with no
            // thread.
            thread_.reset(new std::thread(starter ? starter(std::move(body)) : std::thread(std::move(body))));
        } catch (const std::exception&) {
            thread_.reset();
        }
    }
    // Dropping both semaphores keeps Start all-or-nothing.
    if (!thread_) {
        reply_.reset();
        request_.reset();
        GPUPWDBG_Log(kThrComClass, 3, 3, 0);
        return false;
    }
    GPUPWDBG_Log(kThrComClass, 3, 2, 1);
    return true;
}

void PW_THRCOM::Stop()
{
    GPUPWDBG_Log(kThrComClass, 4, 1, 0);
    if (!thread_) return;
    Post(QUIT, nullptr, nullptr);
    // QUIT ends the loop; the join waits for that thread to return.
    if (thread_->joinable()) thread_->join();
    thread_.reset();
    reply_.reset();
    request_.reset();
    GPUPWDBG_Log(kThrComClass, 4, 2, 0);
}

void PW_THRCOM::Post(int32_t command, void* arguments, void* result)
{
    arguments_ = arguments;
    command_ = command;
    result_ = result;
    // The caller's lock keeps one command in flight; a refused release would mean a
    // second one, and waiting for its reply would then hang.
    if (!request_->Release()) return;
    // The reply is released by Loop only after the command has run.
    reply_->Wait();
}

int32_t PW_THRCOM::Render(PW_RENDER_STATE* state, bool viewChanged, const int32_t crop[4], const wchar_t* text,
                          KVRIMG* image, bool dataOnly, uint32_t flags)
{
    GPUPWDBG_Log(kThrComClass, 5, 1, flags);
    if (!thread_ || !worker_) {
        GPUPWDBG_Log(kThrComClass, 5, 3, PWERR_THRCOM);
        return PWERR_THRCOM;
    }
    RenderArguments arguments{state, &viewChanged, crop, text, image, &dataOnly, &flags};
    // Stays PWERR_THRCOM unless the loop writes a result.
    int32_t result = PWERR_THRCOM;
    Post(RENDER, &arguments, &result);
    GPUPWDBG_Log(kThrComClass, 5, 2, static_cast<uint32_t>(result));
    return result;
}

void PW_THRCOM::Loop()
{
    for (bool running = true; running;) {
        request_->Wait();
        // Counted after the wait, so the count covers only the execution of a command.
        Enter();
        const int32_t command = command_;
        void* arguments = arguments_;
        switch (command) {
        case CREATE:
            worker_ = new (std::nothrow) PW_GLWORKER;
            if (result_) *static_cast<bool*>(result_) = worker_ != nullptr;
            break;
        case DESTROY:
            delete worker_;
            worker_ = nullptr;
            break;
        case RENDER: {
            const auto* a = static_cast<const RenderArguments*>(arguments);
            int32_t result = PWERR_THRCOM;
            // No exception leaves the GL thread: its caller waits for the reply.
            try {
                // Without a worker the result stays PWERR_THRCOM.
                if (worker_)
                    result = worker_->Render(a->state, *a->viewChanged, a->crop, a->text, a->image, *a->dataOnly,
                                             *a->flags);
            } catch (const std::bad_alloc&) {
                result = PWERR_NO_MEMORY;
            } catch (...) {
                result = PWERR_GL_ERROR;
            }
            *static_cast<int32_t*>(result_) = result;
            break;
        }
        case QUIT:
            // QUIT still replies below, which lets Stop's Post return before it joins.
            running = false;
            break;
        default:
            break;
        }
        // Leave comes before the reply, so when the caller resumes this thread no longer counts as
        // inside.
        Leave();
        reply_->Release();
    }
}
