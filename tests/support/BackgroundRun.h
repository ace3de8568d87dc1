// A program of the build run in the background, its standard output read up to a line,
// for the tests that start a long run and act beside it while it goes on.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

struct BackgroundRun {
    pid_t pid = -1;
    int out = -1, errors = -1;
    std::string text, err;  ///< standard output and error read so far

    BackgroundRun(const std::string& program, const std::vector<std::string>& args)
    {
        int o[2], e[2];
        if (pipe(o) != 0) return;
        if (pipe(e) != 0) {
            close(o[0]);
            close(o[1]);
            return;
        }
        pid = fork();
        if (pid == 0) {
            dup2(o[1], 1);
            dup2(e[1], 2);
            close(o[0]);
            close(e[0]);
            std::vector<char*> argv = {const_cast<char*>(program.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(o[1]);
        close(e[1]);
        out = o[0];
        errors = e[0];
    }
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    /// Reads standard output until it holds `wanted`; false when it ended first.
    bool ReadUntil(const std::string& wanted)
    {
        char buffer[4096];
        while (text.find(wanted) == std::string::npos) {
            const ssize_t n = read(out, buffer, sizeof buffer);
            if (n <= 0) return false;
            text.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    /// Its exit code once it has ended by itself (128 + the signal that ended it).
    int Wait()
    {
        ReadUntil("\x01");  // to its end
        close(out);
        char buffer[4096];
        for (ssize_t n; (n = read(errors, buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<size_t>(n));
        close(errors);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    /// Asks it to stop (SIGTERM) and waits for it.
    int Stop()
    {
        kill(pid, SIGTERM);
        return Wait();
    }
};
