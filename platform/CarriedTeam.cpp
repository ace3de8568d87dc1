#include "platform/CarriedTeam.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>

#include "platform/FiberGroup.h"
#include "platform/TeamStart.h"

namespace {

class CarriedRun final : public CarriedArrival {
public:
    CarriedRun(StepBarrier& barrier, int count, int carriers, FunctionRef<void(int, int)> kernel,
               const TeamHooks& hooks, TeamFailures& failures)
        : barrier_(barrier), count_(count), carriers_(carriers), kernel_(kernel), hooks_(hooks),
          failures_(failures)
    {
    }

    /// A member at a barrier: back to its carrier until the carriers have met.
    void Arrive(int index, FunctionRef<void()> serial, FunctionRef<void()> tick) override
    {
        if (index == 0) {
            serial_ = serial;
            tick_ = tick;
        }
        groups_[CarrierOf(index)]->Yield();
        if (index == 0 && serialError_) {
            std::exception_ptr error = std::move(serialError_);
            serialError_ = nullptr;
            std::rethrow_exception(error);
        }
    }

    /// The whole life of carrier `r` (on its own thread).
    void Carry(int r)
    {
        const int first = FirstCarried(r, count_, carriers_);
        const int members = FirstCarried(r + 1, count_, carriers_) - first;
        // Named: the group keeps a reference to it.
        auto member = [&](int i) {
            failures_.Run(kernel_, first + i, count_);
            if (first + i == 0) barrier_.MarkLeaderDone();
        };
        FiberGroup group(&barrier_.Stacks().At(first), members, member);
        groups_[r] = &group;
        FunctionRef<void()> drain;
        if (hooks_.drainSerial) drain = hooks_.drainSerial;
        int alive = members;
        for (;;) {
            bool leaderArrived = false;
            for (int i = 0; i < members; ++i) {
                if (group.Ended(i)) continue;
                if (group.Resume(i))
                    --alive;
                else if (first + i == 0)
                    leaderArrived = true;
            }
            if (alive == 0) break;
            // Every live member of this carrier waits at the same barrier.
            if (r > 0) {
                barrier_.PassThreads(r, carriers_);
                continue;
            }
            try {
                if (leaderArrived)
                    barrier_.PassThreads(0, carriers_, serial_, tick_);
                else
                    barrier_.PassThreads(0, carriers_, drain);
            } catch (...) {
                if (leaderArrived)
                    serialError_ = std::current_exception();
                else
                    failures_.Fail(std::current_exception());
            }
        }
        groups_[r] = nullptr;
        if (r > 0) {
            barrier_.Leave(r);
            return;
        }
        // Serve the carriers still running until each has left.
        while (barrier_.AnyWorkerActive(carriers_)) {
            try {
                barrier_.PassThreads(0, carriers_, drain);
            } catch (...) {
                failures_.Fail(std::current_exception());
            }
        }
    }

    void SetCarriers(int carriers) { carriers_ = carriers; }

private:
    int CarrierOf(int index) const
    {
        // The largest r with FirstCarried(r) <= index.
        int r = static_cast<int>((static_cast<int64_t>(index) + 1) * carriers_ / count_);
        while (r > 0 && FirstCarried(r, count_, carriers_) > index) --r;
        while (r + 1 < carriers_ && FirstCarried(r + 1, count_, carriers_) <= index) ++r;
        return r;
    }

    StepBarrier& barrier_;
    const int count_;
    int carriers_;
    FunctionRef<void(int, int)> kernel_;
    const TeamHooks& hooks_;
    TeamFailures& failures_;
    std::array<FiberGroup*, StepBarrier::kMaxThreads> groups_{};
    // Member 0's sections at the barrier it waits at, and what its serial section
    // threw there: carrier 0 only.
    FunctionRef<void()> serial_, tick_;
    std::exception_ptr serialError_;
};

/// Clears the barrier's hand-over however the team ends.
class CarriedScope {
public:
    CarriedScope(StepBarrier& barrier, CarriedArrival& run) : barrier_(barrier) { barrier_.SetCarried(&run); }
    ~CarriedScope() { barrier_.SetCarried(nullptr); }
    CarriedScope(const CarriedScope&) = delete;
    CarriedScope& operator=(const CarriedScope&) = delete;

private:
    StepBarrier& barrier_;
};

}  // namespace

int RunCarriedTeam(StepBarrier& barrier, int count, int carriers, FunctionRef<void(int, int)> kernel,
                   const TeamHooks& hooks, TeamFailures& failures)
{
    count = std::clamp(count, 2, StepBarrier::kMaxThreads);
    carriers = std::clamp(carriers, 1, count - 1);
    if (!barrier.Stacks().Reserve(count)) return 0;

    CarriedRun run(barrier, count, carriers, kernel, hooks, failures);
    CarriedScope scope(barrier, run);

    // As in a thread team, the carriers wait behind a gate until all have started, so
    // that a failed start can still give every member to the calling thread.
    auto carry = [&](int r) { run.Carry(r); };
    GatedStart start(carriers, carry, hooks.startThread);
    if (!start.AllStarted()) {
        start.Open();  // dismisses and joins the carriers already started
        carriers = 1;
        run.SetCarriers(1);
    }
    barrier.Begin(carriers);
    start.Open();

    run.Carry(0);
    start.JoinAll();
    if (start.JoinFailed()) failures.MarkJoinFailed();
    return count;
}
