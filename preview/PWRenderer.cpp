/*
 * Implements the three-pipeline renderer, with foreground renders run on the caller's thread and
 * background requests each run on a thread of their own. A foreground render takes the pipeline's
 * foreground lock and the pending change flags, prepares the pipeline's own state under the caller
 * lock, then renders under the renderer lock. A background request copies the pipeline's
 * background state, prepares the copy, writes it back as the next template and is admitted against
 * the request count. It then starts a thread that cannot proceed until it is listed, waits for its
 * turn, then either renders and calls back or carries its flags on, and finally unlists itself.
 * Every path that does not render gives its taken flags back to the pending word.
 */
#include "preview/PWRenderer.h"

#include <atomic>
#include <chrono>
#include <new>
#include <utility>

#include "platform/DebugTrace.h"
#include "preview/KvrImage.h"
#include "preview/PWDataSource.h"
#include "preview/PWThrCom.h"

namespace {

// Class identifiers that open every trace call; the third argument is 1 on entry, 2 on normal
// exit, and 3 or more on the numbered early exits.
constexpr uint8_t kRendererClass = 2;
constexpr uint8_t kPipelineClass = 3;

// Operation codes of the trace.
enum RendererOp : uint8_t {
    kOpConstruct = 1,
    kOpDestruct,
    kOpRender,
    kOpRenderIM,
    kOpRenderCV,
    kOpRenderBG,
    kOpRenderBGIM,
    kOpRenderBGCV,
    kOpForeground,
    kOpStartBackground,
    kOpBackground,
};
enum PipelineOp : uint8_t {
    kOpPipeConstruct = 1,
    kOpPipeDestruct,
    kOpAddRequest,
    kOpEndRequest,
    kOpAddRender,
    kOpRemoveRender,
    kOpWaitRenders,
};

// All 32 bits are what a changed view hands out; the top bit is set by nothing else,
// so flags given back after a failed render still say the surface must be resized.
constexpr uint32_t kViewChangedBit = 0x80000000u;

// Guards both seams; the two helpers below copy a seam under it and call the copy outside it, so a
// long-running starter or observer never holds the lock.
std::mutex g_seamLock;
KVRPW_RENDERER::ThreadStarter g_starter;
KVRPW_RENDERER::StatusObserver g_observer;
// Shared by every renderer and pipeline; because it starts at 1, no issued key equals PWThrData's
// default key of 0.
std::atomic<uint64_t> g_nextKey{1};

// An empty starter falls back to std::thread; an installed starter may throw, and
// StartBackgroundRender catches that.
std::thread StartThread(std::function<void()> body)
{
    KVRPW_RENDERER::ThreadStarter starter;
    {
        std::lock_guard<std::mutex> guard(g_seamLock);
        starter = g_starter;
    }
    if (starter) return starter(std::move(body));
    return std::thread(std::move(body));
}

// Runs in the background thread under the renderer lock, before the decision to render or skip
// takes effect.
void Observe(int pipeline, const PWThrData& status, bool rebuild, bool renders)
{
    KVRPW_RENDERER::StatusObserver observer;
    {
        std::lock_guard<std::mutex> guard(g_seamLock);
        observer = g_observer;
    }
    if (observer) observer(pipeline, status, rebuild, renders);
}

void CropOf(const PWInfo& info, int32_t crop[4])
{
    crop[0] = info.cropLeft;
    crop[1] = info.cropTop;
    crop[2] = info.cropRight;
    crop[3] = info.cropBottom;
}

// The image pipeline sets neither byte; the bytes are only set here, never cleared.
void MarkWanted(PW_RENDER_STATE& state, PW_REND_TYPE type)
{
    if (type == PW_REND_IM) state.illumMapWanted = 1;
    if (type == PW_REND_CV) state.cvWanted = 1;
}

}  // namespace

// ---- KVRPW_RENDERER_SINGLE ----------------------------------------------------------

