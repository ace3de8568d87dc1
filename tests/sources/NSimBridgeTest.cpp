// The nested-simulation bridge: sizing, the blended fill, its answers to the box walk
// inside the source pass, the blend factor, the saved record, and hostile settings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SourceFixture.h"
#include "platform/FieldMemory.h"
#include "platform/WideString.h"

namespace KVR_UNITY_ID {

using sourcetest::Scene;

/// Two simulations over the same container, smoke constant a and b.
struct TwoSims {
    // Both grids are 16 cells on each axis. Every smoke cell holds the constant given, so any
    // blend of the two is easy to predict.
    Scene a, b;
    TwoSims(float smokeA, float smokeB) : a(16, 16, 16), b(16, 16, 16)
    {
        for (int64_t i = 0; i < a.o->cellCount; ++i) {
            a.F(FIELD_SMOKE)[i] = smokeA;
            b.F(FIELD_SMOKE)[i] = smokeB;
        }
    }
    void Wire(NSimBridge& br)
    {
        br.simulationA = a.o.get();
        br.simulationB = b.o.get();
        // Identity transforms and rotations make a world point read the same cell index in both
        // simulations.
        br.worldToA = br.worldToB = br.velocityRotationA = br.velocityRotationB = SDMatrix3::Identity;
    }
};

TEST(NSimBridge, ConstructionStateMatchesWhatOwnersRelyOn)
{
    NSimBridge br;
    EXPECT_EQ(br.threadCount, 1);
    EXPECT_EQ(br.NodeType(), 2);
    EXPECT_TRUE(br.box.IsEmpty());
    EXPECT_TRUE(br.secondBox.IsEmpty());
    EXPECT_EQ(br.simToWorld.m[0][0], 0.0f);
    EXPECT_EQ(br.nodeTransform.m[1][1], 0.0f);
    EXPECT_EQ(br.fuel, nullptr);
    EXPECT_EQ(br.lastFillTime, INT32_MIN);
    EXPECT_EQ(br.IsSourceActive(-5), 1);
    EXPECT_EQ(br.GetSourceType(0), 1);
    // Packs the three type codes into one number: fuel 2, oxygen 0, smoke 2, assuming each code is
    // one digit.
    EXPECT_EQ(br.FuelType() * 100 + br.OxygenType() * 10 + br.SmokeType(), 202);
    EXPECT_EQ(br.GetSampleSetCount(), 0);
    BaseKVRNode* node = &br;
    // The bridge must be reachable as a source through a plain node pointer, which is how an owner
    // holding nodes would find it.
    EXPECT_NE(dynamic_cast<ApplyBaseKVRSource*>(node), nullptr);
}

TEST(NSimBridge, SmokeOneAgainstZeroBlendsToOneMinusTInTheOwner)
{
    TwoSims sims(1.0f, 0.0f);
    Scene owner(16, 16, 16);
    NSimBridge br;
    sims.Wire(br);
    br.axis = 0;
    br.voxelSize = 1.0f;
    br.channelFlags = 0x08 | 0x20;
    br.box = SDBox({-4.0f, -2.0f, 3.0f}, {4.0f, 2.0f, 7.0f});  // 8 x 4 x 4 cells
    br.threadCount = 3;
    // The fifth argument becomes startValue.
    br.SimulationStart(0, nullptr, 0.0f, 5.0f, nullptr);
    ASSERT_EQ(br.nx, 8);
    ASSERT_EQ(br.ny, 4);
    // xStride is ny * nz = 4 * 4.
    EXPECT_EQ(br.xStride, 16);
    // 8 * 4 * 4 cells. fuel stays null because channelFlags lacks bit 0x02.
    EXPECT_EQ(br.cellCount, 128u);
    EXPECT_EQ(br.startValue, 5.0f);
    EXPECT_EQ(br.fuel, nullptr);
    // The axis length is the box's x extent plus 1e-6.
    EXPECT_FLOAT_EQ(br.axisLength[0], 8.0f + 1e-6f);

    // The bridge is the owner's only node. The source pass at time 160 fills it and records that
    // time in lastFillTime.
    scenetest::SetNodes(*owner.o, {&br});
    ASSERT_EQ(owner.o->ApplySources(160, nullptr, nullptr), 1);
    EXPECT_EQ(owner.o->useSimToWorld, 1);
    EXPECT_EQ(br.lastFillTime, 160);
    int written = 0;
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 16; ++y)
            for (int z = 0; z < 16; ++z) {
                const int64_t i = owner.Index(x, y, z);
                // Box x from -4 to 4 lands on owner cells 4 to 11, y from -2 to 2 on cells 6 to 9,
                // and z from 3 to 7 on cells 3 to 6. Cells outside that range keep flags 0.
                const bool inside = x >= 4 && x < 12 && y >= 6 && y < 10 && z >= 3 && z < 7;
                if (!inside) {
                    ASSERT_EQ(owner.U(FIELD_FLAGS)[i], 0) << x << "," << y << "," << z;
                    continue;
                }
                ++written;
                // x = 4 gives t = 0 and smoke 1 (all A). x = 11 gives t = 1 and smoke 0. x = 7
                // gives t = 3/7 and smoke 4/7, about 0.571.
                const float t = static_cast<float>(x - 4) / 7.0f;
                ASSERT_NEAR(owner.F(FIELD_SMOKE)[i], 1.0f - t, 1e-6f);
                ASSERT_EQ(owner.U(FIELD_FLAGS)[i], 0x200);
            }
    EXPECT_EQ(written, 128);

