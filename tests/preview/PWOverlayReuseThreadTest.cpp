// A GL worker keeps its text renderer from one frame to the next: frames with text
// drawn by a worker that drew other texts before equal those of fresh workers, the
// renderer count does not grow with the frames, and nothing outlives the worker.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "PWSceneFixture.h"
#include "preview/PWSceneTextures.h"
#include "preview/PWThrCom.h"
#include "preview/PWVolume.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using pwscene::Scene;

constexpr uint32_t kAll = PW_CHANGE_SHADING | PW_CHANGE_TEXELS | PW_CHANGE_LIGHTS | PW_CHANGE_REDRAW;

/// One frame of a smoke ball with `text` over it, its BGRA bytes; empty on failure.
std::vector<uint8_t> Frame(PW_THRCOM& com, const wchar_t* text, const SDColor& background)
{
    Scene scene(12, 64, [](float x, float y, float z) {
        const float dx = x - 6.0f, dy = y - 6.0f, dz = z - 6.0f;
        return dx * dx + dy * dy + dz * dz < 20.0f ? 2.0f : 0.0f;
    });
    scene.state.background = background;
    scene.BuildTexels();
    const int32_t crop[4] = {0, 0, 64, 64};
    KVRIMG image;
    if (com.Render(&scene.state, true, crop, text, &image, false, kAll) != 0 || !image.pixels) return {};
    return std::vector<uint8_t>(image.pixels, image.pixels + image.byteSize);
}

TEST(PWOverlayReuseThread, TextFramesOfAKeptRendererEqualThoseOfFreshWorkers)
{
    RunBounded(
        [] {
            const int64_t renderers = PWLiveSceneRenderers();
            struct Step {
                const wchar_t* text;
                SDColor background;
            };
            // Other texts, a frame without text and another background in between: the
            // colour and the lines of each frame are its own.
            const Step steps[] = {
                {L"Frame 12", SDColor(0.0f, 0.0f, 1.0f)},
                {L"345\nWM", SDColor(1.0f, 1.0f, 1.0f)},
                {L"", SDColor(0.0f, 0.0f, 1.0f)},
                {L"Frame 12", SDColor(0.0f, 0.0f, 1.0f)},
            };
            std::vector<std::vector<uint8_t>> kept;
            {
                PW_THRCOM com(nullptr);
                for (const Step& s : steps) {
                    kept.push_back(Frame(com, s.text, s.background));
                    ASSERT_FALSE(kept.back().empty());
                }
                const int64_t live = PWLiveSceneRenderers();
                kept.push_back(Frame(com, L"Frame 12", SDColor(0.0f, 0.0f, 1.0f)));
                EXPECT_EQ(PWLiveSceneRenderers(), live) << "one text renderer however many frames";
            }
            EXPECT_EQ(PWLiveSceneRenderers(), renderers) << "every renderer deleted with the worker";
            for (size_t i = 0; i < 4; ++i) {
                SCOPED_TRACE(i);
                PW_THRCOM fresh(nullptr);
                const std::vector<uint8_t> alone = Frame(fresh, steps[i].text, steps[i].background);
                ASSERT_FALSE(alone.empty());
                EXPECT_TRUE(kept[i] == alone);
            }
            EXPECT_TRUE(kept[4] == kept[0]);
            EXPECT_TRUE(kept[1] != kept[0]) << "the frames differ at all";
            EXPECT_EQ(PWLiveSceneRenderers(), renderers);
        },
        std::chrono::seconds(240));
}

}  // namespace KVR_UNITY_ID
