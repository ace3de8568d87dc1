// NSimBridge: the nested-simulation bridge node (node kind 2).
//
// A bridge carries a simulation across a box from two other voxel-flow objects into
// the one it belongs to: over its box it keeps a small grid of its own, fills it by
// sampling simulations A and B and blending them linearly along one axis, and then
// acts as a box-walk source that writes the blend into its simulation. The cache
// writers store every bridge among a simulation's nodes as a nested-simulation record
// (axis, inverted flag, box), and the cache processing makes bridges from the records
// of a loaded frame so that the frames it writes carry them on.
//
// The box is in world space. The cache writers store it as held, so under a
// simulation-to-world transform that is not the identity a record holds a world box.
//
// The class sits in core, below the cache code that stores it; its source operations
// are defined with the other sources (sources/NSimBridgeSource.cpp). Members are in the
// order hosts that build bridges rely on.
#pragma once

#include <cstdint>

#include "core/SDBox.h"
#include "core/SDMatrix3.h"
#include "core/SceneTypes.h"
#include "platform/Export.h"

class SmokeDynamicsMem;

class KVR_API NSimBridge : public ApplyBaseKVRSource {
public:
    /// Highest thread count of a fill.
    static constexpr int kMaxFillThreads = 48;
    /// No fill yet.
    static constexpr int32_t kNoFill = INT32_MIN;

    /// Transforms zero, both boxes empty, no channel arrays, no simulations, one thread.
    NSimBridge();
    /// SimulationEnd(null): releases the channel arrays.
    ~NSimBridge() override;
    NSimBridge(const NSimBridge&) = delete;
    NSimBridge& operator=(const NSimBridge&) = delete;

    /// kNSimBridgeKind (2).
    int NodeType() override;
    /// 1 at any time.
    int IsSourceActive(int t) override;
    /// 1: the box walk.
    int GetSourceType(int t) override;
    int FuelType() override;    ///< 2, set
    int OxygenType() override;  ///< 0, leave
    int TempType() override;    ///< 2
    int SmokeType() override;   ///< 2
    int ColorType() override;   ///< 2
    /// Sizes and allocates the grid. An empty or non-finite box, a voxel size that is
    /// not positive, an axis of fewer than 1 or more than INT32_MAX cells, a missing
    /// simulation or a failed allocation leaves no grid (all arrays released).
    void SimulationStart(int t, KVRStatusWindow* window, float a, float value, INode* node) override;
    /// Copies all 13 words into simToWorld.
    void SetKavoraToWorldTM(const SDMatrix3& tm) override;
    /// Fills the grid once per host time, its x slabs split over
    /// clamp(threadCount, 1, 48) threads; returns when every slab is filled.
    void SimulationUpdate(int t, KVRStatusWindow* window, const SDBox& box, INode* grid, INode* self) override;
    /// Releases the channel arrays; no fill since.
    void SimulationEnd(INode* node) override;
    /// The box (world space).
    void GetWorldBoundingBox(int t, SDBox& out) override;
    /// The box through the inverse of simToWorld.
    void GetBoundingBoxInKVRSpace(int t, SDBox& out) override;
    void BeginApply(INode* node, const SDBox& centres, float voxelSize) override;
    void EndApply() override;
    /// The blended cell under the input position (taken to world space by the input's
    /// transform) with flag 0x200; 0 outside the box or without a grid.
    int ApplySource(int t, uint64_t index, const VoxelDataIN* in, VoxelDataOUT* out) override;
    int GetSampleSetCount() override;  ///< 0
    void GetSampleSetSize(int set, int* ni, int* nj, int* nk) override;
    int GetSamplePosition(int set, uint64_t index, int i, int j, int k, SDPoint3* position,
                          SDPoint3* direction) override;  ///< 0

    /// Blend weight of simulation A at world point p: 1 outside the box; otherwise
    /// w = 1 - t (t the position along the axis, reversed when inverted), or 1 - w with
    /// complement.
    float NSimBlendFactor(SDPoint3 p, int complement) const;
    /// Fills the x slabs start, start + step, ... of the grid (one fill thread's share).
    void FillSlabs(int start, int step);

    SDMatrix3 simToWorld;       ///< set by SetKavoraToWorldTM
    int32_t lastFillTime = kNoFill;
    float startValue = 0.0f;    ///< the second float of SimulationStart, kept, never read
    int32_t nx = 0, ny = 0, nz = 0;  ///< cells of the bridge grid
    int64_t xStride = 0;        ///< ny * nz
    uint64_t cellCount = 0;     ///< nx * ny * nz
    // One value per cell, each only when its channel bit is set; null otherwise.
    float* fuel = nullptr;
    float* smoke = nullptr;
    float* temperature = nullptr;
    float* velocity[3] = {};
    uint16_t* color[3] = {};  ///< value / 65535 is the colour
    float voxelSize = 0.0f;   ///< cell edge of the bridge grid
    /// ChannelMask bits: 0x02 fuel, 0x04 temperature, 0x08 smoke, 0x20 velocity, 0x80 colour.
    uint8_t channelFlags = 0;
    int32_t axis = 0;      ///< blend axis: 0 x, 1 y, 2 z
    int32_t inverted = 0;  ///< non-zero: the blend runs the other way
    SDBox box;             ///< the bridge's box, world space
    SDBox secondBox;       ///< empty; not read by the bridge
    /// The two simulations blended: A weighs 1 - t, B weighs t. Not owned. A cache
    /// writer that is simulation B stores the inverted flag flipped.
    SmokeDynamicsMem* simulationA = nullptr;
    SmokeDynamicsMem* simulationB = nullptr;
    /// World point to each simulation's space, and each simulation's velocity into the
    /// bridge's space (linear part only).
    SDMatrix3 velocityRotationA, worldToA, velocityRotationB, worldToB;
    float axisLength[3] = {};  ///< box maximum - minimum + 1e-6 per axis
};
