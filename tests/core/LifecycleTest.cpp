// Creation, defaults, reset and destruction of the voxel-flow object.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>

#include "core/Factories.h"
#include "core/SmokeDynamicsMem.h"
#include "support/RecordingHost.h"

namespace KVR_UNITY_ID {

// One table row pairs a readable field name with an accessor that widens the field to double and
// the value a freshly created object must hold.
struct DefaultRow {
    const char* name;
    std::function<double(const SmokeDynamicsMem&)> get;
    double expected;
};

// Expected values are compared with exact equality, so fields stored as float are written as
// double(float literal): double(0.1f) is not equal to 0.1. The bounds start inverted, with min at
// the largest float and max at its negative, so min exceeds max on every axis.
const DefaultRow kDefaults[] = {
    {"voxelSize", [](const SmokeDynamicsMem& o) { return o.voxelSize; }, 1.0},
    {"invVoxelSize", [](const SmokeDynamicsMem& o) { return o.invVoxelSize; }, 1.0},
    {"Lmax.x", [](const SmokeDynamicsMem& o) { return o.gridAxis[0].Lmax; }, 8.0},
    {"Lmax.z", [](const SmokeDynamicsMem& o) { return o.gridAxis[2].Lmax; }, 8.0},
    {"halfLmax.y", [](const SmokeDynamicsMem& o) { return o.halfLmax.y; }, 4.0},
    {"N0.x", [](const SmokeDynamicsMem& o) { return o.gridCells[0].N0; }, 0},
    {"N.y", [](const SmokeDynamicsMem& o) { return o.gridCells[1].N; }, 8},
    {"Nmax.z", [](const SmokeDynamicsMem& o) { return o.gridCells[2].Nmax; }, 8},
    {"cellCount", [](const SmokeDynamicsMem& o) { return static_cast<double>(o.cellCount); }, 512},
    {"channelMask", [](const SmokeDynamicsMem& o) { return o.channelMask; }, 0},
    {"memoryCap", [](const SmokeDynamicsMem& o) { return static_cast<double>(o.memoryCap); }, 0},
    {"minStepsPerFrame", [](const SmokeDynamicsMem& o) { return o.minStepsPerFrame; }, 1},
    {"maxStepsPerFrame", [](const SmokeDynamicsMem& o) { return o.maxStepsPerFrame; }, 1},
    {"dt", [](const SmokeDynamicsMem& o) { return o.dt; }, 1.0},
    {"adaptive", [](const SmokeDynamicsMem& o) { return o.adaptive; }, 0},
    {"adaptiveThreshold", [](const SmokeDynamicsMem& o) { return o.adaptiveThreshold; }, 0.5},
    {"spatialScale", [](const SmokeDynamicsMem& o) { return o.spatialScale; }, 1.0},
    {"buoyancyFactor1", [](const SmokeDynamicsMem& o) { return o.buoyancyFactor1; }, double(0.00004f)},
    {"vorticityAmount", [](const SmokeDynamicsMem& o) { return o.vorticityAmount; }, 0.25},
    {"gravityDirection.z", [](const SmokeDynamicsMem& o) { return o.gravityDirection[2]; }, -1.0},
    {"velocityFilterRadius", [](const SmokeDynamicsMem& o) { return o.velocityFilterRadius; }, 1},
    {"temperatureFilterRadius", [](const SmokeDynamicsMem& o) { return o.temperatureFilterRadius; }, 1},
    {"advectionStride", [](const SmokeDynamicsMem& o) { return o.advectionStride; }, 1.0},
    {"maxIterations", [](const SmokeDynamicsMem& o) { return o.maxIterations; }, 100},
    {"solverQuality", [](const SmokeDynamicsMem& o) { return o.solverQuality; }, 5},
    {"temperatureDissipation", [](const SmokeDynamicsMem& o) { return o.temperatureDissipation; }, double(0.1f)},
    {"temperatureDissipationFactor", [](const SmokeDynamicsMem& o) { return o.temperatureDissipationFactor; }, 1.0},
    {"smokeDissipation", [](const SmokeDynamicsMem& o) { return o.smokeDissipation; }, double(0.1f)},
    {"smokeDissipationFactor", [](const SmokeDynamicsMem& o) { return o.smokeDissipationFactor; }, 1.0},
    {"upresStrength", [](const SmokeDynamicsMem& o) { return o.upresStrength; }, 1.0},
    {"upresWeightFire", [](const SmokeDynamicsMem& o) { return o.upresWeightFire; }, 1},
    {"upresRange[2].lo", [](const SmokeDynamicsMem& o) { return o.upresRange[2][0]; }, double(0.001f)},
    {"upresRange[0].hi", [](const SmokeDynamicsMem& o) { return o.upresRange[0][1]; }, 2.0},
    {"threadCount", [](const SmokeDynamicsMem& o) { return o.threadCount; }, 1},
    {"noiseUpCoeffs[1]", [](const SmokeDynamicsMem& o) { return o.noiseUpCoeffs[1]; }, 0.75},
    {"noiseDownCoeffs[0]", [](const SmokeDynamicsMem& o) { return o.noiseDownCoeffs[0]; }, double(0.000334f)},
    {"noiseDownCoeffs[15]", [](const SmokeDynamicsMem& o) { return o.noiseDownCoeffs[15]; }, double(0.65534f)},
    {"noiseDownCoeffs[16]", [](const SmokeDynamicsMem& o) { return o.noiseDownCoeffs[16]; }, double(0.65534f)},
    {"noiseDownCoeffs[28]", [](const SmokeDynamicsMem& o) { return o.noiseDownCoeffs[28]; }, double(0.003546f)},
    {"noiseDownCoeffs[31]", [](const SmokeDynamicsMem& o) { return o.noiseDownCoeffs[31]; }, double(0.000334f)},
    {"randomSeedBase", [](const SmokeDynamicsMem& o) { return o.randomSeedBase; }, 10},
    {"waitTimeout", [](const SmokeDynamicsMem& o) { return o.waitTimeout; }, 1},
    {"readOnlyCaches", [](const SmokeDynamicsMem& o) { return o.readOnlyCaches; }, 0},
    {"mode", [](const SmokeDynamicsMem& o) { return o.mode; }, 99},
    {"frame", [](const SmokeDynamicsMem& o) { return o.frame; }, -1},
    {"cancelFlag", [](const SmokeDynamicsMem& o) { return o.cancelFlag.load(); }, 0},
    {"pauseFlag", [](const SmokeDynamicsMem& o) { return o.pauseFlag.load(); }, 0},
    {"fieldsAllocated", [](const SmokeDynamicsMem& o) { return o.fieldsAllocated; }, 0},
    {"retryHeap[44]", [](const SmokeDynamicsMem& o) { return o.retryHeap[44]; }, 1},
    {"allocMethod[7]", [](const SmokeDynamicsMem& o) { return o.allocMethod[7]; }, ALLOC_HEAP},
    {"worldBounds.min.x", [](const SmokeDynamicsMem& o) { return o.worldBounds.min.x; }, double(3.4028235e38f)},
    {"worldBounds.max.z", [](const SmokeDynamicsMem& o) { return o.worldBounds.max.z; }, double(-3.4028235e38f)},
    {"simToWorld[0][0]", [](const SmokeDynamicsMem& o) { return o.simToWorld.m[0][0]; }, 0.0},
};

// Without this overload, gtest would print each parameter as raw bytes, including the
// std::function. This way a failing row is reported by its name.
void PrintTo(const DefaultRow& row, std::ostream* os) { *os << row.name; }

// The fixture is empty and only carries the parameter type for TEST_P.
class DefaultsTable : public ::testing::TestWithParam<DefaultRow> {};

TEST_P(DefaultsTable, BothFactoriesGiveTheDefault)
{
    const DefaultRow& row = GetParam();
    // The two factories return different base types. Each pointer is bound to its matching Delete
    // function, which runs on scope exit even when the ASSERT below returns early.
    std::unique_ptr<BaseVoxelFlow, void (*)(BaseVoxelFlow*)> a(CreateSmokeDynamicsMem(), DeleteSmokeDynamicsMem);
    std::unique_ptr<VoxelFlowBase, void (*)(VoxelFlowBase*)> b(CreateVoxelFlow(), DeleteVoxelFlow);
    // Stops before dereferencing if either factory returned null.
    ASSERT_TRUE(a && b);
    // Relies on both factories producing a SmokeDynamicsMem. Otherwise dynamic_cast yields null
    // and the dereference is invalid.
    EXPECT_EQ(row.get(*dynamic_cast<SmokeDynamicsMem*>(a.get())), row.expected);
    EXPECT_EQ(row.get(*dynamic_cast<SmokeDynamicsMem*>(b.get())), row.expected);
}

// gtest instance names may hold only letters, digits and underscores, so each other character
// becomes '_'. For example, "upresRange[2].lo" becomes "upresRange_2__lo". The row names must stay
// distinct after this mapping.
INSTANTIATE_TEST_SUITE_P(Rows, DefaultsTable, ::testing::ValuesIn(kDefaults), [](const auto& info) {
    std::string n = info.param.name;
    // isalnum on a negative char value is undefined, hence the cast to unsigned char.
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
});

// Coefficient i is compared with 31 - i for i from 0 to 15, covering all 32 entries. At i = 3, 31
// - 3 = 28, so that pair is skipped.
TEST(Lifecycle, NoiseDownCoefficientsMirrorExceptOneValue)
{
    SmokeDynamicsMem o;
    for (int i = 0; i < 16; ++i) {
        if (31 - i == 28) continue;
        EXPECT_EQ(o.noiseDownCoeffs[i], o.noiseDownCoeffs[31 - i]) << i;
    }
    // Confirms the skipped pair really differs, so the exception cannot silently disappear.
    EXPECT_NE(o.noiseDownCoeffs[3], o.noiseDownCoeffs[28]);
}

TEST(Lifecycle, NewObjectHasNoFieldsAndNoHost)
{
    SmokeDynamicsMem o;
    // Every slot from 0 to kFieldCount - 1 must start null, not only the fields named in the
    // table.
    for (int id = 0; id < kFieldCount; ++id) EXPECT_EQ(o.fieldData[id], nullptr) << id;
    EXPECT_EQ(o.host, nullptr);
    EXPECT_EQ(o.baseObject, nullptr);
    EXPECT_TRUE(o.nodes.empty() && o.bridges.empty() && o.storedGeometry.empty());
}

// Passes as long as neither call crashes.
TEST(Lifecycle, DeletingNullDoesNothing)
{
    DeleteSmokeDynamicsMem(nullptr);
    DeleteVoxelFlow(nullptr);
}

TEST(Lifecycle, ReservedOperationsAnswerZeroWhateverTheState)
{
    SmokeDynamicsMem o;
    BaseVoxelFlow& api = o;
    // The first round runs on a fresh object. The second runs after cancelFlag and mode were
    // changed, showing the answers do not depend on either. B and C return nothing checkable and
    // only have to complete.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(api.ReservedOpA(), 0);
        EXPECT_EQ(api.ReservedOpD(), 0);
        EXPECT_EQ(api.ReservedOpE(), 0);
        EXPECT_EQ(api.ReservedOpF(), 0);
        api.ReservedOpB();
        api.ReservedOpC();
        o.cancelFlag = 1;
        o.mode = MODE_PROCESSING;
    }
}

