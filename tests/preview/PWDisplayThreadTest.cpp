// The display a host derives from: which of its operations a render, refresh and
// repaint call, what the last image becomes, and the pixel layout painting receives.
#include <gtest/gtest.h>

#include <array>
#include <system_error>

#include "RendererFixture.h"
#include "preview/PWDisplay.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using namespace rendtest;

// Stands in for a host: each overridden operation records what the display asked of it, namely the
// windows passed to GetDataSource, exported frames with the width of LastImage at that moment,
// sizes painted as unavailable, redrawn windows and painted images. The cases then compare these
// records with what the display should have done.
class TestDisplay : public PW_DISPLAY {
public:
    // The base receives Tag(99) as the display's window, the address of caller, the foreground
    // source a case scripts, five further fresh FakeSources and RecordCompletion as the completion
    // callback.
    explicit TestDisplay(pwtest::FakeSource* imageForeground)
        : PW_DISPLAY(Tag(99), &caller, KVRPW_STATE::AccessorDefault, imageForeground, new pwtest::FakeSource,
                     new pwtest::FakeSource, new pwtest::FakeSource, new pwtest::FakeSource, new pwtest::FakeSource,
                     &RecordCompletion)
    {
    }

    void HostOperation() override {}
    // Each call records the requested window and hands out a new FakeSource; the background-render
    // case checks that this window is the display's own Tag(99).
    GPUPWDataSource* GetDataSource(void* window) override
    {
        sourceWindows.push_back(window);
        return new pwtest::FakeSource;
    }
    // Copies the view the case set; every call is expected to pass 0 as the second argument.
    void GetPWInfo(PWInfo* info, int zero) override
    {
        EXPECT_EQ(zero, 0);
        *info = view;
    }
    // Returns exporting, which the export-checking cases set to true before calling Render.
    bool DoMakingPWDuringSim() const override { return exporting; }
    // Records the width of LastImage at export time, so a case can see which image was current
    // when the export ran. Every call is expected to come after the render.
    bool ExportPreview(bool afterRender, int frame) override
    {
        EXPECT_TRUE(afterRender);
        exportedFrames.push_back(frame);
        exportedWidths.push_back(LastImage().width);
        return true;
    }
    bool PaintUnavailable(void*, int w, int h) override
    {
        unavailable.push_back({w, h});
        return true;
    }
    // With fullText all kFrameTextChars characters are 'x' with no terminator; the frame-text case
    // then expects the draw to see 1023 characters, so the display must terminate the text itself.
    void GetFrameTxt(wchar_t* buffer) override
    {
        if (fullText)
            std::wmemset(buffer, L'x', kFrameTextChars);  // no terminator left
        else
            PW_DISPLAY::GetFrameTxt(buffer);
    }
    void RedrawWindow(void* window) override { redraws.push_back(window); }
    // Every paint is expected to use the device context Tag(5) passed to Repaint; the image is
    // copied so its pixels can be read after the call.
    void PaintImage(void*, void* dc, const KVRIMG& image) override
    {
        EXPECT_EQ(dc, Tag(5));
        painted.emplace_back(image);
    }

    using PW_DISPLAY::Render;
    using PW_DISPLAY::Repaint;
    // Exposes the protected Renderer so cases can inspect its three pipelines.
    KVRPW_RENDERER* R() { return Renderer(); }

    // Passed by address to the base constructor as the caller's lock.
    std::recursive_mutex caller;
    PWInfo view{};
    bool exporting = false;
    bool fullText = false;
    std::vector<int> exportedFrames;
    std::vector<uint32_t> exportedWidths;
    std::vector<std::pair<int, int>> unavailable;
    std::vector<void*> redraws;
    std::vector<KVRIMG> painted;
    std::vector<void*> sourceWindows;  ///< the window each GetDataSource was asked for
};

// A named case; run receives the display, its foreground source (so it can script a failure) and
// the completion log.
struct DisplayCase {
    const char* name;
    std::function<void(TestDisplay&, pwtest::FakeSource&, CallbackLog&)> run;
};

