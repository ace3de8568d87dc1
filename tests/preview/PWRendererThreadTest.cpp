// The preview renderer's requests: foreground and background renders, admission,
// superseding, cancelling, and the change flags each render is given. Order between the
// host and the background threads comes from a foreground draw that holds the renderer
// lock until the test lets it go.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

#include "RendererFixture.h"
#include "platform/DebugTrace.h"
#include "preview/DeviceStubs.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using namespace rendtest;

// Counts the completions whose user2 pointer equals tag, so each request within a scenario needs
// its own Tag value; an empty list gives 0.
size_t CallsTagged(const std::vector<Completion>& calls, void* tag)
{
    size_t n = 0;
    for (const Completion& c : calls) n += c.user2 == tag;
    return n;
}

// One case of RequestScenarios: name labels failures through SCOPED_TRACE, and run gets a
// RendererEnv and CallbackLog that are new for this scenario.
struct Scenario {
    const char* name;
    std::function<void(RendererEnv&, CallbackLog&)> run;
};

TEST(PWRendererThread, RequestScenarios)
{
    // The 64 x 48 view whose size the background callbacks are checked against.
    const PWInfo view = View(64, 48);
    const Scenario scenarios[] = {
        {"two background requests in a row: the first is skipped, the second calls back",
         [&](RendererEnv& env, CallbackLog& log) {
             env.Prime(view);
             {
                 // The held draw keeps the renderer lock until the end of this block, so both
                 // requests below are queued and neither can draw before the second arrives.
                 HeldRender held(*env.renderer, view);
                 ASSERT_EQ(env.renderer->RenderBG(view, 1.0f, 1, new pwtest::FakeSource, L"a", &RecordCompletion,
                                                  nullptr, Tag(1)),
                           PWERR_NO_ERROR);
                 // Arriving while the first request still waits, this one supersedes it: after the
                 // drain Tag(1) has no callback and Tag(2) has exactly one.
                 ASSERT_EQ(env.renderer->RenderBG(view, 2.0f, 2, new pwtest::FakeSource, L"b", &RecordCompletion,
                                                  nullptr, Tag(2)),
                           PWERR_NO_ERROR);
             }
             env.Drain();
             const auto calls = log.Calls();
             EXPECT_EQ(CallsTagged(calls, Tag(1)), 0u);
             ASSERT_EQ(CallsTagged(calls, Tag(2)), 1u);
             // calls.back() is Tag(2)'s completion: no error and the view's 64 x 48 size.
             EXPECT_EQ(calls.back().error, 0);
             EXPECT_EQ(calls.back().width, 64u);
             EXPECT_EQ(calls.back().height, 48u);
         }},
        {"a superseded request that rebuilds still renders; a rebuild kills and waits for an older one",
         [&](RendererEnv& env, CallbackLog& log) {
             env.Prime(view);
             {
                 HeldRender held(*env.renderer, view);
                 // With a texel rebuild pending, the first request is not dropped when the second
                 // supersedes it, so both Tag(1) and Tag(2) call back once.
                 env.renderer->SetModsApplied();  // new texels: a rebuild
                 ASSERT_EQ(env.renderer->RenderBG(view, 0.0f, 0, new pwtest::FakeSource, L"", &RecordCompletion,
                                                  nullptr, Tag(1)),
                           PWERR_NO_ERROR);
                 ASSERT_EQ(env.renderer->RenderBG(view, 0.0f, 0, new pwtest::FakeSource, L"", &RecordCompletion,
                                                  nullptr, Tag(2)),
                           PWERR_NO_ERROR);
             }
             env.Drain();
             auto calls = log.Calls();
             EXPECT_EQ(CallsTagged(calls, Tag(1)), 1u) << "its textures must reach the GPU";
             EXPECT_EQ(CallsTagged(calls, Tag(2)), 1u);

             // Held again, so Tag(3) stays listed and waiting while the rebuild below arrives.
             HeldRender held(*env.renderer, view);
             ASSERT_EQ(env.renderer->RenderBG(view, 0.0f, 0, new pwtest::FakeSource, L"", &RecordCompletion, nullptr,
                                              Tag(3)),
                       PWERR_NO_ERROR);
             // Holds -1 until the host's RenderBG returns, which tells whether that call is still
             // blocked.
             std::atomic<int32_t> rebuildResult{-1};
             // The rebuilding request runs on its own thread because RenderBG blocks until the
             // older render leaves the list, and that render cannot finish while this thread holds
             // the draw.
             std::thread host([&] {
                 env.renderer->SetModsApplied();
                 rebuildResult = env.renderer->RenderBG(view, 0.0f, 0, new pwtest::FakeSource, L"",
                                                        &RecordCompletion, nullptr, Tag(4));
             });
             KVRPW_RENDERER_SINGLE* pipe = env.renderer->Pipeline(0);
             // Polls every 2 ms under requestLock, which guards running, until the one listed
             // render (Tag(3)) is marked killed by the rebuild.
             for (bool killed = false; !killed;) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(2));
                 std::lock_guard<std::recursive_mutex> g(pipe->requestLock);
                 killed = pipe->running.size() == 1 && pipe->running.front().killed;
             }
             // Killing is not enough: RenderBG still has not returned, because the killed render
             // stays listed behind the held draw.
             EXPECT_EQ(rebuildResult.load(), -1) << "the rebuild waits while the older render is listed";
             // Letting the draw go lets Tag(3)'s thread end killed, which unblocks the host's
             // rebuild.
             held.Release();
             host.join();
             EXPECT_EQ(rebuildResult.load(), PWERR_NO_ERROR);
             env.Drain();
             calls = log.Calls();
             // A killed render never calls back.
             EXPECT_EQ(CallsTagged(calls, Tag(3)), 0u);
             EXPECT_EQ(CallsTagged(calls, Tag(4)), 1u);
         }},
        {"a failing preparation returns its code and starts no thread",
         [&](RendererEnv& env, CallbackLog& log) {
             // Each request gets a newly allocated source, and the test never deletes one.
             auto* bad = new pwtest::FakeSource;
             // The source's update fails, and RenderBG reports this at once as PWERR_SCENE_DATA.
             bad->update = [](KVRPW_STATE&, uint32_t, bool*) { return -1; };
             env.renderer->SetForceRedraw();
             EXPECT_EQ(env.renderer->RenderBG(view, 0.0f, 0, bad, L"", &RecordCompletion, nullptr, Tag(1)),
                       PWERR_SCENE_DATA);
             // A failed preparation leaves nothing counted and no background render.
             EXPECT_EQ(env.renderer->Pipeline(0)->RequestCount(), 0);
             EXPECT_FALSE(env.renderer->Pipeline(0)->HasBackgroundRenders());
             // The view was new: what the failed request took is owed to the next render.
             EXPECT_EQ(env.renderer->Pipeline(0)->PendingFlags(), 0xFFFFFFFFu);
             EXPECT_TRUE(log.Calls().empty());
         }},
        {"destruction with threads running: no render calls back, the list ends empty",
         [&](RendererEnv& env, CallbackLog& log) {
             // The first request's draw holds the renderer lock; two more wait for it.
             Script()->Close();
             ASSERT_EQ(env.renderer->RenderBG(view, 0.0f, 0, new pwtest::FakeSource, L"hold", &RecordCompletion,
                                              nullptr, Tag(1)),
                       PWERR_NO_ERROR);
             // Waits until the first request's draw is blocked, so the next two are listed behind
             // it.
             Script()->WaitHeld(1);
             for (intptr_t i = 2; i <= 3; ++i)
                 ASSERT_EQ(env.renderer->RenderBG(view, 0.0f, 0, new pwtest::FakeSource, L"", &RecordCompletion,
                                                  nullptr, Tag(i)),
                           PWERR_NO_ERROR);
             KVRPW_RENDERER_SINGLE* pipe = env.renderer->Pipeline(0);
             // Destruction runs on its own thread because the destructor has to wait for the
             // listed renders, and they cannot finish while the draw is held.
             std::thread destroyer([&] { env.renderer.reset(); });
             // Let the draw go only once the destructor has cancelled every listed render.
             for (bool all = false; !all;) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(2));
                 std::lock_guard<std::recursive_mutex> g(pipe->requestLock);
                 // Starts false on an empty list, so the loop also waits until renders are listed;
                 // then every listed render must be cancelled.
                 all = !pipe->running.empty();
                 for (const PWThrData& d : pipe->running) all = all && d.cancelled;
             }
             // The held draw ends, the cancelled threads finish, and the destructor returns.
             Script()->Open();
             destroyer.join();
             EXPECT_TRUE(log.Calls().empty());
         }},
        {"RenderIM before any view renders at 4 x 4 and remembers that view",
         [&](RendererEnv& env, CallbackLog&) {
             // With no earlier view, RenderIM prepares a 4 x 4 surface with the illumination map
             // wanted.
             ASSERT_NE(env.renderer->RenderIM(0.0f), nullptr);
             const auto prepares = Script()->Prepares();
             ASSERT_EQ(prepares.size(), 1u);
             EXPECT_EQ(prepares[0].surfaceWidth, 4);
             EXPECT_EQ(prepares[0].surfaceHeight, 4);
             EXPECT_EQ(prepares[0].illumMapWanted, 1);
             const PWInfo last = env.renderer->LastInfo();
             // Compares every byte of the remembered PWInfo, padding included, with kFixedInfo.
             EXPECT_EQ(std::memcmp(&last, &KVRPW_RENDERER::kFixedInfo, sizeof(PWInfo)), 0);
             // RenderCV reuses the remembered view and asks for the CV output.
             ASSERT_NE(env.renderer->RenderCV(0.0f), nullptr);
             EXPECT_EQ(Script()->Prepares().back().cvWanted, 1);
         }},
        {"a changed view makes the next render redo everything",
         [&](RendererEnv& env, CallbackLog&) {
             KVRIMG image;
             const PWInfo other = View(32, 24);
             // Five prepares follow. The new view gets every flag. The same view again gets 0.
             // SetShdChanged adds the shading bit. A view differing only in carried[0] gets 0. The
             // 32 x 24 view gets every flag again.
             ASSERT_EQ(env.renderer->Render(view, 0.0f, L"", &image), PWERR_NO_ERROR);
             ASSERT_EQ(env.renderer->Render(view, 0.0f, L"", &image), PWERR_NO_ERROR);
             env.renderer->SetShdChanged();
             ASSERT_EQ(env.renderer->Render(view, 0.0f, L"", &image), PWERR_NO_ERROR);
             PWInfo carried = view;  // only the first four integers are compared
             carried.carried[0] = 5;
             ASSERT_EQ(env.renderer->Render(carried, 0.0f, L"", &image), PWERR_NO_ERROR);
             ASSERT_EQ(env.renderer->Render(other, 0.0f, L"", &image), PWERR_NO_ERROR);
             // The image takes the size of the last, changed view.
             EXPECT_EQ(image.width, 32u);
             const auto p = Script()->Prepares();
             ASSERT_EQ(p.size(), 5u);
             EXPECT_EQ(p[0].flags, 0xFFFFFFFFu);
             EXPECT_EQ(p[1].flags, 0u);
             EXPECT_EQ(p[2].flags & PW_CHANGE_SHADING, uint32_t{PW_CHANGE_SHADING});
             EXPECT_EQ(p[3].flags, 0u);
             EXPECT_EQ(p[4].flags, 0xFFFFFFFFu);
         }},
        {"64 admitted, then a drop: 0, no callback, a trace entry, flags kept",
         [&](RendererEnv& env, CallbackLog& log) {
             const std::string trace = ::testing::TempDir() + "renderer_drop_trace.txt";
             // Clears any file left by an earlier run, so the search below sees only this run's
             // trace.
             std::remove(trace.c_str());
             env.Prime(view);
             {
                 HeldRender held(*env.renderer, view);
                 // All 64 requests are admitted while the draw is held, and RequestCount shows 64.
                 for (intptr_t i = 1; i <= 64; ++i)
                     ASSERT_EQ(env.renderer->RenderBG(view, 0.0f, 0, new pwtest::FakeSource, L"", &RecordCompletion,
                                                      nullptr, Tag(i)),
                               PWERR_NO_ERROR);
                 EXPECT_EQ(env.renderer->Pipeline(0)->RequestCount(), 64);
                 // Tracing is on only around the dropped request, so the file holds that request's
                 // entry.
                 ASSERT_TRUE(GPUPWDBG_SetFile(trace.c_str()));
                 // This gives the dropped request the texel flag, which stays pending afterwards:
                 // PendingFlags equals exactly PW_CHANGE_TEXELS.
                 env.renderer->SetModsApplied();
                 // The 65th request is dropped yet still returns PWERR_NO_ERROR, and it never
                 // calls back.
                 EXPECT_EQ(env.renderer->RenderBG(view, 0.0f, 0, new pwtest::FakeSource, L"", &RecordCompletion,
                                                  nullptr, Tag(65)),
                           PWERR_NO_ERROR);
                 GPUPWDBG_SetFile(nullptr);
                 EXPECT_EQ(env.renderer->Pipeline(0)->RequestCount(), 64);
                 EXPECT_EQ(env.renderer->Pipeline(0)->PendingFlags(), uint32_t{PW_CHANGE_TEXELS});
             }
             env.Drain();
             const auto calls = log.Calls();
             EXPECT_EQ(CallsTagged(calls, Tag(65)), 0u);
             EXPECT_EQ(CallsTagged(calls, Tag(64)), 1u) << "the newest admitted request renders";
             EXPECT_EQ(calls.size(), 1u) << "every older one was superseded";
             std::ifstream in(trace);
             std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             // The trace must contain this entry; on failure the whole file is printed.
             EXPECT_NE(all.find("0x02 0x0A 0x05 0x00000040"), std::string::npos) << all;
             std::remove(trace.c_str());
         }},
        {"a thread that cannot start: 2, nothing counted or listed, the next request works",
         [&](RendererEnv& env, CallbackLog& log) {
             // A starter that throws the std::system_error that std::thread raises when a thread
             // cannot be created; RenderBG turns it into PWERR_THREAD.
             KVRPW_RENDERER::SetThreadStarter([](std::function<void()>) -> std::thread {
                 throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
             });
             env.renderer->SetForceRedraw();
             EXPECT_EQ(env.renderer->RenderBG(view, 0.0f, 0, new pwtest::FakeSource, L"", &RecordCompletion, nullptr,
                                              Tag(1)),
                       PWERR_THREAD);
             // The starter is static on KVRPW_RENDERER, so it must be reset to the default before
             // the next request, or that request would fail as well.
             KVRPW_RENDERER::SetThreadStarter({});
             EXPECT_EQ(env.renderer->Pipeline(0)->RequestCount(), 0);
             EXPECT_FALSE(env.renderer->Pipeline(0)->HasBackgroundRenders());
             // The failed request's flags, every bit for the new view, are pending again.
             EXPECT_EQ(env.renderer->Pipeline(0)->PendingFlags(), 0xFFFFFFFFu);
             EXPECT_EQ(env.renderer->RenderBG(view, 0.0f, 0, new pwtest::FakeSource, L"", &RecordCompletion, nullptr,
                                              Tag(2)),
                       PWERR_NO_ERROR);
             env.Drain();
             const auto calls = log.Calls();
             ASSERT_EQ(calls.size(), 1u);
             EXPECT_EQ(calls[0].user2, Tag(2));
             EXPECT_EQ(Script()->Prepares().back().flags, 0xFFFFFFFFu) << "the failed request's flags came back";
         }},
        {"a failing GL render calls back with its code and gives its flags back",
         [&](RendererEnv& env, CallbackLog& log) {
             KVRIMG image;
             ASSERT_EQ(env.renderer->Render(view, 0.0f, L"", &image), PWERR_NO_ERROR);
             // The script's draw now returns a GL error.
             Script()->drawResult = PWERR_GL_ERROR;
             // Adds the geometry bit, which this request takes and must give back when it fails.
             env.renderer->SetRecreateGeometry();
             // user1 is Tag(7) and user2 is Tag(1); both come back in the completion.
             EXPECT_EQ(env.renderer->RenderBG(view, 0.0f, 0, new pwtest::FakeSource, L"", &RecordCompletion,
                                              Tag(7), Tag(1)),
                       PWERR_NO_ERROR);
             env.Drain();
             Script()->drawResult = 0;
             const auto calls = log.Calls();
             ASSERT_EQ(calls.size(), 1u);
             EXPECT_EQ(calls[0].error, PWERR_GL_ERROR);
             EXPECT_EQ(calls[0].width, 0u) << "the image of a failed render is released";
             EXPECT_EQ(calls[0].user1, Tag(7));
             EXPECT_EQ(env.renderer->Pipeline(0)->PendingFlags() & PW_CHANGE_GEOMETRY, uint32_t{PW_CHANGE_GEOMETRY});
             // The next foreground render gets the returned geometry bit in its prepared flags.
             EXPECT_EQ(env.renderer->Render(view, 0.0f, L"", &image), PWERR_NO_ERROR);
             EXPECT_EQ(Script()->Prepares().back().flags & PW_CHANGE_GEOMETRY, uint32_t{PW_CHANGE_GEOMETRY});
         }},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        ScriptScope scope;
        CallbackLog log;
        // Log() points at this scenario's log while it runs and is cleared after it.
        Log() = &log;
        RunBounded([&] {
            RendererEnv env;
            s.run(env, log);
            // The renderer is destroyed before log.closed is set, so a callback that arrives after
            // destruction shows up in log.late.
            env.renderer.reset();
            log.closed = true;
        });
        EXPECT_EQ(log.late.load(), 0) << "a callback after destruction";
        Log() = nullptr;
    }
}

