// The source pass of an Extra Detail run: the low-detail frame of the step's time is
// loaded into the base object (made by the test here) and the grid laid over it.
#include <gtest/gtest.h>

#include <array>

#include "SourceFixture.h"
#include "platform/WideString.h"

namespace KVR_UNITY_ID {

using sourcetest::Scene;
using sourcetest::ScratchDir;

/// An object that records the grid requests of the pass instead of carrying them out.
class RecordingSim : public SmokeDynamicsMem {
public:
    std::vector<std::array<int, 6>> resizes;
    int ResizeBoundaries(int a, int b, int c, int d, int e, int f) override
    {
        resizes.push_back({a, b, c, d, e, f});
        return 1;
    }
};

/// Writes a low-detail frame with the given channels: an adaptive grid of 8 x 10 x 12
/// cells at offset (3, 5, 7) of a 20-cell container.
void WriteBaseFrame(const std::filesystem::path& file, ChannelMask mask)
{
    SmokeDynamicsMem o;
    o.adaptive = 1;
    o.AllocateChannelFields(8, 10, 12, 8, 10, 12, 1.0f, mask);
    vfCacheHeader h;
    o.GetGeometry(h);
    h.adaptive = 1;
    const int n0[3] = {3, 5, 7};
    for (int a = 0; a < 3; ++a) {
        h.Nmax[a] = 20;
        h.Lmax[a] = 20.0f;
        h.N0[a] = n0[a];
    }
    o.SetGeometry(h);
    if (float* vx = o.GetField(FIELD_OUT_VELOCITY_X)) vx[5] = 1.0f;
    vfFrameIOInfo info;
    ASSERT_EQ(o.SaveOutput(FromPath(file).c_str(), mask, &info, 2), 1);
}

struct DetailScene {
    ScratchDir dir;
    RecordingHost host;
    std::unique_ptr<RecordingSim> o = std::make_unique<RecordingSim>();
    std::unique_ptr<SmokeDynamicsMem> base = std::make_unique<SmokeDynamicsMem>();

    DetailScene()
    {
        host.outputPath = FromPath(dir / "low_.kvc");
        host.ticksPerFrame = 160;
        o->SetHost(&host);
        o->baseObject = base.get();
        o->dt = 0.5f;
        o->stepCount = 1;
        o->simToWorld = o->worldToSim = SDMatrix3::Identity;
        o->detailFactor = 2.5f;
    }
    ~DetailScene() { o->baseObject = nullptr; }
    std::filesystem::path Frame(int n) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "low_%04d.kvc", n);
        return dir / name;
    }
};

constexpr ChannelMask kComplete = CHANNEL_VEL | CHANNEL_TEX | CHANNEL_HFENERGY | CHANNEL_SMOKE;

TEST(ExtraDetailPass, AdaptiveGridIsLaidOverTheBaseGridInOrder)
{
    DetailScene s;
    WriteBaseFrame(s.Frame(2), kComplete);
    s.o->adaptive = 1;
    s.o->adaptiveFirstFrame = 0;
    ASSERT_EQ(s.o->ApplySources(2 * 160 + 17, nullptr, nullptr), 1);
    ASSERT_EQ(s.o->resizes.size(), 1u);
    // N0 and N of x, y, z times 2.5, truncated: 3, 8, 5, 10, 7, 12.
    const std::array<int, 6> expected = {7, 20, 12, 25, 17, 30};
    EXPECT_EQ(s.o->resizes[0], expected);
    EXPECT_EQ(s.o->adaptiveFirstFrame, 0);
    EXPECT_EQ(s.base->gridCells[2].N0, 7);  // the base frame was loaded
    EXPECT_TRUE(s.host.Messages().empty());
}

TEST(ExtraDetailPass, FixedGridChecksTheBaseFrameAndKeepsItsGrid)
{
    DetailScene s;
    WriteBaseFrame(s.Frame(0), kComplete);
    s.o->AllocateSimulationFields(8, 8, 8, 8, 8, 8, 1.0f, false, false, 0);
    ASSERT_EQ(s.o->ApplySources(5, nullptr, nullptr), 1);
    EXPECT_TRUE(s.o->resizes.empty());
    EXPECT_EQ(s.o->Nx(), 8);
}

TEST(ExtraDetailPass, AFailedLoadResetsTheBaseAndFailsThePass)
{
    DetailScene s;
    WriteBaseFrame(s.Frame(1), kComplete);
    ASSERT_EQ(s.o->ApplySources(160, nullptr, nullptr), 1);
    ASSERT_TRUE(s.base->IsFieldAllocated(FIELD_OUT_VELOCITY_X));
    // Frame 3 does not exist.
    EXPECT_EQ(s.o->ApplySources(3 * 160, nullptr, nullptr), 0);
    EXPECT_FALSE(s.base->IsFieldAllocated(FIELD_OUT_VELOCITY_X));
    EXPECT_EQ(s.base->fieldsAllocated, 0);
}

