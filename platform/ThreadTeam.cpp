#include "platform/ThreadTeam.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <mutex>

#include "platform/CarriedTeam.h"
#include "platform/TeamFailures.h"

namespace {

class BarrierClaim {
public:
    explicit BarrierClaim(StepBarrier& barrier) : barrier_(barrier)
    {
        if (!barrier_.TryClaim())
            throw TeamBusyError();
    }
    ~BarrierClaim() { barrier_.Release(); }
    BarrierClaim(const BarrierClaim&) = delete;
    BarrierClaim& operator=(const BarrierClaim&) = delete;

private:
    StepBarrier& barrier_;
};

/// Tells the owner, on the calling thread, that a join of the team failed.
void ReportJoinFailure(const TeamHooks& hooks, TeamFailures& failures)
{
    if (!failures.JoinFailed() || !hooks.onJoinFailure) return;
    try {
        hooks.onJoinFailure();
    } catch (...) {
        failures.Fail(std::current_exception());
    }
}

} // namespace

int RunTeam(StepBarrier& barrier, int requestedCount, FunctionRef<void(int, int)> kernel,
            const TeamHooks& hooks)
{
    const int count = std::clamp(requestedCount, 1, StepBarrier::kMaxThreads);
    BarrierClaim claim(barrier);
    TeamFailures failures(hooks.onFailure);

    if (count == 1) {
        failures.Run(kernel, 0, 1);
        failures.RethrowFirst();
        return 1;
    }

    if (hooks.carriers > 0 && hooks.carriers < count) {
        const int used = RunCarriedTeam(barrier, count, hooks.carriers, kernel, hooks, failures);
        if (used > 0) {
            ReportJoinFailure(hooks, failures);
            failures.RethrowFirst();
            return used;
        }
        // No stacks for the fibres: one thread per member, as without carriers.
    }

    barrier.Begin(count);

    // Workers wait behind the gate until every thread has started, so that a failed
    // start can still turn the operation into a single-threaded one before any
    // kernel has run.
    auto worker = [&](int i) {
        failures.Run(kernel, i, count);
        barrier.Leave(i);
    };
    GatedStart start(count, worker, hooks.startThread);
    start.Open();
    if (!start.AllStarted()) {
        if (start.JoinFailed()) failures.MarkJoinFailed();
        failures.Run(kernel, 0, 1);
        ReportJoinFailure(hooks, failures);
        failures.RethrowFirst();
        return 1;
    }

    failures.Run(kernel, 0, count);
    barrier.MarkLeaderDone();
    // Workers still inside their kernel may be on their way to a barrier; serve
    // barriers until the last of them has left.
    FunctionRef<void()> drain;
    if (hooks.drainSerial)
        drain = hooks.drainSerial;
    while (barrier.AnyWorkerActive(count)) {
        try {
            barrier.Pass(0, count, drain);
        } catch (...) {
            failures.Fail(std::current_exception());
        }
    }
    start.JoinAll();
    if (start.JoinFailed()) failures.MarkJoinFailed();
    ReportJoinFailure(hooks, failures);
    failures.RethrowFirst();
    return count;
}
