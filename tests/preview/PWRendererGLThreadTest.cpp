// The renderer over the built-in GL scene on the real driver: an empty scene is its
// background colour, and a background request gives the foreground render's pixels.
#include <gtest/gtest.h>

#include <cmath>

#include "RendererFixture.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using namespace rendtest;

// The completion callback and the test body both touch g_backgroundImage, so every read and write
// of it takes this lock.
std::mutex g_imageLock;
KVRIMG* g_backgroundImage = nullptr;
std::atomic<int> g_backgroundCalls{0};

// Copies the finished image into g_backgroundImage only when error is 0 and a target is set, but
// counts every call, failed ones included, so the count shows how often the request completed.
bool KeepImage(int32_t error, float, const KVRIMG& image, const PW_3D_DATA<float, SDColor>&,
               const PW_3D_DATA<unsigned char, SDAColor>&, void*, void*)
{
    std::lock_guard<std::mutex> g(g_imageLock);
    if (error == 0 && g_backgroundImage) image.CopyTo(g_backgroundImage);
    g_backgroundCalls.fetch_add(1);
    return true;
}

// Every update sets the background to colour, hides the volume and returns 0, so each render sees
// a scene with nothing in it but the background.
pwtest::FakeSource* BackgroundSource(const SDColor& colour)
{
    auto* s = new pwtest::FakeSource;
    s->update = [colour](KVRPW_STATE& st, uint32_t, bool*) {
        st.background = colour;
        st.volumeShown = 0;
        return 0;
    };
    return s;
}

TEST(PWRendererGLThread, EmptySceneIsTheBackgroundInForegroundAndBackground)
{
    const SDColor colour(0.2f, 0.4f, 0.8f);
    KVRIMG background;
    {
        std::lock_guard<std::mutex> g(g_imageLock);
        g_backgroundImage = &background;
    }
    KVRIMG foreground;
    RunBounded([&] {
        std::recursive_mutex caller;
        KVRPW_RENDERER renderer(nullptr, KVRPW_STATE::AccessorDefault, BackgroundSource(colour), nullptr, nullptr,
                                nullptr, nullptr, nullptr, &caller);
        const PWInfo view = View(64, 48);
        ASSERT_EQ(renderer.Render(view, 0.0f, L"", &foreground), PWERR_NO_ERROR);
        // The background request gets a source of its own with the same colour, so both renders
        // should give the same pixels.
        ASSERT_EQ(renderer.RenderBG(view, 0.0f, 0, BackgroundSource(colour), L"", &KeepImage, nullptr, nullptr),
                  PWERR_NO_ERROR);
        while (renderer.Pipeline(0)->RequestCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    {
        std::lock_guard<std::mutex> g(g_imageLock);
        // Cleared under the lock after the run, so a callback that came later would copy nowhere.
        g_backgroundImage = nullptr;
    }
    // Exactly one call means the single background request completed once and was not repeated.
    ASSERT_EQ(g_backgroundCalls.load(), 1);
    ASSERT_FALSE(foreground.IsEmpty());
    ASSERT_FALSE(background.IsEmpty());
    ASSERT_TRUE(foreground.FormatToPNG());
    ASSERT_TRUE(background.FormatToPNG());
    ASSERT_EQ(foreground.width, 64u);
    ASSERT_EQ(foreground.height, 48u);
    ASSERT_EQ(background.width, 64u);
    ASSERT_EQ(background.height, 48u);
    // For colour (0.2, 0.4, 0.8) this gives 51, 102 and 204.
    const int expected[3] = {static_cast<int>(std::lround(colour.r * 255.0f)),
                             static_cast<int>(std::lround(colour.g * 255.0f)),
                             static_cast<int>(std::lround(colour.b * 255.0f))};
    int off = 0;
    for (uint32_t y = 0; y < 48; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            const uint8_t* f = foreground.pixels + y * foreground.rowBytes + x * 3;
            const uint8_t* b = background.pixels + y * background.rowBytes + x * 3;
            for (int c = 0; c < 3; ++c) {
                // One off count is for each channel more than 1 away from the expected byte, which
                // allows for rounding. The other is for each channel where foreground and
                // background differ at all. Both must stay at zero.
                off += std::abs(f[c] - expected[c]) > 1;
                off += f[c] != b[c];
            }
        }
    EXPECT_EQ(off, 0);
}

}  // namespace KVR_UNITY_ID
