// Retimed output frames through the cache processing: the fraction 0 gives back the
// source frame, a uniform translation moves by the fraction of its displacement, and
// the burn and dissipation stages are called for that fraction of a frame.
#include <gtest/gtest.h>

#include <cmath>

#include "cache/ProcessFixture.h"

namespace KVR_UNITY_ID {

using namespace proctest;

struct PathCase {
    const char* name;
    int advectionType;  // 0: the single-pass blend; else channel by channel
};

class RetimeTest : public ProcessTest, public ::testing::WithParamInterface<PathCase> {
protected:
    void SetUp() override
    {
        ProcessTest::SetUp();
        object.retimeEnabled = 1;
        object.advectionType = GetParam().advectionType;
    }
    bool ChannelPath() const { return GetParam().advectionType != ADVECTION_DEFAULT; }
};

INSTANTIATE_TEST_SUITE_P(BothPaths, RetimeTest,
                         ::testing::Values(PathCase{"Blend", ADVECTION_DEFAULT},
                                           PathCase{"Channel", ADVECTION_ADVANCED_FIELDS}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RetimeTest, FractionZeroReproducesTheSourceFrame)
{
    const Grid g;
    WriteInput(1, g, kAllChannels, [](SmokeDynamicsMem& o) { FillSmooth(o, 1); });
    WriteInput(2, g, kAllChannels, [](SmokeDynamicsMem& o) { FillSmooth(o, 5); });
    ASSERT_EQ(Run(1, 2), 0);
    ASSERT_EQ(snapshots.size(), 1u);
    const FrameSnapshot& out = snapshots[0];
    EXPECT_EQ(out.frame, 1);
    auto src = Load(InFile(1));

    auto relClose = [](float got, float want) { return std::fabs(got - want) <= 1e-6f * std::fmax(std::fabs(want), 1.0f); };
    int compared = 0;
    for (int x = 1; x < g.nx - 1; ++x)
        for (int y = 1; y < g.ny - 1; ++y)
            for (int z = 1; z < g.nz - 1; ++z) {
                const int64_t i = x * src->strideX + int64_t{y} * g.nz + z;
                for (FieldId id : {FIELD_OUT_SMOKE, FIELD_OUT_FIRE, FIELD_OUT_TEMPERATURE, FIELD_OUT_TEXTURE_X,
                                   FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z, FIELD_OUT_TEXTURE_BX,
                                   FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ}) {
                    ASSERT_TRUE(out.floats.count(id)) << id;
                    const float want = F(*src, id)[i], got = out.floats.at(id)[i];
                    EXPECT_TRUE(relClose(got, want)) << "field " << id << " cell " << x << "," << y << "," << z
                                                     << ": " << got << " vs " << want;
                }
                for (int c = 0; c < 3; ++c) {
                    const auto id = static_cast<FieldId>(FIELD_COLOR_R + c);
                    const float want = static_cast<float>(U(*src, id)[i]);
                    const float got = static_cast<float>(out.words.at(id)[i]);
                    EXPECT_LE(got, std::fmin(want * 1.001f, 65535.0f) + 1.0f) << "colour " << c;
                    EXPECT_GE(got, want - 1.0f) << "colour " << c;
                }
                if (ChannelPath()) {
                    for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z})
                        EXPECT_TRUE(relClose(out.floats.at(id)[i], F(*src, id)[i])) << "velocity " << id;
                }
                ++compared;
            }
    EXPECT_EQ(compared, (g.nx - 2) * (g.ny - 2) * (g.nz - 2));
    EXPECT_TRUE(std::filesystem::exists(OutFile(1)));
    ExpectCleanedUp();
}