KVRPW_RENDERER_SINGLE::KVRPW_RENDERER_SINGLE(PW_REND_TYPE t, void* window, KVRPW_STATE::AccessorType accessor,
                                             GPUPWDataSource* fg, GPUPWDataSource* bg)
    : type(t), dataOnly(t != PW_REND_IMAGE), foreground(accessor, fg)
{
    // dataOnly is true for the illumination-map and CV pipelines; the background template state
    // and both GL threads are heap objects owned by this pipeline.
    GPUPWDBG_Log(kPipelineClass, kOpPipeConstruct, 1, static_cast<uint32_t>(t));
    background = new PW_RENDER_STATE(accessor, bg);
    foregroundThread = new PW_THRCOM(window);
    backgroundThread = new PW_THRCOM(window);
    GPUPWDBG_Log(kPipelineClass, kOpPipeConstruct, 2, 0);
}

KVRPW_RENDERER_SINGLE::~KVRPW_RENDERER_SINGLE()
{
    GPUPWDBG_Log(kPipelineClass, kOpPipeDestruct, 1, static_cast<uint32_t>(type));
    // The order matters: background threads still use backgroundThread, carryFlags and the request
    // list, so they must all have unlisted before anything is deleted. Threads that have unlisted
    // are then joined before their objects go.
    WaitBackgroundRenders();
    JoinFinished();
    delete foregroundThread;
    delete backgroundThread;
    delete background;
    GPUPWDBG_Log(kPipelineClass, kOpPipeDestruct, 2, 0);
}

// Example: with 64 already admitted the 65th call returns false and the count stays at 64. Each
// admitted request marks every listed render as superseded, so a render that has not yet reached
// its turn is skipped unless it rebuilds.
bool KVRPW_RENDERER_SINGLE::AddBackgroundRequest(bool rebuild)
{
    std::lock_guard<std::recursive_mutex> guard(requestLock);
    GPUPWDBG_Log(kPipelineClass, kOpAddRequest, 1, static_cast<uint32_t>(requestCount));
    if (requestCount >= kMaxRequests) {
        GPUPWDBG_Log(kPipelineClass, kOpAddRequest, 3, static_cast<uint32_t>(requestCount));
        return false;
    }
    ++requestCount;
    for (PWThrData& d : running) {
        d.superseded = 1;
        // A killed render is skipped even when it rebuilds itself, because a newer rebuild
        // replaces its texels.
        if (rebuild) d.killed = 1;
    }
    GPUPWDBG_Log(kPipelineClass, kOpAddRequest, 2, static_cast<uint32_t>(requestCount));
    return true;
}

void KVRPW_RENDERER_SINGLE::EndBackgroundRequest()
{
    std::lock_guard<std::recursive_mutex> guard(requestLock);
    GPUPWDBG_Log(kPipelineClass, kOpEndRequest, 1, static_cast<uint32_t>(requestCount));
    if (requestCount > 0) --requestCount;
    GPUPWDBG_Log(kPipelineClass, kOpEndRequest, 2, static_cast<uint32_t>(requestCount));
}

bool KVRPW_RENDERER_SINGLE::HasBackgroundRenders()
{
    std::lock_guard<std::recursive_mutex> guard(requestLock);
    return !running.empty();
}

// Turns are given under the request lock in listing order, starting at 0. The first listed render
// therefore finds servingTurn_ already equal to its turn and proceeds.
void KVRPW_RENDERER_SINGLE::AddBackgroundRender(std::list<PWThrData>& entry, ThreadNode& node)
{
    std::lock_guard<std::recursive_mutex> guard(requestLock);
    GPUPWDBG_Log(kPipelineClass, kOpAddRender, 1, static_cast<uint32_t>(node.front().first));
    // Example: renders listed with turns 0, 1 and 2; the third waits until two removals have
    // raised servingTurn_ to 2.
    entry.front().turn = nextTurn_++;
    running.splice(running.end(), entry);
    threads_.splice(threads_.end(), node);
    GPUPWDBG_Log(kPipelineClass, kOpAddRender, 2, static_cast<uint32_t>(running.size()));
}

