// How many processors this process may run on.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/Export.h"

/// Processors this process may use: those in the calling thread's affinity mask (what
/// a container or taskset allows, not what the machine has), fewer where the CPU quota
/// of its cgroup grants less (CpuQuotaProcessors); at least 1. The one count every part
/// that sizes its threads by the machine asks.
KVR_API int ProcessorCount();

/// Whole processors a CPU quota of `quota` per `period` (microseconds) grants, rounded
/// up, at least 1; 0 for no quota (a quota or period of 0 or below).
KVR_API int QuotaProcessors(long long quota, long long period);

/// The processors of the CPU quota stated by cgroup files, as CgroupQuotaProcessors
/// reads them: version 2's cpu.max text ("max 100000", "150000 100000"), and version
/// 1's cpu.cfs_quota_us and cpu.cfs_period_us texts ("-1" for none). 0 for no quota,
/// and for a text that states none it can read.
KVR_API int CpuMaxProcessors(std::string_view cpuMax);
KVR_API int CfsQuotaProcessors(std::string_view quotaUs, std::string_view periodUs);

/// The processors the CPU quotas of a process's cgroups grant: the least over its
/// cgroup and each one above it within the mount (a parent's quota bounds its
/// children), in either cgroup version. `cgroup` and `mountInfo` are the texts of the
/// process's /proc/self/cgroup and /proc/self/mountinfo; the quota files are read below
/// `root` (the system's root; a test's folder). 0 when no quota is set or none can be
/// read (a missing file is no quota).
KVR_API int CgroupQuotaProcessors(std::string_view cgroup, std::string_view mountInfo,
                                  const std::filesystem::path& root = "/");

/// CgroupQuotaProcessors of this process, read once as the library loads (so that
/// ProcessorCount never allocates): a quota changed while it runs is not seen.
KVR_API int CpuQuotaProcessors();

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
