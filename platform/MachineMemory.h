// How much memory a reader may commit to one frame of a file it has not written.
#pragma once

#include <cstdint>

#include "platform/Export.h"

/// Bytes of physical memory the machine has; 0 when it cannot be told.
KVR_API uint64_t MachineMemoryBytes();

/// Bytes that the decoded channels of one frame may take together: a quarter of the
/// machine's memory (2 GiB when it cannot be told). Readers check a file's claimed sizes
/// against it before they allocate, so a forged header cannot take the machine down.
KVR_API uint64_t FrameMemoryBudgetBytes();
