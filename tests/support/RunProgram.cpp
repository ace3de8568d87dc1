#include "support/RunProgram.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, uid_t runAs)
{
    RunControl control;
    control.runAs = runAs;
    return RunProgram(program, args, control);
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const RunControl& control)
{
    RunResult r;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0) return r;
    if (pipe(errPipe) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return r;
    }
    // Built before the fork: the child only calls what is safe there.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    cpu_set_t firstCpu;
    CPU_ZERO(&firstCpu);
    if (control.firstCpuOnly) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        sched_getaffinity(0, sizeof allowed, &allowed);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &allowed)) {
                CPU_SET(c, &firstCpu);
                break;
            }
    }
    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
        return r;  // no child: exit code -1, never another child's status
    }
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        if (control.runAs != 0 && geteuid() == 0) {
            if (setgid(control.runAs) != 0 || setuid(control.runAs) != 0) _exit(126);
        }
        // An ignored signal stays ignored across exec; a blocked one of this process
        // would stay blocked too, so the child starts with none blocked.
        for (const int s : control.ignored) signal(s, SIG_IGN);
        for (const std::string& entry : control.environment) {
            const size_t equals = entry.find('=');
            if (equals != std::string::npos) setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
        }
        if (control.firstCpuOnly && sched_setaffinity(0, sizeof firstCpu, &firstCpu) != 0) _exit(126);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!control.signals.empty()) {
            // A child the test ends by SIGQUIT leaves no core file behind.
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    // Both pipes are drained together, so a child that fills one of them never blocks.
    std::array<pollfd, 2> fds = {pollfd{outPipe[0], POLLIN, 0}, pollfd{errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0 && poll(fds.data(), fds.size(), -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
        // The child has not been waited for yet, so the pid is still its own.
        if (!r.signalled && !control.signals.empty() && r.out.find(control.signalWhen) != std::string::npos) {
            for (const int s : control.signals) kill(pid, s);
            r.signalled = true;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}
