// PW_THRCOM: one GL thread and the two semaphores that hand it one command at a time;
// PW_GLWORKER: what lives on that thread (the OpenGL context and the GL scene).
//
// An OpenGL context belongs to one thread while hosts drive the preview from theirs,
// so every GL object of a pipeline lives on a thread of its own. A caller posts a
// command (arguments, command, result pointer), releases the request semaphore and
// waits on the reply semaphore; both have an initial count of 0 and a maximum of 1.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "gl/GLContext.h"
#include "platform/Export.h"
#include "platform/Semaphore.h"

class KVRIMG;
class PW_RENDER_STATE;
class PWGLSceneBase;

/// 1 while any GL thread executes a command (a hint for hosts, not a lock). The GL
/// threads keep a count under one mutex and store count > 0 here with it.
extern "C" KVR_API bool KVRGPUPW_THRCOMM_IsInsideThread;
/// The count behind it, read under the same mutex.
KVR_API int32_t PWThreadsInside();

class KVR_API PW_GLWORKER {
public:
    PW_GLWORKER() = default;
    /// Releases the scene's objects and destroys the context.
    ~PW_GLWORKER();
    PW_GLWORKER(const PW_GLWORKER&) = delete;
    PW_GLWORKER& operator=(const PW_GLWORKER&) = delete;

    int32_t Render(PW_RENDER_STATE* state, bool viewChanged, const int32_t crop[4], const wchar_t* text,
                   KVRIMG* image, bool dataOnly, uint32_t flags);
    /// The context at the state's surface size; 15 on any failure.
    int32_t CreateContext(const PW_RENDER_STATE& state);
    /// With a context: the scene's objects released; with `withContext` the context too.
    void Release(bool withContext);

    PWGLSceneBase* scene = nullptr;
    PW_GLCONTEXT context;
};

class KVR_API PW_THRCOM {
public:
    enum Command : int32_t { CREATE = 1, DESTROY = 2, RENDER = 3, QUIT = 4 };

    /// Starts the thread and has it create its worker (the window is passed on and
    /// not used: contexts here are off-screen).
    explicit PW_THRCOM(void* window);
    /// Destroys the worker on its thread, then stops the thread.
    ~PW_THRCOM();
    PW_THRCOM(const PW_THRCOM&) = delete;
    PW_THRCOM& operator=(const PW_THRCOM&) = delete;

    /// The semaphores and the thread; on any failure none of them.
    bool Start();
    /// Quit posted and the thread joined.
    void Stop();
    /// 16 without worker or thread; otherwise the worker's result.
    int32_t Render(PW_RENDER_STATE* state, bool viewChanged, const int32_t crop[4], const wchar_t* text,
                   KVRIMG* image, bool dataOnly, uint32_t flags);
    bool HasThread() const { return thread_ != nullptr; }
    bool HasWorker() const { return worker_ != nullptr; }

    /// Test seam: how the GL thread is started (empty: std::thread). May throw.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;
    static void SetThreadStarter(ThreadStarter starter);

private:
    void Loop();
    void Post(int32_t command, void* arguments, void* result);

    PW_GLWORKER* worker_ = nullptr;
    std::unique_ptr<Semaphore> reply_;
    std::unique_ptr<Semaphore> request_;
    std::unique_ptr<std::thread> thread_;
    void* arguments_ = nullptr;
    int32_t command_ = 0;
    void* result_ = nullptr;
    void* window_ = nullptr;
};