TEST(PWDisplayThread, Cases)
{
    const PWInfo view = View(64, 48);
    const DisplayCase cases[] = {
        {"before the first render: a 0 x 0 view paints nothing, another size is unavailable",
         [&](TestDisplay& d, pwtest::FakeSource&, CallbackLog&) {
             // PWInfo{} is a 0 x 0 view: with a device context Repaint succeeds without painting
             // anything or reporting unavailable, and with a null context it fails.
             d.view = PWInfo{};
             EXPECT_TRUE(d.Repaint(Tag(99), Tag(5)));
             EXPECT_TRUE(d.unavailable.empty());
             EXPECT_FALSE(d.Repaint(Tag(99), nullptr));
             d.view = view;
             // With no image yet, a 64 x 48 view cannot be painted, so Repaint fails after
             // reporting exactly that size as unavailable.
             EXPECT_FALSE(d.Repaint(Tag(99), Tag(5)));
             ASSERT_EQ(d.unavailable.size(), 1u);
             EXPECT_EQ(d.unavailable[0], std::make_pair(64, 48));
             EXPECT_TRUE(d.painted.empty());
         }},
        {"a foreground render is kept, exported under the lock and painted as BGRA top row first",
         [&](TestDisplay& d, pwtest::FakeSource&, CallbackLog& log) {
             d.view = view;
             d.exporting = true;
             // Frame 7 is exported once, and the recorded width of 64 shows that the new image was
             // already the last one at export. A successful foreground render makes no completion
             // callback.
             ASSERT_TRUE(d.Render(Tag(1), true, 0.0f, 7));
             EXPECT_EQ(d.exportedFrames, std::vector<int>{7});
             EXPECT_EQ(d.exportedWidths, std::vector<uint32_t>{64});
             EXPECT_TRUE(log.Calls().empty());
             ASSERT_TRUE(d.Repaint(Tag(99), Tag(5)));
             ASSERT_EQ(d.painted.size(), 1u);
             const KVRIMG& img = d.painted[0];
             // The painted layout is four channels in BGR order with the top row first, read with
             // rowBytes as the stride.
             EXPECT_EQ(img.channels, 4u);
             EXPECT_TRUE(img.bgr);
             EXPECT_TRUE(img.flipped);
             ASSERT_EQ(img.width, 64u);
             ASSERT_EQ(img.height, 48u);
             // The scripted draw made the top row red and the rest blue.
             const uint8_t* top = img.pixels;
             const uint8_t* below = img.pixels + img.rowBytes;
             // Red in BGR order reads as bytes (0, 0, 255), and blue reads as (255, 0, 0).
             EXPECT_EQ((std::array<int, 3>{top[0], top[1], top[2]}), (std::array<int, 3>{0, 0, 255}));
             EXPECT_EQ((std::array<int, 3>{below[0], below[1], below[2]}), (std::array<int, 3>{255, 0, 0}));
         }},
        {"a failed foreground render: false, the callback with its code, exported, the last image kept",
         [&](TestDisplay& d, pwtest::FakeSource& fg, CallbackLog& log) {
             d.view = view;
             d.exporting = true;
             ASSERT_TRUE(d.Render(Tag(1), true, 0.0f, 1));
             // From now on the foreground source's update returns -1, so the second render fails
             // with PWERR_SCENE_DATA and a callback reporting width 0. That frame is still
             // exported, at width 64, because the image from frame 1 is kept, and Repaint still
             // paints it.
             fg.update = [](KVRPW_STATE&, uint32_t, bool*) { return -1; };
             EXPECT_FALSE(d.Render(Tag(1), true, 2.5f, 2));
             EXPECT_EQ(d.exportedFrames, (std::vector<int>{1, 2}));
             EXPECT_EQ(d.exportedWidths, (std::vector<uint32_t>{64, 64}));
             const auto calls = log.Calls();
             ASSERT_EQ(calls.size(), 1u);
             EXPECT_EQ(calls[0].error, PWERR_SCENE_DATA);
             EXPECT_EQ(calls[0].width, 0u);
             EXPECT_EQ(calls[0].user1, Tag(1));
             EXPECT_EQ(calls[0].user2, &d);
             EXPECT_TRUE(d.Repaint(Tag(99), Tag(5)));
             EXPECT_EQ(d.painted.size(), 1u);
         }},
        {"a background render that cannot start calls back before Render returns false",
         [&](TestDisplay& d, pwtest::FakeSource&, CallbackLog& log) {
             d.view = view;
             // The starter throws the same error a thread that cannot start would, so Render must
             // report PWERR_THREAD through the callback before it returns false.
             KVRPW_RENDERER::SetThreadStarter([](std::function<void()>) -> std::thread {
                 throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
             });
             const bool accepted = d.Render(Tag(3), false, 0.0f, 1);
             const auto calls = log.Calls();
             // The starter is reset before any assertion, so a failing ASSERT cannot leave the
             // throwing starter in place for later cases.
             KVRPW_RENDERER::SetThreadStarter({});
             EXPECT_FALSE(accepted);
             ASSERT_EQ(calls.size(), 1u);
             EXPECT_EQ(calls[0].error, PWERR_THREAD);
             EXPECT_EQ(calls[0].user1, Tag(3));
         }},
        {"a background render asks for the display's source and calls back with the window of the call",
         [&](TestDisplay& d, pwtest::FakeSource&, CallbackLog& log) {
             d.view = view;
             // A background render returns true at once. The loop waits until all three pipelines
             // have no outstanding requests, because the log is only complete after that.
             ASSERT_TRUE(d.Render(Tag(3), false, 0.0f, 1));
             EXPECT_EQ(d.sourceWindows, std::vector<void*>{Tag(99)}) << "the display's own window, not the call's";
             for (int p = 0; p < 3; ++p)
                 while (d.R()->Pipeline(p)->RequestCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
             const auto calls = log.Calls();
             ASSERT_EQ(calls.size(), 1u);
             EXPECT_EQ(calls[0].error, 0);
             EXPECT_EQ(calls[0].width, 64u);
             EXPECT_EQ(calls[0].user1, Tag(3));
             EXPECT_EQ(calls[0].user2, &d);
         }},
        {"setShdChanged leaves bits 2 and 16 pending in every pipeline",
         [&](TestDisplay& d, pwtest::FakeSource&, CallbackLog&) {
             // Expected pending flags in each of the three pipelines are exactly shading plus
             // redraw.
             d.setShdChanged();
             for (int p = 0; p < 3; ++p)
                 EXPECT_EQ(d.R()->Pipeline(p)->PendingFlags(), uint32_t{PW_CHANGE_SHADING | PW_CHANGE_REDRAW}) << p;
         }},
        {"a frame text that fills all 1024 characters reaches the draw terminated",
         [&](TestDisplay& d, pwtest::FakeSource&, CallbackLog&) {
             d.view = view;
             d.fullText = true;
             ASSERT_TRUE(d.Render(Tag(1), true, 0.0f, 1));
             // The scripted draw's records are read under its own lock.
             std::lock_guard<std::mutex> g(Script()->lock);
             ASSERT_FALSE(Script()->textLengths.empty());
             EXPECT_EQ(Script()->textLengths.back(), 1023u);
         }},
        {"Refresh: ok keeps the image, not ok empties it and paints unavailable; both redraw",
         [&](TestDisplay& d, pwtest::FakeSource&, CallbackLog&) {
             d.view = view;
             KVRIMG image;
             ASSERT_TRUE(FillScriptedImage(&image, 64, 48));
             // Refresh with ok and an image keeps that image as the last one, so Repaint paints
             // it.
             EXPECT_TRUE(d.Refresh(true, &image, Tag(4)));
             EXPECT_TRUE(d.Repaint(Tag(99), Tag(5)));
             EXPECT_EQ(d.painted.size(), 1u);
             // Refresh without ok empties the last image and reports the 64 x 48 view as
             // unavailable. Both Refresh calls redraw the window Tag(4) passed to them.
             EXPECT_TRUE(d.Refresh(false, nullptr, Tag(4)));
             ASSERT_EQ(d.unavailable.size(), 1u);
             EXPECT_EQ(d.unavailable[0], std::make_pair(64, 48));
             EXPECT_FALSE(d.Repaint(Tag(99), Tag(5))) << "the emptied image no longer fits the view";
             EXPECT_EQ(d.redraws, (std::vector<void*>{Tag(4), Tag(4)}));
         }},
    };
    // Every case starts from a fresh script scope, completion log and display, so records never
    // carry over between cases.
    for (const DisplayCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptScope scope;
        CallbackLog log;
        // The global Log() points at this case's log only while the case runs.
        Log() = &log;
        RunBounded([&] {
            // The case keeps a reference to the foreground source so it can script it after
            // handing it to the display.
            auto* fg = new pwtest::FakeSource;
            TestDisplay display(fg);
            c.run(display, *fg, log);
        });
        Log() = nullptr;
    }
}

}  // namespace KVR_UNITY_ID