    // The same time again fills nothing: a changed A does not show.
    for (int64_t i = 0; i < sims.a.o->cellCount; ++i) sims.a.F(FIELD_SMOKE)[i] = 0.5f;
    // lastFillTime is already 160, so this call refills nothing and bridge cell 0 (t = 0, all A)
    // keeps the old 1.
    br.SimulationUpdate(160, nullptr, SDBox(), nullptr, nullptr);
    EXPECT_EQ(br.smoke[0], 1.0f);
    // A new time refills: 1 * 0.5 + 0 * 0 = 0.5.
    br.SimulationUpdate(161, nullptr, SDBox(), nullptr, nullptr);
    EXPECT_EQ(br.smoke[0], 0.5f);
    // The bridge zeroes channels it lacks: fuel 0 where it wrote, not left.
    EXPECT_EQ(owner.F(FIELD_FUEL)[owner.Index(5, 7, 4)], 0.0f);
}

TEST(NSimBridge, InvertedOneCellAxisAndAnswersOutsideTheBox)
{
    TwoSims sims(1.0f, 0.0f);
    NSimBridge br;
    sims.Wire(br);
    br.axis = 2;
    br.inverted = 1;
    br.voxelSize = 1.0f;
    br.channelFlags = 0x08 | 0x80;
    // The z extent is one voxel, so nz is 1 and t is 0 in every cell.
    br.box = SDBox({0, 0, 0}, {3, 2, 1});  // one cell on the blend axis
    br.SimulationStart(0, nullptr, 0, 0, nullptr);
    br.SimulationUpdate(1, nullptr, SDBox(), nullptr, nullptr);
    ASSERT_EQ(br.nz, 1);
    EXPECT_EQ(br.smoke[0], 0.0f);  // t = 0, inverted: all B

    VoxelDataIN in{};
    for (int r = 0; r < 3; ++r) in.transform[r][r] = 1.0f;
    VoxelDataOUT out{};
    out.oxygen = 0.25f;
    // channelsToLeave is set beforehand so the test can see ApplySource clear it to 0.
    out.channelsToLeave = 0x8;
    in.position = {1.5f, 0.5f, 0.5f};
    // The point lies inside the box. The call writes flags and clears channelsToLeave, leaves
    // oxygen as it was, and reports no velocity.
    EXPECT_EQ(br.ApplySource(0, 0, &in, &out), 1);
    EXPECT_EQ(out.flags, 0x200);
    EXPECT_EQ(out.channelsToLeave, 0u);
    EXPECT_EQ(out.oxygen, 0.25f);  // not cleared
    EXPECT_EQ(out.velocityValid, 0);
    // Points left of the box, right of the box, and with a NaN coordinate are all answered 0.
    for (const SDPoint3& p : {SDPoint3{-0.1f, 0.5f, 0.5f}, SDPoint3{3.5f, 0.5f, 0.5f}, SDPoint3{NAN, 0, 0}})
    {
        in.position = p;
        EXPECT_EQ(br.ApplySource(0, 0, &in, &out), 0);
    }
}

