// The exported functions that create and destroy voxel-flow objects.
#pragma once

#include "core/BaseVoxelFlow.h"
#include "core/VoxelFlowBase.h"
#include "platform/Export.h"

/// A new object in its initial state, as BaseVoxelFlow; null when it cannot be
/// allocated.
KVR_API BaseVoxelFlow* CreateSmokeDynamicsMem();
/// The same, as VoxelFlowBase.
KVR_API VoxelFlowBase* CreateVoxelFlow();
/// Destroys an object through operation 0; null is ignored.
KVR_API void DeleteSmokeDynamicsMem(BaseVoxelFlow* object);
/// Destroys an object through operation 0; null is ignored.
KVR_API void DeleteVoxelFlow(VoxelFlowBase* object);

/// Tells the object the largest grid (in cells) the loads to come will hold, so that
/// field storage is taken once at that size and kept from frame to frame. Only a hint:
/// every load still sizes itself by its own header, and a grid above the hint is taken
/// as without one. 0 (or less) forgets the hint. Null objects are ignored.
KVR_API void HintLargestGrid(BaseVoxelFlow* object, int64_t cells);
