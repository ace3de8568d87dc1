// Threaded operations of the object: the team runner, the latched cancel, the pause
// point, and a stress run with pause, resume and cancel from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "support/Watchdog.h"
#include "support/RecordingHost.h"

namespace KVR_UNITY_ID {

using namespace std::chrono_literals;

// A stage shaped like the grid stages: planes split by thread index, thread 0 asks
// for cancellation at the top of each plane, a pause point per pass, and a barrier
// after every pass whose latched cancel decides for all threads together.
struct PlaneStage {
    // Shared by every thread of the team; the counters are held by pointer, so every copy of the
    // stage adds to the same vectors.
    SmokeDynamicsMem& object;
    int planes;
    int passes;
    std::vector<std::atomic<int>>* visits;
    std::atomic<int>* passesCompleted;

    // Thread index takes planes index, index + count, and so on. With 37 planes and 8 threads,
    // thread 3 visits 3, 11, 19, 27 and 35, so the team covers each plane exactly once per pass.
    void operator()(int index, int count) const
    {
        for (int pass = 0; pass < passes; ++pass) {
            for (int plane = index; plane < planes; plane += count) {
                object.CheckCancel(index, count);
                // Breaking only leaves this thread's plane loop: it still reaches the pause point
                // and the barrier, so the other threads are not left waiting at Sync for it.
                if (object.cancelFlag.load(std::memory_order_relaxed)) break;
                (*visits)[plane].fetch_add(1, std::memory_order_relaxed);
            }
            object.PausePoint(index, count);
            // The callback runs once per barrier, not once per thread, since the test expects
            // passes to equal the pass count and not pass count times threads.
            object.Sync(index, count, [&] { passesCompleted->fetch_add(1); });
            // Read after the barrier, so every thread takes the same decision and none returns
            // while the others wait at a later Sync.
            if (object.TeamCancelled()) return;
        }
    }
};

TEST(ThreadedOperation, EveryPlaneOncePerPassForAnyThreadCount)
{
    RunBounded([] {
        // Includes 0 and 60 so both clamps are hit: 0 runs on one thread and 60 on 48, as the next
        // check expects.
        for (int threads : {0, 1, 2, 3, 7, 8, 60}) {
            SmokeDynamicsMem object;
            std::vector<std::atomic<int>> visits(37);
            std::atomic<int> passes{0};
            const int used = object.RunThreaded(threads, PlaneStage{object, 37, 5, &visits, &passes});
            EXPECT_EQ(used, std::clamp(threads, 1, 48));
            // Exactly 5 visits per plane means the index stride has neither gaps nor overlap for
            // any team size.
            for (auto& v : visits) EXPECT_EQ(v.load(), 5);
            EXPECT_EQ(passes.load(), 5);
        }
    });
}

TEST(ThreadedOperation, WorkerExceptionCancelsTheTeamAndIsRethrown)
{
    RunBounded([] {
        SmokeDynamicsMem object;
        auto kernel = [&](int index, int count) {
            for (int pass = 0; pass < 50; ++pass) {
                // The last thread throws before its Sync at pass 3. The others, already in or
                // heading for the barrier, must be released by the cancel, or RunBounded's time
                // limit ends the test.
                if (index == count - 1 && pass == 3) throw VfError(L"worker failed");
                object.Sync(index, count);
                if (object.TeamCancelled()) return;
            }
        };
        try {
            object.RunThreaded(4, kernel);
            FAIL() << "the worker's exception was not passed on";
        } catch (const VfError& e) {
            EXPECT_EQ(e.Message(), L"worker failed");
        }
        // The failure leaves the cancel latched on the object after RunThreaded returns by
        // throwing.
        EXPECT_EQ(object.cancelFlag.load(), 1);
    });
}

TEST(ThreadedOperation, ThreadZeroExceptionStrandsNoWorker)
{
    RunBounded([] {
        SmokeDynamicsMem object;
        auto kernel = [&](int index, int count) {
            for (int pass = 0; pass < 20; ++pass) {
                // Thread 0 is the one that checks for cancellation in the grid stages, so its own
                // failure must still free every worker waiting at the barrier.
                if (index == 0 && pass == 2) throw std::runtime_error("leader failed");
                object.Sync(index, count);
                if (object.TeamCancelled()) return;
            }
        };
        EXPECT_THROW(object.RunThreaded(6, kernel), std::runtime_error);
        EXPECT_EQ(object.cancelFlag.load(), 1);
    });
}

TEST(ThreadedOperation, FailedThreadStartRunsOnOneThreadWithTheSameResult)
{
    RunBounded([] {
        // Each value makes a different start of the five-thread team fail. In each case the result
        // must be one thread with every plane visited 3 times, so no work is lost or done twice.
        for (int failAt = 1; failAt < 5; ++failAt) {
            SmokeDynamicsMem object;
            std::vector<std::atomic<int>> visits(19);
            std::atomic<int> passes{0};
            int started = 0;
            ThreadStarter starter = [&](int, std::function<void()> body) {
                // The error std::thread reports when the system cannot create a thread.
                if (++started == failAt) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                return std::thread(std::move(body));
            };
            EXPECT_EQ(object.RunThreaded(5, PlaneStage{object, 19, 3, &visits, &passes}, starter), 1);
            for (auto& v : visits) EXPECT_EQ(v.load(), 3);
        }
    });
}

TEST(ThreadedOperation, SecondOperationWhileOneRunsFailsWithTheObjectsMessage)
{
    RunBounded([] {
        SmokeDynamicsMem object;
        // The first operation holds the object until release is set, so the second call is sure to
        // overlap it.
        std::atomic<bool> inside{false}, release{false};
        std::thread first([&] {
            object.RunThreaded(2, [&](int index, int count) {
                if (index == 0) {
                    inside = true;
                    while (!release) std::this_thread::sleep_for(1ms);
                }
                object.Sync(index, count);
            });
        });
        while (!inside) std::this_thread::sleep_for(1ms);
        // A second operation on an object whose team is running is refused with a VfError.
        EXPECT_THROW(object.RunThreaded(2, [](int, int) {}), VfError);
        release = true;
        first.join();
        // The first team was not disturbed and the barrier is free again.
        EXPECT_EQ(object.RunThreaded(3, [&](int i, int n) { object.Sync(i, n); }), 3);
    });
}

TEST(ThreadedOperationPause, SingleThreadPollsAndResumes)
{
    RunBounded([] {
        RecordingHost host;  // outlives the object, which may log while it is destroyed
        SmokeDynamicsMem object;
        object.SetHost(&host);
        // Paused before the pause point is reached, so the single-thread call blocks until the
        // resumer clears the flag after 250 ms.
        object.SetPause(1);
        std::thread resumer([&] {
            std::this_thread::sleep_for(250ms);
            object.SetPause(0);
        });
        object.PausePoint(0, 1);
        resumer.join();
        EXPECT_TRUE(host.HasLog(L"Simulation Paused"));
        EXPECT_TRUE(host.HasLog(L"Simulation Resumed"));
        // A 250 ms pause spans at least two polls.
        EXPECT_GE(host.continueRunningCalls.load(), 2);  // asked after every 100 ms poll
        EXPECT_EQ(object.pauseFlag.load(), 0);
        EXPECT_EQ(object.cancelFlag.load(), 0);
    });
}

TEST(ThreadedOperationPause, CancelDuringPauseEndsItAndStaysSet)
{
    RunBounded([] {
        RecordingHost host;  // outlives the object, which may log while it is destroyed
        SmokeDynamicsMem object;
        object.SetHost(&host);
        object.SetPause(1);
        // Clearing keepRunning on the third poll acts as a cancel. The pause point then returns
        // with cancelFlag set and pauseFlag cleared.
        host.onContinueRunning = [&] {
            if (host.continueRunningCalls >= 3) host.keepRunning = false;
        };
        object.PausePoint(0, 1);
        EXPECT_EQ(object.cancelFlag.load(), 1);
        EXPECT_EQ(object.pauseFlag.load(), 0);
    });
}

TEST(ThreadedOperationPause, ClearFlagReturnsAtOnceOnEveryThread)
{
    RunBounded([] {
        SmokeDynamicsMem object;
        // With no pause set, each of the 400 pause points must return at once; a wait here would
        // hang the team.
        const int used = object.RunThreaded(4, [&](int index, int count) {
            for (int k = 0; k < 100; ++k) object.PausePoint(index, count);
        });
        EXPECT_EQ(used, 4);
    });
}

TEST(ThreadedOperationPause, WorkerPausedAfterLeaderPassedItsLastPausePointStillEnds)
{
    // The host pauses while a worker is at its last pause point but thread 0 is
    // already past its own: the worker must not wait for a release that never comes.
    RunBounded([] {
        SmokeDynamicsMem object;
        std::atomic<bool> leaderDone{false};
        std::thread unpauser;
        object.RunThreaded(2, [&](int index, int count) {
            // Thread 0 returns without ever reaching a pause point, so only the unpauser can end
            // the worker's pause.
            if (index == 0) {
                leaderDone = true;
                return;
            }
            while (!leaderDone) std::this_thread::sleep_for(1ms);
            object.SetPause(1);
            unpauser = std::thread([&] {
                std::this_thread::sleep_for(150ms);
                object.SetPause(0);
            });
            object.PausePoint(index, count);
        });
        // The unpauser is started inside the kernel and captures by reference, so it is joined
        // here, after the team has ended.
        unpauser.join();
    });
}

TEST(ThreadedOperationStress, RandomPauseResumeAndCancelAlwaysEnd)
{
    RunBounded(
        [] {
            // The fixed seed makes the 60 runs and their timings repeatable.
            std::mt19937 rng(12345);
            for (int run = 0; run < 60; ++run) {
                RecordingHost host;
                SmokeDynamicsMem object;
                object.SetHost(&host);
                // From 1 to 8 threads, with a cancel in about one run in three. The pause starts
                // within 3 ms and lasts up to 150 ms.
                const int threads = 1 + static_cast<int>(rng() % 8);
                const bool cancel = rng() % 3 == 0;
                const auto pauseAfter = std::chrono::microseconds(rng() % 3000);
                const auto pauseFor = std::chrono::microseconds(rng() % 150000);
                // The controller thread draws from its own generator, so rng is only ever used by
                // this thread.
                std::mt19937 rng2(rng());
                std::atomic<bool> finished{false};
                std::thread controller([&] {
                    std::this_thread::sleep_for(pauseAfter);
                    object.SetPause(1);
                    std::this_thread::sleep_for(pauseFor);
                    // The cancel is set while still paused, so a pause point's poll of the host
                    // sees it before the resume.
                    if (cancel) host.keepRunning = false;
                    object.SetPause(0);
                    // A late pause, possibly after thread 0 passed its last pause point
                    // while a worker is still before its own; the host resumes it later.
                    if (!finished) {
                        object.SetPause(1);
                        std::this_thread::sleep_for(std::chrono::microseconds(rng2() % 120000));
                        object.SetPause(0);
                    }
                });
                std::vector<std::atomic<int>> visits(64);
                std::atomic<int> passes{0};
                object.RunThreaded(threads, PlaneStage{object, 64, 40, &visits, &passes});
                finished = true;
                controller.join();
                // Full counts are only expected when neither the test nor the object cancelled; a
                // cancelled run only has to end.
                if (!cancel && object.cancelFlag.load() == 0) {
                    EXPECT_EQ(passes.load(), 40);
                    for (auto& v : visits) EXPECT_EQ(v.load(), 40);
                }
            }
        },
        std::chrono::seconds(240));
}

}  // namespace KVR_UNITY_ID
