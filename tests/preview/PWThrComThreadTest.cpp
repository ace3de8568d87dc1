// The GL request threads and the capability probe: one command at a time on a thread
// of its own, the codes of each failure, and the next good frame after each.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <atomic>
#include <functional>
#include <system_error>

#include "PWFixture.h"
#include "preview/KvrImage.h"
#include "preview/PWGLScene.h"
#include "preview/PWRenderState.h"
#include "preview/PWThrCom.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using pwtest::FakeSource;

// ---- probe stubs -----------------------------------------------------------------

std::atomic<int> g_probeCalls{0};
std::atomic<int32_t> g_probeStatus{0};
std::atomic<int32_t> g_probeValue{0};

void StubProbe(int32_t* status, int32_t* largest)
{
    g_probeCalls.fetch_add(1);
    *status = g_probeStatus.load();
    *largest = g_probeValue.load();
}

// ---- a scene whose answers a test sets -------------------------------------------

struct SceneScript {
    std::function<int32_t(PW_RENDER_STATE&, uint32_t, bool*)> prepare;
    std::function<int32_t(PW_RENDER_STATE&, const int32_t*, KVRIMG*)> draw;
    std::atomic<int> prepares{0}, draws{0}, releases{0};
};
SceneScript* g_script = nullptr;

class ScriptedScene : public PWGLSceneBase {
public:
    int32_t Prepare(PW_RENDER_STATE& s, uint32_t flags, bool* draw) override
    {
        g_script->prepares.fetch_add(1);
        *draw = true;
        return g_script->prepare ? g_script->prepare(s, flags, draw) : 0;
    }
    int32_t Draw(PW_RENDER_STATE& s, const int32_t crop[4], const wchar_t*, KVRIMG* image) override
    {
        g_script->draws.fetch_add(1);
        return g_script->draw ? g_script->draw(s, crop, image) : 0;
    }
    void Release(bool all) override
    {
        if (all) g_script->releases.fetch_add(1);
    }
};

PWGLSceneBase* MakeScripted() { return new ScriptedScene; }

/// Installs a scripted scene for the lifetime of the object.
struct ScriptedScope {
    SceneScript script;
    ScriptedScope()
    {
        g_script = &script;
        PWSetGLSceneFactory(&MakeScripted);
    }
    ~ScriptedScope()
    {
        PWSetGLSceneFactory(nullptr);
        g_script = nullptr;
    }
};

void Surface(PW_RENDER_STATE& s, int32_t w, int32_t h)
{
    s.surfaceWidth = w;
    s.surfaceHeight = h;
}

TEST(PWProbeThread, StubbedLimitsAndWhenTheyAreProbedAgain)
{
    struct Case {
        int32_t status, reported;
        int32_t result;
        uint8_t probed;
        int32_t stored;
    } cases[] = {
        {0, 16, PWERR_NO_ERROR, 1, 16},
        {0, 8, PWERR_LARGE_3D_TEXTURES, 0, 8},
        {0, 15, PWERR_LARGE_3D_TEXTURES, 0, 15},
        {0, 2048, PWERR_NO_ERROR, 1, 1024},
        {60, 2048, PWERR_GL_CONTEXT, 0, 0},
    };
    PWSetCapsProbe(&StubProbe);
    for (const Case& c : cases) {
        g_probeStatus = c.status;
        g_probeValue = c.reported;
        g_probeCalls = 0;
        PW_RENDER_STATE s(KVRPW_STATE::AccessorDefault, nullptr);
        RunBounded([&] {
            EXPECT_EQ(s.ProbeGL(), c.result) << c.reported;
            EXPECT_EQ(s.probed, c.probed);
            EXPECT_EQ(s.probeLargest3D, c.stored);
            EXPECT_EQ(s.ProbeGL(), c.result) << "second call";
        });
        EXPECT_EQ(g_probeCalls.load(), c.probed ? 1 : 2) << "a failed probe runs again, a passed one never";
    }
    PWSetCapsProbe(nullptr);
}