// maxIterations stands in for a user setting that Reset must not clear.
TEST(Lifecycle, ResetWritesItsDebugLinesAndKeepsSettings)
{
    SmokeDynamicsMem o;
    o.maxIterations = 7;
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    // The object now holds the stream. The test ends through CloseDebugLog rather than closing the
    // file itself.
    o.debugLog = log;
    o.Reset();
    // Writes leave the position at the end, so the stream must be rewound before reading back.
    std::rewind(log);
    char buffer[128] = {};
    // Reads at most 127 bytes, leaving room for the zeroed terminator. The string is built from n,
    // so the comparison does not depend on that terminator.
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, log);
    EXPECT_EQ(std::string(buffer, n), "Reset called...\nReset done.\n");
    EXPECT_EQ(o.maxIterations, 7);
    EXPECT_EQ(o.fieldsAllocated, 0);
    o.CloseDebugLog();
    EXPECT_EQ(o.debugLog, nullptr);
    o.CloseDebugLog();  // a second close is harmless
}

TEST(Lifecycle, DestructorReleasesIlluminationArraysAndBridges)
{
    // ASan reports a leak if any of these is not released.
    auto* o = new SmokeDynamicsMem;
    // The object takes ownership of these new[] arrays and of the bridge. Only
    // DeleteSmokeDynamicsMem releases them here.
    o->illumRed = new float[8];
    o->illumGreen = new float[8];
    o->illumBlue = new float[8];
    o->illumClass = new uint8_t[8];
    o->illumRefineMarks = new uint8_t[8];
    o->bridges.push_back(new renderNSimBridge{});
    DeleteSmokeDynamicsMem(o);
}

TEST(Lifecycle, SetHostAndSetPause)
{
    RecordingHost host;
    SmokeDynamicsMem o;
    o.SetHost(&host);
    EXPECT_EQ(o.host, &host);
    // Any nonzero argument pauses. The stored flag is 1, not 5, and the call returns true.
    EXPECT_TRUE(o.SetPause(5));
    EXPECT_EQ(o.pauseFlag.load(), 1);
    // Zero clears the flag and returns false, so the return value mirrors the new pause state.
    EXPECT_FALSE(o.SetPause(0));
    EXPECT_EQ(o.pauseFlag.load(), 0);
}

}  // namespace KVR_UNITY_ID
