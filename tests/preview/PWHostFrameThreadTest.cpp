// A frame as a host makes one: its data source fills the state when the preparation
// asks, the GL thread draws, and the image is written as PNG and read by an
// independent reader; the same run leaves entry and exit marks of every preview
// class in the trace. Also the probe thread that cannot start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "PWSceneFixture.h"
#include "platform/DebugTrace.h"
#include "preview/PWThrCom.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

// The grid has kCells cells per side; the image is kWidth x kHeight pixels.
constexpr int kCells = 16;
constexpr int kWidth = 80, kHeight = 60;

// The process id suffix keeps concurrent test processes off each other's files.
std::string TempPath(const std::string& stem)
{
    return (std::filesystem::temp_directory_path() / (stem + std::to_string(getpid()))).string();
}

/// A host's frame: the source fills the state in its Update (a smoke ball, lights off
/// so the default light is used, the illumination map wanted); the preparation
/// probes, collects the changes and builds the texels; the GL thread draws.
void HostFrame(KVRIMG* image, PW_3D_DATA<float, SDColor>* illumination)
{
    // The density is 2 inside radius 5 of the grid centre (8, 8, 8) and 0 elsewhere, because 25 is
    // 5 squared.
    pwscene::Scene scene(kCells, 8, [](float x, float y, float z) {
        const float dx = x - kCells / 2.0f, dy = y - kCells / 2.0f, dz = z - kCells / 2.0f;
        return dx * dx + dy * dy + dz * dz < 25.0f ? 2.0f : 0.0f;
    });
    PW_RENDER_STATE& s = scene.state;
    // The volume is shown only if the preparation actually calls the source's Update, since only
    // that call sets volumeShown.
    s.volumeShown = 0;  // until the host's update
    s.illumMapWanted = 1;
    // Returning 1 reports that the volume data changed.
    scene.source->update = [](KVRPW_STATE& st, uint32_t, bool*) {
        st.volumeShown = 1;
        st.meshesShown = 1;
        st.illumination = 1;
        st.background = SDColor(0.0f, 0.0f, 1.0f);
        st.PopulateComplexMatrices();
        st.PopulateInverseMatrices();
        return 1;  // the volume data changed
    };
    PWInfo info;
    info.surfaceWidth = info.imageWidth = kWidth;
    info.surfaceHeight = info.imageHeight = kHeight;
    info.cropRight = kWidth;
    info.cropBottom = kHeight;
    // PW_CHANGE_ALL asks for everything to be rebuilt; the flags the preparation leaves are handed
    // on to Render.
    uint32_t flags = PW_CHANGE_ALL;
    ASSERT_EQ(PWPrepareRender(info, 0.0f, s, &flags), 0);
    ASSERT_NE(s.sceneData.value.data, nullptr) << "texels built by the preparation";
    const int32_t crop[4] = {info.cropLeft, info.cropTop, info.cropRight, info.cropBottom};
    PW_THRCOM com(nullptr);
    ASSERT_EQ(com.Render(&s, true, crop, L"frame 1", image, false, flags), 0);
    // The illumination map is swapped out of the state so it outlives the scene, and the state
    // takes the caller's fields in exchange.
    std::swap(illumination->data, s.illumMap.data);
    std::swap(illumination->nx, s.illumMap.nx);
    std::swap(illumination->ny, s.illumMap.ny);
    std::swap(illumination->nz, s.illumMap.nz);
    std::swap(illumination->byteSize, s.illumMap.byteSize);
}

