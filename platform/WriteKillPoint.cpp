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

std::atomic<long> g_writes{0};

}  // namespace

void FileSystemWriteDone()
{
    const long after = KillAfter();
    if (after == 0) return;
    if (g_writes.fetch_add(1, std::memory_order_relaxed) + 1 == after) {
        // Nothing may run after the write: no destructor, no buffered output, no exit
        // handler. SIGKILL cannot be caught.
        kill(getpid(), SIGKILL);
        _exit(137);
    }
}
