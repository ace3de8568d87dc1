// The step's team on as many real threads as the grid and the machine pay for.
#include <algorithm>

#include "core/SmokeDynamicsMem.h"
#include "core/StepCarriers.h"
#include "core/VfError.h"
#include "platform/Processors.h"

int SmokeDynamicsMem::RunCarried(int threads, FunctionRef<void(int index, int count)> kernel,
                                 const ThreadStarter& startThread)
{
    const int count = std::clamp(threads, 1, StepBarrier::kMaxThreads);
    int carriers = count;
    if (count > 1) {
        carriers = stepCarriers > 0 ? std::min<int>(stepCarriers, count)
                                    : StepCarriers(count, cellCount, RunnableThreads(), ProcessorCount());
    }
    TeamHooks hooks;
    hooks.onFailure = [this] { cancelFlag.store(1, std::memory_order_relaxed); };
    hooks.drainSerial = [this] {
        latchedCancel = cancelFlag.load(std::memory_order_relaxed) != 0 ? 1 : 0;
        latchedPause = pauseFlag.load(std::memory_order_relaxed);
    };
    hooks.startThread = startThread;
    hooks.carriers = carriers;
    lastStepCarriers = carriers;
    try {
        return RunTeam(barrier, count, kernel, hooks);
    } catch (const TeamBusyError&) {
        throw VfError(L"Another threaded operation is running on this object.");
    }
}
