// The frame loop on teams of step threads: the frames do not depend on the thread
// count, and a frame cancelled while its team runs leaves no file and can be simulated
// again by the same object.
#include <gtest/gtest.h>

#include <atomic>

#include "RunFixture.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using runtest::SimRun;
namespace fs = std::filesystem;

TEST(FrameLoopThread, FramesAreTheSameOnOneAndFourThreads)
{
    RunBounded([] {
        std::string bytes[2];
        int i = 0;
        for (int threads : {1, 4}) {
            SimRun r;
            r.threads = threads;
            r.o.maxStepsPerFrame = 3;
            r.o.smokeDiffusion = 0.2f;
            // The CG's sums are reduced per thread (documented as thread-count bound).
            r.host.skipAnswer[RecordingHost::kSkipProjection] = 1;
            ASSERT_EQ(r.Start(1, 4), 1);
            ASSERT_EQ(r.Frames(1, 4), 0);
            bytes[i++] = runtest::ReadBytes(r.Frame(4));
        }
        EXPECT_GT(bytes[0].size(), 1000u);
        EXPECT_TRUE(bytes[0] == bytes[1]);
    });
}

TEST(FrameLoopThread, ACancelledFrameLeavesNoFileAndIsSimulatedAfterwards)
{
    RunBounded([] {
        SimRun r;
        r.threads = 4;
        ASSERT_EQ(r.Start(1, 5), 1);
        ASSERT_EQ(r.Frames(1, 1), 0);
        // The third cancel check of the next frame says stop: the team is in its step.
        std::atomic<int> calls{0};
        r.host.onContinueRunning = [&] {
            if (++calls == 3) r.host.keepRunning = false;
        };
        EXPECT_EQ(r.o.SimulateFrame(2, 1, nullptr, nullptr), 0);
        EXPECT_GE(calls.load(), 3);
        for (const auto& e : fs::directory_iterator(r.folder.path)) EXPECT_EQ(e.path().filename(), "out_0001.kvc");
        r.host.onContinueRunning = nullptr;
        r.host.keepRunning = true;
        EXPECT_EQ(r.o.SimulateFrame(2, 1, nullptr, nullptr), 1);
        EXPECT_TRUE(fs::exists(r.Frame(2)));
        EXPECT_EQ(r.o.cancelFlag.load(), 0);
    });
}

}  // namespace KVR_UNITY_ID
