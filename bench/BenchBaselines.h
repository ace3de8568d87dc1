// Baselines the benchmarks measure their operations against, in the same process and on
// the same number of threads (a header shared by the benchmark programs).
//
// ParallelCopy is memcpy split by consecutive ranges over n threads started for the
// call, as the object's threaded operations start theirs; PinnedCpus restricts the
// process to n processors, so that the object's own thread counts (taken from the
// processors it may run on) and the baselines agree.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace bench {

/// Storage of `bytes` bytes with every page written, so no copy into it faults.
inline std::vector<uint8_t> Touched(size_t bytes, uint8_t value = 1) { return std::vector<uint8_t>(bytes, value); }

/// Copies each (from, to) pair of `bytes` bytes; every array is cut into `threads`
/// consecutive ranges and thread t copies range t of every array.
inline void ParallelCopy(const std::vector<std::pair<const void*, void*>>& arrays, size_t bytes, int threads)
{
    auto share = [&](int t) {
        const size_t begin = bytes * static_cast<size_t>(t) / static_cast<size_t>(threads);
        const size_t end = bytes * static_cast<size_t>(t + 1) / static_cast<size_t>(threads);
        for (const auto& [from, to] : arrays)
            std::memcpy(static_cast<uint8_t*>(to) + begin, static_cast<const uint8_t*>(from) + begin, end - begin);
    };
    std::vector<std::thread> team;
    for (int t = 1; t < threads; ++t) team.emplace_back(share, t);
    share(0);
    for (std::thread& th : team) th.join();
}

/// While alive, the process may run on the first `count` of the processors it had.
class PinnedCpus {
public:
    explicit PinnedCpus(int count)
    {
        sched_getaffinity(0, sizeof old_, &old_);
        cpu_set_t set;
        CPU_ZERO(&set);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
            if (CPU_ISSET(cpu, &old_)) {
                CPU_SET(cpu, &set);
                ++taken;
            }
        sched_setaffinity(0, sizeof set, &set);
    }
    ~PinnedCpus() { sched_setaffinity(0, sizeof old_, &old_); }
    PinnedCpus(const PinnedCpus&) = delete;
    PinnedCpus& operator=(const PinnedCpus&) = delete;

private:
    cpu_set_t old_;
};

/// Processors this process may run on.
inline int AllowedCpus()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(CPU_COUNT(&set), 1) : 1;
}

}  // namespace bench
