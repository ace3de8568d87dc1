// How many processors this process may run on.
#pragma once

#include "platform/Export.h"

/// Processors in the calling thread's affinity mask (what a container or taskset
/// allows, not what the machine has); at least 1.
KVR_API int ProcessorCount();

/// Threads of the whole machine that are running or waiting for a processor right now
/// (the kernel's instantaneous count, the calling thread included); -1 when unknown.
/// Cheap enough for a few calls a second, not for every barrier.
KVR_API int RunnableThreads();
