// KVRPW_RENDERER: the host's entry to the GPU preview. Three pipelines (beauty image,
// illumination map, CV volume), each rendering in the foreground on the caller's
// behalf or in the background on a thread per request that reports through a
// completion callback.
//
// Locks, in the order they may be taken:
//  - per pipeline a foreground lock (one foreground render of a pipeline at a time:
//    two host threads would otherwise share its foreground state), held from the
//    preparation through the GL render;
//  - the host's caller lock (a std::recursive_mutex the host owns and also uses for its
//    own scene data), held while a render state is prepared and the data source is
//    called. The host must NOT hold it when it calls a render: the GL render that
//    follows takes the renderer lock, which a background callback holds while it may
//    wait for the host;
//  - the renderer lock, around every GL render of all pipelines and around the
//    completion callback of a background render (a callback must not start a render);
//  - per pipeline a request lock and a flags lock, taken alone or inside the others.
//
// Pending change flags: one word per pipeline, consumed by every render of that
// pipeline, foreground and background alike. A host that mixes the two kinds should
// repeat its Set... calls before a render of the other kind.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/SDColor.h"
#include "platform/Export.h"
#include "preview/Buffer3D.h"
#include "preview/PWRenderState.h"
#include "preview/PWState.h"
#include "preview/PWTypes.h"

class KVRIMG;
class GPUPWDataSource;
class PW_THRCOM;
class KVRPW_RENDERER;

enum PW_REND_TYPE : int32_t { PW_REND_IMAGE = 0, PW_REND_IM = 1, PW_REND_CV = 2 };

/// One background thread of a pipeline; the key is the request's serial number. A
/// request that is not listed reads as superseded, killed and cancelled.
struct PWThrData {
    uint64_t key = 0;
    uint8_t superseded = 0;
    uint8_t killed = 0;  ///< superseded by a request that rebuilds the scene data
    uint8_t cancelled = 0;
    uint64_t turn = 0;  ///< place in the pipeline's order of renders
    bool operator<(const PWThrData& other) const { return key < other.key; }
};

class KVR_API KVRPW_RENDERER_SINGLE {
public:
    /// Most background requests admitted at once per pipeline.
    static constexpr int32_t kMaxRequests = 64;

    KVRPW_RENDERER_SINGLE(PW_REND_TYPE type, void* window, KVRPW_STATE::AccessorType accessor,
                          GPUPWDataSource* foreground, GPUPWDataSource* background);
    /// Cancels and waits for the background threads, then stops the GL threads.
    ~KVRPW_RENDERER_SINGLE();
    KVRPW_RENDERER_SINGLE(const KVRPW_RENDERER_SINGLE&) = delete;
    KVRPW_RENDERER_SINGLE& operator=(const KVRPW_RENDERER_SINGLE&) = delete;

    /// Refused at kMaxRequests admitted; else counts the request and marks every
    /// running render superseded (and killed when this one rebuilds).
    bool AddBackgroundRequest(bool rebuild);
    /// Undoes an admission (not below 0).
    void EndBackgroundRequest();
    bool HasBackgroundRenders();
    /// A list entry and a thread slot made before the thread starts, so that listing a
    /// started thread cannot fail.
    using ThreadNode = std::list<std::pair<uint64_t, std::thread>>;
    /// Lists a started thread (entry: one element, clear status bytes) and keeps its
    /// thread object (node: one element) to be joined once it has finished. Splices only.
    void AddBackgroundRender(std::list<PWThrData>& entry, ThreadNode& node);
    /// Counts the request as finished, unlists it and moves its thread to the finished
    /// list (a thread cannot join itself); wakes WaitBackgroundRenders.
    void RemoveBackgroundRender(uint64_t key);
    /// A copy of the entry; all three bytes set when the key is not listed.
    PWThrData FindBackgroundRender(uint64_t key);
    /// Waits until every render listed before this one has ended: background renders
    /// take the renderer lock in the order they were admitted, so a request is skipped
    /// (and carries its flags on) before any newer one renders.
    void WaitTurn(uint64_t key);
    /// Cancels every running render and returns when the list is empty.
    void WaitBackgroundRenders();
    /// Joins the threads that have unlisted themselves.
    void JoinFinished();

    int32_t RequestCount();
    uint32_t PendingFlags();

    std::recursive_mutex requestLock;
    std::recursive_mutex flagsLock;
    uint32_t pendingFlags = 0;
    PW_REND_TYPE type;
    bool dataOnly;
    PW_RENDER_STATE foreground;
    PW_RENDER_STATE* background = nullptr;
    int32_t requestCount = 0;
    std::list<PWThrData> running;
    PW_THRCOM* foregroundThread = nullptr;
    PW_THRCOM* backgroundThread = nullptr;

    /// Flags of requests that were skipped; the next background GL render of this
    /// pipeline adds them to its own. Guarded by the renderer lock.
    uint32_t carryFlags = 0;
    /// One foreground render of this pipeline at a time.
    std::mutex foregroundLock;

private:
    std::condition_variable_any done_;  ///< signalled by RemoveBackgroundRender
    // Nodes move between the two lists by splicing, which cannot fail: a thread that
    // unlists itself never meets an allocation.
    uint64_t nextTurn_ = 0;     ///< given to the next listed render
    uint64_t servingTurn_ = 0;  ///< the listed render whose turn it is
    ThreadNode threads_;   ///< listed threads
    ThreadNode finished_;  ///< unlisted, not yet joined
};

