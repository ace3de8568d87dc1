// Empty-voxel marking and obstacle filling of a loaded frame.
//
// The marking sets VOXEL_EMPTY on every interior voxel whose 3x3x3 neighbourhood holds
// nothing in the selected output channels, so that sampling, rendering and retiming
// can pass over it. The object's own operation (MarkEmptyVoxels) runs it on the
// process's helper threads, one per processor at most; the entry points below let a
// caller choose the thread count, and for a team of the object's own, how its threads
// are started. Every way gives the same flags. The working rows are kept in the object
// from frame to frame, sized for the largest grid it has marked.
#pragma once

#include <cstddef>

#include "platform/Export.h"
#include "platform/FunctionRef.h"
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

/// Runs the marking of `selector` on the calling thread and up to threads - 1 of the
/// process's helper threads (platform/HelperPool.h), with no thread started for the
/// call. The grid is cut into shares of consecutive planes, bounded by the work (a floor
/// of cells per share) and by 48 threads; returns the thread count asked of the pool.
/// Clears the object's cancel flag first. Throws VfError, changing nothing, while
/// another threaded operation runs on the object, and std::bad_alloc, before any flag
/// changes, when the working rows cannot be had. `beforeAllocation` is a test seam: it
/// is told the bytes of each allocation of kept storage first and may throw.
KVR_API int MarkEmptyVoxelsOnPool(SmokeDynamicsMem& object, int selector, int threads,
                                  FunctionRef<void(size_t bytes)> beforeAllocation = {});