TEST(PWHostFrameThread, SourceDrivesTheGLThreadToAPngAndAnIlluminationMap)
{
    const std::string png = TempPath("pw_host_frame") + ".png";
    RunBounded(
        [&] {
            KVRIMG image;
            PW_3D_DATA<float, SDColor> map;
            HostFrame(&image, &map);
            ASSERT_EQ(image.width, static_cast<uint32_t>(kWidth));
            ASSERT_EQ(image.height, static_cast<uint32_t>(kHeight));
            EXPECT_EQ(map.nx, static_cast<uint32_t>(kCells));
            EXPECT_EQ(map.nz, static_cast<uint32_t>(kCells));
            ASSERT_NE(map.data, nullptr);
            float brightest = 0.0f;
            // Scans byteSize / sizeof(float) floats for the largest value.
            for (uint32_t i = 0; i < map.byteSize / sizeof(float); ++i)
                brightest = std::max(brightest, reinterpret_cast<const float*>(map.data)[i]);
            EXPECT_GT(brightest, 0.0f) << "the default light reaches the map";

            const std::wstring wide(png.begin(), png.end());
            ASSERT_TRUE(image.SaveToPNGFile(wide.c_str()));
            // The Python script counts pixels whose summed absolute difference from pure blue, the
            // background set by update, exceeds 30. It prints the format, the size and that count.
            const char* script =
                "import sys\n"
                "from PIL import Image\n"
                "im = Image.open(sys.argv[1])\n"
                "im.load()\n"
                "rgb = im.convert('RGB')\n"
                "off = sum(1 for p in rgb.getdata() if abs(p[0]) + abs(p[1]) + abs(p[2] - 255) > 30)\n"
                "print(im.format, im.size[0], im.size[1], off)\n";
            const RunResult r = RunProgram("/usr/bin/python3", {"-c", script, png});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            std::istringstream out(r.out);
            std::string format;
            int w = 0, h = 0, off = 0;
            out >> format >> w >> h >> off;
            EXPECT_EQ(format, "PNG");
            EXPECT_EQ(w, kWidth);
            EXPECT_EQ(h, kHeight);
            // The ball spans about a third of the box, which spans half the view.
            EXPECT_GT(off, 100) << "a silhouette off the background";
            EXPECT_LT(off, kWidth * kHeight / 2);
        },
        std::chrono::seconds(240));
    std::filesystem::remove(png);
}

TEST(PWTraceThread, EveryPreviewClassMarksEntryAndExitOfAFrame)
{
    const std::string path = TempPath("pw_trace") + ".trace";
    // A stale trace from an earlier run would otherwise be read.
    std::filesystem::remove(path);
    ASSERT_TRUE(GPUPWDBG_SetFile(path.c_str()));
    RunBounded(
        [] {
            KVRIMG image;
            PW_3D_DATA<float, SDColor> map;
            HostFrame(&image, &map);
        },
        std::chrono::seconds(240));
    // Tracing is switched off before the file is read.
    GPUPWDBG_SetFile(nullptr);

    std::ifstream in(path);
    std::string line;
    std::map<std::pair<unsigned, unsigned>, std::set<unsigned>> steps;  // (class, operation) -> steps
    while (std::getline(in, line)) {
        unsigned cls = 0, op = 0, step = 0, mark = 0;
        // Only lines with four hex fields (class, operation, step, mark) count, and their steps
        // are grouped by class and operation.
        if (std::sscanf(line.c_str(), "0x%X 0x%X 0x%X 0x%X", &cls, &op, &step, &mark) == 4)
            steps[{cls, op}].insert(step);
    }
    std::filesystem::remove(path);
    // For each listed class, some operation must show step 1 (entry), and at least one of those
    // must also show step 2 (exit).
    for (const unsigned cls : {4u, 5u, 6u, 7u, 8u, 9u, 11u, 12u, 13u, 16u}) {
        bool entered = false, completed = false;
        for (const auto& [key, seen] : steps) {
            if (key.first != cls || !seen.count(1)) continue;
            entered = true;
            completed = completed || seen.count(2) != 0;
        }
        EXPECT_TRUE(entered) << "class " << cls << " has an entry mark";
        EXPECT_TRUE(completed) << "class " << cls << " has an operation marked at entry and exit";
    }
}

TEST(PWProbeStartThread, AProbeThreadThatCannotStartIs2AndTheNextProbePasses)
{
    RunBounded([] {
        // The starter throws as a thread that cannot start would.
        PWSetProbeThreadStarter([](std::function<void()>) -> std::thread {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
        pwtest::FakeSource* source = new pwtest::FakeSource;
        PW_RENDER_STATE s(KVRPW_STATE::AccessorDefault, source);
        PWInfo info;
        info.surfaceWidth = info.surfaceHeight = 8;
        uint32_t flags = PW_CHANGE_ALL;
        // Both the probe and the preparation report PWERR_THREAD. The preparation returns before
        // BeginUpdate and leaves probed at 0, so a later probe can still run.
        EXPECT_EQ(s.ProbeGL(), PWERR_THREAD);
        EXPECT_EQ(PWPrepareRender(info, 0.0f, s, &flags), PWERR_THREAD);
        EXPECT_EQ(source->begins, 0) << "the source is not asked before the probe passed";
        EXPECT_EQ(s.probed, 0);
        // With the default starter restored, the probe passes and reports a largest 3D size of at
        // least 16.
        PWSetProbeThreadStarter({});
        EXPECT_EQ(s.ProbeGL(), PWERR_NO_ERROR);
        EXPECT_EQ(s.probed, 1);
        EXPECT_GE(s.probeLargest3D, 16);
    });
}

}  // namespace KVR_UNITY_ID
