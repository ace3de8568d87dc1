// The operation table is an interface: hosts call the object by position. These tests
// read the position of every declared operation from the compiler's table layout and
// compare it with the numbering of OperationIds.h and SimulationHost.h.
//
// Itanium C++ ABI: a pointer to a virtual member function holds 1 + the byte offset of
// its slot in the table; a virtual destructor takes two slots (complete and deleting),
// so operation N >= 1 lives in slot N + 1 when the destructor is declared first.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "core/BaseVoxelFlow.h"
#include "core/OperationIds.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlowBase.h"

namespace KVR_UNITY_ID {

// Checks that each operation of the two interface classes and each host callback sits at the table
// slot its number names. OperationRows and HostRows build one Row per member, pairing the member's
// name as text, the slot that VirtualSlot reads out of a pointer to that member, and the number
// from the OP_ or HOST_ constants. The tests compare slot with number, check that the numbers form
// one unbroken run, check that the implementation class keeps the slots, and check that plain
// helpers take none. MemberPointerBits mirrors the two words of an Itanium pointer to member
// function: an address or offset word, then a this-adjustment.
struct MemberPointerBits {
    uintptr_t ptr;
    ptrdiff_t adj;
};

/// The table slot of a virtual member function, or -1 for a non-virtual one.
template <typename Pmf>
long VirtualSlot(Pmf pmf)
{
    // A pointer to member function that is not two words wide is not laid out as this code
    // expects, so the build stops instead of reading the wrong bytes.
    static_assert(sizeof(Pmf) == sizeof(MemberPointerBits), "Itanium member-function pointer");
    MemberPointerBits bits;
    // Copying the bytes reads the pointer's representation without a cast between unrelated types.
    std::memcpy(&bits, &pmf, sizeof bits);
    // Under the Itanium layout a non-virtual member holds its function's address, whose low bit is
    // clear, while a virtual one holds an odd value.
    if ((bits.ptr & 1) == 0) return -1;
    // The byte offset divided by the pointer size gives the slot; with 8-byte pointers slot 5 sits
    // at byte 40, the word holds 41, and (41 - 1) / 8 = 5.
    return static_cast<long>((bits.ptr - 1) / sizeof(void*));
}

// One checked member: its name for failure messages, the slot measured from the compiler's layout,
// and the number the headers give it.
struct Row {
    const char* name;
    long slot;
    int expected;
};

// Stringizing gives the row's name and token pasting picks the constant, so each listed member
// needs a constant named OP_ followed by exactly the same name, or the file does not compile.
#define OP_ROW(Class, Name) Row{#Name, VirtualSlot(&Class::Name), OP_##Name}

// Every numbered operation must appear once; a member added to the table without a row here makes
// the count assertion in the first test fail. Each row carries its own number, so the order of the
// list does not affect the tests.
std::vector<Row> OperationRows()
{
    return {
    OP_ROW(VoxelFlowBase, SaveOutput),
    OP_ROW(VoxelFlowBase, LoadOutput),
    OP_ROW(VoxelFlowBase, AllocateChannelFields),
    OP_ROW(VoxelFlowBase, GetOutputInfo),
    OP_ROW(VoxelFlowBase, LoadOutputHeader),
    OP_ROW(VoxelFlowBase, ApplyOutputHeader),
    OP_ROW(VoxelFlowBase, Reset),
    OP_ROW(VoxelFlowBase, CopyFrom),
    OP_ROW(VoxelFlowBase, IntersectRay),
    OP_ROW(VoxelFlowBase, SmearAlongVelocity),
    OP_ROW(VoxelFlowBase, SharpenField),
    OP_ROW(VoxelFlowBase, IsFieldAllocated),
    OP_ROW(VoxelFlowBase, GetFieldU16),
    OP_ROW(VoxelFlowBase, GetField),
    OP_ROW(VoxelFlowBase, GetFlags),
    OP_ROW(VoxelFlowBase, GetSmoke),
    OP_ROW(VoxelFlowBase, GetFire),
    OP_ROW(VoxelFlowBase, GetTemperature),
    OP_ROW(VoxelFlowBase, GetColor),
    OP_ROW(VoxelFlowBase, GetVelocity),
    OP_ROW(VoxelFlowBase, GetVelocityXYZ),
    OP_ROW(VoxelFlowBase, GetTexture),
    OP_ROW(VoxelFlowBase, GetTextureXYZ),
    OP_ROW(VoxelFlowBase, SetSmoke),
    OP_ROW(VoxelFlowBase, SetFire),
    OP_ROW(VoxelFlowBase, SetTemperature),
    OP_ROW(VoxelFlowBase, SetColor),
    OP_ROW(VoxelFlowBase, SetVelocity),
    OP_ROW(VoxelFlowBase, SetVelocityXYZ),
    OP_ROW(VoxelFlowBase, SetTexture),
    OP_ROW(VoxelFlowBase, SetTextureXYZ),
    OP_ROW(VoxelFlowBase, LookupIllumMap),
    OP_ROW(VoxelFlowBase, SampleVectorAt),
    OP_ROW(VoxelFlowBase, SampleTextureAt),
    OP_ROW(VoxelFlowBase, SampleVelocityAt),
    OP_ROW(VoxelFlowBase, LookupVelocitySmokeAt),
    OP_ROW(VoxelFlowBase, SampleSmokeAt),
    OP_ROW(VoxelFlowBase, SampleTemperatureAt),
    OP_ROW(VoxelFlowBase, LookupSampleAt),
    OP_ROW(VoxelFlowBase, SampleArrayAt),
    OP_ROW(VoxelFlowBase, SampleAt),
    OP_ROW(VoxelFlowBase, GetSampleAtIndex),
    OP_ROW(VoxelFlowBase, GetRegionFade),
    OP_ROW(VoxelFlowBase, ShadeSample),
    OP_ROW(VoxelFlowBase, BeginIllumMap),
    OP_ROW(VoxelFlowBase, IllumMapPassThread),
    OP_ROW(VoxelFlowBase, IllumMapRefineThread),
    OP_ROW(VoxelFlowBase, FinishIllumMap),
    OP_ROW(BaseVoxelFlow, GetWorldBounds),
    OP_ROW(BaseVoxelFlow, ResizeFrameStats),
    OP_ROW(BaseVoxelFlow, StoreFrameStats),
    OP_ROW(BaseVoxelFlow, EstimateRemaining),
    OP_ROW(BaseVoxelFlow, FreeEffectorLists),
    OP_ROW(BaseVoxelFlow, FitBoxToContainer),
    OP_ROW(BaseVoxelFlow, GetSnapOffset),
    OP_ROW(BaseVoxelFlow, MakeVersionedOutputPath),
    OP_ROW(BaseVoxelFlow, SetReadOnlyCaches),
    OP_ROW(BaseVoxelFlow, SetWaitForCache),
    OP_ROW(BaseVoxelFlow, IsOldCacheVersion),
    OP_ROW(BaseVoxelFlow, SaveSim),
    OP_ROW(BaseVoxelFlow, LoadSim),
    OP_ROW(BaseVoxelFlow, MarkEmptyVoxels),
    OP_ROW(BaseVoxelFlow, GetMemoryUsed),
    OP_ROW(BaseVoxelFlow, ClearFlags),
    OP_ROW(BaseVoxelFlow, StartAdaptiveGrid),
    OP_ROW(BaseVoxelFlow, ResizeToInclude),
    OP_ROW(BaseVoxelFlow, ResizeBoundaries),
    OP_ROW(BaseVoxelFlow, ApplySources),
    OP_ROW(BaseVoxelFlow, StartSimulation),
    OP_ROW(BaseVoxelFlow, SimulateFrame),
    OP_ROW(BaseVoxelFlow, ReservedOpA),
    OP_ROW(BaseVoxelFlow, ReservedOpB),
    OP_ROW(BaseVoxelFlow, ReservedOpC),
    OP_ROW(BaseVoxelFlow, GetFieldU8),
    OP_ROW(BaseVoxelFlow, ReservedOpD),
    OP_ROW(BaseVoxelFlow, ReservedOpE),
    OP_ROW(BaseVoxelFlow, FreeOutputFields),
    OP_ROW(BaseVoxelFlow, AllocateSimulationFields),
    OP_ROW(BaseVoxelFlow, SimulateStep),
    OP_ROW(BaseVoxelFlow, PBV),
    OP_ROW(BaseVoxelFlow, BurnFuel),
    OP_ROW(BaseVoxelFlow, BurnFuelModel2),
    OP_ROW(BaseVoxelFlow, DissipateRoTemp),
    OP_ROW(BaseVoxelFlow, CADE),
    OP_ROW(BaseVoxelFlow, ReservedOpF),
    OP_ROW(BaseVoxelFlow, SharpenFieldThread),
    OP_ROW(BaseVoxelFlow, SmearAlongVelocityThread),
    OP_ROW(BaseVoxelFlow, SetHost),
    OP_ROW(BaseVoxelFlow, SetPause),
    OP_ROW(BaseVoxelFlow, ResetTextureBlend),
    OP_ROW(BaseVoxelFlow, EndSimulation),
    OP_ROW(BaseVoxelFlow, GrowBoundaries),
    OP_ROW(BaseVoxelFlow, BeginProcessing),
    OP_ROW(BaseVoxelFlow, EndProcessing),
    OP_ROW(BaseVoxelFlow, ProcessCache),
    OP_ROW(BaseVoxelFlow, ProcessFrameThread),
    OP_ROW(BaseVoxelFlow, ProcessFrame),
    OP_ROW(BaseVoxelFlow, BlendFramesThread),
    OP_ROW(BaseVoxelFlow, RetimeChannelThread),
    OP_ROW(BaseVoxelFlow, AdvectChannelThread),
    OP_ROW(BaseVoxelFlow, AdvectChannelU16Thread),
    OP_ROW(BaseVoxelFlow, InterpolateColor),
    OP_ROW(BaseVoxelFlow, InterpolateU16),
    OP_ROW(BaseVoxelFlow, InterpolateFields),
    OP_ROW(BaseVoxelFlow, MinimizeGrid),
    OP_ROW(BaseVoxelFlow, ApplyObject),
    OP_ROW(BaseVoxelFlow, ApplyBoxSource),
    OP_ROW(BaseVoxelFlow, ApplySampledSource),
    OP_ROW(BaseVoxelFlow, ApplyClearingSource),
    OP_ROW(BaseVoxelFlow, ApplyForceFieldNode),
    OP_ROW(BaseVoxelFlow, SetWallFlags),
    OP_ROW(BaseVoxelFlow, SmoothFlaggedVoxels),
    OP_ROW(BaseVoxelFlow, GetTurbulence),
    OP_ROW(BaseVoxelFlow, FreeNoiseTile),
    OP_ROW(BaseVoxelFlow, LinkSimToOutputFields),
    OP_ROW(BaseVoxelFlow, SwapSimAndOutputFields),
    OP_ROW(BaseVoxelFlow, UnlinkSimFields),
    OP_ROW(BaseVoxelFlow, GetVmax),
    OP_ROW(BaseVoxelFlow, InterpolateArray),
    OP_ROW(BaseVoxelFlow, GetSimSmoke),
    OP_ROW(BaseVoxelFlow, GetSimFuel),
    OP_ROW(BaseVoxelFlow, GetSimOxygen),
    OP_ROW(BaseVoxelFlow, GetSimTemperature),
    OP_ROW(BaseVoxelFlow, GetSimColor),
    OP_ROW(BaseVoxelFlow, GetColorR),
    OP_ROW(BaseVoxelFlow, GetColorG),
    OP_ROW(BaseVoxelFlow, GetColorB),
    OP_ROW(BaseVoxelFlow, GetSimVelocity),
    OP_ROW(BaseVoxelFlow, GetSimVelocityXYZ),
    OP_ROW(BaseVoxelFlow, GetSimTexture),
    OP_ROW(BaseVoxelFlow, GetSimTextureXYZ),
    OP_ROW(BaseVoxelFlow, GetSimTextureBXYZ),
    OP_ROW(BaseVoxelFlow, GetHFenergyField),
    OP_ROW(BaseVoxelFlow, SetWorkU16),
    OP_ROW(BaseVoxelFlow, SetFlags),
    OP_ROW(BaseVoxelFlow, SetSimSmoke),
    OP_ROW(BaseVoxelFlow, SetSimFuel),
    OP_ROW(BaseVoxelFlow, SetSimOxygen),
    OP_ROW(BaseVoxelFlow, SetSimTemperature),
    OP_ROW(BaseVoxelFlow, SetSimVelocity),
    OP_ROW(BaseVoxelFlow, SetSimVelocityXYZ),
    OP_ROW(BaseVoxelFlow, SetColorRaw),
    OP_ROW(BaseVoxelFlow, SetColorR),
    OP_ROW(BaseVoxelFlow, SetColorG),
    OP_ROW(BaseVoxelFlow, SetColorB),
    OP_ROW(BaseVoxelFlow, SetSimTexture),
    OP_ROW(BaseVoxelFlow, SetSimTextureXYZ),
    OP_ROW(BaseVoxelFlow, SetSimTextureBXYZ),
    OP_ROW(BaseVoxelFlow, AddTurbulenceAt),
    OP_ROW(BaseVoxelFlow, AddVorticityAt),
    OP_ROW(BaseVoxelFlow, GetOxygen),
    OP_ROW(BaseVoxelFlow, GetTextureBXYZ),
    OP_ROW(BaseVoxelFlow, SetOxygen),
    OP_ROW(BaseVoxelFlow, SampleAtGrid),
    OP_ROW(BaseVoxelFlow, IsOutside),
    OP_ROW(BaseVoxelFlow, CloseDebugLog),
    OP_ROW(BaseVoxelFlow, ComputeSplineFollow),
    };
}

// Same scheme as OP_ROW for the host interface, with the HOST_ prefix and every pointer taken
// through SimulationHost.
#define HOST_ROW(Name) Row{#Name, VirtualSlot(&SimulationHost::Name), HOST_##Name}

// Host rows are later compared with their numbers directly, without the one-slot shift used for
// operations.
std::vector<Row> HostRows()
{
    return {
        HOST_ROW(Progress), HOST_ROW(ContinueRunning), HOST_ROW(AbortSimulation), HOST_ROW(Log),
        HOST_ROW(OnGridResizing), HOST_ROW(FillObstacleVoxelsOnLoad), HOST_ROW(GetLoadChannelMask),
        HOST_ROW(GetSaveChannelMask), HOST_ROW(IsExported), HOST_ROW(IsSimulated), HOST_ROW(GetPath),
        HOST_ROW(GetScale), HOST_ROW(OnSimulationStart), HOST_ROW(GetTicksPerFrame), HOST_ROW(OnProcessFrames),
        HOST_ROW(OnProcessFraction), HOST_ROW(ProcessLoadedFrame), HOST_ROW(GetRetimeStep),
        HOST_ROW(SetProcessingText), HOST_ROW(ShowMessage), HOST_ROW(GetDefaultOutputDirectory),
        HOST_ROW(OnStepStart), HOST_ROW(OnSourcesApplied), HOST_ROW(OnForcesDone), HOST_ROW(OnAdvectFieldsDone),
        HOST_ROW(OnAdvectVelocitiesDone), HOST_ROW(OnProjectionDone), HOST_ROW(OnDissipationDone),
        HOST_ROW(OnBurnDone), HOST_ROW(OnFrameLoaded), HOST_ROW(ApplyVorticityEffectors),
        HOST_ROW(SkipApplyForces), HOST_ROW(SkipAdvectFields), HOST_ROW(SkipAdvectVelocities),
        HOST_ROW(SkipProjection), HOST_ROW(SkipBurn), HOST_ROW(OnGridUpdated), HOST_ROW(UseDeflate),
        HOST_ROW(GetChannelMapping),
    };
}

TEST(OperationTable, EveryOperationSitsAtItsNumber)
{
    const std::vector<Row> rows = OperationRows();
    // Operation numbers start at 1, so the count constant is one past the last number and there is
    // one row fewer than its value; an added or dropped row stops the test here before any slot is
    // compared.
    ASSERT_EQ(rows.size(), static_cast<size_t>(kVoxelFlowOpCount - 1));
    for (const Row& row : rows) {
        // With the destructor's two slots first, an operation numbered 1 must read slot 2; a
        // member declared in the wrong order, or not virtual and so reading -1, fails here with
        // its name.
        EXPECT_EQ(row.slot, row.expected + 1) << row.name << " is declared out of its table position";
    }
}

TEST(OperationTable, NumbersCoverOneToLastWithoutGaps)
{
    // A set drops repeats, so two operations sharing a number show up as a smaller size; with the
    // size, the smallest number 1 and the largest count - 1 all holding, the numbers are exactly 1
    // through count - 1.
    std::set<int> numbers;
    for (const Row& row : OperationRows()) numbers.insert(row.expected);
    ASSERT_EQ(numbers.size(), static_cast<size_t>(kVoxelFlowOpCount - 1));
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), kVoxelFlowOpCount - 1);
    // Pins kLastVoxelFlowBaseOp at 48, the number of VoxelFlowBase rows in OperationRows.
    EXPECT_EQ(kLastVoxelFlowBaseOp, 48);
}

