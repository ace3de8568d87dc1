// The step's team on as many real threads as the grid and the machine pay for.
#include <algorithm>

#include "core/ObjectTeamHooks.h"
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
                                    : StepCarriers(count, cellCount, IdleProcessors());
    }
    TeamHooks hooks = ObjectTeamHooks(*this, startThread);
    hooks.carriers = carriers;
    // Member 0 records the carriers once the team holds the barrier: a refused second
    // caller must leave a running step's record alone.
    auto recorded = [&](int index, int n) {
        if (index == 0) lastStepCarriers = carriers;
        kernel(index, n);
    };
    try {
        return RunTeam(barrier, count, recorded, hooks);
    } catch (const TeamBusyError&) {
        throw VfError(L"Another threaded operation is running on this object.");
    }
}
