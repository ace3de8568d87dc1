#include "platform/ManualResetEvent.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using namespace std::chrono_literals;

TEST(ManualResetEvent, StaysSetUntilReset)
{
    ManualResetEvent event;
    EXPECT_FALSE(event.IsSet());
    EXPECT_FALSE(event.WaitFor(1ms));
    event.Set();
    EXPECT_TRUE(event.IsSet());
    EXPECT_TRUE(event.WaitFor(0ms));
    event.Wait();  // a manual-reset event releases every later waiter too
    EXPECT_TRUE(event.IsSet());
    event.Reset();
    EXPECT_FALSE(event.IsSet());
    EXPECT_FALSE(event.WaitFor(1ms));
}

TEST(ManualResetEvent, SetReleasesAllWaiters)
{
    RunBounded([] {
        ManualResetEvent event;
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 6; ++i)
            waiters.emplace_back([&] {
                event.Wait();
                ++released;
            });
        event.Set();
        for (auto& t : waiters)
            t.join();
        EXPECT_EQ(released.load(), 6);
    });
}

TEST(ManualResetEvent, WaitUntilEndsBySetOrByStop)
{
    RunBounded([] {
        ManualResetEvent event;
        // The stop condition is already true: no waiting at all.
        EXPECT_FALSE(event.WaitUntil([] { return true; }, 1h));
        // Signalled wins over stop.
        event.Set();
        EXPECT_TRUE(event.WaitUntil([] { return true; }, 1h));
        event.Reset();

        // Set from another thread ends a wait whose re-check period is far too long
        // to be what woke it.
        std::thread setter([&] {
            std::this_thread::sleep_for(10ms);
            event.Set();
        });
        EXPECT_TRUE(event.WaitUntil([] { return false; }, 1h));
        setter.join();
    });
}

TEST(ManualResetEvent, NotifyMakesWaitUntilLookAtItsConditionAgain)
{
    RunBounded([] {
        ManualResetEvent event;
        std::atomic<bool> stop{false};
        std::atomic<int> checks{0};
        std::thread waiter([&] {
            EXPECT_FALSE(event.WaitUntil(
                [&] {
                    ++checks;
                    return stop.load();
                },
                1h));
        });
        // A Notify without a changed condition only costs the waiter one more look.
        while (checks.load() == 0)
            std::this_thread::yield();
        event.Notify();
        stop = true;
        event.Notify();
        waiter.join();
        EXPECT_FALSE(event.IsSet());
    });
}

TEST(ManualResetEvent, WaitUntilRechecksWithoutNotify)
{
    RunBounded([] {
        ManualResetEvent event;
        std::atomic<bool> stop{false};
        std::thread flipper([&] {
            std::this_thread::sleep_for(20ms);
            stop = true;  // no Notify: only the periodic re-check can see this
        });
        EXPECT_FALSE(event.WaitUntil([&] { return stop.load(); }, 5ms));
        flipper.join();
    });
}

}  // namespace KVR_UNITY_ID
