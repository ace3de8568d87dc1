// The per-frame processing gives bit-identical output frames on any number of threads,
// on the copy path and on both retiming paths, with sources, obstacles, clamped cells of
// an adaptive grid and a cancel in the middle of a run.
#include <gtest/gtest.h>

#include "cache/ProcessFixture.h"

namespace KVR_UNITY_ID {

using namespace proctest;

struct ThreadCase {
    const char* name;
    int retime;
    int advectionType;
};

class ProcessThreadTest : public ProcessTest, public ::testing::WithParamInterface<ThreadCase> {
protected:
    std::vector<FrameSnapshot> RunWith(int threads)
    {
        snapshots.clear();
        counter = 1;
        host.processFrames.clear();
        EXPECT_EQ(Run(1, 3, threads, 0), 0) << threads;
        EXPECT_EQ(object.processThreadsUsed, threads);
        return snapshots;
    }
};

INSTANTIATE_TEST_SUITE_P(Paths, ProcessThreadTest,
                         ::testing::Values(ThreadCase{"Copy", 0, ADVECTION_DEFAULT},
                                           ThreadCase{"Blend", 1, ADVECTION_DEFAULT},
                                           ThreadCase{"Channel", 1, ADVECTION_ADVANCED_ALL}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ProcessThreadTest, OutputDoesNotDependOnTheThreadCount)
{
    // Adaptive frames whose grids sit differently in the container, so that some cells of
    // A match clamped cells of the current frame.
    for (int f = 1; f <= 3; ++f) {
        Grid g;
        g.adaptive = true;
        g.nx = 16 + f, g.ny = 11, g.nz = 10;
        g.n0[0] = 4 - f, g.n0[1] = 2, g.n0[2] = f;
        g.nmax[0] = 24, g.nmax[1] = 16, g.nmax[2] = 16;
        WriteInput(f, g, kAllChannels, [f](SmokeDynamicsMem& o) {
            FillSmooth(o, f);
            uint16_t* flags = U(o, FIELD_FLAGS);
            for (int64_t i = 0; i < o.cellCount; ++i) {
                if (i % 37 == 5) flags[i] = VOXEL_SOURCE;
                if (i % 53 == 11) flags[i] = VOXEL_OBSTACLE;
            }
            // Fast enough to leave the grid and cross several cells.
            for (int64_t i = 0; i < o.cellCount; ++i) F(o, FIELD_OUT_VELOCITY_X)[i] *= 6.0f;
        });
    }
    object.adaptive = 1;
    object.retimeEnabled = GetParam().retime;
    object.advectionType = GetParam().advectionType;
    host.retimeStep = [](int, float*, float* step) { *step = 0.75f; };

    const std::vector<FrameSnapshot> one = RunWith(1);
    ASSERT_FALSE(one.empty());
    for (int threads : {2, 3, 8}) {
        const std::vector<FrameSnapshot> many = RunWith(threads);
        ASSERT_EQ(many.size(), one.size());
        for (size_t n = 0; n < one.size(); ++n) {
            EXPECT_EQ(many[n].floats, one[n].floats) << threads << " threads, output " << n;
            EXPECT_EQ(many[n].words, one[n].words) << threads << " threads, output " << n;
        }
    }
    ExpectCleanedUp();
}

TEST_P(ProcessThreadTest, CancelInTheMiddleEndsCleanly)
{
    for (int f = 1; f <= 3; ++f) WriteInput(f, Grid{}, kAllChannels, [f](SmokeDynamicsMem& o) { FillSmooth(o, f); });
    object.retimeEnabled = GetParam().retime;
    object.advectionType = GetParam().advectionType;
    int asked = 0;
    host.onContinueRunning = [&] {
        if (++asked == 2) host.keepRunning = false;
    };
    EXPECT_EQ(Run(1, 3, 4), 1);
    EXPECT_FALSE(std::filesystem::exists(OutFile(1)));
    ExpectCleanedUp();
}

}  // namespace KVR_UNITY_ID
