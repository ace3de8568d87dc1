// Empty-voxel marking and obstacle filling of a loaded frame.
//
// The marking sets VOXEL_EMPTY on every interior voxel whose 3x3x3 neighbourhood holds
// nothing in the selected output channels, so that sampling, rendering and retiming
// can pass over it. The object's own operation (MarkEmptyVoxels) runs it on one thread
// per processor; the entry point below lets a caller choose the team and how its
// threads are started.
#pragma once

#include "platform/Export.h"
#include "platform/ThreadTeam.h"

class SmokeDynamicsMem;

/// Runs the marking of `selector` (VoxelSampleMask bits 0x2 fuel, 0x4 smoke, 0x8
/// temperature, 0x10 velocity) on min(max(threads, 1), 48) threads of the object's
/// team and returns the thread count used: 1 when a thread could not be started, in
/// which case the calling thread marks the whole grid with the same result. Clears the
/// object's cancel flag first, so a cancel left over from an earlier operation does not
/// skip the marking. `startThread` is a test seam (empty: std::thread).
KVR_API int MarkEmptyVoxelsOnThreads(SmokeDynamicsMem& object, int selector, int threads,
                                     const ThreadStarter& startThread = {});
