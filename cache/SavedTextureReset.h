// The texture-coordinate restart after a save in EIG mode, shared by every cache writer.
#pragma once

#include <cstdint>

class SmokeDynamicsMem;

/// Writes the grid's own start coordinates into the three saved texture arrays, except
/// where a voxel's flags hold VOXEL_EIG_MARKED (null flags: every voxel restarts). The
/// position of cell (x, y, z) is (N0 + index) * voxel size / the largest container
/// side, mapped through simToWorld when the grid moves or the simulation-to-world
/// transform is in use.
void ResetSavedTextureCoords(SmokeDynamicsMem& o, float* const texture[3], const uint16_t* flags);
