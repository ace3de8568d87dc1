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

/// Processors of the machine that are online (the affinity mask aside); at least 1.
KVR_API int MachineProcessors();

/// Processors this process may run on that the rest of the machine leaves idle:
/// `allowed` (the affinity mask's count) less the share of the other runnable threads
/// that falls on them, those threads taken as spread evenly over the `machine`'s
/// processors. `runnable` is the machine's count (ours included; negative when
/// unknown, which leaves every allowed processor idle) and `ownAwake` how many of them
/// are ours. Between 0 and `allowed`.
KVR_API int IdleProcessorsOf(int allowed, int machine, int runnable, int ownAwake);

/// IdleProcessorsOf for this process now, with `ownAwake` of its threads running (the
/// caller at least). The one judgement of idle processors: the step's carriers and the
/// helper counts ask it, and a step barrier whose waiters block asks it whether to try
/// polling again before its next trial is due (the barrier's first guess for a new team
/// asks only ProcessorCount).
KVR_API int IdleProcessors(int ownAwake = 1);
