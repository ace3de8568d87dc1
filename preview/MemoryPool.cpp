/*
 * Keeps a process-wide list of malloc'd blocks and their sizes behind one mutex, so image code can
 * reuse scratch memory. KVRAddToGlobalMemoryPool hands blocks in, or frees them when the pool
 * can't hold them. GlobalMemoryPoolTake removes the best-fitting block, grows it with realloc when
 * it is too small and trims it when it is above the limit, falling back to malloc.
 * KVRGetFromGlobalMemoryPool sets that limit to one and a half times the request.
 */
#include "preview/MemoryPool.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <mutex>
#include <new>

namespace {

struct Entry {
    void* block;
    size_t size;
};

struct GlobalMemoryPool {
    std::mutex lock;
    std::list<Entry> entries;
};

// Built on first use and never destroyed: blocks handed out may come back during
// static destruction, and what the pool holds at exit is the process's to reclaim.
GlobalMemoryPool* Pool()
{
    // Null if allocation fails. Then no block is kept, added blocks are freed and takes fall back
    // to malloc.
    static GlobalMemoryPool* pool = new (std::nothrow) GlobalMemoryPool;
    return pool;
}

// When set, growing a pooled block fails as if realloc had failed.
std::atomic<bool> g_growthFault{false};

}  // namespace

void SetGlobalMemoryPoolGrowthFault(bool fail)
{
    g_growthFault.store(fail);
}

size_t GlobalMemoryPoolCount()
{
    GlobalMemoryPool* pool = Pool();
    if (!pool)
        return 0;
    std::lock_guard<std::mutex> guard(pool->lock);
    return pool->entries.size();
}

void KVRAddToGlobalMemoryPool(void* block, size_t size)
{
    if (!block)
        return;
    GlobalMemoryPool* pool = Pool();
    if (!pool || size == 0) {
        std::free(block);
        return;
    }
    try {
        std::lock_guard<std::mutex> guard(pool->lock);
        pool->entries.push_back({block, size});
    } catch (const std::bad_alloc&) {
        std::free(block);
    }
}

// A null size, a zero request or a limit below the request returns null without touching the pool.
void* GlobalMemoryPoolTake(size_t* size, size_t limit)
{
    if (!size || *size == 0 || limit < *size)
        return nullptr;
    const size_t n = *size;
    Entry chosen{nullptr, 0};
    GlobalMemoryPool* pool = Pool();
    if (pool) {
        std::lock_guard<std::mutex> guard(pool->lock);
        auto best = pool->entries.end();
        // An exact size wins at once. Otherwise a fitting block beats one that doesn't, the
        // smallest fitting block wins, and among blocks that are too small the largest wins. For
        // 100, entries 80, 150 and 120 give 120; entries 40 and 80 give 80.
        for (auto it = pool->entries.begin(); it != pool->entries.end(); ++it) {
            if (it->size == n) {
                best = it;
                break;
            }
            if (best == pool->entries.end()) {
                best = it;
                continue;
            }
            const bool itFits = it->size >= n, bestFits = best->size >= n;
            if (itFits != bestFits) {
                if (itFits)
                    best = it;
            } else if (itFits ? it->size < best->size : it->size > best->size) {
                best = it;
            }
        }
        if (best != pool->entries.end()) {
            chosen = *best;
            pool->entries.erase(best);
        }
    }
    if (chosen.block && chosen.size < n) {
        void* grown = g_growthFault.load() ? nullptr : std::realloc(chosen.block, n);
        // The put-back runs after the guard is released; std::mutex isn't recursive, so calling it
        // under the lock would deadlock.
        if (grown) {
            chosen = {grown, n};
        } else {
            // The block stays good after a failed realloc: put it back, not lose it.
            KVRAddToGlobalMemoryPool(chosen.block, chosen.size);
            chosen = {nullptr, 0};
        }
    }
    if (chosen.block) {
        // With a request of 100 and limit 150, a pooled 200-byte block is trimmed to 100, while a
        // 120-byte block is returned whole with *size 120.
        if (chosen.size > limit) {
            void* trimmed = std::realloc(chosen.block, n);
            if (trimmed)
                chosen.block = trimmed;  // a failed trim keeps the larger block
            *size = n;
            return chosen.block;
        }
        *size = chosen.size;
        return chosen.block;
    }
    // Nothing usable is pooled, so a fresh block is allocated, with *size set to 0 if malloc
    // fails.
    void* block = std::malloc(n);
    if (!block)
        *size = 0;
    return block;
}

void* KVRGetFromGlobalMemoryPool(size_t* size)
{
    if (!size || *size == 0)
        return nullptr;
    // Caps the limit at SIZE_MAX where multiplying by 3 would overflow; a request of 100 gets
    // limit 150.
    const size_t limit = *size > SIZE_MAX / 3 ? SIZE_MAX : (*size * 3) / 2;
    return GlobalMemoryPoolTake(size, limit);
}
