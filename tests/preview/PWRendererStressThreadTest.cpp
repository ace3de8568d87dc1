// Three host threads drive one renderer with a mix of foreground renders, background
// requests of all three pipelines and flag changes; what came back is checked against
// what the renderer saw when each request took the renderer lock.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "RendererFixture.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using namespace rendtest;

// One status report: the pipeline index, its thread status, whether the request was a rebuild, and
// whether it rendered.
struct Seen {
    int pipeline;
    PWThrData status;
    bool rebuild, renders;
};

// The observer may be called from several threads, so each append and the later reads take
// g_seenLock.
std::mutex g_seenLock;
std::vector<Seen> g_seen;

TEST(PWRendererStressThread, ThreeHostsTwoHundredMixedRequests)
{
    ScriptScope scope;
    CallbackLog log;
    // RecordCompletion collects completions through Log(); it is set back to nullptr once the run
    // is over.
    Log() = &log;
    g_seen.clear();
    KVRPW_RENDERER::SetStatusObserver([](int pipeline, const PWThrData& status, bool rebuild, bool renders) {
        std::lock_guard<std::mutex> g(g_seenLock);
        g_seen.push_back({pipeline, status, rebuild, renders});
    });
    std::mutex acceptedLock;
    std::set<intptr_t> accepted;
    std::atomic<int> foregroundFailures{0};
    RunBounded(
        [&] {
            RendererEnv env;
            const PWInfo view = View(64, 48);
            auto host = [&](int index, int count) {
                // The seed 1234 + index makes each host's mix of requests repeat from run to run.
                std::mt19937 rng(1234u + static_cast<unsigned>(index));
                for (int i = 0; i < count; ++i) {
                    // Host 2's fifth request (i = 4) gets 2005; the largest id, 3066, stays below
                    // the 9000 range used for the requests left in flight at the end.
                    const intptr_t id = index * 1000 + i + 1;
                    PWERR r = PWERR_NO_ERROR;
                    bool background = false;
                    // rng() % 8 picks cases 0 to 5 once each, while 6 and 7 fall to the default,
                    // so full background requests come about a quarter of the time.
                    switch (rng() % 8) {
                        case 0: {
                            KVRIMG image;
                            r = env.renderer->Render(view, 0.0f, L"", &image);
                            break;
                        }
                        case 1:
                            // A false return is turned into an error so that it counts as a
                            // failure below.
                            if (!env.renderer->RenderIM(0.0f)) r = PWERR_GL_ERROR;
                            break;
                        case 2:
                            if (!env.renderer->RenderCV(0.0f)) r = PWERR_GL_ERROR;
                            break;
                        case 3:
                            env.renderer->SetForceRedraw();
                            env.renderer->SetShdChanged();
                            // Flag changes return nothing, so continue skips the failure and
                            // acceptance bookkeeping.
                            continue;
                        case 4:
                            r = env.renderer->RenderBGIM(0.0f, new pwtest::FakeSource, &RecordCompletion, nullptr,
                                                         Tag(id));
                            background = true;
                            break;
                        case 5:
                            r = env.renderer->RenderBGCV(0.0f, new pwtest::FakeSource, &RecordCompletion, nullptr,
                                                         Tag(id));
                            background = true;
                            break;
                        default:
                            r = env.renderer->RenderBG(view, 0.0f, i, new pwtest::FakeSource, L"", &RecordCompletion,
                                                       nullptr, Tag(id));
                            background = true;
                            break;
                    }
                    // Any result other than success counts here, refused background requests
                    // included, and the total must end at zero.
                    if (r != PWERR_NO_ERROR) {
                        foregroundFailures.fetch_add(1);
                    } else if (background) {
                        std::lock_guard<std::mutex> g(acceptedLock);
                        // Only background requests the renderer accepted are recorded; a callback
                        // for any other id fails the check below.
                        accepted.insert(id);
                    }
                }
            };
            // The three hosts send 67 + 67 + 66 = 200 requests in all.
            std::thread a(host, 1, 67), b(host, 2, 67), c(host, 3, 66);
            a.join();
            b.join();
            c.join();
            env.Drain();
            for (int p = 0; p < 3; ++p) EXPECT_EQ(env.renderer->Pipeline(p)->RequestCount(), 0) << p;
            EXPECT_EQ(foregroundFailures.load(), 0);
            {
                // Exactly the requests that rendered have called back.
                std::lock_guard<std::mutex> g(g_seenLock);
                // The number of callbacks must equal the number of reports that say the request
                // rendered.
                size_t rendered = 0;
                for (const Seen& s : g_seen) rendered += s.renders;
                EXPECT_EQ(log.Calls().size(), rendered);
                EXPECT_GE(rendered, 1u);
            }

            // Requests still in flight when the renderer goes: none may call back later.
            for (intptr_t i = 0; i < 10; ++i)
                env.renderer->RenderBG(view, 0.0f, 0, new pwtest::FakeSource, L"", &RecordCompletion, nullptr,
                                       Tag(9000 + i));
            // The ten requests above may still be pending when the renderer is destroyed.
            // log.closed is set after that, and log.late is expected to stay zero.
            env.renderer.reset();
            log.closed = true;
        },
        std::chrono::seconds(600));
    KVRPW_RENDERER::SetStatusObserver({});
    Log() = nullptr;

    EXPECT_EQ(log.late.load(), 0);
    const auto calls = log.Calls();
    std::map<void*, int> perId;
    for (const Completion& c : calls) {
        EXPECT_EQ(c.error, 0);
        // user2 carries the request's Tag(id), so perId counts the callbacks for each request.
        ++perId[c.user2];
    }
    for (const auto& [id, n] : perId) {
        EXPECT_EQ(n, 1) << "request " << reinterpret_cast<intptr_t>(id) << " called back more than once";
        const intptr_t tag = reinterpret_cast<intptr_t>(id);
        // Tags of 9000 and up are the requests left in flight at destruction; they need no
        // acceptance record.
        EXPECT_TRUE(accepted.count(tag) || tag >= 9000) << "a callback for a request never accepted: " << tag;
    }
    for (const Seen& s : g_seen) {
        if (!s.renders) continue;
        // A superseded request may render only when it was a rebuild, and no request that rendered
        // may be marked killed or cancelled.
        EXPECT_TRUE(!s.status.superseded || s.rebuild) << "a superseded request rendered";
        EXPECT_FALSE(s.status.killed || s.status.cancelled);
    }
}

}  // namespace KVR_UNITY_ID
