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

#include "core/FieldCopyRegion.h"
#include "platform/Export.h"

/// A box copy reads the record of a grid move's region copy (core/FieldCopyRegion.h),
/// position for position:
///   xBegin .. zEnd    the destination box per axis, half-open; the packed destination
///                     holds (xEnd - xBegin) * (yEnd - yBegin) * (zEnd - zBegin) elements;
///   newN0x, y, z      not read (grid minimizing sets them to 0);
///   oldN0x, y, z      the source offsets: destination cell (x, y, z) reads source cell
///                     (x + oldN0x, y + oldN0y, z + oldN0z);
///   oldNx, y, z       the cells of the source grid.
using CopyBoxRegion = FieldCopyRegion;

/// Copies the box of 32-bit elements. 0 (nothing copied) when either array or the
/// region is null, or when a non-empty box reaches outside the source grid; 1
/// otherwise, also for an empty box. The destination may be the source array itself:
/// the packed box never overtakes the cells it still has to read.
KVR_API int CopyBoxFloat(const float* source, float* destination, const CopyBoxRegion* region);

/// The same for 16-bit elements (flags, colour).
KVR_API int CopyBoxU16(const uint16_t* source, uint16_t* destination, const CopyBoxRegion* region);
