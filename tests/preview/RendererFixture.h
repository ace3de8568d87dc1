// Helpers of the renderer and display tests: a scripted GL scene that records what
// each render was asked for and can hold a draw (and with it the renderer lock) until a
// test opens its latch, a stubbed capability probe, and a recorder of completion
// callbacks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PWFixture.h"
#include "preview/Buffer3D.h"
#include "preview/KvrImage.h"
#include "preview/PWGLScene.h"
#include "preview/PWRenderState.h"
#include "preview/PWRenderer.h"

namespace rendtest {

/// What one GL render was asked to do.
struct PrepareRecord {
    uint32_t flags;
    int32_t surfaceWidth, surfaceHeight;
    uint8_t illumMapWanted, cvWanted;
};

struct SceneScript {
    std::mutex lock;
    std::condition_variable opened;
    bool open = true;
    std::atomic<int> heldDraws{0};
    std::vector<PrepareRecord> prepares;  ///< under lock
    std::vector<size_t> textLengths;      ///< under lock
    std::atomic<int32_t> drawResult{0};

    /// Draws whose text starts with "hold" wait until Open().
    void Close()
    {
        std::lock_guard<std::mutex> g(lock);
        open = false;
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            open = true;
        }
        opened.notify_all();
    }
    void WaitHeld(int count)
    {
        while (heldDraws.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<PrepareRecord> Prepares()
    {
        std::lock_guard<std::mutex> g(lock);
        return prepares;
    }
};

inline SceneScript*& Script()
{
    static SceneScript* script = nullptr;
    return script;
}

/// The image a scripted draw produces: RGB, bottom row first, the top row red and
/// every other row blue, of the crop's size.
inline bool FillScriptedImage(KVRIMG* image, uint32_t w, uint32_t h)
{
    if (!image->Init(3, false, w, h, false)) return false;
    for (uint32_t row = 0; row < h; ++row) {
        const bool top = row == h - 1;  // stored bottom row first
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = image->pixels + static_cast<size_t>(row) * image->rowBytes + x * 3;
            p[0] = top ? 255 : 0;
            p[1] = 0;
            p[2] = top ? 0 : 255;
        }
    }
    return true;
}

class ScriptedScene : public PWGLSceneBase {
public:
    int32_t Prepare(PW_RENDER_STATE& s, uint32_t flags, bool* draw) override
    {
        *draw = true;
        // As an upload would: the texels are on the GPU now.
        if (s.sceneData.value.data) s.sceneData.FreeBuffers(false);
        std::lock_guard<std::mutex> g(Script()->lock);
        Script()->prepares.push_back({flags, s.surfaceWidth, s.surfaceHeight, s.illumMapWanted, s.cvWanted});
        return 0;
    }
    int32_t Draw(PW_RENDER_STATE& s, const int32_t crop[4], const wchar_t* text, KVRIMG* image) override
    {
        SceneScript& script = *Script();
        {
            std::unique_lock<std::mutex> g(script.lock);
            script.textLengths.push_back(text ? std::wcslen(text) : 0);
            if (text && std::wcsncmp(text, L"hold", 4) == 0) {
                script.heldDraws.fetch_add(1);
                script.opened.wait(g, [&] { return script.open; });
            }
        }
        if (script.drawResult.load() != 0) return script.drawResult.load();
        const int32_t w = crop[2] - crop[0], h = crop[3] - crop[1];
        // The state must be the one prepared for this view: a state prepared for another
        // view by a second host thread shows here as a size mismatch.
        if (w <= 0 || h <= 0 || w != s.imageWidth || h != s.imageHeight || w > s.surfaceWidth ||
            h > s.surfaceHeight)
            return PWERR_RESIZE_SURFACE;
        if (image && !FillScriptedImage(image, static_cast<uint32_t>(w), static_cast<uint32_t>(h)))
            return PWERR_NO_MEMORY;
        return 0;
    }
    void Release(bool) override {}
};

inline PWGLSceneBase* MakeScriptedScene() { return new ScriptedScene; }

inline void StubProbe(int32_t* status, int32_t* largest)
{
    *status = 0;
    *largest = 1024;
}

/// Scripted scene and stubbed probe for the lifetime of the object.
struct ScriptScope {
    SceneScript script;
    ScriptScope()
    {
        Script() = &script;
        PWSetGLSceneFactory(&MakeScriptedScene);
        PWSetCapsProbe(&StubProbe);
    }
    ~ScriptScope()
    {
        PWSetCapsProbe(nullptr);
        PWSetGLSceneFactory(nullptr);
        Script() = nullptr;
    }
};

/// One completion callback as it arrived.
struct Completion {
    int32_t error;
    uint32_t width, height;
    void* user1;
    void* user2;
};

struct CallbackLog {
    std::mutex lock;
    std::vector<Completion> calls;
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};  ///< callbacks after closed

