// Empty-voxel marking and obstacle filling of a loaded frame.
//
// The marking sets VOXEL_EMPTY on every interior voxel whose 3x3x3 neighbourhood holds
// nothing in the selected output channels, so that sampling, rendering and retiming
// can pass over it. The object's own operation (MarkEmptyVoxels) runs it on the
// process's helper threads, one per processor at most, and no thread is started for a
// frame; the entry point below lets a caller choose the thread count. Every way gives
// the same flags. The working rows are kept in the object from frame to frame, sized
// for the largest grid it has marked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Export.h"
#include "platform/FunctionRef.h"

class HelperPool;
class SmokeDynamicsMem;

/// Test seams of a pooled marking; the defaults are what the operation uses.
struct MarkingPoolSeam {
    /// The pool whose helpers take shares; null: the process's pool.
    HelperPool* pool = nullptr;
    /// Least interior cells of a share; 0: the floor below which waking a helper costs
    /// more than it saves. A small value cuts small grids into many shares.
    int64_t cellsPerShare = 0;
};

/// Runs the marking of `selector` (VoxelSampleMask bits 0x2 fuel, 0x4 smoke, 0x8
/// temperature, 0x10 velocity) on the calling thread and up to threads - 1 of the pool's
/// helper threads (platform/HelperPool.h), with no thread started for the call. The grid
/// is cut into shares of consecutive planes, bounded by the work (a floor of cells per
/// share), by the planes and by 48 threads; returns the thread count asked of the pool.
/// Shares are taken by whichever thread comes first, so a helper that is busy or could
/// not be started leaves its shares to the others, the calling thread at least, with
/// the same flags. Clears the object's cancel flag first, so a cancel left over from an
/// earlier operation does not skip the marking. Throws VfError, changing nothing, while
/// another threaded operation runs on the object, and std::bad_alloc, before any flag
/// changes, when the working rows cannot be had. `beforeAllocation` is a test seam: it
/// is told the bytes of each allocation of kept storage first and may throw.
KVR_API int MarkEmptyVoxelsOnPool(SmokeDynamicsMem& object, int selector, int threads,
                                  FunctionRef<void(size_t bytes)> beforeAllocation = {},
                                  const MarkingPoolSeam& seam = {});
