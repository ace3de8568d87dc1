// The cache processing driver: time mapping and snapping, skipping of existing files,
// the stop flag, channel exclusion, grid minimizing, the plain copy, the nested records
// and a retimed frame that ends with the real burn.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

#include "cache/ProcessFixture.h"
#include "core/NSimBridge.h"
#include "core/SceneTypes.h"
#include "core/VfError.h"

namespace KVR_UNITY_ID {

using namespace proctest;

const Grid kGrid;

class DriverTest : public ProcessTest {
protected:
    void WriteSmooth(int first, int last, ChannelMask mask = kAllChannels)
    {
        for (int f = first; f <= last; ++f) WriteInput(f, kGrid, mask, [f](SmokeDynamicsMem& o) { FillSmooth(o, f); });
    }
    std::wstring Name(const std::filesystem::path& p) const { return p.wstring(); }
};

timespec WriteTime(const std::filesystem::path& p)
{
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mtim;
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

TEST_F(DriverTest, HostStepsGiveSeveralOutputFramesPerInterval)
{
    WriteSmooth(1, 3);
    object.retimeEnabled = 1;
    host.retimeStep = [](int, float*, float* step) { *step = 0.5f; };
    ASSERT_EQ(Run(1, 3), 0);
    EXPECT_EQ(host.processFractions, (std::vector<float>{1.0f, 1.5f, 2.0f}));
    EXPECT_EQ(host.processFrames, (std::vector<int>{1, 1, 1, 2}));
    EXPECT_EQ(counter, 4);
    // Loads: A takes frame 2 first, the object frame 1; at position 2 the object takes
    // frame 2 (reported) and A frame 3 (a retiming load of A is not reported).
    EXPECT_EQ(Lines(0), (std::vector<std::wstring>{Name(InFile(2)), Name(InFile(1)), Name(InFile(2))}));
    EXPECT_EQ(Lines(1), (std::vector<std::wstring>{Name(OutFile(1)), Name(OutFile(2)), Name(OutFile(3))}));
    EXPECT_EQ(Lines(3).front(), L"Processing... original frame: 1, range: 1-3, processed: 1");
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(std::filesystem::exists(OutFile(n))) << n;
    ExpectCleanedUp();
}

TEST_F(DriverTest, HostSourceTimesChooseTheFrames)
{
    WriteSmooth(1, 3);
    object.retimeEnabled = 1;
    object.retimeHostTime = 1;
    const std::map<int, float> times = {{1, 1.0f}, {2, 1.5f}, {3, 3.0f}};
    host.retimeStep = [&](int frame, float* source, float* step) {
        *source = times.at(frame);
        *step = 7.0f;  // ignored with source times
    };
    ASSERT_EQ(Run(1, 3), 0);
    EXPECT_EQ(host.processFractions, (std::vector<float>{1.0f, 1.5f, 3.0f}));
    ASSERT_EQ(snapshots.size(), 3u);
    // The last one lies on the end frame: frame 3 itself.
    auto src = Load(InFile(3));
    const int64_t i = 5 * src->strideX + 4 * kGrid.nz + 4;
    EXPECT_NEAR(snapshots[2].floats.at(FIELD_OUT_SMOKE)[i], F(*src, FIELD_OUT_SMOKE)[i], 1e-5f);
    ExpectCleanedUp();
}

TEST_F(DriverTest, SourceTimesOutsideTheRangeFailTheFrame)
{
    WriteSmooth(1, 3);
    object.retimeEnabled = 1;
    object.retimeHostTime = 1;
    for (float bad : {3.5f, 0.5f, NAN}) {
        host.retimeStep = [bad](int frame, float* source, float*) { *source = frame == 2 ? bad : 1.0f; };
        counter = 1;
        snapshots.clear();
        EXPECT_EQ(Run(1, 3), 1) << bad;
        EXPECT_EQ(snapshots.size(), 1u) << bad;
        EXPECT_EQ(Lines(0).back().rfind(L"RETIME ERROR->source time", 0), 0u);
        ExpectCleanedUp();
    }
}

TEST_F(DriverTest, BadHostStepFailsTheFrame)
{
    WriteSmooth(1, 2);
    object.retimeEnabled = 1;
    for (float bad : {0.0f, -1.0f, INFINITY, NAN}) {
        host.retimeStep = [bad](int, float*, float* step) { *step = bad; };
        counter = 1;
        EXPECT_EQ(Run(1, 2), 1) << bad;
        EXPECT_EQ(counter, 1);
        EXPECT_EQ(Lines(0).back().rfind(L"RETIME ERROR->step", 0), 0u);
    }
    ExpectCleanedUp();
}

// Steps of 0.1 land on whole frames: the eleventh position is frame 2 exactly, and the
// stop flag ends the run after twelve output frames.
TEST_F(DriverTest, PositionsSnapToWholeFramesAndStopEndsTheRun)
{
    WriteSmooth(1, 4, CHANNEL_SMOKE | CHANNEL_VEL);
    object.retimeEnabled = 1;
    host.retimeStep = [](int, float*, float* step) { *step = 0.1f; };
    afterSnapshot = [this](int, BaseVoxelFlow*) { stop = snapshots.size() == 12; };
    ASSERT_EQ(Run(1, 4, 1, 0), 0);
    ASSERT_EQ(host.processFractions.size(), 12u);
    EXPECT_EQ(host.processFractions[10], 2.0f);
    EXPECT_EQ(host.processFrames[11], 2);  // OnProcessFrames of the eleventh output frame
    EXPECT_EQ(counter, 13);
    EXPECT_FALSE(std::filesystem::exists(OutFile(1)));  // saving off
    EXPECT_EQ(Lines(1).size(), 12u);                    // yet every name is reported
    ExpectCleanedUp();
}

// A position in double precision keeps advancing where a float would stall.
TEST_F(DriverTest, LargeFrameNumbersStillAdvance)
{
    const int start = (1 << 24) + 1;
    for (int f = start; f <= start + 1; ++f)
        WriteInput(f, kGrid, CHANNEL_SMOKE | CHANNEL_VEL, [](SmokeDynamicsMem& o) {
            FillSmooth(o, 1);
            // The files are found by their names; a header keeps a number a run gives.
            o.frame = 9999999;
        });
    object.retimeEnabled = 1;
    host.retimeStep = [](int, float*, float* step) { *step = 0.5f; };
    afterSnapshot = [this](int, BaseVoxelFlow*) { stop = snapshots.size() >= 4; };
    ASSERT_EQ(Run(start, start + 1, 1, 0), 0);
    EXPECT_EQ(snapshots.size(), 1u);  // bound start: one output frame, then the end
    EXPECT_EQ(counter, 2);
}

TEST_F(DriverTest, SkipExistingKeepsFilesAndEndsAtTheFirstMissingOne)
{
    WriteSmooth(1, 3);
    ASSERT_EQ(Run(1, 3), 0);
    timespec before[4];
    for (int n = 1; n <= 3; ++n) before[n] = WriteTime(OutFile(n));

    object.skipExistingFrames = 1;
    counter = 1;
    const size_t linesBefore = Lines(1).size();
    ASSERT_EQ(Run(1, 3), 0);
    EXPECT_EQ(counter, 4);
    EXPECT_EQ(Lines(1).size(), linesBefore);  // nothing reported, nothing written
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(SameTime(WriteTime(OutFile(n)), before[n])) << n;
    EXPECT_EQ(object.skipExistingFrames, 1);

    std::filesystem::remove(OutFile(2));
    counter = 1;
    ASSERT_EQ(Run(1, 3), 0);
    EXPECT_EQ(counter, 4);
    EXPECT_TRUE(SameTime(WriteTime(OutFile(1)), before[1]));
    EXPECT_TRUE(std::filesystem::exists(OutFile(2)));
    EXPECT_EQ(object.skipExistingFrames, 0);
    ExpectCleanedUp();
}

TEST_F(DriverTest, ExcludedTemperatureStaysWhileProcessing)
{
    WriteSmooth(1, 1);
    object.excludeTemperature = 1;
    object.excludeTexture = 1;
    ASSERT_EQ(Run(1, 1), 0);
    EXPECT_EQ(Lines(2), (std::vector<std::wstring>{L"Channels: IN [vel smoke fuel temp tex col ] OUT [vel smoke fuel col ]"}));
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_TRUE(snapshots[0].floats.count(FIELD_OUT_TEMPERATURE));
    EXPECT_FALSE(snapshots[0].floats.count(FIELD_OUT_TEXTURE_X));
    auto out = Load(OutFile(1));
    EXPECT_EQ(out->channelMask & (CHANNEL_TEMP | CHANNEL_TEX), 0u);
    EXPECT_EQ(out->channelMask & (CHANNEL_SMOKE | CHANNEL_FIRE | CHANNEL_VEL | CHANNEL_COL),
              CHANNEL_SMOKE | CHANNEL_FIRE | CHANNEL_VEL | CHANNEL_COL);
    ExpectCleanedUp();
}

// Without retiming the interior cells are copied exactly and the border is left empty.
TEST_F(DriverTest, CopyWithoutRetimingTakesTheInteriorCells)
{
    WriteSmooth(1, 2);
    ASSERT_EQ(Run(1, 2), 0);
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(host.processLoadedFrames, (std::vector<int>{1, 2}));
    for (int frame = 1; frame <= 2; ++frame) {
        auto src = Load(InFile(frame));
        const FrameSnapshot& s = snapshots[frame - 1];
        for (FieldId id : {FIELD_OUT_SMOKE, FIELD_OUT_FIRE, FIELD_OUT_TEMPERATURE, FIELD_OUT_VELOCITY_Y,
                           FIELD_OUT_TEXTURE_Z, FIELD_OUT_TEXTURE_BX})
            for (int x = 0; x < kGrid.nx; ++x)
                for (int y = 0; y < kGrid.ny; ++y)
                    for (int z = 0; z < kGrid.nz; ++z) {
                        const int64_t i = x * src->strideX + int64_t{y} * kGrid.nz + z;
                        const bool interior = x > 0 && y > 0 && z > 0 && x < kGrid.nx - 1 && y < kGrid.ny - 1 &&
                                              z < kGrid.nz - 1;
                        ASSERT_EQ(s.floats.at(id)[i], interior ? F(*src, id)[i] : 0.0f) << id << " " << i;
                    }
    }
    // The saved frame reads back as the copy.
    auto out = Load(OutFile(2));
    const int64_t i = 3 * out->strideX + 4 * kGrid.nz + 5;
    EXPECT_NEAR(F(*out, FIELD_OUT_SMOKE)[i], snapshots[1].floats.at(FIELD_OUT_SMOKE)[i], 1e-3f);
    ExpectCleanedUp();
}

TEST_F(DriverTest, MinimizeShrinksAdaptiveOutputGrids)
{
    Grid g;
    g.adaptive = true;
    g.nx = 16, g.ny = 12, g.nz = 10;
    g.n0[0] = 2, g.n0[1] = 3, g.n0[2] = 1;
    g.nmax[0] = 24, g.nmax[1] = 20, g.nmax[2] = 16;
    WriteInput(1, g, CHANNEL_SMOKE | CHANNEL_VEL, [](SmokeDynamicsMem& o) {
        // Grown by one cell the data spans 10 x 9 x 8 cells (an axis below 8 is never cut).
        for (int x = 3; x <= 10; ++x)
            for (int y = 2; y <= 8; ++y)
                for (int z = 2; z <= 7; ++z) F(o, FIELD_OUT_SMOKE)[x * o.strideX + int64_t{y} * o.Nz() + z] = 1.0f + x;
    });
    object.adaptive = 1;
    object.processMinimizeGrid = 1;
    ASSERT_EQ(Run(1, 1), 0);
    auto in = Load(InFile(1));
    auto out = Load(OutFile(1));
    EXPECT_LT(out->cellCount, in->cellCount);
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_LT(snapshots[0].n[0], g.nx);
    EXPECT_EQ(out->adaptive, 1);
    // Every cell keeps its value at its container position.
    double inSum = 0.0, outSum = 0.0;
    for (int64_t i = 0; i < in->cellCount; ++i) inSum += F(*in, FIELD_OUT_SMOKE)[i];
    for (int64_t i = 0; i < out->cellCount; ++i) outSum += F(*out, FIELD_OUT_SMOKE)[i];
    EXPECT_NEAR(outSum, inSum, 1e-3 * inSum);
    const int cx = 6 + g.n0[0], cy = 5 + g.n0[1], cz = 4 + g.n0[2];
    const int64_t at = (cx - out->gridCells[0].N0) * out->strideX + int64_t{cy - out->gridCells[1].N0} * out->Nz() +
                       (cz - out->gridCells[2].N0);
    EXPECT_NEAR(F(*out, FIELD_OUT_SMOKE)[at], 7.0f, 1e-3f);
    ExpectCleanedUp();
}

// The nested-simulation records written are those of A's frame without retiming and of
// the object's frame (frame t) with retiming.
TEST_F(DriverTest, NestedRecordsComeFromTheFrameTheOutputStandsFor)
{
    for (int f = 1; f <= 3; ++f)
        WriteInput(f, kGrid, kAllChannels, [f](SmokeDynamicsMem& o) {
            FillSmooth(o, f);
            auto* bridge = new NSimBridge();
            bridge->axis = f % 3;
            bridge->box.min = SDPoint3(0.1f * f, 0.0f, 0.0f);
            bridge->box.max = SDPoint3(1.0f, 1.0f, 1.0f);
            o.nodes.push_back(bridge);
        });
    auto axisOf = [&](int outFrame) {
        auto out = Load(OutFile(outFrame));
        EXPECT_EQ(out->bridges.size(), 1u);
        return out->bridges.empty() ? -1 : out->bridges[0]->axis;
    };
    ASSERT_EQ(Run(1, 2), 0);
    EXPECT_EQ(axisOf(1), 1);
    EXPECT_EQ(axisOf(2), 2);

    object.retimeEnabled = 1;
    host.retimeStep = [](int, float*, float* step) { *step = 0.5f; };
    counter = 1;
    ASSERT_EQ(Run(1, 3), 0);
    EXPECT_EQ(axisOf(1), 1);  // position 1
    EXPECT_EQ(axisOf(2), 1);  // position 1.5: frame 1 is the current frame
    EXPECT_EQ(axisOf(3), 2);  // position 2
}

// A retimed frame with the real work object ends with its partial step's burn, is
// written and cleans up.
TEST_F(DriverTest, RetimingWithTheRealBurnWritesTheFrame)
{
    WriteSmooth(1, 2);
    object.retimeEnabled = 1;
    object.processWorkFactory = {};
    EXPECT_EQ(Run(1, 2), 0);
    EXPECT_TRUE(std::filesystem::exists(OutFile(1)));
    EXPECT_EQ(snapshots.size(), 1u);
    ExpectCleanedUp();
}

}  // namespace KVR_UNITY_ID
