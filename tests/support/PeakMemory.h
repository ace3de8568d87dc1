// Runs a program as a child and measures its peak resident memory.
//
// The kernel carries a process's peak over exec: a child forked (or vforked) from a test
// program that has grown to a gigabyte starts with that gigabyte as its peak. So the
// program is started by a small intermediate (Debian's python3), whose own child's peak
// is the program's alone.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct ChildPeak {
    int exitCode = -1;    ///< 128 + the signal when a signal ended it; -1 when it could not be run
    long maxRssKiB = 0;   ///< peak resident memory of the program itself
    bool stopped = false; ///< the watchdog had to kill it
};

/// Runs program with args (output to /dev/null) and waits at most `limit`, a watchdog far
/// above a normal run, not a time bound of the test.
ChildPeak RunWithPeakMemory(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::seconds limit = std::chrono::seconds(180));
/// The same, with what the program wrote to standard error in *err (when not null), so
/// one run gives both its words and its peak.
ChildPeak RunWithPeakMemory(const std::string& program, const std::vector<std::string>& args, std::string* err,
                            std::chrono::seconds limit = std::chrono::seconds(180));