// A skipped request owed a light rebuild (bit 8): the request that renders after it
// must still rebuild the lights although its own flags do not ask for it.
TEST(PWRendererThread, SkippedRequestsFlagsReachTheNextBackgroundRender)
{
    ScriptScope scope;
    CallbackLog log;
    Log() = &log;
    RunBounded([&] {
        RendererEnv env;
        const PWInfo view = View(64, 48);
        env.Prime(view);
        {
            HeldRender held(*env.renderer, view);
            {
                KVRPW_RENDERER_SINGLE* pipe = env.renderer->Pipeline(0);
                // pendingFlags is changed only under flagsLock.
                std::lock_guard<std::recursive_mutex> g(pipe->flagsLock);
                // Sets a pending light rebuild before A. A takes the bit and is then superseded by
                // B, so B must receive it.
                pipe->pendingFlags |= PW_CHANGE_LIGHTS;
            }
            ASSERT_EQ(env.renderer->RenderBG(view, 0.0f, 0, new pwtest::FakeSource, L"A", &RecordCompletion, nullptr,
                                             Tag(1)),
                      PWERR_NO_ERROR);
            ASSERT_EQ(env.renderer->RenderBG(view, 0.0f, 0, new pwtest::FakeSource, L"B", &RecordCompletion, nullptr,
                                             Tag(2)),
                      PWERR_NO_ERROR);
        }
        env.Drain();
        const auto calls = log.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].user2, Tag(2));
        const auto p = Script()->Prepares();
        EXPECT_EQ(p.back().flags & PW_CHANGE_LIGHTS, uint32_t{PW_CHANGE_LIGHTS}) << "B rebuilds the light block";
        // After B has rendered, no flags remain carried.
        EXPECT_EQ(env.renderer->Pipeline(0)->carryFlags, 0u);
    });
    Log() = nullptr;
}