class KVR_API KVRPW_RENDERER {
public:
    /// The sources are owned by the pipelines from here on (any may be null). The
    /// caller lock may be null (then nothing guards the host's data).
    KVRPW_RENDERER(void* window, KVRPW_STATE::AccessorType accessor, GPUPWDataSource* imageForeground,
                   GPUPWDataSource* imageBackground, GPUPWDataSource* imForeground, GPUPWDataSource* imBackground,
                   GPUPWDataSource* cvForeground, GPUPWDataSource* cvBackground, std::recursive_mutex* callerLock);
    /// Destroys the image, illumination-map and CV pipelines in this order; returns
    /// only when no background thread runs and none will call back.
    ~KVRPW_RENDERER();
    KVRPW_RENDERER(const KVRPW_RENDERER&) = delete;
    KVRPW_RENDERER& operator=(const KVRPW_RENDERER&) = delete;

    /// Foreground image; on any error the image is released.
    PWERR Render(const PWInfo& info, float time, const wchar_t* text, KVRIMG* image);
    /// Foreground grids with the last view (or the fixed 4 x 4 one); null on error.
    /// The grid stays valid until the pipeline's next foreground render.
    const PW_3D_DATA<float, SDColor>* RenderIM(float time);
    const PW_3D_DATA<unsigned char, SDAColor>* RenderCV(float time);

    /// Background requests; the request owns `source` from here on, whatever the
    /// result. 0 also when the request was dropped (queue full: no callback).
    PWERR RenderBG(const PWInfo& info, float time, int frame, GPUPWDataSource* source, const wchar_t* text,
                   PWCompletionCallback callback, void* user1, void* user2);
    PWERR RenderBGIM(float time, GPUPWDataSource* source, PWCompletionCallback callback, void* user1, void* user2);
    PWERR RenderBGCV(float time, GPUPWDataSource* source, PWCompletionCallback callback, void* user1, void* user2);

    void SetForceRedraw() { OrAll(PW_CHANGE_REDRAW); }
    void SetModsApplied() { OrAll(PW_CHANGE_TEXELS); }
    void SetRecreateGeometry() { OrAll(PW_CHANGE_GEOMETRY); }
    void SetShdChanged() { OrAll(PW_CHANGE_SHADING); }

    /// Stores the view; true when any of its first four integers differed.
    bool UpdatePWInfo(const PWInfo& info);
    /// The pending flags, cleared; all 32 bits when the view changed.
    uint32_t TakeChangeFlags(int pipeline, bool viewChanged);
    /// Gives flags of a render that did not happen back to the pending word.
    void ReturnChangeFlags(int pipeline, uint32_t flags);
    PWERR PrepareRender(const PWInfo& info, float time, PW_RENDER_STATE* state, uint32_t* flags);
    PWERR RenderForeground(int pipeline, const PWInfo& info, float time, const wchar_t* text, KVRIMG* image,
                           const void** output);
    PWERR StartBackgroundRender(int pipeline, const PWInfo& info, float time, GPUPWDataSource* source,
                                const wchar_t* text, PWCompletionCallback callback, void* user1, void* user2);

    /// The argument block of one background request.
    struct BackgroundArgs {
        KVRPW_RENDERER* renderer = nullptr;
        int pipeline = 0;
        PW_RENDER_STATE* state = nullptr;  ///< owned
        PWInfo info;
        float time = 0.0f;
        wchar_t text[1024] = {};
        uint32_t flags = 0;
        uint64_t key = 0;
        std::mutex gate;  ///< start gate: the thread cannot look itself up before it is listed
        PWCompletionCallback callback = nullptr;
        void* user1 = nullptr;
        void* user2 = nullptr;
    };
    PWERR BackgroundRender(BackgroundArgs& args);

    PWInfo LastInfo();
    KVRPW_RENDERER_SINGLE* Pipeline(int pipeline) { return pipelines_[pipeline]; }

    /// Test seam: how background threads are started (empty: std::thread). May throw.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;
    static void SetThreadStarter(ThreadStarter starter);
    /// Test seam: called in a background thread under the renderer lock with its status
    /// as looked up and whether it rebuilds, before the render is skipped or done.
    using StatusObserver = std::function<void(int pipeline, const PWThrData& status, bool rebuild, bool renders)>;
    static void SetStatusObserver(StatusObserver observer);

    /// The view used for grids before any view was given.
    static const PWInfo kFixedInfo;

private:
    void OrAll(uint32_t bit);
    PWInfo GridInfo();
    void LockCaller();
    void UnlockCaller();

    void* window_;
    KVRPW_STATE::AccessorType accessor_;
    KVRPW_RENDERER_SINGLE* pipelines_[3] = {nullptr, nullptr, nullptr};
    std::mutex infoLock_;  ///< the last view is stored by several host threads
    PWInfo lastInfo_{};
    std::recursive_mutex rendererLock_;
    std::recursive_mutex* callerLock_;
};
