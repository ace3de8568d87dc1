/*
 * Runs a program under a small python3 script and reads the one line it prints into a ChildPeak.
 * The script spawns the program with standard output on /dev/null. It polls the program every 0.02
 * s until it ends, or kills it with SIGKILL once the limit has passed. It then prints the exit
 * code (128 + signal for a signal), ru_maxrss in KiB and whether it had to stop it. Standard error
 * reaches the caller only through a temporary file that is read back and removed.
 */
#include "support/PeakMemory.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/RunProgram.h"

namespace {

// argv[1]: the limit in seconds; argv[2]: the file standard error goes to; argv[3:]: the
// program and its arguments. Prints "<exit code> <peak KiB> <stopped>".
constexpr const char* kMeasure = R"PY(
import os, signal, sys, time
limit = float(sys.argv[1])
null = os.open('/dev/null', os.O_WRONLY)
err = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
pid = os.posix_spawn(sys.argv[3], sys.argv[3:], dict(os.environ),
                     file_actions=[(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, err, 2)])
deadline = time.monotonic() + limit
stopped = 0
while True:
    done, status, usage = os.wait4(pid, os.WNOHANG)
    if done == pid:
        break
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        done, status, usage = os.wait4(pid, 0)
        stopped = 1
        break
    time.sleep(0.02)
code = os.waitstatus_to_exitcode(status)
print(code if code >= 0 else 128 - code, usage.ru_maxrss, stopped)
)PY";

}  // namespace

ChildPeak RunWithPeakMemory(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::seconds limit)
{
    // A null err sends the program's standard error to /dev/null.
    return RunWithPeakMemory(program, args, nullptr, limit);
}

ChildPeak RunWithPeakMemory(const std::string& program, const std::vector<std::string>& args, std::string* err,
                            std::chrono::seconds limit)
{
    std::string errPath = "/dev/null";
    if (err) {
        char pattern[] = "/tmp/kvr-peak-err-XXXXXX";
        // mkstemp makes the file and fills in the X's; only the name is kept, since the script
        // opens the file again with truncation.
        const int fd = mkstemp(pattern);
        if (fd < 0) return ChildPeak{};
        close(fd);
        errPath = pattern;
    }
    // The script takes the limit, the error path and the program as argv[1..3], so the program's
    // own arguments must follow them.
    std::vector<std::string> all = {"-c", kMeasure, std::to_string(limit.count()), errPath, program};
    all.insert(all.end(), args.begin(), args.end());
    const RunResult r = RunProgram("/usr/bin/python3", all);
    if (err) {
        std::ifstream in(errPath, std::ios::binary);
        err->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        unlink(errPath.c_str());
    }
    ChildPeak peak;
    if (r.exitCode != 0) {
        std::fprintf(stderr, "peak memory: the measuring python3 failed: %s\n", r.err.c_str());
        return peak;
    }
    std::istringstream in(r.out);
    int stopped = 0;
    // A line that does not parse as three numbers gives exitCode -1, even when some fields were
    // read.
    if (!(in >> peak.exitCode >> peak.maxRssKiB >> stopped)) peak.exitCode = -1;
    peak.stopped = stopped != 0;
    return peak;
}
