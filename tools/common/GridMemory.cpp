// Memory of a simulation grid (see GridMemory.h).
#include "tools/common/GridMemory.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace simscene {

// The base grid's cells are added to the frame's cells before being priced per cell.
double GridBytes(double cells, double baseCells) { return (cells + baseCells) * kBytesPerCell; }

double FrameGridCells(const int32_t (&n)[3], const int32_t (&nmax)[3], bool adaptive)
{
    double cells = 1.0, container = 1.0;
    for (int a = 0; a < 3; ++a) {
        // Each axis counts at least 8 cells: n = {4, 16, 16} gives 8 * 16 * 16 = 2048.
        cells *= static_cast<double>(std::max<int32_t>(n[a], 8));
        container *= static_cast<double>(std::max<int32_t>(nmax[a], 8));
    }
    // An adaptive grid is priced at the larger of its own size and its container's.
    return adaptive ? std::max(cells, container) : cells;
}

double MachineBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGESIZE);
    // When sysconf cannot tell, 0 stands for unknown memory.
    if (pages <= 0 || size <= 0) return 0.0;
    return static_cast<double>(pages) * static_cast<double>(size);
}

std::string GridRefusal(double cells, double baseCells, bool fixedGrid, uint64_t memoryCap)
{
    char line[160];
    if (memoryCap != 0) {
        // With a cap set, only a fixed grid is limited, by its cell count, and the machine's
        // memory is not checked.
        if (!fixedGrid || cells <= double(memoryCap)) return {};
        std::snprintf(line, sizeof line, "the grid has %.0f cells, above memoryCap=%llu", cells,
                      static_cast<unsigned long long>(memoryCap));
        return line;
    }
    const double needs = GridBytes(cells, baseCells), has = MachineBytes();
    // Unknown memory (0) never refuses a grid.
    if (!(has > 0.0 && needs > has)) return {};
    // Bytes are shown in units of 1e9: 3.2e10 bytes prints as 32.0 GB.
    std::snprintf(line, sizeof line, "the grid needs %.1f GB, this machine has %.1f GB", needs / 1e9, has / 1e9);
    return line;
}

}  // namespace simscene
