// A test fault: the process ends after its Nth file-system write (see WriteKillPoint.h).
#include "platform/WriteKillPoint.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

/// The write to end after; 0 when the fault is off. Read once, on the first write.
long KillAfter()
{
    static const long after = [] {
        const char* text = std::getenv("KVR_TEST_KILL_AFTER_WRITES");
        if (text == nullptr || *text == '\0') return 0L;
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        return *end == '\0' && n > 0 ? n : 0L;
    }();
    return after;
}

/// The signal sent: SIGKILL unless the environment names another.
int KillSignal()
{
    static const int signal = [] {
        const char* text = std::getenv("KVR_TEST_KILL_SIGNAL");
        if (text == nullptr || *text == '\0') return SIGKILL;
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        return *end == '\0' && n > 0 && n < NSIG ? static_cast<int>(n) : SIGKILL;
    }();
    return signal;
}

std::atomic<long> g_writes{0};

}  // namespace

void FileSystemWriteDone()
{
    const long after = KillAfter();
    if (after == 0) return;
    if (g_writes.fetch_add(1, std::memory_order_relaxed) + 1 == after) {
        const int signal = KillSignal();
        if (signal != SIGKILL) {
            // A signal the program may take: it arrives now, as one sent from outside
            // would, and whatever the program does with it follows.
            kill(getpid(), signal);
            return;
        }
        // Nothing may run after the write: no destructor, no buffered output, no exit
        // handler. SIGKILL cannot be caught.
        kill(getpid(), SIGKILL);
        _exit(137);
    }
}