void KVRPW_RENDERER_SINGLE::RemoveBackgroundRender(uint64_t key)
{
    std::lock_guard<std::recursive_mutex> guard(requestLock);
    GPUPWDBG_Log(kPipelineClass, kOpRemoveRender, 1, static_cast<uint32_t>(key));
    if (requestCount > 0) --requestCount;
    // An unknown key removes nothing, but the turn still advances by one for each call.
    running.remove_if([key](const PWThrData& d) { return d.key == key; });
    ++servingTurn_;  // renders end in turn order, so the next one may go
    // A thread cannot join itself: the next request or the destructor joins it.
    for (auto it = threads_.begin(); it != threads_.end(); ++it)
        if (it->first == key) {
            // Splicing moves the node without allocating, so a thread unlisting itself cannot fail
            // here.
            finished_.splice(finished_.end(), threads_, it);
            break;
        }
    // Wakes both WaitTurn waiters and WaitBackgroundRenders.
    done_.notify_all();
    GPUPWDBG_Log(kPipelineClass, kOpRemoveRender, 2, static_cast<uint32_t>(requestCount));
}

// Returns a copy so the caller can read it after the lock is released. An unlisted key reads as
// all three bytes set, which makes the render skip and suppresses its callback.
PWThrData KVRPW_RENDERER_SINGLE::FindBackgroundRender(uint64_t key)
{
    std::lock_guard<std::recursive_mutex> guard(requestLock);
    for (const PWThrData& d : running)
        if (d.key == key) return d;
    PWThrData gone;
    gone.key = key;
    gone.superseded = gone.killed = gone.cancelled = 1;
    return gone;
}

// A key that is not listed takes the current servingTurn_ and so does not wait. The condition
// variable works with the recursive request lock because it is a condition_variable_any.
void KVRPW_RENDERER_SINGLE::WaitTurn(uint64_t key)
{
    std::unique_lock<std::recursive_mutex> lock(requestLock);
    uint64_t turn = servingTurn_;
    for (const PWThrData& d : running)
        if (d.key == key) turn = d.turn;
    done_.wait(lock, [&] { return servingTurn_ >= turn; });
}

// Cancelled renders skip their GL work if they have not reached it yet, or suppress their callback
// if they have. The 50 ms timeout re-checks the list even without a notification.
void KVRPW_RENDERER_SINGLE::WaitBackgroundRenders()
{
    std::unique_lock<std::recursive_mutex> lock(requestLock);
    GPUPWDBG_Log(kPipelineClass, kOpWaitRenders, 1, static_cast<uint32_t>(running.size()));
    for (PWThrData& d : running) d.cancelled = 1;
    while (!running.empty()) done_.wait_for(lock, std::chrono::milliseconds(50));
    GPUPWDBG_Log(kPipelineClass, kOpWaitRenders, 2, 0);
}

// The joins run outside the request lock, so the lock is not held while waiting on threads.
void KVRPW_RENDERER_SINGLE::JoinFinished()
{
    // Only threads that have unlisted themselves: at most the tail of their thread
    // procedure remains, so the join is short.
    ThreadNode done;
    {
        std::lock_guard<std::recursive_mutex> guard(requestLock);
        done.swap(finished_);
    }
    for (auto& entry : done)
        if (entry.second.joinable()) entry.second.join();
}

int32_t KVRPW_RENDERER_SINGLE::RequestCount()
{
    std::lock_guard<std::recursive_mutex> guard(requestLock);
    return requestCount;
}

uint32_t KVRPW_RENDERER_SINGLE::PendingFlags()
{
    std::lock_guard<std::recursive_mutex> guard(flagsLock);
    return pendingFlags;
}

// ---- KVRPW_RENDERER -------------------------------------------------------------------

