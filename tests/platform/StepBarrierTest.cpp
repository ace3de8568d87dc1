#include "platform/StepBarrier.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

/// Runs body(index, count) on `count` threads, the caller being index 0, without the
/// team runner, so these tests see the barrier alone.
void RunThreads(int count, const std::function<void(int, int)>& body)
{
    std::vector<std::thread> workers;
    for (int i = 1; i < count; ++i)
        workers.emplace_back(body, i, count);
    body(0, count);
    for (auto& t : workers)
        t.join();
}

// Every thread writes its own slot in a phase; the serial section must see all of
// them, and every thread must see the serial section's result after the barrier.
// The slots are plain ints, so the thread sanitizer build also checks the ordering.
TEST(StepBarrier, SerialSectionSeesTheWholePhaseAndEveryoneSeesTheSerialSection)
{
    RunBounded([] {
        constexpr int kPhases = 300;
        for (int count = 1; count <= 8; ++count) {
            StepBarrier barrier;
            barrier.Begin(count);
            std::vector<int> slot(count, 0);
            std::vector<int> staleAfterBarrier(count, 0);
            int serialPhase = 0;
            int serialMisses = 0;
            RunThreads(count, [&](int index, int n) {
                for (int phase = 1; phase <= kPhases; ++phase) {
                    slot[index] = phase;
                    barrier.Pass(index, n, [&] {
                        for (int j = 0; j < n; ++j)
                            serialMisses += slot[j] != phase;
                        serialPhase = phase;
                    });
                    staleAfterBarrier[index] += serialPhase != phase;
                }
            });
            EXPECT_EQ(serialMisses, 0) << "count " << count;
            EXPECT_EQ(serialPhase, kPhases) << "count " << count;
            for (int i = 0; i < count; ++i)
                EXPECT_EQ(staleAfterBarrier[i], 0) << "count " << count << " thread " << i;
        }
    });
}

TEST(StepBarrier, SingleThreadRunsTheSerialSectionInline)
{
    StepBarrier barrier;  // no Begin needed: one thread never touches the events
    int calls = 0;
    barrier.Pass(0, 1, [&] { ++calls; });
    barrier.Pass(0, 1);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(barrier.AnyWorkerActive(1));
}

// A worker that leaves (after a failure or because its kernel is done) must not
// hold thread 0 at this or any later barrier, whenever it leaves.
TEST(StepBarrier, WorkerLeavingEarlyDoesNotHoldTheOthers)
{
    struct Case {
        int count, leaver, leaveAfter;
    };
    const Case cases[] = {{2, 1, 0}, {4, 1, 0}, {4, 3, 7}, {4, 2, 40}, {8, 5, 1}};
    RunBounded([&] {
        constexpr int kPhases = 40;
        for (const Case& c : cases) {
            StepBarrier barrier;
            barrier.Begin(c.count);
            std::vector<int> slot(c.count, 0);
            int serialMisses = 0;
            int serialRuns = 0;
            RunThreads(c.count, [&](int index, int n) {
                for (int phase = 1; phase <= kPhases; ++phase) {
                    if (index == c.leaver && phase > c.leaveAfter)
                        break;
                    slot[index] = phase;
                    barrier.Pass(index, n, [&] {
                        ++serialRuns;
                        for (int j = 0; j < n; ++j) {
                            const int expected = (j == c.leaver && phase > c.leaveAfter)
                                                     ? c.leaveAfter : phase;
                            serialMisses += slot[j] != expected;
                        }
                    });
                }
                if (index > 0)
                    barrier.Leave(index);
            });
            EXPECT_EQ(serialRuns, kPhases);
            EXPECT_EQ(serialMisses, 0) << "leaver " << c.leaver << " after " << c.leaveAfter;
            EXPECT_FALSE(barrier.AnyWorkerActive(c.count));
        }
    });
}

TEST(StepBarrier, BeginBringsBackWorkersThatLeftBefore)
{
    StepBarrier barrier;
    barrier.Begin(3);
    EXPECT_TRUE(barrier.AnyWorkerActive(3));
    barrier.Leave(1);
    EXPECT_TRUE(barrier.AnyWorkerActive(3));
    barrier.Leave(2);
    barrier.Leave(0);  // thread 0 never leaves
    EXPECT_FALSE(barrier.AnyWorkerActive(3));
    barrier.Begin(3);
    EXPECT_TRUE(barrier.AnyWorkerActive(3));
    EXPECT_FALSE(barrier.PauseEvent(2).IsSet());
}

// A serial section that throws must still release the workers; the next barrier
// works as before.
TEST(StepBarrier, ThrowingSerialSectionStillReleasesTheWorkers)
{
    RunBounded([] {
        constexpr int kCount = 4;
        StepBarrier barrier;
        barrier.Begin(kCount);
        std::atomic<int> secondPasses{0};
        bool thrown = false;
        RunThreads(kCount, [&](int index, int n) {
            try {
                barrier.Pass(index, n, [] { throw std::runtime_error("serial"); });
            } catch (const std::runtime_error&) {
                thrown = index == 0;
            }
            barrier.Pass(index, n);
            ++secondPasses;
        });
        EXPECT_TRUE(thrown);
        EXPECT_EQ(secondPasses.load(), kCount);
    });
}

TEST(StepBarrier, PauseHoldsWorkersUntilThreadZeroReleasesThem)
{
    RunBounded([] {
        constexpr int kCount = 4;
        StepBarrier barrier;
        barrier.Begin(kCount);
        std::atomic<int> resumed{0};
        RunThreads(kCount, [&](int index, int n) {
            if (index > 0) {
                barrier.WaitPause(index);
                ++resumed;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_EQ(resumed.load(), 0);
                barrier.ReleasePauses(n);
            }
            barrier.Pass(index, n);
        });
        EXPECT_EQ(resumed.load(), kCount - 1);
        // Each worker re-armed its own pause event.
        for (int i = 1; i < kCount; ++i)
            EXPECT_FALSE(barrier.PauseEvent(i).IsSet());
    });
}

TEST(StepBarrier, PausedWorkerIsFreedWhenThreadZeroIsDone)
{
    RunBounded([] {
        StepBarrier barrier;
        barrier.Begin(2);
        std::thread worker([&] { barrier.WaitPause(1); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        barrier.MarkLeaderDone();  // thread 0 will never release the pause now
        worker.join();
        barrier.WaitPause(1);  // and later pauses pass at once
        EXPECT_FALSE(barrier.PauseEvent(1).IsSet());
    });
}

// While thread 0 waits for a late worker it runs the tick about every 100 ms; a team
// that meets at once does not (a loaded machine may hold a worker back for a tick or two).
TEST(StepBarrier, ThreadZeroTicksWhileAWorkerIsLate)
{
    RunBounded([] {
        StepBarrier barrier;
        barrier.Begin(3);
        std::atomic<int> ticks{0};
        int serialRuns = 0;
        RunThreads(3, [&](int index, int n) {
            if (index == 2) std::this_thread::sleep_for(std::chrono::milliseconds(450));
            barrier.Pass(index, n, [&] { ++serialRuns; }, [&] { ++ticks; });
        });
        EXPECT_EQ(serialRuns, 1);
        EXPECT_GE(ticks.load(), 2);
        EXPECT_LE(ticks.load(), 6);

        barrier.Begin(2);
        ticks = 0;
        RunThreads(2, [&](int index, int n) {
            for (int r = 0; r < 100; ++r) barrier.Pass(index, n, {}, [&] { ++ticks; });
        });
        EXPECT_LT(ticks.load(), 10);
    });
}

}  // namespace KVR_UNITY_ID