TEST(NSimBridge, BlendFactorEdges)
{
    NSimBridge br;
    br.box = SDBox({0, 0, 0}, {10, 4, 4});
    br.axis = 0;
    br.voxelSize = 1.0f;
    br.simulationA = br.simulationB = nullptr;
    // Without simulations no grid is made, but the axis lengths are still set, so NSimBlendFactor
    // can be checked alone.
    br.SimulationStart(0, nullptr, 0, 0, nullptr);  // no simulations: no grid, lengths set
    EXPECT_EQ(br.nx, 0);
    // For a point at distance d from the box minimum along the axis: non-inverted gives 1 - d/L,
    // inverted gives d/L, and complement takes 1 minus that. So d = 10 gives about 1e-7
    // non-inverted. Points outside the box answer 1 whatever the complement flag.
    const float L = 10.0f + 1e-6f;
    struct Row {
        SDPoint3 p;
        int inverted, complement;
        float expected;
    } rows[] = {
        {{0, 1, 1}, 0, 0, 1.0f},
        {{0, 1, 1}, 0, 1, 0.0f},
        {{10, 1, 1}, 0, 0, 1.0f - 10.0f / L},
        {{10, 1, 1}, 1, 0, 10.0f / L},
        {{0, 1, 1}, 1, 0, 0.0f},
        {{5, 1, 1}, 0, 0, 1.0f - 5.0f / L},
        {{11, 1, 1}, 0, 1, 1.0f},
        {{5, -1, 1}, 1, 1, 1.0f},
        {{5, 1, 4.5f}, 0, 0, 1.0f},
    };
    for (const Row& r : rows) {
        br.inverted = r.inverted;
        EXPECT_FLOAT_EQ(br.NSimBlendFactor(r.p, r.complement), r.expected)
            << r.p.x << "," << r.p.y << "," << r.p.z << " inv " << r.inverted << " comp " << r.complement;
    }
}

TEST(NSimBridge, HostileSettingsMakeNoGrid)
{
    TwoSims sims(1.0f, 0.0f);
    struct Row {
        const char* name;
        SDBox box;
        float voxel;
        bool simulations;
    } rows[] = {
        {"voxel 0", SDBox({0, 0, 0}, {4, 4, 4}), 0.0f, true},
        {"voxel NaN", SDBox({0, 0, 0}, {4, 4, 4}), NAN, true},
        {"voxel negative", SDBox({0, 0, 0}, {4, 4, 4}), -1.0f, true},
        {"empty box", SDBox(), 1.0f, true},
        {"NaN box", SDBox({NAN, 0, 0}, {4, 4, 4}), 1.0f, true},
        {"infinite box", SDBox({-INFINITY, 0, 0}, {4, 4, 4}), 1.0f, true},
        {"2^20 cells per axis", SDBox({0, 0, 0}, {1, 1, 1}), 1.0f / 1048576.0f, true},
        {"3e9 cells on one axis", SDBox({0, 0, 0}, {3e9f, 1, 1}), 1.0f, true},
        {"flat box", SDBox({0, 0, 0}, {4, 4, 0.2f}), 1.0f, true},
        {"no simulation", SDBox({0, 0, 0}, {4, 4, 4}), 1.0f, false},
    };
    for (const Row& r : rows) {
        NSimBridge br;
        if (r.simulations) sims.Wire(br);
        br.box = r.box;
        br.voxelSize = r.voxel;
        br.channelFlags = 0xAE;
        br.SimulationStart(0, nullptr, 0, 0, nullptr);
        EXPECT_EQ(br.cellCount, 0u) << r.name;
        EXPECT_EQ(br.smoke, nullptr) << r.name;
        br.SimulationUpdate(1, nullptr, SDBox(), nullptr, nullptr);
        VoxelDataIN in{};
        VoxelDataOUT out{};
        EXPECT_EQ(br.ApplySource(0, 0, &in, &out), 0) << r.name;
    }
    // A failed allocation of one channel releases the others.
    NSimBridge br;
    sims.Wire(br);
    br.box = SDBox({0, 0, 0}, {4, 4, 4});
    br.voxelSize = 1.0f;
    br.channelFlags = 0xAE;
    br.SimulationStart(0, nullptr, 0, 0, nullptr);
    ASSERT_EQ(br.cellCount, 64u);
    // Releases the first grid so the next Start allocates from scratch.
    br.SimulationEnd(nullptr);
    // The first allocation fails; those after it succeed and are released again.
    FieldMemoryFaults faults;
    // The fault hits only the next heap allocation. The settings are cleared right after Start so
    // later allocations in the test are not affected.
    faults.failNextHeapAllocs = 1;
    SetFieldMemoryFaults(faults);
    br.SimulationStart(0, nullptr, 0, 0, nullptr);
    SetFieldMemoryFaults({});
    EXPECT_EQ(br.cellCount, 0u);
    EXPECT_EQ(br.smoke, nullptr);
    EXPECT_EQ(br.velocity[2], nullptr);
    EXPECT_EQ(br.color[0], nullptr);
}