const PWInfo KVRPW_RENDERER::kFixedInfo = {4, 4, 4, 4, 0, 3, 0, 0, {0, 3, 0, 0}};

// The seams are file-wide statics shared by every renderer.
void KVRPW_RENDERER::SetThreadStarter(ThreadStarter starter)
{
    std::lock_guard<std::mutex> guard(g_seamLock);
    g_starter = std::move(starter);
}

void KVRPW_RENDERER::SetStatusObserver(StatusObserver observer)
{
    std::lock_guard<std::mutex> guard(g_seamLock);
    g_observer = std::move(observer);
}

KVRPW_RENDERER::KVRPW_RENDERER(void* window, KVRPW_STATE::AccessorType accessor, GPUPWDataSource* imageForeground,
                               GPUPWDataSource* imageBackground, GPUPWDataSource* imForeground,
                               GPUPWDataSource* imBackground, GPUPWDataSource* cvForeground,
                               GPUPWDataSource* cvBackground, std::recursive_mutex* callerLock)
    : window_(window), accessor_(accessor), callerLock_(callerLock)
{
    GPUPWDBG_Log(kRendererClass, kOpConstruct, 1, 0);
    pipelines_[0] = new KVRPW_RENDERER_SINGLE(PW_REND_IMAGE, window, accessor, imageForeground, imageBackground);
    pipelines_[1] = new KVRPW_RENDERER_SINGLE(PW_REND_IM, window, accessor, imForeground, imBackground);
    pipelines_[2] = new KVRPW_RENDERER_SINGLE(PW_REND_CV, window, accessor, cvForeground, cvBackground);
    GPUPWDBG_Log(kRendererClass, kOpConstruct, 2, 0);
}

KVRPW_RENDERER::~KVRPW_RENDERER()
{
    GPUPWDBG_Log(kRendererClass, kOpDestruct, 1, 0);
    for (KVRPW_RENDERER_SINGLE*& p : pipelines_) {
        delete p;
        p = nullptr;
    }
    GPUPWDBG_Log(kRendererClass, kOpDestruct, 2, 0);
}

void KVRPW_RENDERER::LockCaller()
{
    if (callerLock_) callerLock_->lock();
}

void KVRPW_RENDERER::UnlockCaller()
{
    if (callerLock_) callerLock_->unlock();
}

// Each pipeline's word gets the bit, so each pipeline consumes it once, in its next render of
// either kind.
void KVRPW_RENDERER::OrAll(uint32_t bit)
{
    for (KVRPW_RENDERER_SINGLE* p : pipelines_) {
        std::lock_guard<std::recursive_mutex> guard(p->flagsLock);
        p->pendingFlags |= bit;
    }
}

// Only the four size fields count as a change: a view that differs only in its crop returns false.
// The stored view is replaced in every case.
bool KVRPW_RENDERER::UpdatePWInfo(const PWInfo& info)
{
    std::lock_guard<std::mutex> guard(infoLock_);
    const bool changed = info.imageWidth != lastInfo_.imageWidth || info.imageHeight != lastInfo_.imageHeight ||
                         info.surfaceWidth != lastInfo_.surfaceWidth || info.surfaceHeight != lastInfo_.surfaceHeight;
    lastInfo_ = info;
    return changed;
}

PWInfo KVRPW_RENDERER::LastInfo()
{
    std::lock_guard<std::mutex> guard(infoLock_);
    return lastInfo_;
}

// Until a view with a positive image width and height has been stored, grids use kFixedInfo.
PWInfo KVRPW_RENDERER::GridInfo()
{
    const PWInfo last = LastInfo();
    return (last.imageWidth < 1 || last.imageHeight < 1) ? kFixedInfo : last;
}

