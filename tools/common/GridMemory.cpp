// Memory of a simulation grid (see GridMemory.h).
#include "tools/common/GridMemory.h"

#include <unistd.h>

namespace simscene {

double GridBytes(double cells, double baseCells) { return (cells + baseCells) * kBytesPerCell; }

double MachineBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return 0.0;
    return static_cast<double>(pages) * static_cast<double>(size);
}

}  // namespace simscene
