// The texture-coordinate restart after a saved frame in EIG mode.
//
// Once a frame's texture coordinates are in the file, EIG mode lets them start again
// from each cell's own position in the container, except in voxels marked to keep
// theirs (VOXEL_EIG_MARKED). Every cache writer does this the same way.
#pragma once

#include <cstdint>

#include "platform/Export.h"

class SmokeDynamicsMem;

/// Writes each cell's start coordinate (its grid position over the largest container
/// size, through the simulation-to-world transform when one is in use) into the three
/// texture arrays, skipping cells whose flags carry VOXEL_EIG_MARKED. flags may be null.
KVR_API void ResetSavedTextureCoordinates(SmokeDynamicsMem& o, float* const (&texture)[3], const uint16_t* flags);