// Example: with pending 0x5 and a changed view, the call returns 0xFFFFFFFF and leaves 0. The
// pending bits are lost from the word, but all of them are set in the returned value anyway.
uint32_t KVRPW_RENDERER::TakeChangeFlags(int pipeline, bool viewChanged)
{
    KVRPW_RENDERER_SINGLE& p = *pipelines_[pipeline];
    std::lock_guard<std::recursive_mutex> guard(p.flagsLock);
    const uint32_t flags = viewChanged ? 0xFFFFFFFFu : p.pendingFlags;
    p.pendingFlags = 0;
    return flags;
}

// The flags are ORed in, so bits that other callers set in the meantime are kept.
void KVRPW_RENDERER::ReturnChangeFlags(int pipeline, uint32_t flags)
{
    KVRPW_RENDERER_SINGLE& p = *pipelines_[pipeline];
    std::lock_guard<std::recursive_mutex> guard(p.flagsLock);
    p.pendingFlags |= flags;
}

PWERR KVRPW_RENDERER::PrepareRender(const PWInfo& info, float time, PW_RENDER_STATE* state, uint32_t* flags)
{
    // The int32_t status from PWPrepareRender is cast straight to PWERR, and this renderer's
    // window is passed along.
    return static_cast<PWERR>(PWPrepareRender(info, time, *state, flags, window_));
}

PWERR KVRPW_RENDERER::RenderForeground(int pipeline, const PWInfo& info, float time, const wchar_t* text,
                                       KVRIMG* image, const void** output)
{
    GPUPWDBG_Log(kRendererClass, kOpForeground, 1, static_cast<uint32_t>(pipeline));
    KVRPW_RENDERER_SINGLE& p = *pipelines_[pipeline];
    // Taken before the caller lock: the foreground state is the pipeline's alone.
    std::lock_guard<std::mutex> foregroundGuard(p.foregroundLock);
    const bool viewChanged = UpdatePWInfo(info);
    // The taken value is kept apart from flags because PrepareRender may rewrite flags through its
    // pointer; a failure gives back exactly what was taken.
    const uint32_t taken = TakeChangeFlags(pipeline, viewChanged);
    uint32_t flags = taken;
    LockCaller();
    PWERR result = PrepareRender(info, time, &p.foreground, &flags);
    // The caller lock is released before the flags lock is taken, in keeping with the lock order.
    if (result != PWERR_NO_ERROR) {
        UnlockCaller();
        ReturnChangeFlags(pipeline, taken);
        GPUPWDBG_Log(kRendererClass, kOpForeground, 3, static_cast<uint32_t>(result));
        return result;
    }
    MarkWanted(p.foreground, p.type);
    UnlockCaller();
    {
        std::lock_guard<std::recursive_mutex> rendererGuard(rendererLock_);
        int32_t crop[4];
        CropOf(info, crop);
        // The view counts as changed when it changed in this call, or when the all-ones word given
        // back after a failed render carried the top bit.
        result = static_cast<PWERR>(p.foregroundThread->Render(&p.foreground, viewChanged || (flags & kViewChangedBit),
                                                               crop, text, image, p.dataOnly, flags));
        // The output points into the pipeline's foreground state, so it is replaced by the next
        // foreground render of this pipeline.
        if (result == PWERR_NO_ERROR && output)
            *output = p.type == PW_REND_IM ? static_cast<const void*>(&p.foreground.illumMap)
                                           : static_cast<const void*>(&p.foreground.cvVolume);
    }
    if (result != PWERR_NO_ERROR) ReturnChangeFlags(pipeline, taken);
    GPUPWDBG_Log(kRendererClass, kOpForeground, 2, static_cast<uint32_t>(result));
    return result;
}

PWERR KVRPW_RENDERER::Render(const PWInfo& info, float time, const wchar_t* text, KVRIMG* image)
{
    GPUPWDBG_Log(kRendererClass, kOpRender, 1, 0);
    const PWERR result = RenderForeground(PW_REND_IMAGE, info, time, text, image, nullptr);
    // The image is released on every failure, including a failure in preparation.
    if (result != PWERR_NO_ERROR && image) image->Release();
    GPUPWDBG_Log(kRendererClass, kOpRender, 2, static_cast<uint32_t>(result));
    return result;
}

