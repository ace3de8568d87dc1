// Every way out of the cache processing leaves the object unlinked and idle and the work
// objects deleted: a failed load, a frame without velocity, a host that turns a frame
// down, a cancel, an exception, bad settings and scratch memory that cannot be had.
#include <gtest/gtest.h>

#include <cmath>

#include "cache/ProcessFixture.h"
#include "core/SceneTypes.h"
#include "core/VfError.h"
#include "platform/FieldMemory.h"

namespace KVR_UNITY_ID {

using namespace proctest;

// One default grid for every input frame and in-memory object in this file.
const Grid kGrid;

class CleanupTest : public ProcessTest {
protected:
    // Writes input frames first through last inclusive, each filled by FillSmooth from its own
    // frame number.
    void WriteSmooth(int first, int last, ChannelMask mask = kAllChannels)
    {
        for (int f = first; f <= last; ++f) WriteInput(f, kGrid, mask, [f](SmokeDynamicsMem& o) { FillSmooth(o, f); });
    }
};

// Frame 1 is saved and processing stops at frame 2, so the counter ends at 2. The last load line
// names the missing input.
TEST_F(CleanupTest, FailedLoadEndsWithResultOne)
{
    WriteSmooth(1, 1);  // frame 2 is missing
    EXPECT_EQ(Run(1, 3), 1);
    EXPECT_EQ(counter, 2);
    EXPECT_TRUE(std::filesystem::exists(OutFile(1)));
    EXPECT_FALSE(std::filesystem::exists(OutFile(2)));
    EXPECT_EQ(Lines(0).back(), L"IO ERROR->" + InFile(2).wstring());
    ExpectCleanedUp();
}

// One message is shown and frame 1 is never written, since retiming needs velocity.
TEST_F(CleanupTest, RetimingWithoutVelocityIsRefused)
{
    WriteSmooth(1, 2, CHANNEL_SMOKE | CHANNEL_TEMP);
    object.retimeEnabled = 1;
    EXPECT_EQ(Run(1, 2), 1);
    const auto messages = host.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, L"Velocity channel was not found inside the output file and is required for retiming!");
    EXPECT_EQ(messages[0].caption, L"Processing Error!");
    EXPECT_EQ(messages[0].style, 0x30u);
    EXPECT_FALSE(std::filesystem::exists(OutFile(1)));
    ExpectCleanedUp();
}

// A frame with fire under retiming asks the host a question with style 1. Cancel ends the run and
// leaves excludeFire at 0.
TEST_F(CleanupTest, CancellingTheFireQuestionEndsTheRun)
{
    WriteSmooth(1, 2, CHANNEL_FIRE | CHANNEL_VEL);
    object.retimeEnabled = 1;
    host.messageAnswers.push_back(HostButton::Cancel);
    EXPECT_EQ(Run(1, 2), 1);
    ASSERT_EQ(host.Messages().size(), 1u);
    EXPECT_EQ(host.Messages()[0].style, 1u);
    EXPECT_EQ(object.excludeFire, 0);
    ExpectCleanedUp();
}

TEST_F(CleanupTest, HostTurningAFrameDownStillSavesIt)
{
    WriteSmooth(1, 3);
    // Returning -1 for frame 2 still saves frame 2, but frame 3 is never reached.
    host.processLoadedFrameAnswers[2] = -1;
    EXPECT_EQ(Run(1, 3), 1);
    EXPECT_TRUE(std::filesystem::exists(OutFile(2)));
    EXPECT_FALSE(std::filesystem::exists(OutFile(3)));
    ExpectCleanedUp();
}

TEST_F(CleanupTest, CancelFailsTheFrameAndSavesNothing)
{
    WriteSmooth(1, 2);
    object.retimeEnabled = 1;
    // With keepRunning false, no snapshot is taken and no output is written.
    host.keepRunning = false;
    EXPECT_EQ(Run(1, 2, 3), 1);
    EXPECT_TRUE(snapshots.empty());
    EXPECT_FALSE(std::filesystem::exists(OutFile(1)));
    ExpectCleanedUp();
}

TEST_F(CleanupTest, ExceptionFromTheHostIsPassedOn)
{
    WriteSmooth(1, 2);
    object.retimeEnabled = 1;
    // The VfError thrown from the snapshot callback leaves Run as an exception. Cleanup must still
    // have happened.
    afterSnapshot = [](int, BaseVoxelFlow*) { throw VfError(L"host failure"); };
    EXPECT_THROW(Run(1, 2, 2), VfError);
    EXPECT_FALSE(std::filesystem::exists(OutFile(1)));
    ExpectCleanedUp();
}