TEST(PWProbeThread, RealProbeOnThisDriverPasses)
{
    PW_RENDER_STATE s(KVRPW_STATE::AccessorDefault, nullptr);
    RunBounded([&] { EXPECT_EQ(s.ProbeGL(), PWERR_NO_ERROR); });
    EXPECT_EQ(s.probeStatus, 0);
    EXPECT_GE(s.probeLargest3D, 16);
    EXPECT_LE(s.probeLargest3D, 1024);
}

TEST(PWThrComThread, WithoutThreadEveryRenderIs16AtOnce)
{
    RunBounded([] {
        PW_THRCOM::SetThreadStarter([](std::function<void()>) -> std::thread {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
        {
            PW_THRCOM com(nullptr);
            PW_THRCOM::SetThreadStarter({});
            EXPECT_FALSE(com.HasThread());
            PW_RENDER_STATE s(KVRPW_STATE::AccessorDefault, nullptr);
            Surface(s, 16, 16);
            const int32_t crop[4] = {0, 0, 16, 16};
            KVRIMG image;
            for (int i = 0; i < 3; ++i) EXPECT_EQ(com.Render(&s, true, crop, nullptr, &image, false, 31), PWERR_THRCOM);
            EXPECT_TRUE(image.IsEmpty());
        }
        EXPECT_EQ(PWThreadsInside(), 0);
    });
}

TEST(PWThrComThread, ClearedFrameReadBackAndCropTable)
{
    RunBounded(
        [] {
            PW_THRCOM com(nullptr);
            ASSERT_TRUE(com.HasThread());
            ASSERT_TRUE(com.HasWorker());
            PW_RENDER_STATE s(KVRPW_STATE::AccessorDefault, nullptr);
            Surface(s, 40, 30);
            s.background = SDColor(1.0f, 0.5f, 0.0f);
            struct Case {
                const char* what;
                int32_t crop[4];
                int32_t result;
                uint32_t width, height;
            } cases[] = {
                {"whole", {0, 0, 40, 30}, 0, 40, 30},
                {"inside", {4, 2, 20, 12}, 0, 16, 10},
                {"reversed", {20, 2, 4, 12}, PWERR_RESIZE_SURFACE, 0, 0},
                {"empty", {5, 5, 5, 9}, PWERR_RESIZE_SURFACE, 0, 0},
                {"one pixel beyond", {0, 0, 41, 30}, PWERR_RESIZE_SURFACE, 0, 0},
                {"negative", {-1, 0, 10, 10}, PWERR_RESIZE_SURFACE, 0, 0},
                {"corner pixel", {39, 29, 40, 30}, 0, 1, 1},
            };
            bool first = true;
            for (const Case& c : cases) {
                KVRIMG image;
                ASSERT_TRUE(image.Init(3, false, 2, 2, false));
                EXPECT_EQ(com.Render(&s, first, c.crop, nullptr, &image, false, PW_CHANGE_REDRAW), c.result) << c.what;
                first = false;
                EXPECT_EQ(image.width, c.width) << c.what;
                EXPECT_EQ(image.height, c.height) << c.what;
                if (c.result == 0) {
                    // BGRA, the background everywhere.
                    const uint8_t* p = image.pixels;
                    EXPECT_EQ(image.channels, 4u);
                    EXPECT_EQ(p[0], 0);
                    EXPECT_NEAR(p[1], 128, 1);
                    EXPECT_EQ(p[2], 255);
                } else {
                    EXPECT_TRUE(image.IsEmpty()) << c.what;
                }
                // The next good frame renders.
                KVRIMG next;
                const int32_t whole[4] = {0, 0, 40, 30};
                EXPECT_EQ(com.Render(&s, false, whole, nullptr, &next, false, PW_CHANGE_REDRAW), 0) << c.what;
                EXPECT_EQ(next.width, 40u);
            }
            // Nothing to draw: 0, and the image is not touched.
            s.sceneData.resolutionChanged = 0;
            KVRIMG untouched;
            const int32_t whole[4] = {0, 0, 40, 30};
            EXPECT_EQ(com.Render(&s, false, whole, nullptr, &untouched, false, 0), 0);
            EXPECT_TRUE(untouched.IsEmpty());
        },
        std::chrono::seconds(60));
}

TEST(PWThrComThread, ContextSurfaceAndErrorCodesEachLeaveTheNextFrameGood)
{
    RunBounded(
        [] {
            ScriptedScope scope;
            PW_THRCOM com(nullptr);
            PW_RENDER_STATE s(KVRPW_STATE::AccessorDefault, nullptr);
            const int32_t crop[4] = {0, 0, 16, 16};
            KVRIMG image;

            Surface(s, -1, -1);  // never set by a preparation: no context can be made
            EXPECT_EQ(com.Render(&s, true, crop, nullptr, &image, false, 31), PWERR_GL_CONTEXT);
            EXPECT_EQ(scope.script.prepares.load(), 0);
            Surface(s, 16, 16);
            EXPECT_EQ(com.Render(&s, true, crop, nullptr, &image, false, 31), 0);
            EXPECT_EQ(scope.script.prepares.load(), 1);

            Surface(s, 0, 16);  // a view change to width 0: 13, the scene untouched
            EXPECT_EQ(com.Render(&s, true, crop, nullptr, &image, false, 31), PWERR_RESIZE_SURFACE);
            EXPECT_EQ(scope.script.prepares.load(), 1);
            Surface(s, 16, 16);
            EXPECT_EQ(com.Render(&s, true, crop, nullptr, &image, false, 31), 0);

            // Two errors left by a frame give 14 once; the next frame is clean.
            scope.script.draw = [](PW_RENDER_STATE&, const int32_t*, KVRIMG*) {
                glEnable(0x7fff);
                glBindTexture(0x7ffe, 0);
                return 0;
            };
            EXPECT_EQ(com.Render(&s, false, crop, nullptr, &image, false, 16), PWERR_GL_ERROR);
            scope.script.draw = nullptr;
            EXPECT_EQ(com.Render(&s, false, crop, nullptr, &image, false, 16), 0);

            // Codes of the scene pass through, and data-only never draws.
            for (const int32_t code : {PWERR_NO_MEMORY, PWERR_BEAUTY_SHADER, PWERR_NO_VALUE_DATA, PWERR_NO_COLOR_DATA,
                                       PWERR_SHADER_PARAMS, PWERR_IM_SHADER}) {
                scope.script.prepare = [code](PW_RENDER_STATE&, uint32_t, bool*) { return code; };
                EXPECT_EQ(com.Render(&s, false, crop, nullptr, &image, false, 31), code);
                scope.script.prepare = nullptr;
                EXPECT_EQ(com.Render(&s, false, crop, nullptr, &image, false, 31), 0) << "after " << code;
            }
            const int draws = scope.script.draws.load();
            EXPECT_EQ(com.Render(&s, false, crop, nullptr, &image, true, 31), 0);
            EXPECT_EQ(scope.script.draws.load(), draws);
        },
        std::chrono::seconds(60));
    // The worker released its scene's objects on its own thread when it went.
    EXPECT_EQ(PWThreadsInside(), 0);
}

TEST(PWThrComThread, InsideFlagStaysSetWhileAnyThreadIsInside)
{
    RunBounded(
        [] {
            ScriptedScope scope;
            std::atomic<int> phase{0};
            std::atomic<bool> sawCleared{false};
            // The first render to arrive leaves as soon as both are inside; the second
            // looks at the flag after the first has left.
            std::atomic<int> order{0};
            scope.script.prepare = [&](PW_RENDER_STATE&, uint32_t flags, bool* draw) {
                *draw = false;
                if (flags == 0) return 0;  // the first frames: contexts made
                const int me = order.fetch_add(1);
                if (me == 0) {
                    while (order.load() < 2) std::this_thread::yield();  // the other is inside too
                    return 0;
                }
                while (PWThreadsInside() > 1) std::this_thread::yield();
                if (!__atomic_load_n(&KVRGPUPW_THRCOMM_IsInsideThread, __ATOMIC_ACQUIRE)) sawCleared = true;
                phase = 1;
                return 0;
            };
            PW_THRCOM a(nullptr), b(nullptr);
            PW_RENDER_STATE sa(KVRPW_STATE::AccessorDefault, nullptr), sb(KVRPW_STATE::AccessorDefault, nullptr);
            Surface(sa, 8, 8);
            Surface(sb, 8, 8);
            const int32_t crop[4] = {0, 0, 8, 8};
            std::atomic<int32_t> created{-1};
            std::thread creator([&] { created = b.Render(&sb, false, crop, nullptr, nullptr, true, 0); });
            EXPECT_EQ(a.Render(&sa, false, crop, nullptr, nullptr, true, 0), 0);
            creator.join();
            ASSERT_EQ(created.load(), 0);
            std::thread other([&] { EXPECT_EQ(b.Render(&sb, false, crop, nullptr, nullptr, true, 16), 0); });
            EXPECT_EQ(a.Render(&sa, false, crop, nullptr, nullptr, true, 16), 0);
            other.join();
            EXPECT_EQ(phase.load(), 1);
            EXPECT_FALSE(sawCleared.load()) << "one thread's exit cleared the flag while another was inside";
            EXPECT_EQ(PWThreadsInside(), 0);
            EXPECT_FALSE(__atomic_load_n(&KVRGPUPW_THRCOMM_IsInsideThread, __ATOMIC_ACQUIRE));
        },
        std::chrono::seconds(60));
}

// A driver that lacks a version the preview needs fails the capability check with its
// code (16 for 1.2 up to 21 for 3.1). Context creation then fails with that status, and
// the preview reports it as 15 both from the capability probe (which probes again next
// time) and from a render that needs its context; with the version back both pass.
TEST(PWCapabilityThread, EachMissingVersionFailsTheContextAndTheRenderWith15)
{
    // GLEW's entry points and version flags are loaded once per process: a context made
    // first loads them, and a flag cleared afterwards is what the check then sees.
    {
        PW_GLCONTEXT first;
        ASSERT_EQ(first.Create(8, 8), 0);
    }
    struct Row {
        GLboolean* version;
        int code;
    } rows[] = {
        {&__GLEW_VERSION_1_2, 16}, {&__GLEW_VERSION_1_4, 17}, {&__GLEW_VERSION_1_5, 18},
        {&__GLEW_VERSION_2_0, 19}, {&__GLEW_VERSION_3_0, 20}, {&__GLEW_VERSION_3_1, 21},
    };
    PWSetCapsProbe(nullptr);  // the real probe: an 8 x 8 context on its own thread
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        RunBounded(
            [&] {
                const GLboolean kept = *row.version;
                ASSERT_TRUE(kept);
                *row.version = GL_FALSE;
                {
                    PW_GLCONTEXT holder;
                    EXPECT_EQ(holder.Create(8, 8), row.code);
                    EXPECT_EQ(holder.Status(), row.code);
                }
                PW_RENDER_STATE s(KVRPW_STATE::AccessorDefault, nullptr);
                EXPECT_EQ(s.ProbeGL(), PWERR_GL_CONTEXT);
                EXPECT_EQ(s.probeStatus, row.code);
                EXPECT_EQ(s.probed, 0) << "probed again next time";
                Surface(s, 16, 16);
                const int32_t crop[4] = {0, 0, 16, 16};
                KVRIMG image;
                {
                    PW_THRCOM com(nullptr);
                    EXPECT_EQ(com.Render(&s, true, crop, nullptr, &image, false, 31), PWERR_GL_CONTEXT);
                }
                *row.version = kept;
                EXPECT_EQ(s.ProbeGL(), PWERR_NO_ERROR);
                EXPECT_EQ(s.probed, 1);
            },
            std::chrono::seconds(60));
    }
}

}  // namespace KVR_UNITY_ID
