// Cell positions written into one texture-coordinate set (texture cycling).
#pragma once

#include <cstdint>

#include "platform/Export.h"

/// For every cell (i, j, k): x = N0x*h + i*h, y = N0y*h + j*h, z = N0z*h + k*h in single
/// precision (cell corners in container units). A null array is skipped.
KVR_API void ResetTextureCoordSet(float* x, float* y, float* z, int nx, int ny, int nz, int n0x, int n0y, int n0z,
                                  float voxelSize);
