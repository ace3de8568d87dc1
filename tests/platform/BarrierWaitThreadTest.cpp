// The barrier's two ways of waiting (polling first, or blocking at once) and the choice
// between them: whichever a team uses, no round is lost, the serial section sees the
// whole phase, and leaving workers still release thread 0.
#include "platform/StepBarrier.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/BarrierWaitChoice.h"
#include "platform/Processors.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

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

TEST(BarrierWaitThread, TeamFitsOnlyWhileOthersLeaveEnoughIdleProcessors)
{
    // A team fits when it is no larger than the idle processors (IdleProcessorsOf).
    struct Case {
        int count, ownAwake, runnable, allowed, machine;
        bool fits;
    } cases[] = {
        {8, 1, 1, 8, 8, true},     // a quiet machine: only the caller runs
        {8, 1, 2, 8, 8, false},    // one other thread takes a processor the team needs
        {4, 1, 5, 8, 8, true},     // four others leave four idle
        {4, 4, 8, 8, 8, true},     // our four awake members are not others
        {4, 4, 9, 8, 8, false},
        {2, 1, 40, 8, 8, false},   // a build on every processor
        {8, 1, -1, 8, 8, true},    // unknown counts as fitting
        {3, 9, 2, 8, 8, true},     // more of ours counted than runnable: no others
        {9, 1, 1, 8, 8, false},    // a team larger than the machine never fits
        // Affinity: the others are spread over the machine, only their share of the
        // allowed processors counts against the team.
        {2, 1, 4, 2, 8, true},     // three others on eight processors: under one of our two
        {2, 1, 5, 2, 8, false},    // four others: a whole one of the two allowed
        {4, 1, 17, 4, 16, false},  // one other per processor: ours are taken too
        {2, 1, 9, 4, 16, true},    // eight others on sixteen take two of our four
        {3, 1, 9, 4, 16, false},

        {3, 1, 1, 2, 8, false},    // larger than the affinity set
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.count <= IdleProcessorsOf(c.allowed, c.machine, c.runnable, c.ownAwake), c.fits)
            << c.count << " " << c.ownAwake << " " << c.runnable << " " << c.allowed << "/" << c.machine;
}

TEST(BarrierWaitThread, IdleProcessorsStayWithinTheAllowedOnes)
{
    for (int allowed : {1, 2, 3, 8})
        for (int machine : {1, 4, 8, 64})
            for (int runnable : {-1, 0, 1, 5, 100, 100000})
                for (int own : {0, 1, 8}) {
                    const int idle = IdleProcessorsOf(allowed, machine, runnable, own);
                    EXPECT_GE(idle, 0);
                    EXPECT_LE(idle, allowed);
                    // Nobody else runnable: every allowed processor is idle.
                    if (runnable <= std::max(own, 0)) {
                        EXPECT_EQ(idle, allowed);
                    }
                }
    const int now = IdleProcessors();
    EXPECT_GE(now, 0);
    EXPECT_LE(now, ProcessorCount());
}

// Polling is kept while it pays and given up only on a judged window where most polls
// were wasted; the pause before the next trial doubles while trials fail, up to a bound.
TEST(BarrierWaitThread, PollingIsJudgedOnWholeWindows)
{
    struct Case {
        uint64_t waits, wasted;
        WaitVerdict verdict;
    } cases[] = {
        {0, 0, WaitVerdict::Keep},
        {8, 7, WaitVerdict::Keep},                    // a team's start or a switch: too few to judge
        {kJudgedWaits - 1, kJudgedWaits - 1, WaitVerdict::Keep},
        {kJudgedWaits, kJudgedWaits / 2 - 1, WaitVerdict::Keep},
        {kJudgedWaits, kJudgedWaits / 2, WaitVerdict::Block},  // one of two always late
        {1000, 70, WaitVerdict::Keep},                // a member descheduled now and then
        {kWindowWaits, 100, WaitVerdict::Passed},
        {kWindowWaits, kWindowWaits, WaitVerdict::Block},
    };
    for (const Case& c : cases) {
        WaitWindow w;
        w.waits = c.waits;
        w.wasted = c.wasted;
        EXPECT_EQ(JudgePolling(w), c.verdict) << c.waits << " " << c.wasted;
    }
    EXPECT_EQ(TrialPause(25, 0), 25);
    EXPECT_EQ(TrialPause(25, 1), 50);
    EXPECT_EQ(TrialPause(25, kMaxTrialDoublings), 25 << kMaxTrialDoublings);
    EXPECT_EQ(TrialPause(25, kMaxTrialDoublings + 5), 25 << kMaxTrialDoublings);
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

// A new barrier polls first, whatever the machine's load: its waiters decide. A team
// larger than the processors the process may use never polls to begin with.
TEST(BarrierWaitThread, ANewBarrierPollsUnlessTheTeamCannotHaveAProcessorEach)
{
    const int allowed = ProcessorCount();
    for (int count : {2, allowed, allowed + 1}) {
        StepBarrier barrier;
        barrier.Begin(count);
        EXPECT_EQ(barrier.Polling(), count <= allowed) << count << " of " << allowed;
    }
}

// A team of two whose worker always comes a few milliseconds late wastes every poll of
// thread 0: the barrier gives up polling once it has judged a window of such rounds,
// and every phase still meets.
TEST(BarrierWaitThread, WastedPollsMakeTheWaitersBlock)
{
    RunBounded([] {
        StepBarrier barrier;
        barrier.Begin(2);
        ASSERT_TRUE(barrier.Polling());
        constexpr int kRounds = 3 * int(kJudgedWaits);
        int served = 0;
        bool blocked = false;
        RunThreads(2, [&](int index, int n) {
            for (int r = 0; r < kRounds; ++r) {
                if (index == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                barrier.Pass(index, n, [&] {
                    ++served;
                    blocked = blocked || !barrier.Polling();
                });
            }
        });
        EXPECT_EQ(served, kRounds);
        EXPECT_TRUE(blocked);
    });
}

}  // namespace KVR_UNITY_ID
