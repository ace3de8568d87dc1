// Nested-simulation records: from a simulation's bridge nodes into a cache frame, and
// from a frame into the renderer's blend regions.
//
// Every cache format stores the same record per bridge (NSimRecord, 32 bytes). A writer
// takes them from the writing simulation's nodes; a loader turns each record it reads
// into a renderNSimBridge held in the object's `bridges`.
#pragma once

#include <cstddef>
#include <vector>

#include "core/CacheRecords.h"
#include "core/SceneTypes.h"
#include "platform/Export.h"

class SmokeDynamicsMem;
class VoxelFlowBase;

// Hosts read renderNSimBridge objects directly, so their layout is part of the
// library's interface.
static_assert(offsetof(renderNSimBridge, extent) == 0);
static_assert(offsetof(renderNSimBridge, axis) == 12);
static_assert(offsetof(renderNSimBridge, inverted) == 16);
static_assert(offsetof(renderNSimBridge, PMin) == 20);
static_assert(offsetof(renderNSimBridge, PMax) == 32);
static_assert(sizeof(renderNSimBridge) == 44);

/// One record per node of `writer` that is a bridge (node kind 2 and really an
/// NSimBridge), in node order. The inverted flag is stored as 0 or 1, flipped when the
/// writer is the bridge's simulation B.
KVR_API std::vector<NSimRecord> CollectNSimRecords(SmokeDynamicsMem& writer);

/// Deletes the object's bridges and puts one new bridge per record in their place
/// (inverted stored as 0 or 1, extents updated). Strong guarantee: when memory runs
/// out the old bridges stay.
KVR_API void ReplaceBridges(VoxelFlowBase& object, const std::vector<NSimRecord>& records);