const PW_3D_DATA<float, SDColor>* KVRPW_RENDERER::RenderIM(float time)
{
    GPUPWDBG_Log(kRendererClass, kOpRenderIM, 1, 0);
    const void* out = nullptr;
    // Grid renders pass no image and empty text, and use the last view or the fixed one.
    const PWERR result = RenderForeground(PW_REND_IM, GridInfo(), time, L"", nullptr, &out);
    GPUPWDBG_Log(kRendererClass, kOpRenderIM, 2, static_cast<uint32_t>(result));
    return result == PWERR_NO_ERROR ? static_cast<const PW_3D_DATA<float, SDColor>*>(out) : nullptr;
}

const PW_3D_DATA<unsigned char, SDAColor>* KVRPW_RENDERER::RenderCV(float time)
{
    GPUPWDBG_Log(kRendererClass, kOpRenderCV, 1, 0);
    const void* out = nullptr;
    const PWERR result = RenderForeground(PW_REND_CV, GridInfo(), time, L"", nullptr, &out);
    GPUPWDBG_Log(kRendererClass, kOpRenderCV, 2, static_cast<uint32_t>(result));
    return result == PWERR_NO_ERROR ? static_cast<const PW_3D_DATA<unsigned char, SDAColor>*>(out) : nullptr;
}

PWERR KVRPW_RENDERER::RenderBG(const PWInfo& info, float time, int frame, GPUPWDataSource* source,
                               const wchar_t* text, PWCompletionCallback callback, void* user1, void* user2)
{
    // The frame number is used only in the trace.
    GPUPWDBG_Log(kRendererClass, kOpRenderBG, 1, static_cast<uint32_t>(frame));
    const PWERR result = StartBackgroundRender(PW_REND_IMAGE, info, time, source, text, callback, user1, user2);
    GPUPWDBG_Log(kRendererClass, kOpRenderBG, 2, static_cast<uint32_t>(result));
    return result;
}

PWERR KVRPW_RENDERER::RenderBGIM(float time, GPUPWDataSource* source, PWCompletionCallback callback, void* user1,
                                 void* user2)
{
    GPUPWDBG_Log(kRendererClass, kOpRenderBGIM, 1, 0);
    const PWERR result = StartBackgroundRender(PW_REND_IM, GridInfo(), time, source, L"", callback, user1, user2);
    GPUPWDBG_Log(kRendererClass, kOpRenderBGIM, 2, static_cast<uint32_t>(result));
    return result;
}

PWERR KVRPW_RENDERER::RenderBGCV(float time, GPUPWDataSource* source, PWCompletionCallback callback, void* user1,
                                 void* user2)
{
    GPUPWDBG_Log(kRendererClass, kOpRenderBGCV, 1, 0);
    const PWERR result = StartBackgroundRender(PW_REND_CV, GridInfo(), time, source, L"", callback, user1, user2);
    GPUPWDBG_Log(kRendererClass, kOpRenderBGCV, 2, static_cast<uint32_t>(result));
    return result;
}

