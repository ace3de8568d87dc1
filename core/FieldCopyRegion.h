// The record that carries a field from an old grid layout to a new one: the overlap
// of the two grids in container cells, and both layouts' offsets.
#pragma once

#include <cstdint>

struct FieldCopyRegion {
    // Overlap of the old and new grid in container cells; ends are exclusive.
    int32_t xBegin = 0;
    int32_t xEnd = 0;
    int32_t yBegin = 0;
    int32_t yEnd = 0;
    int32_t zBegin = 0;
    int32_t zEnd = 0;
    // Cell offsets of the two grids inside the container.
    int32_t newN0x = 0;
    int32_t oldN0x = 0;
    int32_t newN0y = 0;
    int32_t oldN0y = 0;
    int32_t newN0z = 0;
    int32_t oldN0z = 0;
    // Cell counts of the old grid.
    int32_t oldNx = 0;
    int32_t oldNy = 0;
    int32_t oldNz = 0;
};
