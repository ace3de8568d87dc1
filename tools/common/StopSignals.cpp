#include "tools/common/StopSignals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/StopSignalEnd.h"

// The kernel's calls themselves: the C library's wrappers may be a sanitizer's, which
// is not set up yet here. The kernel's signal set is one bit per signal in a word, and
// its sigaction begins with the handler on every system.
__attribute__((no_sanitize("address", "undefined", "thread"))) void StopSignals::HoldFromStart()
{
    unsigned long hold = 0;
    const int stops[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (const int signal : stops) {
        unsigned long action[8] = {};  // more than the kernel's sigaction holds
        if (syscall(SYS_rt_sigaction, signal, nullptr, action, sizeof hold) == 0 &&
            action[0] == reinterpret_cast<unsigned long>(SIG_IGN))
            continue;
        hold |= 1ul << (signal - 1);
    }
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, &hold, nullptr, sizeof hold);
}

StopSignals::~StopSignals()
{
    if (watcher_.joinable()) {
        const char wake = 1;
        while (write(wake_[1], &wake, 1) < 0 && errno == EINTR) {
        }
        watcher_.join();
    }
    for (int fd : {signalFd_, wake_[0], wake_[1]})
        if (fd >= 0) close(fd);
}

bool StopSignals::Start()
{
    if (watcher_.joinable()) return true;
    const sigset_t set = StopSignalSet();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
    if (signalFd_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) return false;
    // A signal that came while it was held (before the program's own code) is taken
    // here, not by the watcher, so that it is Requested as soon as Start returns: the
    // run is then cancelled before any frame, whenever the watcher gets to run.
    pollfd pending{signalFd_, POLLIN, 0};
    signalfd_siginfo info{};
    if (poll(&pending, 1, 0) == 1 && (pending.revents & POLLIN) != 0 &&
        read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        seen_ = 1;
        requested_.store(true, std::memory_order_relaxed);
    }
    try {
        watcher_ = std::thread([this] { Watch(); });
    } catch (...) {
        return false;
    }
    return true;
}

void StopSignals::AlsoSet(std::atomic<bool>* flag)
{
    std::lock_guard<std::mutex> lock(alsoSetLock_);
    alsoSet_ = flag;
    if (flag != nullptr && requested_.load(std::memory_order_relaxed)) flag->store(true, std::memory_order_relaxed);
}

void StopSignals::SetTemporary(const std::filesystem::path& path, int slot)
{
    std::lock_guard<std::mutex> lock(temporaryLock_);
    temporary_[slot == 1 ? 1 : 0] = path;
}

void StopSignals::Watch()
{
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;  // signals stay blocked: the default of a tool that cannot take them
        }
        // A signal already pending is taken before the wake to end: a second signal
        // that came before the tool finished still ends it by that signal.
        if ((fds[0].revents & POLLIN) == 0) {
            if (fds[1].revents != 0) return;
            continue;
        }
        signalfd_siginfo info{};
        if (read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        if (++seen_ == 1) {
            std::lock_guard<std::mutex> lock(alsoSetLock_);
            requested_.store(true, std::memory_order_relaxed);
            if (alsoSet_ != nullptr) alsoSet_->store(true, std::memory_order_relaxed);
            continue;
        }
        EndBy(static_cast<int>(info.ssi_signo));
    }
}

void StopSignals::EndBy(int signal)
{
    // A quiet section ends soon; cutting it could leave a temporary that no one names
    // here, or a file renamed into place without its last bytes synced.
    std::lock_guard<std::mutex> quiet(quiet_);
    {
        std::lock_guard<std::mutex> lock(temporaryLock_);
        for (const std::filesystem::path& temporary : temporary_)
            if (!temporary.empty()) unlink(temporary.c_str());
    }
    // Then the writers' temporaries, and the end by the signal itself.
    EndByStopSignal(signal);
}
