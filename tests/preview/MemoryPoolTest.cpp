/*
 * Tests the process-wide memory pool. KVRAddToGlobalMemoryPool hands a block and its size to the
 * pool, KVRGetFromGlobalMemoryPool returns a block of at least the requested size and writes the
 * block's real size back, and GlobalMemoryPoolTake, GlobalMemoryPoolCount and
 * SetGlobalMemoryPoolGrowthFault give tests direct control. The pool outlives each test, so every
 * test drains it first. Every block handed to the pool here comes from malloc, and blocks taken
 * from it are freed with free.
 */
#include "preview/MemoryPool.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace KVR_UNITY_ID {

// Empties the pool (it is process-wide) so each case starts from known blocks.
void Drain()
{
    // Takes one block at a time with a request of 1 and no upper limit, until the pool is empty.
    for (;;) {
        size_t size = 1;
        void* block = GlobalMemoryPoolTake(&size, SIZE_MAX);
        // The count is read after the take, so the block taken last is still freed before
        // returning.
        if (GlobalMemoryPoolCount() == 0) {
            std::free(block);
            return;
        }
        std::free(block);
    }
}

void* Block(size_t size)
{
    // Test blocks come from malloc, because the pool and the tests release them with free.
    void* p = std::malloc(size);
    std::memset(p, 0xAB, size);
    return p;
}

TEST(GlobalMemoryPool, RequestTable)
{
    struct Case {
        const char* name;
        std::vector<size_t> pooled;
        size_t request;
        size_t reported;      // the block's real size afterwards
        size_t takenFrom;     // size of the pooled block that was used (0: fresh malloc)
        size_t leftInPool;
    };
    // Worked rows: a request of 200 takes a 300 block whole (300 is 1.5 * 200) but trims a 400
    // block to 200. A request of 120 grows the 80 block. A request of 240 takes 250 whole, and 500
    // and 260 stay in the pool.
    const Case cases[] = {
        {"exact match wins", {100, 300, 150}, 150, 150, 150, 2},
        {"up to 1.5 times is taken whole", {100, 300}, 200, 300, 300, 1},
        {"larger blocks are trimmed", {100, 400}, 200, 200, 400, 1},
        {"smaller block is grown", {50, 80}, 120, 120, 80, 1},
        {"smallest sufficient block", {500, 250, 260}, 240, 250, 250, 2},
        {"equal sizes: the earlier one", {90, 90}, 100, 100, 90, 1},
        {"empty pool allocates", {}, 64, 64, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Drain();
        std::vector<void*> blocks;
        for (size_t s : c.pooled) {
            blocks.push_back(Block(s));
            // Each block is given with its true allocation size, which the pool may later report
            // back as usable.
            KVRAddToGlobalMemoryPool(blocks.back(), s);
        }
        size_t size = c.request;
        void* got = KVRGetFromGlobalMemoryPool(&size);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(size, c.reported);
        EXPECT_EQ(GlobalMemoryPoolCount(), c.leftInPool);
        // Only a block taken whole at its pooled size is sure to be the same pointer; trimmed or
        // grown blocks are only checked by size.
        if (c.takenFrom != 0 && c.takenFrom == c.reported && c.takenFrom >= c.request) {
            // Taken whole: it is one of the pooled blocks, untouched.
            bool found = false;
            for (size_t i = 0; i < blocks.size(); ++i)
                found |= blocks[i] == got && c.pooled[i] == c.takenFrom;
            EXPECT_TRUE(found);
        }
        std::memset(got, 0, size);  // the whole reported size is ours (ASan checks)
        std::free(got);
    }
    Drain();
}

TEST(GlobalMemoryPool, ZeroRequestsAndReturns)
{
    Drain();
    size_t zero = 0;
    // A zero size or a null size pointer gives no block.
    EXPECT_EQ(KVRGetFromGlobalMemoryPool(&zero), nullptr);
    EXPECT_EQ(KVRGetFromGlobalMemoryPool(nullptr), nullptr);
    KVRAddToGlobalMemoryPool(std::malloc(16), 0);  // freed, not pooled (LeakSanitizer checks)
    // A null block is not counted, whatever size comes with it.
    KVRAddToGlobalMemoryPool(nullptr, 16);
    EXPECT_EQ(GlobalMemoryPoolCount(), 0u);
    size_t size = 10;
    EXPECT_EQ(GlobalMemoryPoolTake(&size, 9), nullptr);  // limit below the request
}

TEST(GlobalMemoryPool, FailedGrowthKeepsTheBlockInThePool)
{
    Drain();
    void* small = Block(80);
    KVRAddToGlobalMemoryPool(small, 80);
    // The switch makes growing a pooled block fail, so the request must be served some other way.
    SetGlobalMemoryPoolGrowthFault(true);
    size_t size = 120;
    void* got = KVRGetFromGlobalMemoryPool(&size);
    SetGlobalMemoryPoolGrowthFault(false);
    ASSERT_NE(got, nullptr);  // a fresh block instead
    EXPECT_EQ(size, 120u);
    EXPECT_NE(got, small);
    EXPECT_EQ(GlobalMemoryPoolCount(), 1u);  // the 80-byte block went back
    std::free(got);
    size = 80;
    // With an exact-size request, the original 80-byte block comes back, proving it was returned
    // to the pool unchanged.
    EXPECT_EQ(KVRGetFromGlobalMemoryPool(&size), small);
    std::free(small);
}

TEST(GlobalMemoryPoolThreadTest, EightThreadsNeverShareABlock)
{
    Drain();
    std::mutex lock;
    std::set<void*> inUse;
    std::atomic<bool> shared{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread gets its own seed, so the threads ask for different sizes.
            uint32_t seed = 17u * (t + 1);
            while (!stop.load()) {
                // A linear congruential step; (seed >> 20) % 512 turns it into a size from 16 to
                // 527.
                seed = seed * 1664525u + 1013904223u;
                size_t size = 16 + (seed >> 20) % 512;
                auto* block = static_cast<unsigned char*>(KVRGetFromGlobalMemoryPool(&size));
                if (!block)
                    continue;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    // A failed insert means another thread holds the same block right now.
                    if (!inUse.insert(block).second)
                        shared = true;
                }
                // The mutex guards only the set; writing the thread's number across the block and
                // then checking every 37th byte reveals another holder writing to it at the same
                // time.
                std::memset(block, t, size);
                for (size_t i = 0; i < size; i += 37)
                    if (block[i] != t)
                        shared = true;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    // Removed from the set before the block goes back to the pool, so a thread
                    // that receives it next is not flagged.
                    inUse.erase(block);
                }
                // Returns the block with the size the pool reported, which may exceed the size
                // requested.
                KVRAddToGlobalMemoryPool(block, size);
            }
        });
    // The threads churn the pool for one second before being told to stop.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(shared.load());
    Drain();
}

}  // namespace KVR_UNITY_ID
