// The grid an Extra Detail run lays over its low-detail base frame: the source pass
// does it before every step and the start before the first fill, so both take it
// from here.
#pragma once

#include "core/SmokeDynamicsMem.h"

/// The 8 x 8 x 8 grid an adaptive run starts from, in the middle of the container
/// (offset Nmax / 2 - 4 per axis), allocated. False when the allocation fails.
KVR_API bool LayOutInitialGrid(SmokeDynamicsMem& o);

/// ResizeBoundaries' request of a grid over `base` scaled by `factor`: per axis the
/// base offset and the base cell count times the factor, truncated. False when one
/// is not a finite 32-bit value.
KVR_API bool ScaledBaseExtent(const SmokeDynamicsMem& base, float factor, int out[6]);
