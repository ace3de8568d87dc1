// The spline-follow carry buffer: three 16-bit codes per cell that the spline-follow
// force writes and the Default advection adds to its traces.
//
// A host's spline-follow node makes the buffer while it is prepared in the source pass,
// either with AllocateSplineFollowBuffer or with its own new uint16_t[]; the object
// releases it with FreeSplineFollowBuffer (delete[]) in every case. The helper records
// the size of each buffer it made, so that the force can refuse a buffer made for a
// smaller grid; a buffer the helper did not make has no recorded size.
#pragma once

#include <cstdint>

#include "platform/Export.h"

/// A zeroed buffer of 3 x cellCount codes made with new uint16_t[](), its code count
/// recorded; null when cellCount is 0, too large, or memory runs out.
KVR_API uint16_t* AllocateSplineFollowBuffer(uint64_t cellCount);
/// delete[] of a carry buffer, forgetting its recorded size; null is ignored.
KVR_API void FreeSplineFollowBuffer(uint16_t* buffer);
/// The codes AllocateSplineFollowBuffer made for buffer; 0 for any other pointer.
KVR_API uint64_t SplineFollowBufferCodes(const uint16_t* buffer);
