#include "platform/ThreadTeam.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <mutex>

#include "platform/CarriedTeam.h"
#include "platform/ManualResetEvent.h"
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
            failures.RethrowFirst();
            return used;
        }
        // No stacks for the fibres: one thread per member, as without carriers.
    }

    barrier.Begin(count);

    // Workers wait behind the gate until every thread has started, so that a failed
    // start can still turn the operation into a single-threaded one before any
    // kernel has run.
    ManualResetEvent gate;
    std::atomic<bool> dismissed{false};
    std::array<std::thread, StepBarrier::kMaxThreads> workers;

    try {
        for (int i = 1; i < count; ++i) {
            std::function<void()> body = [&, i] {
                gate.Wait();
                if (!dismissed.load(std::memory_order_acquire))
                    failures.Run(kernel, i, count);
                barrier.Leave(i);
            };
            workers[i] = hooks.startThread ? hooks.startThread(i, std::move(body))
                                           : std::thread(std::move(body));
        }
    } catch (...) {
        dismissed.store(true, std::memory_order_release);
    }
    gate.Set();

    auto joinAll = [&] {
        for (auto& worker : workers) {
            if (worker.joinable())
                worker.join();
        }
    };

    if (dismissed.load(std::memory_order_acquire)) {
        joinAll();
        failures.Run(kernel, 0, 1);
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
    joinAll();
    failures.RethrowFirst();
    return count;
}