// Two host threads render one pipeline in the foreground with different views: each
// render must draw the state prepared for its own view.
TEST(PWRendererThread, TwoHostThreadsRenderInTheForeground)
{
    ScriptScope scope;
    RunBounded([&] {
        RendererEnv env;
        std::atomic<int> failures{0};
        // Each host renders its own view 25 times. A failed call or a size not matching its own
        // view counts as a failure; the counter is atomic because both hosts write it.
        auto host = [&](int32_t w, int32_t h) {
            const PWInfo view = View(w, h);
            for (int i = 0; i < 25; ++i) {
                KVRIMG image;
                const PWERR r = env.renderer->Render(view, 0.0f, L"", &image);
                if (r != PWERR_NO_ERROR || image.width != static_cast<uint32_t>(w) ||
                    image.height != static_cast<uint32_t>(h))
                    failures.fetch_add(1);
            }
        };
        // The two views differ in size, so a render that drew the other thread's state would show
        // the wrong size.
        std::thread a(host, 64, 48), b(host, 48, 32);
        a.join();
        b.join();
        EXPECT_EQ(failures.load(), 0);
    });
}

TEST(PWRendererThread, DeviceExportsWriteNothing)
{
    // The sentinel 12345 and the 0xAB fill show any write: both stubs must return 0 and leave them
    // unchanged.
    int count = 12345;
    unsigned char properties[64];
    std::memset(properties, 0xAB, sizeof(properties));
    EXPECT_EQ(SDcudaGetDeviceCount(&count), 0);
    EXPECT_EQ(count, 12345);
    EXPECT_EQ(SDcudaGetDeviceProperties(properties, 0), 0);
    for (unsigned char b : properties) ASSERT_EQ(b, 0xAB);
}

}  // namespace KVR_UNITY_ID
