// The cancel check, the pause point and the runner that every threaded operation of
// the object uses.
#include <chrono>

#include "core/ObjectTeamHooks.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"

namespace {

constexpr std::chrono::milliseconds kPausePoll{100};

}  // namespace

void SmokeDynamicsMem::CheckCancel(int threadIndex, int /*threadCount*/)
{
    // Only thread 0 asks the host, so the host's ContinueRunning is only ever called
    // from the thread that runs thread 0.
    if (threadIndex > 0) return;
    if (host && !host->ContinueRunning()) {
        cancelFlag.store(1, std::memory_order_relaxed);
        // A worker held in a pause looks at the cancel flag again at once.
        for (int i = 0; i < StepBarrier::kMaxThreads; ++i) barrier.PauseEvent(i).Notify();
    }
}

bool SmokeDynamicsMem::SetPause(int on)
{
    const bool paused = on != 0;
    pauseFlag.store(paused ? 1 : 0, std::memory_order_relaxed);
    // Waiters in a pause recheck the switch now rather than at their next poll.
    for (int i = 0; i < StepBarrier::kMaxThreads; ++i) barrier.PauseEvent(i).Notify();
    return paused;
}

void SmokeDynamicsMem::PausePoint(int threadIndex, int threadCount)
{
    if (pauseFlag.load(std::memory_order_relaxed) == 0) return;

    if (threadIndex > 0) {
        // A worker also resumes when the pause is cleared, the run is cancelled or
        // thread 0 has left the operation: thread 0 may have passed its last pause
        // point before the host paused, and would then never release this event.
        ManualResetEvent& ev = barrier.PauseEvent(threadIndex);
        ev.WaitUntil(
            [this] {
                return pauseFlag.load(std::memory_order_relaxed) == 0 ||
                       cancelFlag.load(std::memory_order_relaxed) != 0 || barrier.IsLeaderDone();
            },
            kPausePoll);
        ev.Reset();
        return;
    }

    if (host) host->Log(L"Simulation Paused", 0);
    ManualResetEvent& own = barrier.PauseEvent(0);
    for (;;) {
        const bool signalled = own.WaitFor(kPausePoll);
        CheckCancel(0, threadCount);
        if (signalled) break;
        if (pauseFlag.load(std::memory_order_relaxed) == 0) break;
        if (cancelFlag.load(std::memory_order_relaxed) != 0) break;
    }
    own.Reset();
    pauseFlag.store(0, std::memory_order_relaxed);
    if (threadCount >= 2) barrier.ReleasePauses(threadCount);
    if (host) host->Log(L"Simulation Resumed", 0);
}

void SmokeDynamicsMem::Sync(int threadIndex, int threadCount, FunctionRef<void()> serial)
{
    barrier.Pass(
        threadIndex, threadCount,
        [&] {
            if (serial) serial();
            latchedCancel = cancelFlag.load(std::memory_order_relaxed) != 0 ? 1 : 0;
            latchedPause = pauseFlag.load(std::memory_order_relaxed);
        },
        // While thread 0 waits here for workers held at their pause points, it does the
        // pause point's work itself: otherwise nobody would ask the host about a cancel
        // until the host resumed.
        [&] {
            if (pauseFlag.load(std::memory_order_relaxed) != 0) PausePoint(0, threadCount);
        });
}

int SmokeDynamicsMem::RunThreaded(int threads, FunctionRef<void(int index, int count)> kernel,
                                  const ThreadStarter& startThread, JoinReport report)
{
    const TeamHooks hooks = ObjectTeamHooks(*this, startThread, report);
    // Nothing of the object is touched before RunTeam has claimed the barrier: a
    // second caller must leave a running team's state alone.
    try {
        return RunTeam(barrier, threads, kernel, hooks);
    } catch (const TeamBusyError&) {
        throw VfError(L"Another threaded operation is running on this object.");
    }
}