TEST(NSimBridge, SavedFrameCarriesTheBridgeRecord)
{
    sourcetest::ScratchDir dir;
    Scene owner(8, 8, 8);
    NSimBridge br;
    br.axis = 1;
    br.inverted = 1;
    br.box = SDBox({-1.5f, 0.25f, 2.0f}, {3.0f, 3.5f, 6.0f});
    // Bridge nodes go into the saved frame as a record that LoadOutput reads back into bridges.
    owner.o->nodes = {&br};
    const std::wstring path = FromPath(dir / "f.kvc");
    vfFrameIOInfo info;
    ASSERT_EQ(owner.o->SaveOutput(path.c_str(), CHANNEL_SMOKE, &info, 1), 1);
    // Clears the owner's pointer to br, which is destroyed before owner.
    owner.o->nodes.clear();
    SmokeDynamicsMem back;
    vfFrameIOInfo readInfo;
    ASSERT_EQ(back.LoadOutput(path.c_str(), &readInfo, 0, CHANNEL_SMOKE, 0), 1);
    ASSERT_EQ(back.bridges.size(), 1u);
    const renderNSimBridge& r = *back.bridges[0];
    EXPECT_EQ(r.axis, 1);
    EXPECT_EQ(r.inverted, 1);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(r.PMin[a], br.box.min[a]);
        EXPECT_EQ(r.PMax[a], br.box.max[a]);
    }
}

TEST(NSimBridge, FillMatchesTheObjectsOwnNearestVoxelLookup)
{
    Scene a(12, 10, 14, 0.5f), b(9, 16, 8, 1.25f);
    a.Randomise(21, -1.0f);
    b.Randomise(22, 1.0f);
    NSimBridge br;
    br.simulationA = a.o.get();
    br.simulationB = b.o.get();
    // Rotations, scales and shifts, so that part of the bridge falls outside each grid.
    br.worldToA = SDMatrix3({0.8f, 0.6f, 0}, {-0.6f, 0.8f, 0}, {0, 0, 1.1f}, {0.3f, -0.2f, 1.0f});
    br.worldToB = SDMatrix3({1.2f, 0, 0}, {0, 0, 1}, {0, -1, 0}, {-1.0f, 0.5f, 6.0f});
    br.velocityRotationA = SDMatrix3({0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {});
    br.velocityRotationB = SDMatrix3::Identity;
    br.axis = 1;
    br.inverted = 1;
    br.voxelSize = 0.4f;
    br.channelFlags = 0xAE;
    br.box = SDBox({-4.0f, -3.0f, -1.0f}, {4.0f, 3.0f, 8.0f});
    br.SimulationStart(0, nullptr, 0, 0, nullptr);
    br.SimulationUpdate(3, nullptr, SDBox(), nullptr, nullptr);
    ASSERT_GT(br.cellCount, 1000u);

    int outside = 0;
    for (int x = 0; x < br.nx; ++x)
        for (int y = 0; y < br.ny; ++y)
            for (int z = 0; z < br.nz; ++z) {
                const int64_t i = x * br.xStride + int64_t{y} * br.nz + z;
                const SDPoint3 p{br.box.min.x + (x + 0.5f) * br.voxelSize, br.box.min.y + (y + 0.5f) * br.voxelSize,
                                 br.box.min.z + (z + 0.5f) * br.voxelSize};
                VoxelSample sa, sb;
                InitVoxelSample(&sa);
                InitVoxelSample(&sb);
                for (int c = 0; c < 3; ++c) sa.color[c] = sb.color[c] = 0.0f;
                outside += !a.o->LookupSampleAt(PointTransform(p, br.worldToA), 0xD1E, &sa);
                outside += !b.o->LookupSampleAt(PointTransform(p, br.worldToB), 0xD1E, &sb);
                // Same expected blend as the bit-exact fill test, but for one inverted y-axis
                // setup, compared with ==.
                float t = static_cast<float>(y) / static_cast<float>(br.ny - 1);
                t = 1.0f - t;
                const float s = 1.0f - t;
                ASSERT_EQ(br.fuel[i], s * sa.fuel + t * sb.fuel);
                ASSERT_EQ(br.smoke[i], s * sa.smoke + t * sb.smoke);
                ASSERT_EQ(br.temperature[i], s * sa.temperature + t * sb.temperature);
                const SDPoint3 va = VectorTransform(sa.velocity, br.velocityRotationA);
                const SDPoint3 vb = VectorTransform(sb.velocity, br.velocityRotationB);
                ASSERT_EQ(br.velocity[0][i], s * va.x + t * vb.x);
                ASSERT_EQ(br.velocity[2][i], s * va.z + t * vb.z);
                const float c = (s * sa.color[1] + t * sb.color[1]) * 65535.0f;
                // The colour is clamped at 65535 with min and then truncated.
                ASSERT_EQ(br.color[1][i], static_cast<uint16_t>(std::min(c, 65535.0f)));
            }
    // Some centres miss a grid, so the zero-sample path is covered too.
    EXPECT_GT(outside, 0);
}

}  // namespace KVR_UNITY_ID
