#include "platform/ThreadTeam.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

/// A small grid-like job: thread i sums the planes i, i + n, ... into its own slot;
/// thread 0 adds the slots up in the serial section of a barrier. Integer sums, so
/// the result must be the same for every thread count.
struct PlaneSum {
    static constexpr int kPlanes = 101;
    StepBarrier& barrier;
    std::vector<int64_t> partial = std::vector<int64_t>(StepBarrier::kMaxThreads, 0);
    int64_t total = 0;

    void operator()(int index, int count)
    {
        int64_t sum = 0;
        for (int x = index; x < kPlanes; x += count)
            sum += int64_t(x) * x * 7 + 3;
        partial[index] = sum;
        barrier.Pass(index, count, [&] {
            for (int i = 0; i < count; ++i)
                total += partial[i];
        });
    }
};

int64_t ReferenceSum()
{
    int64_t sum = 0;
    for (int x = 0; x < PlaneSum::kPlanes; ++x)
        sum += int64_t(x) * x * 7 + 3;
    return sum;
}

struct Boom : std::runtime_error {
    explicit Boom(int index) : std::runtime_error("boom"), thread(index) {}
    int thread;
};

TEST(RunTeam, CountIsClampedAndEveryIndexRunsOnce)
{
    const std::pair<int, int> cases[] = {{-3, 1}, {0, 1}, {1, 1}, {2, 2}, {7, 7}, {48, 48}, {60, 48}};
    RunBounded([&] {
        StepBarrier barrier;
        for (auto [requested, expected] : cases) {
            std::atomic<uint64_t> seen{0};
            std::atomic<int> calls{0};
            std::atomic<int> wrongCount{0};
            PlaneSum job{barrier};
            const int used = RunTeam(barrier, requested, [&, expected = expected](int index, int count) {
                seen.fetch_or(uint64_t(1) << index);
                ++calls;
                wrongCount += count != expected;
                job(index, count);
            });
            EXPECT_EQ(used, expected) << "requested " << requested;
            EXPECT_EQ(calls.load(), expected);
            EXPECT_EQ(seen.load(), (uint64_t(1) << expected) - 1);
            EXPECT_EQ(wrongCount.load(), 0);
            EXPECT_EQ(job.total, ReferenceSum()) << "requested " << requested;
        }
        EXPECT_FALSE(barrier.IsBusy());
    });
}

// When the k-th thread cannot be started, nothing has run yet: the threads already
// started are dismissed and the whole job runs on the calling thread.
TEST(RunTeam, FailedThreadStartFallsBackToOneThread)
{
    constexpr int kCount = 6;
    RunBounded([&] {
        for (int failing = 1; failing < kCount; ++failing) {
            StepBarrier barrier;
            std::atomic<int> started{0};
            std::mutex mutex;
            std::vector<std::pair<int, int>> calls;
            TeamHooks hooks;
            hooks.startThread = [&](int index, std::function<void()> body) {
                if (index == failing)
                    throw std::system_error(EAGAIN, std::generic_category(), "thread start");
                ++started;
                return std::thread(std::move(body));
            };
            PlaneSum job{barrier};
            const int used = RunTeam(
                barrier, kCount,
                [&](int index, int count) {
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        calls.emplace_back(index, count);
                    }
                    job(index, count);
                },
                hooks);
            EXPECT_EQ(used, 1) << "failing start " << failing;
            EXPECT_EQ(started.load(), failing - 1);
            ASSERT_EQ(calls.size(), 1u) << "dismissed threads must not run the kernel";
            EXPECT_EQ(calls[0], std::make_pair(0, 1));
            EXPECT_EQ(job.total, ReferenceSum());
            EXPECT_FALSE(barrier.IsBusy());
        }
    });
}

// A kernel that throws, on thread 0 or on a worker, early or late: the exception
// comes back on the caller, onFailure sees it, and no thread is left waiting. The
// kernel follows the intended pattern: onFailure sets cancel, the serial section
// latches it, every thread leaves its loop on the latched value.
TEST(RunTeam, ExceptionOnAnyThreadIsRethrownWithoutDeadlock)
{
    struct Case {
        int count, thrower, throwAt;  // thrower -1: every thread throws
    };
    const Case cases[] = {{4, 0, 0}, {4, 0, 3}, {4, 1, 0}, {4, 3, 5}, {8, 5, 2}, {2, 1, 9}, {4, -1, 2}};
    RunBounded([&] {
        constexpr int kPhases = 10;
        for (const Case& c : cases) {
            StepBarrier barrier;
            std::atomic<bool> cancel{false};
            std::atomic<int> failures{0};
            bool cancelled = false;  // latched by thread 0 while the others wait
            int drained = 0;
            TeamHooks hooks;
            hooks.onFailure = [&] {
                cancel = true;
                ++failures;
            };
            hooks.drainSerial = [&] {
                cancelled = cancel.load();
                ++drained;
            };
            int thrownBy = -2;
            try {
                RunTeam(
                    barrier, c.count,
                    [&](int index, int count) {
                        for (int phase = 0; phase < kPhases; ++phase) {
                            if ((c.thrower == index || c.thrower == -1) && phase == c.throwAt)
                                throw Boom(index);
                            barrier.Pass(index, count, [&] { cancelled = cancel.load(); });
                            if (cancelled)
                                break;
                        }
                    },
                    hooks);
            } catch (const Boom& e) {
                thrownBy = e.thread;
            }
            const int expectedFailures = c.thrower == -1 ? c.count : 1;
            if (c.thrower >= 0) {
                EXPECT_EQ(thrownBy, c.thrower) << "count " << c.count << " at " << c.throwAt;
            } else {
                EXPECT_GE(thrownBy, 0);
            }
            EXPECT_EQ(failures.load(), expectedFailures);
            if (c.thrower == 0) {
                EXPECT_GE(drained, 1) << "the workers still needed a barrier";
            }
            EXPECT_FALSE(barrier.IsBusy());
        }
    });
}

