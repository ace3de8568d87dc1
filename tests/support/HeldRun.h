// A program of the build started with extra environment entries and left running, for
// the tests that stop it at a point of its work (KVR_TEST_KILL_SIGNAL=SIGSTOP after a
// write) and act beside it before letting it go on.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

class HeldRun {
public:
    /// Starts `program`; its standard output and error go to the file `log`.
    HeldRun(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& environment,
            const std::string& log)
    {
        // Everything the child needs is made before the fork: after it, only calls that
        // are safe in the child of a threaded process.
        std::vector<std::string> strings = environment;
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
        for (std::string& e : strings) env.push_back(e.data());
        env.push_back(nullptr);
        std::vector<char*> argv = {const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out, 1);
            dup2(out, 2);
            execve(program.c_str(), argv.data(), env.data());
            _exit(127);
        }
        close(out);
    }
    HeldRun(const HeldRun&) = delete;
    HeldRun& operator=(const HeldRun&) = delete;
    ~HeldRun()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    /// Waits until it has stopped (true) or ended (false, with its status kept for Wait).
    bool WaitStopped()
    {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WUNTRACED) != pid_) return false;
        if (WIFSTOPPED(status)) return true;
        status_ = status;
        started_ = true;
        pid_ = -1;
        return false;
    }

    /// Lets a stopped run go on, waits for its end and gives its exit code (128 + the
    /// signal that ended it).
    int Resume()
    {
        if (pid_ > 0) {
            kill(pid_, SIGCONT);
            int status = 0;
            if (waitpid(pid_, &status, 0) == pid_) {
                status_ = status;
                started_ = true;
            }
            pid_ = -1;
        }
        if (!started_) return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool started_ = false;  ///< whether status_ holds an end
};
