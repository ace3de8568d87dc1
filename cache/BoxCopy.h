// Box copy of per-cell arrays: a box of cells out of a field into a packed array.
//
// A field is a flat array in cell order (cell (x, y, z) is element x*Ny*Nz + y*Nz + z).
// The copy walks the destination box with z innermost and writes the destination
// densely from its first element, so when the box starts at 0 on every axis the
// destination is itself a field of the smaller grid, in that grid's cell order. Grid
// minimizing uses it to move the kept part of each field into the cropped grid.
//
// Each z-run of the box is contiguous in both arrays and moves as one block; runs
// that join up (a box spanning whole z-rows, or whole planes) move together. The bits
// of each element move unchanged (NaN payloads included). Index products are 64-bit.
#pragma once

#include <cstdint>

#include "platform/Export.h"

/// Where a box lies in its source and how big the source is.
struct CopyBoxRegion {
    // Destination box per axis, half-open; the packed destination holds
    // (xEnd - xBegin) * (yEnd - yBegin) * (zEnd - zBegin) elements.
    int32_t xBegin = 0;
    int32_t xEnd = 0;
    int32_t yBegin = 0;
    int32_t yEnd = 0;
    int32_t zBegin = 0;
    int32_t zEnd = 0;
    // Per axis: a reserved word (0, never read) and the source offset, so that
    // destination cell (x, y, z) reads source cell (x + xOffset, y + yOffset, z + zOffset).
    int32_t xReserved = 0;
    int32_t xOffset = 0;
    int32_t yReserved = 0;
    int32_t yOffset = 0;
    int32_t zReserved = 0;
    int32_t zOffset = 0;
    // Cells of the source grid.
    int32_t sourceNx = 0;
    int32_t sourceNy = 0;
    int32_t sourceNz = 0;
};

/// Copies the box of 32-bit elements. 0 (nothing copied) when either array or the
/// region is null, or when a non-empty box reaches outside the source grid; 1
/// otherwise, also for an empty box. The destination may be the source array itself:
/// the packed box never overtakes the cells it still has to read.
KVR_API int CopyBoxFloat(const float* source, float* destination, const CopyBoxRegion* region);

/// The same for 16-bit elements (flags, colour).
KVR_API int CopyBoxU16(const uint16_t* source, uint16_t* destination, const CopyBoxRegion* region);
