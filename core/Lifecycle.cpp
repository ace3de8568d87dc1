// Creation, destruction and reset of the voxel-flow object, and the reserved slots of
// its operation table.
#include <algorithm>
#include <new>
#include <optional>

#include "core/CarryBuffer.h"
#include "core/Factories.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"

SmokeDynamicsMem::SmokeDynamicsMem()
{
    SetDefaults();
    // Every field may try the heap first; a field that fell back to page-backed
    // memory keeps doing so until its byte is set again.
    std::fill(std::begin(retryHeap), std::end(retryHeap), uint8_t{1});
}

void SmokeDynamicsMem::SetDefaults()
{
    SetSettingDefaults();
    voxelSize = 1.0f;
    invVoxelSize = 1.0f;
    for (int a = 0; a < 3; ++a) {
        gridAxis[a] = GridAxis{0.0f, 0.0f, 8.0f};
        gridCells[a] = GridAxisCells{0, 8, 8};
        halfLmax[a] = 4.0f;
    }
    strideX = 64;
    cellCount = 512;
    channelMask = 0;
    memoryCap = 0;
}

SmokeDynamicsMem::~SmokeDynamicsMem()
{
    // Destruction never throws: a field whose release fails is reported (when a host
    // is listening) and the rest of the object is released all the same.
    try {
        Reset();
    } catch (const VfError& e) {
        if (host) host->Log(e.what(), 1);
    } catch (...) {
    }
    CloseDebugLog();
    // The noise tile and a base object the start made outlive a run that was never
    // ended; they go with the object.
    ReleaseStartBaseObject();
    FreeNoiseTile();
    FreeSplineFollowBuffer(splineFollowVelocity);
    splineFollowVelocity = nullptr;
    FreeVorticityWork();  // Reset released it unless that threw
    delete[] illumRed;
    delete[] illumGreen;
    delete[] illumBlue;
    delete[] illumClass;
    delete[] illumRefineMarks;
    illumRed = illumGreen = illumBlue = nullptr;
    illumClass = illumRefineMarks = nullptr;
}

void SmokeDynamicsMem::Reset()
{
    // Stage storage kept from step to step goes with the grid it served; a grid move
    // (which resets keeping field storage) leaves it for the steps to come.
    FreeVorticityWork();
    ResetKeeping(0);
}

void SmokeDynamicsMem::ResetKeeping(uint64_t keep)
{
    if (debugLog) {
        std::fputs("Reset called...\n", debugLog);
        std::fflush(debugLog);
    }
    // The carry buffer is sized for the grid being released.
    FreeSplineFollowBuffer(splineFollowVelocity);
    splineFollowVelocity = nullptr;
    splineFollowActive = 0;
    // Free every field even when one release fails, so one bad mapping does not leak
    // the others; the first failure is passed on afterwards.
    std::optional<VfError> firstFailure;
    for (int id = 0; id < kFieldCount; ++id) {
        // Only storage the field owns can be kept; an alias is always dropped.
        if (((keep >> id) & 1u) != 0 && allocMethod[id] != ALLOC_ALIAS) continue;
        try {
            FreeField(static_cast<FieldId>(id));
        } catch (const VfError& e) {
            if (!firstFailure) firstFailure = e;
        }
    }
    // Spares of the grid moves go with the fields.
    try {
        ReleaseMoveSpares();
    } catch (const VfError& e) {
        if (!firstFailure) firstFailure = e;
    }
    // So does what a frame reader kept for its next load.
    vdbLoadKeep.reset();
    if (debugLog) {
        std::fputs("Reset done.\n", debugLog);
        std::fflush(debugLog);
    }
    for (FieldId id : {FIELD_OUT_OXYGEN, FIELD_OUT_FIRE, FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE,
                       FIELD_PROJECTION_SPARE}) {
        if (((keep >> id) & 1u) == 0) fieldData[id] = nullptr;
    }
    fieldsAllocated = 0;
    if (firstFailure) throw *firstFailure;
}

int SmokeDynamicsMem::ReservedOpA() { return 0; }
void SmokeDynamicsMem::ReservedOpB() {}
void SmokeDynamicsMem::ReservedOpC() {}
int SmokeDynamicsMem::ReservedOpD() { return 0; }
int SmokeDynamicsMem::ReservedOpE() { return 0; }
int SmokeDynamicsMem::ReservedOpF() { return 0; }

void SmokeDynamicsMem::SetHost(SimulationHost* newHost) { host = newHost; }

void SmokeDynamicsMem::CloseDebugLog()
{
    if (debugLog) {
        std::fclose(debugLog);
        debugLog = nullptr;
    }
}

BaseVoxelFlow* CreateSmokeDynamicsMem()
{
    return new (std::nothrow) SmokeDynamicsMem();
}

VoxelFlowBase* CreateVoxelFlow()
{
    return new (std::nothrow) SmokeDynamicsMem();
}

void HintLargestGrid(BaseVoxelFlow* object, int64_t cells)
{
    if (auto* o = dynamic_cast<SmokeDynamicsMem*>(object)) o->storageCellsHint = cells > 0 ? cells : 0;
}

void DeleteSmokeDynamicsMem(BaseVoxelFlow* object)
{
    delete object;
}

void DeleteVoxelFlow(VoxelFlowBase* object)
{
    delete object;
}
