#include "platform/StopSignalEnd.h"

#include <errno.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/AtomicFile.h"

sigset_t StopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction now {};
        if (sigaction(signal, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN)
            continue;
        sigaddset(&set, signal);
    }
    return set;
}

void EndByStopSignal(int signal)
{
    RemoveOpenTemporaries();
    // Die by the signal itself, as without any handling: the parent sees which one.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(signal, &plain, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
    std::_Exit(128 + signal);  // not reached: the default action ends the process
}

bool EndAtStopSignals()
{
    const sigset_t set = StopSignalSet();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    const int taken = signalfd(-1, &set, SFD_CLOEXEC);
    bool started = taken >= 0;
    if (started) {
        try {
            // Left to run until the process ends: it owns nothing an exit would free.
            std::thread([taken] {
                for (;;) {
                    signalfd_siginfo info{};
                    const ssize_t got = read(taken, &info, sizeof info);
                    if (got == static_cast<ssize_t>(sizeof info)) EndByStopSignal(static_cast<int>(info.ssi_signo));
                    if (got < 0 && errno != EINTR) return;
                }
            }).detach();
        } catch (...) {
            close(taken);
            started = false;
        }
    }
    if (!started) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return started;
}