TEST(OperationTable, ImplementationKeepsThePositions)
{
    // The implementation's second base holds plain settings only, so the interfaces
    // stay its primary base and its overrides reuse their slots.
    EXPECT_EQ(VirtualSlot(&SmokeDynamicsMem::SaveOutput), OP_SaveOutput + 1);
    // The first and last operation of each part are probed on the derived class; if its layout
    // shifted the table, these slots would move away from the interface numbers.
    EXPECT_EQ(VirtualSlot(&SmokeDynamicsMem::FinishIllumMap), OP_FinishIllumMap + 1);
    EXPECT_EQ(VirtualSlot(&SmokeDynamicsMem::GetWorldBounds), OP_GetWorldBounds + 1);
    EXPECT_EQ(VirtualSlot(&SmokeDynamicsMem::ComputeSplineFollow), OP_ComputeSplineFollow + 1);
    // Fails as soon as SmokeSettings gains a virtual member or a polymorphic base.
    EXPECT_FALSE(std::is_polymorphic_v<SmokeSettings>);
    // Helpers outside the table must not take a slot.
    EXPECT_EQ(VirtualSlot(&SmokeDynamicsMem::SwapFields), -1);
    EXPECT_EQ(VirtualSlot(&SmokeDynamicsMem::AllocateField), -1);
}

TEST(OperationTable, HostOperationsSitAtTheirPositions)
{
    const std::vector<Row> rows = HostRows();
    // Each host callback has one row, so HOST_OpCount must equal the number of rows.
    ASSERT_EQ(rows.size(), static_cast<size_t>(HOST_OpCount));
    for (const Row& row : rows) {
        // Here the number itself is the expected slot.
        EXPECT_EQ(row.slot, row.expected) << "SimulationHost::" << row.name << " is declared out of its position";
    }
}

}  // namespace KVR_UNITY_ID
