#include "platform/Processors.h"

#include <fcntl.h>
#include <sched.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

int ProcessorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int count = 0;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        count = CPU_COUNT(&set);
    else  // more processors than a cpu_set_t holds
        count = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return count < 1 ? 1 : count;
}

int RunnableThreads()
{
    // The fourth field of the load average file is "running/total"; the kernel counts
    // the runnable threads of every process at the moment of the read.
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[128];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return -1;
    text[got] = '\0';
    const char* p = text;
    for (int field = 0; field < 3; ++field) {
        while (*p != '\0' && *p != ' ') ++p;
        while (*p == ' ') ++p;
    }
    char* end = nullptr;
    const long running = std::strtol(p, &end, 10);
    if (end == p || *end != '/' || running < 0 || running > 1000000) return -1;
    return static_cast<int>(running);
}

int MachineProcessors()
{
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online < 1 ? 1 : static_cast<int>(std::min<long>(online, 1 << 20));
}

int IdleProcessorsOf(int allowed, int machine, int runnable, int ownAwake)
{
    allowed = std::max(allowed, 1);
    if (runnable < 0) return allowed;
    machine = std::max(machine, allowed);
    const int64_t others = std::max(runnable - std::max(ownAwake, 0), 0);
    // Whole threads only: a share below one processor leaves it idle.
    const int64_t share = others * allowed / machine;
    return static_cast<int>(std::clamp<int64_t>(allowed - share, 0, allowed));
}

int IdleProcessors(int ownAwake)
{
    return IdleProcessorsOf(ProcessorCount(), MachineProcessors(), RunnableThreads(), ownAwake);
}