PWERR KVRPW_RENDERER::StartBackgroundRender(int pipeline, const PWInfo& info, float time, GPUPWDataSource* source,
                                            const wchar_t* text, PWCompletionCallback callback, void* user1,
                                            void* user2)
{
    GPUPWDBG_Log(kRendererClass, kOpStartBackground, 1, static_cast<uint32_t>(pipeline));
    KVRPW_RENDERER_SINGLE& p = *pipelines_[pipeline];
    // Threads of earlier requests that have unlisted themselves are joined when each new request
    // starts.
    p.JoinFinished();
    const bool viewChanged = UpdatePWInfo(info);
    const uint32_t taken = TakeChangeFlags(pipeline, viewChanged);
    uint32_t flags = taken;

    LockCaller();
    // If the state cannot be allocated, the request still owns the source, so it is deleted here.
    auto* state = new (std::nothrow) PW_RENDER_STATE(accessor_, source);
    if (!state) {
        UnlockCaller();
        delete source;
        ReturnChangeFlags(pipeline, taken);
        GPUPWDBG_Log(kRendererClass, kOpStartBackground, 3, PWERR_NO_MEMORY);
        return PWERR_NO_MEMORY;
    }
    // The copy starts from the pipeline's background template, so results and scene data carry
    // over between requests.
    state->CopyFrom(*p.background);
    PWERR result = PrepareRender(info, time, state, &flags);
    if (result != PWERR_NO_ERROR) {
        delete state;
        UnlockCaller();
        ReturnChangeFlags(pipeline, taken);
        GPUPWDBG_Log(kRendererClass, kOpStartBackground, 4, static_cast<uint32_t>(result));
        return result;
    }
    MarkWanted(*state, p.type);
    // The copy takes no texels: they travel with this request to the GPU. Kept in the
    // background state they would be copied into every later request and make each one
    // a rebuild (which renders although superseded and waits for the older renders).
    p.background->CopyFrom(*state);
    UnlockCaller();

    // Read now because the state may be deleted on the paths below.
    const bool rebuild = state->rebuild != 0;
    // A refused request still gives its flags back, so the next admitted request redoes the same
    // work.
    if (!p.AddBackgroundRequest(rebuild)) {
        delete state;
        ReturnChangeFlags(pipeline, taken);
        GPUPWDBG_Log(kRendererClass, kOpStartBackground, 5, static_cast<uint32_t>(KVRPW_RENDERER_SINGLE::kMaxRequests));
        return PWERR_NO_ERROR;  // dropped: no report, as a full queue always was
    }
    // A rebuild waits for the older renders instead of racing their textures.
    if (rebuild) {
        // The older renders were just marked killed, so they skip their GL work and unlist soon.
        // The check polls every 80 ms instead of waiting on the condition variable.
        GPUPWDBG_Log(kRendererClass, kOpStartBackground, 6, 0);
        while (p.HasBackgroundRenders()) std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }

    BackgroundArgs* args = nullptr;
    std::list<PWThrData> entry;
    KVRPW_RENDERER_SINGLE::ThreadNode node;
    // These allocations happen before any thread starts, so listing a started thread needs no
    // allocation.
    try {
        args = new BackgroundArgs;
        entry.emplace_back();
        node.emplace_back();
    } catch (const std::bad_alloc&) {
        delete args;
        p.EndBackgroundRequest();
        delete state;
        ReturnChangeFlags(pipeline, taken);
        GPUPWDBG_Log(kRendererClass, kOpStartBackground, 7, PWERR_NO_MEMORY);
        return PWERR_NO_MEMORY;
    }
    args->renderer = this;
    args->pipeline = pipeline;
    args->state = state;
    args->info = info;
    args->time = time;
    // At most 1023 characters are copied into a zero-filled array, so the text always stays
    // terminated; null text leaves it empty.
    if (text)
        for (size_t i = 0; i < 1023 && text[i] != L'\0'; ++i) args->text[i] = text[i];
    args->flags = flags;
    args->key = g_nextKey.fetch_add(1);
    args->callback = callback;
    args->user1 = user1;
    args->user2 = user2;

    entry.front().key = args->key;
    node.front().first = args->key;
    bool started = false;
    {
        // The gate is held from starting the thread until it is listed. The thread body locks the
        // gate first, so its status lookup cannot find the request still unlisted, which would
        // make it skip as if killed.
        std::lock_guard<std::mutex> gate(args->gate);
        try {
            // The thread owns args once it runs its body, and deletes it after BackgroundRender
            // returns.
            node.front().second = StartThread([args] {
                { std::lock_guard<std::mutex> wait(args->gate); }
                try {
                    args->renderer->BackgroundRender(*args);
                } catch (...) {
                    // BackgroundRender keeps its own failures; nothing may leave the thread.
                }
                delete args;
            });
            // A starter that returns a thread that is not joinable is treated like one that
            // throws.
            started = node.front().second.joinable();
        } catch (...) {
        }
        if (started) p.AddBackgroundRender(entry, node);
    }
    if (!started) {
        // Nothing may stay listed or counted: destruction would wait for it forever.
        p.EndBackgroundRequest();
        // No thread took these objects, so this function still owns them.
        delete state;
        delete args;
        ReturnChangeFlags(pipeline, taken);
        GPUPWDBG_Log(kRendererClass, kOpStartBackground, 8, PWERR_THREAD);
        return PWERR_THREAD;
    }
    GPUPWDBG_Log(kRendererClass, kOpStartBackground, 2, 0);
    return PWERR_NO_ERROR;
}

