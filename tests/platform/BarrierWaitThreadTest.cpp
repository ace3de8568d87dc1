// The barrier's two ways of waiting (polling first, or blocking at once) and the choice
// between them: whichever a team uses, no round is lost, the serial section sees the
// whole phase, and leaving workers still release thread 0.
#include "platform/StepBarrier.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Processors.h"
#include "support/Watchdog.h"

namespace {

void RunThreads(int count, const std::function<void(int, int)>& body)
{
    std::vector<std::thread> workers;
    for (int i = 1; i < count; ++i) workers.emplace_back(body, i, count);
    body(0, count);
    for (auto& t : workers) t.join();
}

const StepBarrier::WaitMode kModes[] = {StepBarrier::WaitMode::Auto, StepBarrier::WaitMode::Poll,
                                        StepBarrier::WaitMode::Block};

const char* Name(StepBarrier::WaitMode m)
{
    return m == StepBarrier::WaitMode::Auto ? "auto" : m == StepBarrier::WaitMode::Poll ? "poll" : "block";
}

}  // namespace

TEST(BarrierWaitThread, TeamFitsOnlyWhileOthersLeaveEnoughIdleProcessors)
{
    struct Case {
        int count, ownAwake, runnable, processors;
        bool fits;
    } cases[] = {
        {8, 1, 1, 8, true},     // a quiet machine: only the caller runs
        {8, 1, 2, 8, false},    // one other thread takes a processor the team needs
        {4, 1, 5, 8, true},     // four others leave four idle
        {4, 4, 8, 8, true},     // our four awake members are not others
        {4, 4, 9, 8, false},
        {2, 1, 40, 8, false},   // a build on every processor
        {8, 1, -1, 8, true},    // unknown counts as fitting, the old way of waiting
        {3, 9, 2, 8, true},     // more of ours counted than runnable: no others
        {9, 1, 1, 8, false},    // a team larger than the machine never fits
    };
    for (const Case& c : cases)
        EXPECT_EQ(StepBarrier::TeamFitsIdleProcessors(c.count, c.ownAwake, c.runnable, c.processors), c.fits)
            << c.count << " " << c.ownAwake << " " << c.runnable << " " << c.processors;
}

TEST(BarrierWaitThread, RunnableThreadsCountsAtLeastTheCaller)
{
    const int running = RunnableThreads();
    // The file may be missing in odd sandboxes; then the count is unknown, never zero.
    EXPECT_TRUE(running == -1 || running >= 1) << running;
}

TEST(BarrierWaitThread, EveryWayOfWaitingKeepsThePhasesInOrder)
{
    RunBounded([] {
        constexpr int kPhases = 400;
        for (StepBarrier::WaitMode mode : kModes)
            for (int count : {2, 3, 8, 12}) {
                StepBarrier barrier;
                barrier.SetWaitMode(mode);
                barrier.Begin(count);
                if (mode != StepBarrier::WaitMode::Auto) {
                    EXPECT_EQ(barrier.Polling(), mode == StepBarrier::WaitMode::Poll);
                }
                std::vector<int> slot(size_t(count), 0);
                std::vector<int> stale(size_t(count), 0);
                int serialPhase = 0, serialMisses = 0;
                RunThreads(count, [&](int index, int n) {
                    for (int phase = 1; phase <= kPhases; ++phase) {
                        slot[size_t(index)] = phase;
                        // Uneven phases: some members arrive late, so both the poll
                        // and the sleep of the others are exercised.
                        if ((phase + index) % 7 == 0) std::this_thread::yield();
                        barrier.Pass(index, n, [&] {
                            for (int j = 0; j < n; ++j) serialMisses += slot[size_t(j)] != phase;
                            serialPhase = phase;
                        });
                        stale[size_t(index)] += serialPhase != phase;
                    }
                });
                EXPECT_EQ(serialMisses, 0) << Name(mode) << " count " << count;
                EXPECT_EQ(serialPhase, kPhases) << Name(mode) << " count " << count;
                for (int i = 0; i < count; ++i) EXPECT_EQ(stale[size_t(i)], 0) << Name(mode) << " thread " << i;
            }
    });
}

// A worker that leaves while thread 0 sleeps blocked in its wait must wake it, and the
// others go on meeting in both ways of waiting.
TEST(BarrierWaitThread, LeavingWorkerWakesABlockedThreadZero)
{
    RunBounded([] {
        for (StepBarrier::WaitMode mode : kModes) {
            constexpr int kCount = 4, kRounds = 200;
            StepBarrier barrier;
            barrier.SetWaitMode(mode);
            barrier.Begin(kCount);
            std::atomic<int> served{0};
            RunThreads(kCount, [&](int index, int n) {
                if (index == 3) {
                    // Late enough that thread 0 has given up polling.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    barrier.Leave(index);
                    return;
                }
                for (int r = 0; r < kRounds; ++r) barrier.Pass(index, n, [&] { served.fetch_add(1); });
            });
            EXPECT_EQ(served.load(), kRounds) << Name(mode);
        }
    });
}
