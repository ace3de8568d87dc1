// The emission gather's own interface beside SmokeDynamicsMem::RunIllumGather: the
// seam through which tests make its allocations fail.
#pragma once

#include "platform/Export.h"

/// Test seam: answers true for the gather allocation that is to fail as if its memory
/// could not be had (0 the falloff table, l = 1 to 9 the arrays of pyramid level l).
/// Null (the default) attempts every allocation.
using IllumGatherAllocationFails = bool (*)(int which);
KVR_API void SetIllumGatherAllocationSeam(IllumGatherAllocationFails fails);