// A smoke blob carried by a uniform velocity: input frame 2 holds it moved by the
// velocity times the frame time. Output frames at f = 0 and f = 0.5 hold it at the
// source position and half way.
TEST_P(RetimeTest, UniformTranslationMovesByTheFraction)
{
    Grid g;
    g.nx = 32;
    g.ny = 12;
    g.nz = 12;
    const float speed = 0.5f;  // world units per unit time; with a frame time of 2: 4 cells per frame
    const float shift = speed * object.timeScale / g.voxel;
    const float x0 = 10.0f;
    auto blob = [&](float cx) {
        return [=](SmokeDynamicsMem& o) {
            for (int x = 0; x < o.Nx(); ++x)
                for (int y = 0; y < o.Ny(); ++y)
                    for (int z = 0; z < o.Nz(); ++z) {
                        const int64_t i = x * o.strideX + int64_t{y} * o.Nz() + z;
                        const float dx = x + 0.5f - cx, dy = y + 0.5f - 6.0f, dz = z + 0.5f - 6.0f;
                        const float v = std::exp(-(dx * dx + dy * dy + dz * dz) / 6.0f);
                        F(o, FIELD_OUT_SMOKE)[i] = v;
                        F(o, FIELD_OUT_FIRE)[i] = 0.5f * v;
                        F(o, FIELD_OUT_TEMPERATURE)[i] = 300.0f * v;
                        F(o, FIELD_OUT_VELOCITY_X)[i] = speed;
                    }
        };
    };
    const ChannelMask mask = CHANNEL_SMOKE | CHANNEL_FIRE | CHANNEL_TEMP | CHANNEL_VEL;
    WriteInput(1, g, mask, blob(x0));
    WriteInput(2, g, mask, blob(x0 + shift));
    WriteInput(3, g, mask, blob(x0 + 2.0f * shift));
    host.retimeStep = [](int, float*, float* step) { *step = 0.5f; };
    // Output frames at 1, 1.5 and 2 (positions run up to the end frame minus 1).
    ASSERT_EQ(Run(1, 3), 0);
    ASSERT_EQ(snapshots.size(), 3u);

    auto centroid = [&](const FrameSnapshot& s) {
        double sum = 0.0, weighted = 0.0;
        const auto& smoke = s.floats.at(FIELD_OUT_SMOKE);
        for (int x = 1; x < g.nx - 1; ++x)
            for (int y = 1; y < g.ny - 1; ++y)
                for (int z = 1; z < g.nz - 1; ++z) {
                    const double v = smoke[x * g.ny * g.nz + y * g.nz + z];
                    sum += v;
                    weighted += v * (x + 0.5);
                }
        return weighted / sum;
    };
    for (int n = 0; n < 3; ++n) EXPECT_NEAR(centroid(snapshots[n]), x0 + 0.5 * n * shift, 0.05) << "output " << n;
    EXPECT_EQ(host.processFractions, (std::vector<float>{1.0f, 1.5f, 2.0f}));

    // Burn and dissipation for each output frame, with dt = -A.dt and the fraction.
    ASSERT_EQ(log->calls.size(), 6u);
    const float fractions[3] = {0.0f, 0.5f, 0.0f};
    for (int frame = 0; frame < 3; ++frame) {
        EXPECT_EQ(log->calls[2 * frame].op, 81);
        EXPECT_EQ(log->calls[2 * frame + 1].op, 83);
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(log->calls[2 * frame + c].dt, -object.timeScale);
            EXPECT_EQ(log->calls[2 * frame + c].fraction, fractions[frame]);
        }
    }
    ASSERT_EQ(log->finalDt.size(), 1u);
    EXPECT_EQ(log->finalDt[0], 1.0f);
    ExpectCleanedUp();
}

// Without a temperature channel in the output frame the burn is left out; the
// dissipation still runs.
TEST_P(RetimeTest, NoBurnWithoutTemperature)
{
    const Grid g;
    const ChannelMask mask = CHANNEL_SMOKE | CHANNEL_FIRE | CHANNEL_VEL;
    WriteInput(1, g, mask, [](SmokeDynamicsMem& o) { FillSmooth(o, 1); });
    WriteInput(2, g, mask, [](SmokeDynamicsMem& o) { FillSmooth(o, 2); });
    host.messageAnswers.push_back(HostButton::Ok);  // go on without fire
    ASSERT_EQ(Run(1, 2), 0);
    ASSERT_EQ(host.Messages().size(), 1u);
    EXPECT_EQ(object.excludeFire, 1);
    ASSERT_EQ(log->calls.size(), 1u);
    EXPECT_EQ(log->calls[0].op, 83);
}

// Obstacles: the kernels see the current frame's, the output keeps A's own.
TEST_P(RetimeTest, OutputKeepsTheNextFramesObstacles)
{
    const Grid g;
    const ChannelMask mask = CHANNEL_SMOKE | CHANNEL_VEL;
    const int64_t wall = 5 * 90 + 5 * 9 + 4;  // cell (5, 5, 4)
    WriteInput(1, g, mask, [](SmokeDynamicsMem& o) { FillSmooth(o, 1); });
    WriteInput(2, g, mask, [&](SmokeDynamicsMem& o) {
        FillSmooth(o, 2);
        U(o, FIELD_FLAGS)[wall] = VOXEL_OBSTACLE;
    });
    WriteInput(3, g, mask, [](SmokeDynamicsMem& o) { FillSmooth(o, 3); });
    host.retimeStep = [](int, float*, float* step) { *step = 0.5f; };
    ASSERT_EQ(Run(1, 3), 0);
    ASSERT_EQ(snapshots.size(), 3u);
    for (size_t n = 0; n < 2; ++n) {
        const auto& s = snapshots[n];
        const auto& flags = s.words.at(FIELD_FLAGS);
        EXPECT_EQ(flags[wall] & VOXEL_SOLID, VOXEL_OBSTACLE);
        int solid = 0;
        for (uint16_t v : flags) solid += (v & VOXEL_SOLID) != 0;
        EXPECT_EQ(solid, 1);
    }
}

}  // namespace KVR_UNITY_ID
