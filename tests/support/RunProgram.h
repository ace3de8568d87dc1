// Runs a program of the build as a child process and collects what it prints, for the
// tests that drive the real command-line tools.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct RunResult {
    int exitCode = -1;  ///< 128 + the signal when a signal ended it; -1 when it could not start
    std::string out;    ///< standard output
    std::string err;    ///< standard error
};

/// Runs program with byte-string arguments (they need not be UTF-8) and collects both
/// output streams until it ends. With runAs set and this process privileged, the child
/// drops to that user first, so that file permissions apply to it.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, uid_t runAs = 0);