// A base run that begins at the detail run's first frame has no file for the steps
// that fall before it: those read the first frame. Every other missing frame still
// fails the pass, and a frame before the first that exists is the one read.
TEST(ExtraDetailPass, StepsBeforeTheFirstFrameReadItWhenTheBaseBeginsThere)
{
    DetailScene s;
    WriteBaseFrame(s.Frame(2), kComplete);
    s.o->AllocateSimulationFields(8, 8, 8, 8, 8, 8, 1.0f, false, false, 0);
    const int inFrameOne = 160 + 53;  // the base frame of this step's time is 1
    // No first frame known (a pass outside a started run): frame 1 is missing.
    EXPECT_EQ(s.o->ApplySources(inFrameOne, nullptr, nullptr), 0);
    s.o->detailFirstFrame = 2;
    ASSERT_EQ(s.o->ApplySources(inFrameOne, nullptr, nullptr), 1);
    EXPECT_EQ(s.base->gridCells[2].N0, 7);  // frame 2 was loaded
    // After the first frame a missing base frame is an error as before.
    EXPECT_EQ(s.o->ApplySources(3 * 160 + 53, nullptr, nullptr), 0);
    // Frame 1 exists but lacks the channels: it is read, and refused.
    WriteBaseFrame(s.Frame(1), CHANNEL_VEL | CHANNEL_SMOKE);
    EXPECT_EQ(s.o->ApplySources(inFrameOne, nullptr, nullptr), 0);
    EXPECT_FALSE(s.host.Messages().empty());
}

TEST(ExtraDetailPass, MissingChannelsAreShownWithTheirText)
{
    struct Row {
        ChannelMask mask;
        const wchar_t* start;
    } rows[] = {
        {CHANNEL_VEL | CHANNEL_SMOKE, L"Low detail Kavora grid was simulated with Extra Detail set to Fluid Mapping"},
        {CHANNEL_VEL | CHANNEL_TEX, L"Low detail Kavora grid was simulated with Extra Detail set to Fluid Mapping"},
        {CHANNEL_TEX | CHANNEL_HFENERGY, L"Low detail Kavora grid does not contain required channel(s).\nPlease run"},
    };
    for (const Row& r : rows) {
        DetailScene s;
        WriteBaseFrame(s.Frame(0), r.mask);
        EXPECT_EQ(s.o->ApplySources(0, nullptr, nullptr), 0);
        const auto messages = s.host.Messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text.rfind(r.start, 0), 0u) << r.mask;
        EXPECT_EQ(messages[0].caption, L"Channel(s) missing");
        EXPECT_EQ(messages[0].style, 0x30u);
        EXPECT_EQ(messages[0].defaultButton, 2);
        EXPECT_EQ(s.base->fieldsAllocated, 0);
        EXPECT_FALSE(s.base->IsFieldAllocated(FIELD_OUT_VELOCITY_X));
    }
    // The two texts in full.
    DetailScene s;
    WriteBaseFrame(s.Frame(0), CHANNEL_TEX | CHANNEL_HFENERGY);
    s.o->ApplySources(0, nullptr, nullptr);
    EXPECT_EQ(s.host.Messages().at(0).text,
              L"Low detail Kavora grid does not contain required channel(s).\nPlease run simulation and enable "
              L"export for Velocity and Extra Detail channels.\nWithout those channels saved, it is not possible to "
              L"compute Wavelet Turbulence.");
    DetailScene t;
    WriteBaseFrame(t.Frame(0), CHANNEL_VEL);
    t.o->ApplySources(0, nullptr, nullptr);
    EXPECT_EQ(t.host.Messages().at(0).text,
              L"Low detail Kavora grid was simulated with Extra Detail set to Fluid Mapping instead of Wavelet "
              L"Turbulence.\nPlease run Default Simulation again with Extra Detail set to Wavelet Turbulence.");
}

TEST(ExtraDetailPass, NullPathZeroTicksAndNonFiniteFactors)
{
    {
        DetailScene s;
        WriteBaseFrame(s.Frame(0), kComplete);
        s.host.nullPath = true;
        EXPECT_EQ(s.o->ApplySources(0, nullptr, nullptr), 0);
    }
    {
        DetailScene s;
        WriteBaseFrame(s.Frame(7), kComplete);
        s.host.ticksPerFrame = 0;  // counts as one tick per frame: time 7 is frame 7
        EXPECT_EQ(s.o->ApplySources(7, nullptr, nullptr), 1);
    }
    for (float factor : {NAN, INFINITY, 1e30f}) {
        DetailScene s;
        WriteBaseFrame(s.Frame(0), kComplete);
        s.o->adaptive = 1;
        s.o->detailFactor = factor;
        EXPECT_EQ(s.o->ApplySources(0, nullptr, nullptr), 0) << factor;
        EXPECT_TRUE(s.o->resizes.empty());
        EXPECT_EQ(s.base->fieldsAllocated, 0);
    }
}

}  // namespace KVR_UNITY_ID
