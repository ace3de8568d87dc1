#include "platform/Processors.h"

#include <sched.h>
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
