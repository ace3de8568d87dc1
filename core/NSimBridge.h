// NSimBridge: the nested-simulation bridge node (node kind 2).
//
// A bridge blends two simulations across a box along one axis. The cache writers store
// every bridge among a simulation's nodes as a nested-simulation record, and the cache
// processing makes bridges from the records of a loaded frame so that the frames it
// writes carry them on. This class holds what those two need: the blend settings, the
// two simulations and the members a bridge starts with. It sits in core, below the cache
// code that stores it; the bridge's source pass is defined with the other sources.
#pragma once

#include <cstdint>

#include "core/SDBox.h"
#include "core/SDMatrix3.h"
#include "core/SceneTypes.h"
#include "platform/Export.h"

class SmokeDynamicsMem;

class KVR_API NSimBridge : public BaseKVRNode {
public:
    /// Transforms zero, blend box empty, no channel arrays, no simulations, one thread.
    NSimBridge();
    /// Releases the channel arrays the bridge holds.
    ~NSimBridge() override;
    NSimBridge(const NSimBridge&) = delete;
    NSimBridge& operator=(const NSimBridge&) = delete;

    /// kNSimBridgeKind (2).
    int NodeType() override;

    int32_t threadCount = 1;  ///< threads the bridge may use for its own work
    SDMatrix3 nodeTransform;  ///< node space to world space
    SDMatrix3 worldToSim;     ///< world space to the owning simulation's space

    int32_t axis = 0;      ///< blend axis: 0 x, 1 y, 2 z
    int32_t inverted = 0;  ///< non-zero: the blend runs the other way
    /// The blend region in the owning simulation's space.
    SDBox box;

    /// The two simulations blended: A weighs 1 - t, B weighs t. Not owned. A cache
    /// writer that is simulation B stores the inverted flag flipped.
    SmokeDynamicsMem* simulationA = nullptr;
    SmokeDynamicsMem* simulationB = nullptr;

    // The bridge's own grid, one value per cell; null until the source pass sizes it.
    float* fuel = nullptr;
    float* smoke = nullptr;
    float* temperature = nullptr;
    float* velocity[3] = {};
    uint16_t* color[3] = {};
};
