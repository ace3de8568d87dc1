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
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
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

/// The machine's load averages and runnable threads as /proc/loadavg gives them.
inline std::string LoadAverageText()
{
    std::string text;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, f)) text = line;
        std::fclose(f);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

/// The one-minute load average (0 when unknown).
inline double LoadAverage1() { return std::atof(LoadAverageText().c_str()); }

/// While alive, one busy thread per processor of the machine at normal priority spins
/// on arithmetic: the competing load of the "loaded" rows, as other jobs on a farm node
/// or a build on a workstation would be.
class CompetingLoad {
public:
    explicit CompetingLoad(int threads = int(std::thread::hardware_concurrency()))
    {
        for (int t = 0; t < std::max(threads, 1); ++t)
            busy_.emplace_back([this] {
                uint64_t x = 88172645463325252ull;
                while (!stop_.load(std::memory_order_relaxed))
                    for (int i = 0; i < 4096; ++i) {
                        x ^= x << 13;
                        x ^= x >> 7;
                        x ^= x << 17;
                    }
                sink_.fetch_add(x, std::memory_order_relaxed);
            });
        // Every busy thread has started spinning before the measured work begins.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~CompetingLoad()
    {
        stop_.store(true);
        for (std::thread& t : busy_) t.join();
    }
    CompetingLoad(const CompetingLoad&) = delete;
    CompetingLoad& operator=(const CompetingLoad&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sink_{0};
    std::vector<std::thread> busy_;
};

/// For a row with a `loaded` argument: prints the load average before the row, starts
/// the competing load when asked, and stops it when the row ends.
class RowLoad {
public:
    RowLoad(const char* row, bool loaded)
    {
        load1_ = LoadAverage1();
        std::fprintf(stderr, "%s %s: load average %s\n", row, loaded ? "loaded" : "quiet", LoadAverageText().c_str());
        if (loaded) load_ = std::make_unique<CompetingLoad>();
    }
    double Load1() const { return load1_; }

private:
    double load1_ = 0.0;
    std::unique_ptr<CompetingLoad> load_;
};

}  // namespace bench
