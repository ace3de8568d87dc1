// How many processors this process may run on.
#pragma once

#include "platform/Export.h"

/// Processors in the calling thread's affinity mask (what a container or taskset
/// allows, not what the machine has); at least 1.
KVR_API int ProcessorCount();
