// An allocation that fails while a team starts its threads, at each allocation of the
// calling thread in turn: the team either runs whole (on the threads it got, or on the
// calling thread alone) or reports std::bad_alloc to its caller; it never ends the
// program, and never leaves the barrier claimed.
//
// The failure is injected by this program's own operator new: each allocation of a
// thread counts down that thread's budget and the one that reaches zero fails.
#include "platform/ThreadTeam.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "support/Watchdog.h"

namespace {

/// Allocations of this thread left before the one that fails; 0: none fails.
thread_local int t_allocationsBeforeFailure = 0;
thread_local bool t_failed = false;

bool FailsNow()
{
    if (t_allocationsBeforeFailure == 0 || --t_allocationsBeforeFailure > 0) return false;
    t_failed = true;
    return true;
}

void* Allocate(std::size_t size)
{
    if (FailsNow()) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t size) noexcept
{
    if (FailsNow()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// Replaced for the whole program, in pairs, so that every allocation and its release
// meet the same allocator (the aligned forms stay the library's, in pairs of their own).
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

TEST(TeamStartAllocationThread, AFailedAllocationInATeamStartIsReportedOrTheTeamRunsWhole)
{
    constexpr int kCount = 4;
    RunBounded([&] {
        for (const int carriers : {0, 2}) {
            bool everyPointTried = false;
            for (int failing = 1; failing <= 10000 && !everyPointTried; ++failing) {
                SCOPED_TRACE(testing::Message() << "carriers " << carriers << ", allocation " << failing);
                StepBarrier barrier;
                std::atomic<int> runs[kCount] = {};
                std::atomic<int> countsSeen[kCount] = {};
                TeamHooks hooks;
                hooks.carriers = carriers;
                int used = 0;
                bool reported = false;
                t_failed = false;
                t_allocationsBeforeFailure = failing;
                try {
                    used = RunTeam(
                        barrier, kCount,
                        [&](int index, int count) {
                            runs[index].fetch_add(1);
                            countsSeen[index].store(count);
                        },
                        hooks);
                } catch (const std::bad_alloc&) {
                    reported = true;
                }
                t_allocationsBeforeFailure = 0;
                everyPointTried = !t_failed;
                EXPECT_FALSE(barrier.IsBusy());
                if (reported) continue;
                ASSERT_TRUE(used == 1 || used == kCount) << used;
                for (int i = 0; i < kCount; ++i) {
                    EXPECT_EQ(runs[i].load(), i < used ? 1 : 0) << "member " << i;
                    if (i < used) {
                        EXPECT_EQ(countsSeen[i].load(), used) << "member " << i;
                    }
                }
            }
            EXPECT_TRUE(everyPointTried) << "carriers " << carriers;
        }
    });
}