TEST_F(CleanupTest, BadSettingsFailTheCall)
{
    WriteSmooth(1, 2);
    object.retimeEnabled = 1;
    // Zero, negative, NaN and infinite time scales each fail the run. log->created stays 0 across
    // all four.
    for (float scale : {0.0f, -2.0f, NAN, INFINITY}) {
        object.timeScale = scale;
        EXPECT_EQ(Run(1, 2), 1) << scale;
    }
    EXPECT_EQ(log->created, 0);
    SmokeDynamicsMem hostless;
    // An object without a host also fails with 1 and writes nothing.
    EXPECT_EQ(hostless.ProcessCache(In().c_str(), Out().c_str(), 1, 2, 1, &stop, &counter, 1), 1);
    EXPECT_FALSE(std::filesystem::exists(OutFile(1)));
}

// Frames whose containers differ cannot be retimed.
TEST_F(CleanupTest, RetimingNeedsOneContainer)
{
    WriteSmooth(1, 1);
    Grid other = kGrid;
    // A different voxel size gives frame 2 another container.
    other.voxel = 0.5f;
    WriteInput(2, other, kAllChannels, [](SmokeDynamicsMem& o) { FillSmooth(o, 2); });
    object.retimeEnabled = 1;
    EXPECT_EQ(Run(1, 2), 1);
    EXPECT_EQ(Lines(0).back().rfind(L"RETIME ERROR->frames 1 and 2", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(OutFile(1)));
    ExpectCleanedUp();
}

// ProcessFrame on objects in memory: scratch memory that cannot be had fails the frame,
// NaN velocities and a stride of 0 still end.
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // cur holds frame 1 data and a holds frame 2 data; b is an empty work object. All are
        // linked from simulation to output fields, and a gets dt = 2.
        for (SmokeDynamicsMem* o : {&cur, &a}) {
            MakeFrame(*o, kGrid, kAllChannels);
            FillSmooth(*o, o == &cur ? 1 : 2);
            o->LinkSimToOutputFields();
        }
        MakeFrame(b, kGrid, kAllChannels);
        b.LinkSimToOutputFields();
        a.dt = 2.0f;
    }
    // Clears the memory faults even when a test ends early, so they do not reach other tests.
    void TearDown() override { SetFieldMemoryFaults({}); }

    SmokeDynamicsMem cur, a;
    RecordingWork b{std::make_shared<WorkLog>(), 1};
};

TEST_F(FrameTest, ScratchMemoryFailureFailsTheFrame)
{
    for (int type : {ADVECTION_DEFAULT, ADVECTION_ADVANCED_ALL}) {
        a.advectionType = type;
        FieldMemoryFaults faults;
        // One heap and one map allocation fail. ProcessFrame must then return 0 and leave a's
        // smoke link inactive and cur's work mask null. The same call without faults then
        // succeeds.
        faults.failNextHeapAllocs = 1;
        faults.failNextMapAllocs = 1;
        SetFieldMemoryFaults(faults);
        EXPECT_EQ(a.ProcessFrame(&cur, &b, 1, 0.5f, 1.0f, 2), 0) << type;
        SetFieldMemoryFaults({});
        EXPECT_EQ(a.linkActive[FIELD_SMOKE], 0);
        EXPECT_EQ(cur.workMaskU16, nullptr);
        EXPECT_EQ(a.ProcessFrame(&cur, &b, 1, 0.5f, 1.0f, 2), 1) << type;
    }
}

TEST_F(FrameTest, RetimingWithoutVelocityReturnsFalseAtOnce)
{
    a.FreeField(FIELD_OUT_VELOCITY_X);
    // The call with 1 in the third argument fails at once when X velocity is freed; the same call
    // with 0 still succeeds.
    EXPECT_EQ(a.ProcessFrame(&cur, &b, 1, 0.5f, 1.0f, 1), 0);
    EXPECT_EQ(a.ProcessFrame(&cur, &b, 0, 0.0f, 1.0f, 1), 1);
}

TEST_F(FrameTest, NanVelocitiesAndZeroStrideStillEnd)
{
    for (int type : {ADVECTION_DEFAULT, ADVECTION_ADVANCED_FIELDS}) {
        a.advectionType = type;
        a.advectionStride = 0.0f;
        // Every seventh X velocity is NaN, with one infinite and one huge value. Together with a
        // zero stride, processing must still end and give only finite outputs.
        for (int64_t i = 0; i < a.cellCount; i += 7) F(a, FIELD_OUT_VELOCITY_X)[i] = NAN;
        F(a, FIELD_OUT_VELOCITY_Y)[400] = INFINITY;
        F(a, FIELD_OUT_VELOCITY_Z)[401] = 1e30f;
        EXPECT_EQ(a.ProcessFrame(&cur, &b, 1, 0.75f, 1.0f, 3), 1) << type;
        for (FieldId id : {FIELD_OUT_SMOKE, FIELD_OUT_FIRE, FIELD_OUT_TEMPERATURE, FIELD_OUT_TEXTURE_X})
            for (int64_t i = 0; i < b.cellCount; ++i) ASSERT_TRUE(std::isfinite(F(b, id)[i])) << type << " " << id << " cell " << i << " = " << F(b, id)[i];
    }
}

}  // namespace KVR_UNITY_ID
