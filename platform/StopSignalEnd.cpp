#include "platform/StopSignalEnd.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/AtomicFile.h"

namespace {

/// Who ends the program once a stop signal has come: the thread that takes the signals,
/// or the program's own exit. Never destroyed: both may run while the exit destroys
/// what it destroys.
struct Ending {
    /// Held by the thread that takes a signal, from before it takes it until the
    /// process ends, and by the exit from its look at the signals on.
    std::mutex lock;
    bool exiting = false;  ///< under `lock`: the exit has begun and owns the signals
    sigset_t signals;
    int taken = -1;  ///< the signalfd
};

Ending& TheEnding()
{
    static auto* ending = new Ending;
    return *ending;
}

/// The test delay (KVR_TEST_STOP_SIGNAL_DELAY_MS) between a signal's arrival and its
/// taking: a signal thread a busy machine is slow to schedule.
long TakingDelayMs()
{
    const char* text = std::getenv("KVR_TEST_STOP_SIGNAL_DELAY_MS");
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    return *end == '\0' && ms > 0 && ms < 60000 ? ms : 0;
}

void TakeSignals(Ending& ending, long delayMs)
{
    for (;;) {
        pollfd waiting{ending.taken, POLLIN, 0};
        if (poll(&waiting, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (delayMs > 0) {
            const timespec pause{delayMs / 1000, (delayMs % 1000) * 1000000};
            nanosleep(&pause, nullptr);
        }
        std::unique_lock<std::mutex> hold(ending.lock);
        // The exit came first: the signal stays pending for it.
        if (ending.exiting) return;
        signalfd_siginfo info{};
        const ssize_t got = read(ending.taken, &info, sizeof info);
        if (got == static_cast<ssize_t>(sizeof info)) {
            hold.release();  // kept until the process ends: the exit waits for this end
            EndByStopSignal(static_cast<int>(info.ssi_signo));
        }
        if (got < 0 && errno != EAGAIN && errno != EINTR) return;
    }
}

/// At the program's exit: a stop signal that came before it ends the program by that
/// signal, even when the work finished meanwhile, because the farm or the user who sent
/// it reads the status. One the signal thread took ends it there (the lock waits for
/// that); one still pending ends it here; one that comes later meets the default action
/// on this thread, with nothing left being written.
void EndAtExit()
{
    Ending& ending = TheEnding();
    ending.lock.lock();  // never unlocked: the process is ending
    ending.exiting = true;
    const timespec now{0, 0};
    const int pending = sigtimedwait(&ending.signals, nullptr, &now);
    if (pending > 0) EndByStopSignal(pending);
    pthread_sigmask(SIG_UNBLOCK, &ending.signals, nullptr);
}

}  // namespace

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
    Ending& ending = TheEnding();
    ending.signals = StopSignalSet();
    if (pthread_sigmask(SIG_BLOCK, &ending.signals, nullptr) != 0) return false;
    ending.taken = signalfd(-1, &ending.signals, SFD_CLOEXEC | SFD_NONBLOCK);
    bool started = ending.taken >= 0 && std::atexit(EndAtExit) == 0;
    if (started) {
        try {
            // Left to run until the process ends: it owns nothing an exit would free.
            std::thread(TakeSignals, std::ref(ending), TakingDelayMs()).detach();
        } catch (...) {
            started = false;  // the exit then finds the signals unblocked, and nothing pending
        }
    }
    if (!started) {
        if (ending.taken >= 0) close(ending.taken);
        ending.taken = -1;
        pthread_sigmask(SIG_UNBLOCK, &ending.signals, nullptr);
    }
    return started;
}
