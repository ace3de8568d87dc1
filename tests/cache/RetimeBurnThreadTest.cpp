// The partial step's burn of a retimed frame: work object B burns with the settings
// the host gives it, for the fraction of the step between the two source frames.
#include <gtest/gtest.h>

#include <cmath>

#include "cache/ProcessFixture.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using namespace proctest;

/// Gives work object B a burn in OnProcessFrames when `burn` is set.
class BurnHost : public RecordingHost {
public:
    bool burn = false;
    void OnProcessFrames(int frame, BaseVoxelFlow* object, BaseVoxelFlow* workA, BaseVoxelFlow* workB) override
    {
        RecordingHost::OnProcessFrames(frame, object, workA, workB);
        if (!burn) return;
        auto* b = static_cast<SmokeDynamicsMem*>(workB);
        b->burnRate = 0.3f;
        b->ignitionTemperature = 400.0f;
        b->burnHeat = 0.0f;
        b->burnExpansion = 0.0f;
        b->burnSmoke = 0;
        b->burnNoiseAmount = 0.0f;
    }
};

class RetimeBurnThread : public ProcessTest {
protected:
    void SetUp() override
    {
        ProcessTest::SetUp();
        object.processWorkFactory = nullptr;  // real work objects
        object.retimeEnabled = 1;
        object.SetHost(&burnHost);
        burnHost.onProcessLoadedFrame = host.onProcessLoadedFrame;
        burnHost.retimeStep = [](int, float*, float* step) { *step = 0.5f; };
        afterSnapshot = [this](int, BaseVoxelFlow* b) { finalDt.push_back(static_cast<SmokeDynamicsMem*>(b)->dt); };
    }
    void TearDown() override { object.SetHost(nullptr); }

    BurnHost burnHost;
    std::vector<float> finalDt;
};

/// The fire as the snapshot holds it (the output field, or the simulation field it
/// was linked to).
const std::vector<float>& Fire(const FrameSnapshot& s)
{
    return s.floats.count(FIELD_OUT_FIRE) ? s.floats.at(FIELD_OUT_FIRE) : s.floats.at(FIELD_FUEL);
}

TEST_F(RetimeBurnThread, TheHostsBurnRunsForTheFractionOfTheStep)
{
    const Grid g;
    const ChannelMask mask = CHANNEL_SMOKE | CHANNEL_FIRE | CHANNEL_TEMP | CHANNEL_VEL;
    // Two equal frames at rest: the retimed frame between them is the same frame, so
    // any change of the fire is the burn's. Sources on one plane, obstacles on another.
    auto fill = [&](SmokeDynamicsMem& o) {
        FillSmooth(o, 1);
        for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z})
            std::fill(F(o, id), F(o, id) + o.cellCount, 0.0f);
        uint16_t* flags = U(o, FIELD_FLAGS);
        for (int y = 0; y < g.ny; ++y)
            for (int z = 0; z < g.nz; ++z) {
                flags[4 * o.strideX + y * g.nz + z] = VOXEL_SOURCE;
                flags[9 * o.strideX + y * g.nz + z] = VOXEL_OBSTACLE;
            }
    };
    WriteInput(1, g, mask, fill);
    WriteInput(2, g, mask, fill);
    WriteInput(3, g, mask, fill);

    RunBounded([&] { ASSERT_EQ(Run(1, 3, 2), 0); });
    ASSERT_EQ(snapshots.size(), 3u);
    const FrameSnapshot unburned = snapshots[1];
    snapshots.clear();
    finalDt.clear();
    burnHost.burn = true;
    RunBounded([&] { ASSERT_EQ(Run(1, 3, 2), 0); });
    ASSERT_EQ(snapshots.size(), 3u);
    const FrameSnapshot& burned = snapshots[1];  // at 1.5: fraction 0.5
    EXPECT_EQ(finalDt, (std::vector<float>{1.0f, 1.0f, 1.0f})) << "dt is 1 after every partial step";
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(std::filesystem::exists(OutFile(n))) << n;

    // c = (1 - (1 - rate)^|dt|) * fraction with |dt| the frame time (2).
    const float c = (1.0f - std::pow(0.7f, object.timeScale)) * 0.5f;
    const std::vector<float>& before = Fire(unburned);
    const std::vector<float>& after = Fire(burned);
    const std::vector<float>& temperature = unburned.floats.count(FIELD_OUT_TEMPERATURE)
                                                ? unburned.floats.at(FIELD_OUT_TEMPERATURE)
                                                : unburned.floats.at(FIELD_TEMPERATURE);
    const std::vector<uint16_t>& flags = unburned.words.at(FIELD_FLAGS);
    const std::vector<uint16_t>* work =
        unburned.words.count(FIELD_WORK_U16) ? &unburned.words.at(FIELD_WORK_U16) : nullptr;
    int lit = 0, dark = 0, sources = 0, retimed = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        const float F = before[i];
        if (flags[i] & VOXEL_SOLID) {
            EXPECT_EQ(after[i], 0.0f) << i;
            continue;
        }
        if (flags[i] & VOXEL_SOURCE) {
            ++sources;
            EXPECT_EQ(after[i], F) << "sources are untouched, cell " << i;
            continue;
        }
        if (std::fabs(F) < 0.01f) continue;
        if (temperature[i] < 400.0f) {
            ++dark;
            EXPECT_EQ(after[i], -std::fabs(F)) << i;
            continue;
        }
        ++lit;
        float share = c;
        if (flags[i] & VOXEL_RETIMED) {
            ++retimed;
            share = c * (1.0f - static_cast<float>(work ? (*work)[i] : 0) / 250.0f);
        }
        const float left = std::fabs(F) - share * std::fabs(F);
        EXPECT_NEAR(after[i], left < 0.01f ? 0.0f : left, 1e-6f) << i;
    }
    EXPECT_GT(lit, 20);
    EXPECT_GT(dark, 20);
    EXPECT_GT(sources, 20);
    RecordProperty("retimedVoxels", retimed);
    ExpectCleanedUp();
}

}  // namespace KVR_UNITY_ID