    std::vector<Completion> Calls()
    {
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }
};

inline CallbackLog*& Log()
{
    static CallbackLog* log = nullptr;
    return log;
}

inline bool RecordCompletion(int32_t error, float, const KVRIMG& image, const PW_3D_DATA<float, SDColor>&,
                             const PW_3D_DATA<unsigned char, SDAColor>&, void* user1, void* user2)
{
    CallbackLog& log = *Log();
    if (log.closed.load()) log.late.fetch_add(1);
    std::lock_guard<std::mutex> g(log.lock);
    log.calls.push_back({error, image.width, image.height, user1, user2});
    return true;
}

inline void* Tag(intptr_t n) { return reinterpret_cast<void*>(n); }

inline PWInfo View(int32_t w, int32_t h)
{
    PWInfo info;
    info.imageWidth = w;
    info.imageHeight = h;
    info.surfaceWidth = w;
    info.surfaceHeight = h;
    info.cropRight = w;
    info.cropBottom = h;
    return info;
}

/// A renderer over six fake sources and a caller lock the test owns.
struct RendererEnv {
    std::recursive_mutex caller;
    pwtest::FakeSource* sources[6];
    std::unique_ptr<KVRPW_RENDERER> renderer;

    RendererEnv()
    {
        for (auto*& s : sources) s = new pwtest::FakeSource;
        renderer = std::make_unique<KVRPW_RENDERER>(nullptr, KVRPW_STATE::AccessorDefault, sources[0], sources[1],
                                                    sources[2], sources[3], sources[4], sources[5], &caller);
    }
    /// One background request of the image pipeline, awaited and without callback, so
    /// the pipeline's texels are built and later requests do not rebuild.
    void Prime(const PWInfo& view)
    {
        ASSERT_EQ(renderer->RenderBG(view, 0.0f, 0, new pwtest::FakeSource, L"", nullptr, nullptr, nullptr),
                  PWERR_NO_ERROR);
        Drain();
    }
    /// Waits until no background request of any pipeline is counted.
    void Drain()
    {
        for (int p = 0; p < 3; ++p)
            while (renderer->Pipeline(p)->RequestCount() != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
};

/// A foreground render on a thread of its own that holds the renderer lock in its draw
/// until the script opens; background requests queue behind it.
struct HeldRender {
    std::thread thread;
    std::atomic<int32_t> result{-1};
    HeldRender(KVRPW_RENDERER& renderer, const PWInfo& info)
    {
        Script()->Close();
        const int before = Script()->heldDraws.load();
        thread = std::thread([this, &renderer, info] {
            KVRIMG image;
            result = renderer.Render(info, 0.0f, L"hold", &image);
        });
        Script()->WaitHeld(before + 1);
    }
    void Release()
    {
        Script()->Open();
        if (thread.joinable()) thread.join();
    }
    ~HeldRender() { Release(); }
};

}  // namespace rendtest
