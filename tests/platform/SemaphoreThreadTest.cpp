// The counting semaphore: its maximum is a hard limit, and waiters are woken once per
// release.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Semaphore.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

TEST(SemaphoreThread, ReleaseBeyondTheMaximumIsRefused)
{
    // count is what Count() reports after the one Release. A release that would pass the maximum,
    // or one of 0 or less, is refused and leaves the count unchanged.
    struct Case {
        int32_t initial, maximum, release;
        bool accepted;
        int32_t count;
    } cases[] = {
        {0, 1, 1, true, 1}, {1, 1, 1, false, 1}, {0, 3, 2, true, 2}, {2, 3, 2, false, 2},
        {0, 1, 0, false, 0}, {0, 1, -1, false, 0}, {5, 2, 1, false, 2},  // initial clamped to the maximum
    };
    for (const Case& c : cases) {
        Semaphore s(c.initial, c.maximum);
        EXPECT_EQ(s.Release(c.release), c.accepted) << c.initial << "/" << c.maximum << " +" << c.release;
        EXPECT_EQ(s.Count(), c.count);
    }
    // WaitFor times out at count 0, succeeds after one Release, and takes the count back to 0.
    Semaphore s(0, 1);
    EXPECT_FALSE(s.WaitFor(std::chrono::milliseconds(1)));
    EXPECT_TRUE(s.Release());
    EXPECT_TRUE(s.WaitFor(std::chrono::milliseconds(1)));
    EXPECT_EQ(s.Count(), 0);
}

TEST(SemaphoreThread, PingPongPassesEveryCommandOnce)
{
    RunBounded([] {
        // Both maxima are 1, so a second Release before the other side's Wait would be refused;
        // strict alternation keeps every Release accepted.
        Semaphore request(0, 1), reply(0, 1);
        std::atomic<int> served{0};
        int posted = 0;
        std::thread server([&] {
            for (;;) {
                request.Wait();
                const int value = served.fetch_add(1) + 1;
                const bool ok = reply.Release();
                EXPECT_TRUE(ok);
                // Stops after the 2000th reply, matching the caller's loop, so join returns.
                if (value == 2000) return;
            }
        });
        for (int i = 0; i < 2000; ++i) {
            ASSERT_TRUE(request.Release());
            ++posted;
            reply.Wait();
            // Each reply follows exactly one served request, so served equals posted.
            EXPECT_EQ(served.load(), posted);
        }
        server.join();
    });
}

}  // namespace KVR_UNITY_ID