// Thread 0 returning before the workers (a kernel that passes fewer barriers on
// thread 0) must not strand them: thread 0 serves their barriers.
TEST(RunTeam, ThreadZeroServesBarriersOfWorkersStillRunning)
{
    RunBounded([] {
        constexpr int kWorkerPhases = 5;
        StepBarrier barrier;
        int drained = 0;
        TeamHooks hooks;
        hooks.drainSerial = [&] { ++drained; };
        std::atomic<int> workerPasses{0};
        RunTeam(
            barrier, 3,
            [&](int index, int count) {
                if (index == 0)
                    return;
                for (int phase = 0; phase < kWorkerPhases; ++phase) {
                    barrier.Pass(index, count);
                    ++workerPasses;
                }
            },
            hooks);
        EXPECT_EQ(workerPasses.load(), 2 * kWorkerPhases);
        EXPECT_GE(drained, kWorkerPhases);
    });
}

TEST(RunTeam, ThrowingSerialSectionIsRethrown)
{
    RunBounded([] {
        StepBarrier barrier;
        std::atomic<int> failures{0};
        TeamHooks hooks;
        hooks.onFailure = [&] { ++failures; };
        EXPECT_THROW(RunTeam(
                         barrier, 4,
                         [&](int index, int count) {
                             barrier.Pass(index, count, [] { throw Boom(0); });
                             barrier.Pass(index, count);
                         },
                         hooks),
                     Boom);
        EXPECT_EQ(failures.load(), 1);
    });
}

TEST(RunTeam, SingleThreadExceptionIsRethrownAfterOnFailure)
{
    StepBarrier barrier;
    int failures = 0;
    TeamHooks hooks;
    hooks.onFailure = [&] { ++failures; };
    EXPECT_THROW(RunTeam(barrier, 1, [](int, int) { throw Boom(0); }, hooks), Boom);
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(barrier.IsBusy());
}

TEST(RunTeam, WorkerWaitingInAPauseIsFreedWhenThreadZeroFails)
{
    RunBounded([] {
        StepBarrier barrier;
        EXPECT_THROW(RunTeam(barrier, 3,
                             [&](int index, int) {
                                 if (index == 0)
                                     throw Boom(0);
                                 barrier.WaitPause(index);
                             }),
                     Boom);
    });
}

// A second team on a busy barrier is refused and must not disturb the running team
// (which would then lose its go events and hang, or mix its phases).
TEST(RunTeam, SecondTeamOnABusyBarrierIsRefused)
{
    RunBounded([] {
        StepBarrier barrier;
        ManualResetEvent inside, release;
        constexpr int kPhases = 50;
        int serialMisses = 0;
        std::vector<int> slot(3, 0);
        std::thread first([&] {
            RunTeam(barrier, 3, [&](int index, int count) {
                barrier.Pass(index, count, [&] {
                    inside.Set();
                    release.Wait();
                });
                for (int phase = 1; phase <= kPhases; ++phase) {
                    slot[index] = phase;
                    barrier.Pass(index, count, [&] {
                        for (int j = 0; j < count; ++j)
                            serialMisses += slot[j] != phase;
                    });
                }
            });
        });
        inside.Wait();  // the first team is between its arrival and its release
        std::atomic<int> secondCalls{0};
        for (int count : {1, 2, 8})
            EXPECT_THROW(RunTeam(barrier, count, [&](int, int) { ++secondCalls; }), TeamBusyError);
        EXPECT_EQ(secondCalls.load(), 0);
        release.Set();
        first.join();
        EXPECT_EQ(serialMisses, 0);

        // Free again afterwards, also after a failed team.
        EXPECT_THROW(RunTeam(barrier, 2, [](int, int) { throw Boom(0); }), Boom);
        PlaneSum job{barrier};
        EXPECT_EQ(RunTeam(barrier, 5, [&](int i, int n) { job(i, n); }), 5);
        EXPECT_EQ(job.total, ReferenceSum());
    });
}

}  // namespace KVR_UNITY_ID
