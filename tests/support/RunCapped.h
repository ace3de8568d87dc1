// Runs a program of the build for a test that expects it to end by itself: with a
// time bound of its own and a cap on what it prints, so a program that waits or
// repeats itself for ever fails the test (exit 137 from the bound, 141 from the cap)
// instead of hanging it or outliving it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/Watchdog.h"

inline RunResult RunCapped(const std::string& program, const std::vector<std::string>& args, int seconds = 120,
                           size_t maxOutputBytes = 200000)
{
    std::vector<std::string> shell = {
        "-c",
        "set -o pipefail; timeout -s KILL " + std::to_string(seconds) + " \"$@\" | head -c " +
            std::to_string(maxOutputBytes),
        "run", program};
    shell.insert(shell.end(), args.begin(), args.end());
    RunResult r;
    // The watchdog only backs up the bound above.
    RunBounded([&] { r = RunProgram("/bin/bash", shell); }, std::chrono::seconds(seconds + 60));
    return r;
}
