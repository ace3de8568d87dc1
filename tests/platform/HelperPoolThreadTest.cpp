// The process's helper threads: every item of a job runs exactly once whatever the
// helpers do, threads are started once and kept (never per job), failures come back to
// the caller, and jobs from several callers or from inside a job never deadlock.
#include "platform/HelperPool.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

/// Runs a job of `items` items on `helpers` helpers; each slot counts how often its
/// item ran.
std::vector<int> RunItems(HelperPool& pool, size_t helpers, size_t items)
{
    std::vector<std::atomic<int>> hits(items);
    std::atomic<size_t> next{0};
    pool.Run(helpers, [&] {
        for (size_t i = next++; i < items; i = next++) hits[i].fetch_add(1);
    });
    std::vector<int> out;
    for (auto& h : hits) out.push_back(h.load());
    return out;
}

TEST(HelperPoolThread, EveryItemRunsOnceForAnyNumberOfHelpers)
{
    RunBounded([] {
        HelperPool pool;
        for (size_t helpers : {size_t{0}, size_t{1}, size_t{3}, size_t{7}, size_t{47}, size_t{500}})
            for (size_t items : {size_t{0}, size_t{1}, size_t{5}, size_t{1000}}) {
                const std::vector<int> hits = RunItems(pool, helpers, items);
                for (size_t i = 0; i < items; ++i) ASSERT_EQ(hits[i], 1) << helpers << " helpers, item " << i;
            }
        EXPECT_LE(pool.Threads(), HelperPool::kMaxHelpers);
    });
}

TEST(HelperPoolThread, ThreadsAreStartedOnceAndKeptAcrossJobs)
{
    RunBounded([] {
        HelperPool pool;
        std::vector<std::thread::id> seen;
        std::mutex m;
        for (int job = 0; job < 300; ++job) {
            std::atomic<int> left{8};
            pool.Run(3, [&] {
                while (left.fetch_sub(1) > 0) {
                    std::lock_guard<std::mutex> lock(m);
                    const auto id = std::this_thread::get_id();
                    if (std::find(seen.begin(), seen.end(), id) == seen.end()) seen.push_back(id);
                }
            });
        }
        // The caller and at most the three helpers of the first job: no thread per job.
        EXPECT_EQ(pool.Threads(), 3u);
        EXPECT_LE(seen.size(), 4u);
    });
}

TEST(HelperPoolThread, AnExceptionOnAHelperReachesTheCallerAfterEveryoneIsDone)
{
    RunBounded([] {
        HelperPool pool;
        for (int round = 0; round < 50; ++round) {
            std::atomic<int> inside{0}, finished{0};
            const auto caller = std::this_thread::get_id();
            bool thrown = false;
            try {
                pool.Run(4, [&] {
                    inside.fetch_add(1);
                    if (std::this_thread::get_id() != caller) throw std::runtime_error("helper failed");
                    // The caller stays until a helper has joined, so one always throws.
                    while (inside.load() < 2) std::this_thread::yield();
                    finished.fetch_add(1);
                });
            } catch (const std::runtime_error&) {
                thrown = true;
            }
            EXPECT_TRUE(thrown) << round;
            EXPECT_EQ(finished.load(), 1) << round;
        }
        // The pool still serves jobs after a failure.
        const std::vector<int> hits = RunItems(pool, 4, 100);
        for (int h : hits) EXPECT_EQ(h, 1);
    });
}

TEST(HelperPoolThread, NestedJobsAndConcurrentCallersFinish)
{
    RunBounded([] {
        HelperPool pool;
        std::atomic<int> inner{0};
        std::vector<std::thread> callers;
        for (int c = 0; c < 4; ++c)
            callers.emplace_back([&] {
                for (int job = 0; job < 100; ++job) {
                    std::atomic<int> outerItems{0};
                    pool.Run(2, [&] {
                        while (outerItems.fetch_add(1) < 3) {
                            // A job inside a job, as a decode inside a threaded pass
                            // would be.
                            const std::vector<int> hits = RunItems(pool, 2, 16);
                            for (int h : hits) inner.fetch_add(h);
                        }
                    });
                }
            });
        for (auto& t : callers) t.join();
        EXPECT_EQ(inner.load(), 4 * 100 * 3 * 16);
    });
}

}  // namespace KVR_UNITY_ID
