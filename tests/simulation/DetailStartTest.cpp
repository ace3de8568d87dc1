// The Extra Detail start over a low-detail run made by the same fixture: the fine grid
// is laid over the base frame and its inner cells take the base's values at their
// centres; a base frame that is not there, or a cancel during the fill, ends the start.
#include <gtest/gtest.h>

#include <cstdio>

#include "RunFixture.h"
#include "core/VoxelSample.h"

namespace KVR_UNITY_ID {

using runtest::SimRun;
namespace fs = std::filesystem;

constexpr VoxelSampleMask kFillMask = SAMPLE_FUEL | SAMPLE_SMOKE | SAMPLE_TEMPERATURE | SAMPLE_VELOCITY | SAMPLE_COLOR;

/// A low-detail run whose frames 1 and 2 are cached in its folder.
struct LowRun {
    SimRun r;
    explicit LowRun(bool adaptive)
    {
        r.o.adaptive = adaptive ? 1 : 0;
        EXPECT_EQ(r.Start(1, 2), 1);
        EXPECT_EQ(r.Frames(1, 2), 0);
    }
};

/// An Extra Detail object reading the caches of `low` and writing into its own folder.
void AimAt(SimRun& d, const LowRun& low, bool adaptive)
{
    d.host.outputPath = low.r.host.outputPath;
    d.host.detailPath = d.folder.W("detail_.kvc");
    d.o.mode = MODE_WAVELET_START;
    d.o.adaptive = adaptive ? 1 : 0;
}

float* Field(SmokeDynamicsMem& o, FieldId id) { return static_cast<float*>(o.fieldData[id]); }

TEST(DetailStart, InnerCellsTakeTheBaseFrameAtTheirCentresOverAFixedAndAnAdaptiveGrid)
{
    struct Row {
        const char* name;
        bool adaptive;
        float factor;
    };
    for (const Row& row : {Row{"fixed grid, factor 2", false, 2.0f}, Row{"adaptive grid, factor 1.7", true, 1.7f}}) {
        SCOPED_TRACE(row.name);
        LowRun low(row.adaptive);
        SimRun d;
        AimAt(d, low, row.adaptive);
        ASSERT_EQ(d.Start(1, 2, 12.0f, 12.0f, 16.0f, 1.0f, row.factor), 1);
        ASSERT_NE(d.o.baseObject, nullptr);

        // An independent reader of the same frame.
        SmokeDynamicsMem ref;
        vfFrameIOInfo io;
        io.transform = SDMatrix3::Zero;
        ASSERT_EQ(ref.LoadOutput(FromPath(low.r.Frame(1)).c_str(), &io, 0, CHANNEL_ALL, 0), 1);

        if (row.adaptive) {
            // The fine grid is the base grid times the factor, truncated per axis.
            bool truncated = false;
            for (int a = 0; a < 3; ++a) {
                const double n0 = double(ref.gridCells[a].N0) * row.factor, n = double(ref.gridCells[a].N) * row.factor;
                EXPECT_EQ(d.o.gridCells[a].N0, static_cast<int>(n0)) << "axis " << a;
                EXPECT_EQ(d.o.gridCells[a].N, static_cast<int>(n)) << "axis " << a;
                truncated = truncated || n0 != std::floor(n0) || n != std::floor(n);
            }
            EXPECT_TRUE(truncated) << "the fixture should need a truncation somewhere";
            EXPECT_EQ(d.o.adaptiveFirstFrame, 0);
        } else {
            EXPECT_EQ(d.o.Nx(), 24);
            EXPECT_EQ(d.o.Ny(), 24);
            EXPECT_EQ(d.o.Nz(), 32);
        }

        const int nx = d.o.Nx(), ny = d.o.Ny(), nz = d.o.Nz();
        const float v = d.o.voxelSize;
        EXPECT_FLOAT_EQ(v, 1.0f / row.factor);
        int64_t smoky = 0, mismatches = 0;
        for (int x = 0; x < nx; ++x)
            for (int y = 0; y < ny; ++y)
                for (int z = 0; z < nz; ++z) {
                    const int64_t i = int64_t{x} * d.o.strideX + int64_t{y} * nz + z;
                    const bool inner = x > 0 && y > 0 && z > 0 && x < nx - 1 && y < ny - 1 && z < nz - 1;
                    float want[5] = {0, 0, 0, 0, 0};
                    if (inner) {
                        const SDPoint3 p(d.o.gridAxis[0].origin - d.o.halfLmax[0] + (x + 0.5f) * v,
                                         d.o.gridAxis[1].origin - d.o.halfLmax[1] + (y + 0.5f) * v,
                                         d.o.gridAxis[2].origin + (z + 0.5f) * v);
                        VoxelSample s;
                        InitVoxelSample(&s);
                        if (ref.SampleAt(p, kFillMask, &s)) {
                            want[0] = s.smoke;
                            want[1] = s.temperature;
                            want[2] = s.velocity.x;
                            want[3] = s.velocity.y;
                            want[4] = s.velocity.z;
                        }
                    }
                    const float got[5] = {Field(d.o, FIELD_SMOKE)[i], Field(d.o, FIELD_TEMPERATURE)[i],
                                          Field(d.o, FIELD_VELOCITY_X)[i], Field(d.o, FIELD_VELOCITY_Y)[i],
                                          Field(d.o, FIELD_VELOCITY_Z)[i]};
                    for (int c = 0; c < 5; ++c)
                        if (!(got[c] == want[c]) && mismatches++ < 5)
                            ADD_FAILURE() << "cell " << x << " " << y << " " << z << " channel " << c << ": "
                                          << got[c] << " != " << want[c];
                    if (inner && got[0] > 0.0f) ++smoky;
                }
        EXPECT_EQ(mismatches, 0);
        // The base frame holds smoke and velocity: the fill carried real data.
        EXPECT_GT(smoky, 8);
    }
}

TEST(DetailStart, AMissingBaseFrameResetsTheBaseAndEndsTheStart)
{
    LowRun low(false);
    SimRun d;
    AimAt(d, low, false);
    ASSERT_EQ(d.Start(1, 3, 12.0f, 12.0f, 16.0f, 1.0f, 2.0f), 1);
    SmokeDynamicsMem* base = d.o.baseObject;
    ASSERT_NE(base, nullptr);
    ASSERT_NE(base->fieldData[FIELD_OUT_SMOKE], nullptr);

    // The low-detail run has no frame 3: the base loaded before is emptied.
    EXPECT_EQ(d.Start(3, 4, 12.0f, 12.0f, 16.0f, 1.0f, 2.0f), 0);
    ASSERT_EQ(d.o.baseObject, base);
    EXPECT_EQ(base->fieldData[FIELD_OUT_SMOKE], nullptr);
    EXPECT_EQ(base->fieldData[FIELD_OUT_VELOCITY_X], nullptr);
    EXPECT_FALSE(fs::exists(d.folder.path / "detail_0003.kvc"));
}

TEST(DetailStart, ACancelDuringTheFillEndsTheStartAndTheNextStartFillsAgain)
{
    LowRun low(false);
    SimRun d;
    AimAt(d, low, false);
    // The host says stop at its third question: some x planes are filled, then the fill ends.
    int asked = 0;
    d.host.onContinueRunning = [&] {
        if (++asked == 3) d.host.keepRunning = false;
    };
    EXPECT_EQ(d.Start(1, 2, 12.0f, 12.0f, 16.0f, 1.0f, 2.0f), 0);
    EXPECT_GE(asked, 3);

    d.host.onContinueRunning = nullptr;
    d.host.keepRunning = true;
    ASSERT_EQ(d.Start(1, 2, 12.0f, 12.0f, 16.0f, 1.0f, 2.0f), 1);
    float total = 0.0f;
    for (int64_t i = 0; i < d.o.cellCount; ++i) total += Field(d.o, FIELD_SMOKE)[i];
    EXPECT_GT(total, 0.0f);
}

}  // namespace KVR_UNITY_ID
