/*
 * Physical memory is the page count times the page size; a quarter of it budgets one frame.
 */
#include "platform/MachineMemory.h"

#include <unistd.h>

uint64_t MachineMemoryBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGESIZE);
    // A failed sysconf gives -1, which is reported as 0, unknown.
    if (pages <= 0 || size <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

uint64_t FrameMemoryBudgetBytes()
{
    const uint64_t memory = MachineMemoryBytes();
    return memory == 0 ? uint64_t{1} << 31 : memory / 4;
}
