// Runs a program of the build as a child process and collects what it prints, for the
// tests that drive the real command-line tools.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct RunResult {
    int exitCode = -1;  ///< 128 + the signal when a signal ended it; -1 when it could not start
    int signal = 0;     ///< the signal that ended it; 0 when it exited (or never started)
    bool signalled = false;  ///< whether RunControl::signals were sent
    std::string out;    ///< standard output
    std::string err;    ///< standard error
};

/// What a run does beyond starting the program and collecting its output.
struct RunControl {
    /// With this process privileged, the child drops to this user first, so that file
    /// permissions apply to it; 0 keeps the user.
    uid_t runAs = 0;
    /// Signals the child starts with ignored, as a shell leaves them for a background
    /// job of a script or after `trap '' INT`.
    std::vector<int> ignored;
    /// Once standard output holds `signalWhen`, `signals` are sent to the child one
    /// after the other (RunResult::signalled tells whether that happened).
    std::string signalWhen;
    std::vector<int> signals;
    /// "NAME=value" entries set in the child's environment before it starts.
    std::vector<std::string> environment;
    /// The child may run only on the first processor this process may use (as
    /// `taskset -c N` starts it): a machine of one processor.
    bool firstCpuOnly = false;
};

/// Runs program with byte-string arguments (they need not be UTF-8) and collects both
/// output streams until it ends. With runAs set and this process privileged, the child
/// drops to that user first, so that file permissions apply to it.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, uid_t runAs = 0);

/// The same, as `control` asks.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const RunControl& control);