PWERR KVRPW_RENDERER::BackgroundRender(BackgroundArgs& args)
{
    GPUPWDBG_Log(kRendererClass, kOpBackground, 1, static_cast<uint32_t>(args.pipeline));
    KVRPW_RENDERER_SINGLE& p = *pipelines_[args.pipeline];
    PWERR result = PWERR_NO_ERROR;
    // The turn is awaited before the renderer lock is taken, so background GL renders run in the
    // order they were admitted.
    p.WaitTurn(args.key);
    std::lock_guard<std::recursive_mutex> rendererGuard(rendererLock_);
    const PWThrData status = p.FindBackgroundRender(args.key);
    const bool rebuild = args.state->rebuild != 0;
    // Example: superseded and rebuilding renders; superseded without a rebuild skips; killed or
    // cancelled always skips.
    const bool renders = !status.killed && !status.cancelled && !(status.superseded && !rebuild);
    try {
        Observe(args.pipeline, status, rebuild, renders);
        if (!renders) {
            // What this request would have redone is still owed to the next one.
            p.carryFlags |= args.flags;
            GPUPWDBG_Log(kRendererClass, kOpBackground, 3, args.flags);
        } else {
            // Flags from skipped requests are folded into this render and then cleared, so no
            // skipped request's flags are lost.
            const uint32_t flags = args.flags | p.carryFlags;
            p.carryFlags = 0;
            KVRIMG image;
            int32_t crop[4];
            CropOf(args.info, crop);
            result = static_cast<PWERR>(
                p.backgroundThread->Render(args.state, true, crop, args.text, &image, p.dataOnly, flags));
            // The status is looked up again after the render, so a cancellation that arrived
            // during the render still suppresses the callback.
            const bool cancelled = p.FindBackgroundRender(args.key).cancelled != 0;
            if (result != PWERR_NO_ERROR) {
                // Texels that did not reach the GPU must be built again by the next render.
                ReturnChangeFlags(args.pipeline, flags | (rebuild ? PW_CHANGE_TEXELS | PW_CHANGE_GEOMETRY : 0u));
                image.Release();
            }
            GPUPWDBG_Log(kRendererClass, kOpBackground, 4, static_cast<uint32_t>(result));
            // On a failed render the callback still runs, with the error result and the released
            // image.
            if (args.callback && !cancelled)
                args.callback(result, args.time, image, args.state->illumMap, args.state->cvVolume, args.user1,
                              args.user2);
        }
    } catch (...) {
        // A throwing callback or allocation must not take the thread (and the process)
        // down; the request still ends below.
        result = PWERR_NO_MEMORY;
    }
    // The request is always unlisted here, even after an exception, so the turn advances and
    // WaitBackgroundRenders can return.
    p.RemoveBackgroundRender(args.key);
    delete args.state;
    args.state = nullptr;
    GPUPWDBG_Log(kRendererClass, kOpBackground, 2, static_cast<uint32_t>(result));
    return result;
}
