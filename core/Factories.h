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
