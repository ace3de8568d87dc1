// The voxel-flow object's grid as the free kernels of core/Interpolation.h see it.
#pragma once

#include "core/Interpolation.h"
#include "core/SmokeDynamicsMem.h"

/// Fills d from the object's geometry; false while that geometry is not one the
/// kernels can read safely (fewer than two cells on an axis, or a stride or cell count
/// that does not agree with the cell counts), in which case nothing is sampled.
inline bool KernelGridOf(const SmokeDynamicsMem& o, GridDims& d)
{
    d = GridDims{o.Nx(), o.Ny(), o.Nz(), o.strideX};
    return d.Usable() && o.cellCount >= d.CellCount();
}
