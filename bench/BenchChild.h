// Child processes for the benchmarks that time whole programs: one fork + exec + wait,
// output thrown away, optionally pinned to one processor, with the child's own rusage.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

/// What child runs used: real time from the first fork to the last wait, and the
/// children's CPU, minor faults, context switches and system calls that read or write
/// (summed) and peak resident size (the largest).
struct ChildUse {
    bool ok = true;  // every child ran and exited with 0
    double realSeconds = 0;
    double cpuSeconds = 0;
    double userSeconds = 0;
    double systemSeconds = 0;
    long minorFaults = 0;
    long peakKiB = 0;
    long voluntarySwitches = 0;    // the child waited: a sleep, a lock, a disk
    long involuntarySwitches = 0;  // the child was preempted
    long readCalls = 0;            // read, pread, ... (the kernel's syscr)
    long writeCalls = 0;           // write, pwrite, ... (the kernel's syscw)
};

/// The kernel's counts of read and write system calls of process `pid` (/proc/<pid>/io);
/// zeros when they cannot be read. Safe to call with competing-load threads running.
inline void ProcessCallCounts(long pid, long& reads, long& writes)
{
    reads = writes = 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/io", pid);
    if (FILE* f = std::fopen(path, "r")) {
        char line[128];
        while (std::fgets(line, sizeof line, f)) {
            long v = 0;
            if (std::sscanf(line, "syscr: %ld", &v) == 1) reads = v;
            else if (std::sscanf(line, "syscw: %ld", &v) == 1) writes = v;
        }
        std::fclose(f);
    }
}

/// The first processor this process may run on: where a one-processor child is pinned.
inline int FirstCpu()
{
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mine)) ++cpu;
    return cpu;
}

/// Runs the commands one after another (each a program path and its arguments), output
/// to /dev/null; on processor `cpu` only when it is not -1. Everything the child needs
/// is made before fork: benchmarks run competing-load threads, so the child calls only
/// what is safe after fork in a threaded process (no allocation).
inline ChildUse RunChildren(const std::vector<std::vector<std::string>>& commands, int cpu = -1)
{
    ChildUse use;
    const auto start = std::chrono::steady_clock::now();
    for (const std::vector<std::string>& command : commands) {
        std::vector<char*> argv;
        for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        cpu_set_t one;
        CPU_ZERO(&one);
        if (cpu >= 0) CPU_SET(cpu, &one);
        const pid_t pid = fork();
        if (pid == 0) {
            if (cpu >= 0) sched_setaffinity(0, sizeof one, &one);
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        rusage r{};
        pid_t waited = -1;
        if (pid > 0) {
            // The counts of the finished child are read before it is reaped.
            siginfo_t info{};
            while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
            }
            long reads = 0, writes = 0;
            ProcessCallCounts(pid, reads, writes);
            use.readCalls += reads;
            use.writeCalls += writes;
            do waited = wait4(pid, &status, 0, &r);
            while (waited < 0 && errno == EINTR);
        }
        if (pid < 0 || waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) use.ok = false;
        use.cpuSeconds += static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                          1e-6 * static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
        use.userSeconds += static_cast<double>(r.ru_utime.tv_sec) + 1e-6 * static_cast<double>(r.ru_utime.tv_usec);
        use.systemSeconds += static_cast<double>(r.ru_stime.tv_sec) + 1e-6 * static_cast<double>(r.ru_stime.tv_usec);
        use.minorFaults += r.ru_minflt;
        use.voluntarySwitches += r.ru_nvcsw;
        use.involuntarySwitches += r.ru_nivcsw;
        use.peakKiB = std::max(use.peakKiB, static_cast<long>(r.ru_maxrss));
    }
    use.realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return use;
}

/// One run of `program` with `args` (see RunChildren).
inline ChildUse RunChild(const std::string& program, const std::vector<std::string>& args, int cpu = -1)
{
    std::vector<std::string> command{program};
    command.insert(command.end(), args.begin(), args.end());
    return RunChildren({command}, cpu);
}

}  // namespace bench
