// Per-axis grid geometry records of the voxel-flow object.
//
// The container is a box of Nmax cells per axis, centred on x = 0 and y = 0 and
// standing on z = 0. The field arrays cover a grid of N cells per axis at cell offset
// N0 inside it. With a fixed grid N = Nmax and N0 = 0.
#pragma once

#include <cstdint>

/// World-unit geometry of one axis.
struct GridAxis {
    float origin = 0.0f;  ///< N0 * voxelSize: the grid's offset inside the container
    float L = 0.0f;       ///< grid size
    float Lmax = 0.0f;    ///< container size
};

/// Cell-count geometry of one axis.
struct GridAxisCells {
    int32_t N0 = 0;    ///< grid offset in container cells (may leave 0..Nmax-N on an open side)
    int32_t N = 0;     ///< grid cells, at least 8
    int32_t Nmax = 0;  ///< container cells
};

static_assert(sizeof(GridAxis) == 12 && sizeof(GridAxisCells) == 12, "plain three-member records");
