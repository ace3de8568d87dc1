#include "support/PeakMemory.h"

#include <cstdio>
#include <sstream>

#include "support/RunProgram.h"

namespace {

// argv[1]: the limit in seconds; argv[2:]: the program and its arguments. Prints
// "<exit code> <peak KiB> <stopped>".
constexpr const char* kMeasure = R"PY(
import os, signal, sys, time
limit = float(sys.argv[1])
null = os.open('/dev/null', os.O_WRONLY)
pid = os.posix_spawn(sys.argv[2], sys.argv[2:], dict(os.environ),
                     file_actions=[(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)])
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
    std::vector<std::string> all = {"-c", kMeasure, std::to_string(limit.count()), program};
    all.insert(all.end(), args.begin(), args.end());
    const RunResult r = RunProgram("/usr/bin/python3", all);
    ChildPeak peak;
    if (r.exitCode != 0) {
        std::fprintf(stderr, "peak memory: the measuring python3 failed: %s\n", r.err.c_str());
        return peak;
    }
    std::istringstream in(r.out);
    int stopped = 0;
    if (!(in >> peak.exitCode >> peak.maxRssKiB >> stopped)) peak.exitCode = -1;
    peak.stopped = stopped != 0;
    return peak;
}
